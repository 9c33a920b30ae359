# SPDX-License-Identifier: Apache-2.0
"""A power-up with neither the data disk (its fstab line with nofail) nor the
modem's USB adapter. The service starts as soon as the mount of the record
disk has given up, ticks, compensates the AP and logs each record line it cannot write, none of
them landing on the root file system under the mount point. The adapter,
plugged in for the first time well after the start (its serial driver then
loaded for the first time), is reached by the next tick; the disk, plugged in
and mounted, takes the record lines again; all in the same run of the
service. The modem refuses the command, so the CP compensation stays pending
(for the reset that follows in test_10)."""

import json

from boardsession import ADAPTER_TIMEOUT, RECORD, UNIT
from emuboard import machine, wiring
from simboard import texts

NOT_WRITTEN = texts.pattern(texts.RECORD_NOT_WRITTEN)
DATA_LABEL = "board-data"
DATA_MOUNT = "mnt-data.mount"
# From the mount's failure to the daemon's start on a loaded emulated board.
START_AFTER_GIVING_UP = 30
JOURNAL_LAG = 5


def test_service_starts_once_the_mount_of_the_missing_record_disk_gave_up(unplugged):
    board = unplugged
    assert board.run("findmnt -n %s || true" % wiring.DATA_DIR) == ""
    assert board.unit("ActiveState", "UnitFileState") == {"ActiveState": "active", "UnitFileState": "enabled"}
    # The mount's job waits for the missing disk (90 s by default) and then
    # fails: the service, ordered after it, starts then; one that requires it
    # would never start. Both on the monotonic clock, in microseconds.
    entries = [json.loads(line) for line in board.run("journalctl -b -o json -u %s" % DATA_MOUNT).splitlines()]
    gave_up = int(entries[-1]["__MONOTONIC_TIMESTAMP"])
    started = int(board.unit("ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"])
    # The journal stamps the mount's failure when it reads it, which may be
    # after PID 1 went on to start the service.
    window = (gave_up - JOURNAL_LAG * 10**6, gave_up + START_AFTER_GIVING_UP * 10**6)
    assert window[0] <= started < window[1], (started, gave_up, entries[-1]["MESSAGE"])


def test_ticks_go_on_and_each_record_line_is_refused_and_logged(unplugged):
    board = unplugged
    invocation = board.unit("InvocationID")["InvocationID"]
    board.wait_for_line(invocation, "stdout", texts.AP_COMPENSATION)
    board.wait_for_line(invocation, "stdout", texts.NOMINAL_LINE, count=3)
    refused = [line for line in board.lines(invocation, "syslog") if NOT_WRITTEN.fullmatch(line)]
    nominal = board.count(invocation, "stdout", texts.NOMINAL_LINE)
    assert nominal - 1 <= len(refused) <= nominal, (nominal, refused)
    assert all(NOT_WRITTEN.fullmatch(line).group(1) == RECORD for line in refused), refused
    # Nothing went to the root file system beneath the mount point.
    assert board.run("ls -A %s" % wiring.DATA_DIR) == ""


def test_modem_plugged_in_well_after_the_start_is_reached_by_the_next_tick(unplugged):
    board = unplugged
    before = board.unit("InvocationID", "NRestarts")
    invocation = before["InvocationID"]
    open_failed = texts.AT_OPEN_FAILED % (wiring.BOARD_DIR + "/modem-at", "No such file or directory")
    board.wait_for_line(invocation, "syslog", open_failed, count=12)
    board.machine.plug(machine.MODEM_DEVICE)
    board.wait_for_adapter(wiring.MODEM_LINK)
    back = board.count(invocation, "stdout", texts.NOMINAL_LINE)
    sends = board.modem.wait_for_sends(1, timeout=ADAPTER_TIMEOUT)
    assert (sends[0].data, sends[0].action) == (texts.AT_COMMAND, "ERROR")
    answered = texts.AT_RESPONSE % ("ERROR", -4)
    stdout = board.wait_for_line(invocation, "stdout", answered)
    answered_at = stdout[: stdout.index(answered)].count(texts.NOMINAL_LINE)
    assert answered_at <= back + 1, (back, answered_at)
    assert board.unit("InvocationID", "NRestarts") == before, "%s was restarted" % UNIT


def test_record_disk_plugged_in_and_mounted_takes_the_record_lines(unplugged):
    board = unplugged
    before = board.unit("InvocationID", "NRestarts")
    board.machine.plug(machine.DATA_DISK_HOTPLUG_DEVICE)
    board.run("udevadm wait --settle --timeout={0} /dev/disk/by-label/{1} && mount /dev/disk/by-label/{1} {2}"
              .format(ADAPTER_TIMEOUT, DATA_LABEL, wiring.DATA_DIR), ADAPTER_TIMEOUT + 10)
    record = board.record_lines()
    board.wait_for_unit(lambda now: len(board.record_lines()) > len(record) + 1, 60, "record lines on the disk")
    added = board.record_lines()[len(record):]
    assert all(texts.AGING_RECORD_RE.fullmatch(line) for line in added), added
    assert board.unit("InvocationID", "NRestarts") == before, "%s was restarted" % UNIT
