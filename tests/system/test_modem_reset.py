# SPDX-License-Identifier: Apache-2.0
"""The modem's USB adapter pulled out and plugged back while the daemon runs
(device_del and device_add on QEMU's monitor), as a modem that resets drops
off the bus: sends fail and are logged while it is gone, the ticks go on,
and the first tick after it is back reaches it, all in the same run of the
service. A modem that refuses the command keeps the CP compensation pending
until then, so that every tick sends."""

import pytest

from boardsession import ADAPTER_TIMEOUT, UNIT
from emuboard import machine, wiring
from simboard import texts

# A send's attempts in one tick: the first and five retries.
ATTEMPTS_PER_TICK = 6


@pytest.mark.usefixtures("running")
def test_modem_reset_fails_sends_until_it_is_back_and_the_next_tick_reaches_it(board):
    board.modem.default = "ERROR"
    run = board.restart()
    before = board.unit("InvocationID", "NRestarts")
    board.modem.wait_for_sends(len(board.modem.sends()) + ATTEMPTS_PER_TICK, timeout=60)

    board.unplug(machine.MODEM_DEVICE)
    board.run("udevadm wait --removed --settle --timeout=%d %s" % (ADAPTER_TIMEOUT, wiring.ADAPTER_DEVICE),
              ADAPTER_TIMEOUT + 10)
    open_failed = texts.AT_OPEN_FAILED % (wiring.BOARD_DIR + "/modem-at", "No such file or directory")
    failed = run.syslog.messages().count(open_failed)
    ticked = run.lines().count(texts.NOMINAL_LINE)
    # The port's stable name went with it: each attempt's open fails.
    run.syslog.wait_for(open_failed, count=failed + ATTEMPTS_PER_TICK)
    run.wait_for_line(texts.NOMINAL_LINE, count=ticked + 2)
    sent_while_gone = len(board.modem.sends())

    board.modem.default = "OK"
    board.plug(machine.MODEM_DEVICE)
    board.wait_for_adapter(wiring.MODEM_LINK)
    back = run.lines().count(texts.NOMINAL_LINE)
    sends = board.modem.wait_for_sends(sent_while_gone + 1, timeout=ADAPTER_TIMEOUT)
    assert sends[sent_while_gone].action == "OK"
    answered = texts.AT_RESPONSE % ("OK", 0)
    run.wait_for_line(answered)
    stdout = run.lines()
    # Reached by the tick under way when the port came back, or the next.
    assert stdout[: stdout.index(answered)].count(texts.NOMINAL_LINE) <= back + 1, back
    assert board.unit("InvocationID", "NRestarts") == before, "%s was restarted" % UNIT
