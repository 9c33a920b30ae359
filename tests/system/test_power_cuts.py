# SPDX-License-Identifier: Apache-2.0
"""Power cuts: QEMU killed, with no shutdown, at moments spread over the
period of a daemon that ticks every second. After each power-up the service
is back by itself, the record holds only whole record lines, the parameter
file is as it was written, dpkg has nothing to audit and the journal of the
cut boot is readable; what a cut left after the last whole line is dropped
before the daemon appends again. $TARNVALE_POWER_CUTS sets how many cuts (5 by
default); how many record lines each cut lost goes to the figures."""

import os
import time

import pytest

from boardsession import PARAMS, UNIT, params, wait_until
from simboard import texts

CUTS = int(os.environ.get("TARNVALE_POWER_CUTS", "5"))
PERIOD_S = 1
# How long the daemon ticks before a cut. The first cut comes late enough
# for the kernel to have written the first lines of the power-up back (dirty
# pages older than 30 s, then ext4's commit), so that what it loses is what
# those intervals leave unwritten, not the whole power-up; the others early.
FIRST_TICKING_S = 40
TICKING_S = 5
# The host tells ticks apart by their sends: the attempts of one tick follow
# one another more closely than this.
TICK_GAP_S = 0.5


def tick_times(modem, since):
    """The host's times of the ticks that reached the CP step after since,
    from the first send of each."""
    times, last = [], None
    for send in modem.sends():
        if send.time > since and (last is None or send.time - last > TICK_GAP_S):
            times.append(send.time)
        last = send.time
    return times


def wait_for_ticks(modem, since, condition):
    while not condition(tick_times(modem, since)):
        modem.wait_for_sends(len(modem.sends()) + 1, timeout=60)
    return tick_times(modem, since)


# What a cut may leave after the last whole line: the start of a line whose
# end was not written back, or zeros where the file grew but its data was
# not written back; and how many bytes that is.
CUT_TAILS = [("cut short", "printf '[2026-12-25 02:1'", 16), ("zeros", "head -c 300 /dev/zero", 300)]


@pytest.mark.usefixtures("running")
@pytest.mark.parametrize("tail, size", [case[1:] for case in CUT_TAILS], ids=[case[0] for case in CUT_TAILS])
def test_what_a_cut_leaves_after_the_last_line_is_dropped_before_the_next_line(board, tail, size):
    board.run("systemctl stop %s" % UNIT)
    whole = board.record_lines()
    board.run("%s >>%s" % (tail, texts.RECORD_PATH))
    board.run("systemctl start %s" % UNIT)
    board.service_run().syslog.wait_for(texts.RECORD_TAIL_DROPPED % (texts.RECORD_PATH, size))
    wait_until(lambda: len(board.record_lines()) > len(whole), 60, "the new run's first record line")
    record = board.run("cat %s" % texts.RECORD_PATH)
    assert record.endswith("\n") and record.splitlines()[: len(whole)] == whole, record[-300:]
    assert all(texts.AGING_RECORD_RE.fullmatch(line) for line in record.splitlines()), record[-300:]


@pytest.fixture(scope="module")
def ticking(board):
    """The daemon at its shortest periods, its CP compensation kept pending
    by a modem that refuses the command at every power-up, so that the host
    sees each tick."""
    board.bring_up()
    board.put(PARAMS, params(init=PERIOD_S, trigger=PERIOD_S))
    board.modem_default = board.modem.default = "ERROR"
    board.restart()
    yield board
    board.modem_default = "OK"


def check_power_up(board, before):
    """What must hold after a power-up that followed a cut; returns the
    record lines that the cut power-up left, the new run's left out."""
    board.wait_for_unit(lambda now: now["ActiveState"] == "active", 60, "the service back by itself")
    board.service_run().syslog.wait_for(texts.ENTER % "RegisterSignalTimer")
    # In the record's own format, local time: the new run's lines are not
    # older than its start.
    started = board.run("date -d \"$(systemctl show -P ExecMainStartTimestamp %s)\" '+%%Y-%%m-%%d %%H:%%M:%%S'"
                        % UNIT).strip()
    record = board.run("cat %s" % texts.RECORD_PATH)
    assert record == "" or record.endswith("\n"), record[-200:]
    lines = record.splitlines()
    assert [line for line in lines if not texts.AGING_RECORD_RE.fullmatch(line)] == []
    assert lines[: len(before)] == before
    assert board.run("cat %s" % PARAMS) == params(init=PERIOD_S, trigger=PERIOD_S)
    assert board.run("dpkg --audit") == ""
    # Readable, as far as it reached the disk: its last entries may have
    # been lost with the cut, as record lines are.
    assert board.run("journalctl -b -1 -q --no-pager -n 20").strip(), "no journal of the boot that was cut"
    return [line for line in lines if texts.AGING_RECORD_RE.fullmatch(line).group(1) < started]


@pytest.mark.parametrize("cut", range(CUTS))
def test_power_cut_leaves_whole_record_lines_and_an_intact_board(ticking, figures, cut):
    board = ticking
    before = board.record_lines()
    # On the disk, whatever the cut: lines of earlier stages may still be
    # waiting for their write-back.
    board.run("sync")
    since = time.monotonic()
    ticking_s = FIRST_TICKING_S if cut == 0 else TICKING_S
    seen = wait_for_ticks(board.modem, since, lambda now: now and now[-1] - now[0] >= ticking_s)
    # The cut's moment in the period, counted from the next tick's first send.
    offset = PERIOD_S * cut / CUTS
    ticked = len(wait_for_ticks(board.modem, since, lambda now: len(now) > len(seen)))
    time.sleep(offset)
    board.power_cut()
    lines = check_power_up(board, before)
    lost = max(0, ticked - (len(lines) - len(before)))
    figures["power cut %d, +%.1f s into a tick: record lines lost of %d" % (cut + 1, offset, ticked)] = lost
