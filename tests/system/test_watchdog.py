# SPDX-License-Identifier: Apache-2.0
"""A daemon held inside a tick, by a data disk frozen under its record
(fsfreeze): the process runs, but no tick completes, so systemd's watchdog
kills it and the service is started anew; once the disk is thawed the watch
goes on, every line of the record whole. The unit bounds that cycle and a
crash loop as this systemd allows, and an operator's WatchdogSec=0 turns the
watchdog off."""

import re

import pytest

from boardsession import RECORD, UNIT, timespan, wait_until
from emuboard import wiring
from simboard import texts

# What systemd logs of the unit when its keep-alives stop.
WATCHDOG_MESSAGE = "Watchdog timeout"
# Beyond the unit's watchdog interval: systemd's own lateness, and a loaded
# host's emulation.
MARGIN = 60
WATCHDOG_DROP_IN = "/etc/systemd/system/%s.d/watchdog.conf" % UNIT
METRICS_FILE = "/run/tarnvale/tarnvale.prom"


def unit_messages(board, since):
    """systemd's own messages about the unit since a time on the board's
    wall clock (journalctl's --since)."""
    return board.run("journalctl --no-pager -o cat _PID=1 UNIT=%s --since=@%d" % (UNIT, since)).splitlines()


@pytest.mark.usefixtures("running")
def test_a_frozen_data_disk_gets_the_daemon_restarted_by_the_watchdog_and_the_watch_goes_on(board):
    interval = timespan(board.unit("WatchdogUSec")["WatchdogUSec"])
    assert interval > 0, "%s has no watchdog" % UNIT
    board.restart()
    before = board.unit("InvocationID", "NRestarts")
    # A whole line of this run first: the frozen disk holds an append, not
    # the first open of the record.
    lines = len(board.record_lines())
    wait_until(lambda: len(board.record_lines()) > lines, MARGIN, "a record line of the run")
    since = int(board.run("date +%s"))
    board.run("fsfreeze -f %s" % wiring.DATA_DIR)
    try:
        wait_until(lambda: any(WATCHDOG_MESSAGE in line for line in unit_messages(board, since)),
                   interval + MARGIN, "systemd's watchdog message for %s" % UNIT,
                   lambda: "; systemd logged: %s" % unit_messages(board, since))
    finally:
        board.run("fsfreeze -u %s" % wiring.DATA_DIR)
    after = board.wait_for_unit(lambda now: now["ActiveState"] == "active" and now["SubState"] == "running"
                                and now["InvocationID"] != before["InvocationID"], interval + MARGIN,
                                "%s started anew" % UNIT)
    assert int(after["NRestarts"]) > int(before["NRestarts"]), after
    board.service_run().syslog.wait_for(texts.ENTER % "StartWork")
    lines = len(board.record_lines())
    wait_until(lambda: len(board.record_lines()) > lines, MARGIN, "a record line after the thaw")
    record = board.record_lines()
    assert all(texts.AGING_RECORD_RE.fullmatch(line) for line in record), [
        line for line in record if not texts.AGING_RECORD_RE.fullmatch(line)]
    assert board.run("tail -c 1 %s | od -An -c" % RECORD).strip() == "\\n"


@pytest.mark.usefixtures("running")
def test_the_unit_bounds_a_frozen_disks_cycle_and_backs_off_as_this_systemd_can(board):
    version = int(board.run("systemctl --version").split()[1])
    names = ("TimeoutAbortUSec", "TimeoutStopUSec", "RestartUSec", "RestartSteps", "RestartMaxDelayUSec")
    unit = {name: value for name, value in board.unit(*names).items()}
    assert (timespan(unit["TimeoutAbortUSec"]), timespan(unit["TimeoutStopUSec"])) == (10, 10), unit
    if version >= 254:
        assert (timespan(unit["RestartUSec"]), unit["RestartSteps"], timespan(unit["RestartMaxDelayUSec"])) == (
            5, "5", 300), unit
    else:
        assert timespan(unit["RestartUSec"]) == 30, unit
    # systemd took every line of the unit.
    unknown = board.run("journalctl --no-pager -o cat -b _PID=1 | grep -F '%s:' | grep -i unknown || true" % UNIT)
    assert unknown.strip() == ""


@pytest.mark.usefixtures("running")
def test_watchdogsec_0_in_a_drop_in_turns_the_watchdog_off(board):
    board.put(WATCHDOG_DROP_IN, "[Service]\nWatchdogSec=0\n")
    try:
        board.run("systemctl daemon-reload")
        run = board.restart()
        run.wait_for_line(texts.NOMINAL_LINE, count=2)
        # The daemon asked for no interval of its own.
        assert timespan(board.unit("WatchdogUSec")["WatchdogUSec"]) == 0
        published = board.run("cat %s" % METRICS_FILE)
        assert "tarnvale_start_time_seconds" in published
        interval = re.search(r"^tarnvale_watchdog_interval_seconds (\S+)$", published, re.M)
        assert interval is None or float(interval.group(1)) == 0, published
    finally:
        board.run("rm -f %s && systemctl daemon-reload" % WATCHDOG_DROP_IN)
    run = board.restart()
    run.wait_for_line(texts.NOMINAL_LINE)
    assert timespan(board.unit("WatchdogUSec")["WatchdogUSec"]) > 0
