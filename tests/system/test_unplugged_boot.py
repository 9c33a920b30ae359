# SPDX-License-Identifier: Apache-2.0
"""A power-up with neither the data disk (its fstab line with nofail and a 10 s
device timeout) nor the modem's USB adapter. The service starts as soon as
the mount of the record disk has given up, ticks, compensates the AP and
logs each record line it cannot write, none of them landing on the root file
system under the mount point. The adapter, plugged in for the first time
well after the start (its serial driver then loaded for the first time), is
reached by the next tick; the disk, plugged in and mounted, takes the record
lines again; all in the same run of the service. The modem refuses the
command, so the CP compensation stays pending and every tick sends."""

import json
import re

import pytest

from boardsession import ADAPTER_TIMEOUT, DATA_LABEL, FSTAB, IMAGE_FSTAB, RECORD, UNIT, wait_until
from emuboard import machine, wiring
from simboard import texts

NOT_WRITTEN = texts.pattern(texts.RECORD_NOT_WRITTEN)
DATA_MOUNT = "mnt-data.mount"
# How long the mount's job waits for the missing disk: the stage needs the
# mount to give up, not systemd's default of 90 s.
DEVICE_TIMEOUT_S = 10
# From the mount's failure to the daemon's start on a loaded emulated board.
START_AFTER_GIVING_UP = 30
JOURNAL_LAG = 5


@pytest.fixture(scope="module")
def unplugged(board):
    """The running board powered up again without its data disk (the fstab
    line given nofail) and without the modem's adapter; the host's modem
    refuses the command."""
    board.bring_up()
    data_line = next(line for line in IMAGE_FSTAB.splitlines() if line.startswith("/dev/vdb"))
    fields = data_line.split()
    fields[3] += ",nofail,x-systemd.device-timeout=%ds" % DEVICE_TIMEOUT_S
    board.put(FSTAB, IMAGE_FSTAB.replace(data_line, "  ".join(fields)))
    board.modem_default = "ERROR"
    try:
        board.reboot(data_disk=False, modem=False)
        yield board
    finally:
        board.modem_default = "OK"
        board.put(FSTAB, IMAGE_FSTAB)


def test_service_starts_once_the_mount_of_the_missing_record_disk_gave_up(unplugged):
    board = unplugged
    assert board.run("findmnt -n %s || true" % wiring.DATA_DIR) == ""
    assert board.unit("ActiveState", "UnitFileState") == {"ActiveState": "active", "UnitFileState": "enabled"}
    # The mount's job waits for the missing disk and then fails: the
    # service, ordered after it, starts then; one that requires it would
    # never start. Both on the monotonic clock, in microseconds. The failure
    # is found by its text: when the job fails before the journal's socket
    # is there, PID 1 logs it to the kernel's log, which the journal takes in
    # later, without the unit's name and with the kernel's time as its
    # source's.
    entries = [json.loads(line) for line in board.run(
        "journalctl -b -o json --grep 'Job %s/start failed' || true" % re.escape(DATA_MOUNT)).splitlines()]
    assert entries, "no failed job of %s in this boot's journal" % DATA_MOUNT
    gave_up = int(entries[-1].get("_SOURCE_MONOTONIC_TIMESTAMP", entries[-1]["__MONOTONIC_TIMESTAMP"]))
    started = int(board.unit("ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"])
    # The journal stamps the mount's failure when it reads it, which may be
    # after PID 1 went on to start the service.
    window = (gave_up - JOURNAL_LAG * 10**6, gave_up + START_AFTER_GIVING_UP * 10**6)
    assert window[0] <= started < window[1], (started, gave_up, entries[-1]["MESSAGE"])


def test_ticks_go_on_and_each_record_line_is_refused_and_logged(unplugged):
    board = unplugged
    run = board.service_run()
    run.wait_for_line(texts.AP_COMPENSATION)
    run.wait_for_line(texts.NOMINAL_LINE, count=3)
    refused = [line for line in run.syslog.messages() if NOT_WRITTEN.fullmatch(line)]
    nominal = run.lines().count(texts.NOMINAL_LINE)
    assert nominal - 1 <= len(refused) <= nominal, (nominal, refused)
    assert all(NOT_WRITTEN.fullmatch(line).group(1) == RECORD for line in refused), refused
    # Nothing went to the root file system beneath the mount point.
    assert board.run("ls -A %s" % wiring.DATA_DIR) == ""


def test_modem_plugged_in_well_after_the_start_is_reached_by_the_next_tick(unplugged):
    board = unplugged
    before = board.unit("InvocationID", "NRestarts")
    run = board.service_run()
    open_failed = texts.AT_OPEN_FAILED % (wiring.BOARD_DIR + "/modem-at", "No such file or directory")
    run.syslog.wait_for(open_failed, count=12)
    board.plug(machine.MODEM_DEVICE)
    board.wait_for_adapter(wiring.MODEM_LINK)
    back = run.lines().count(texts.NOMINAL_LINE)
    sends = board.modem.wait_for_sends(1, timeout=ADAPTER_TIMEOUT)
    assert (sends[0].data, sends[0].action) == (texts.AT_COMMAND, "ERROR")
    answered = texts.AT_RESPONSE % ("ERROR", -4)
    run.wait_for_line(answered)
    stdout = run.lines()
    answered_at = stdout[: stdout.index(answered)].count(texts.NOMINAL_LINE)
    assert answered_at <= back + 1, (back, answered_at)
    assert board.unit("InvocationID", "NRestarts") == before, "%s was restarted" % UNIT


def test_record_disk_plugged_in_and_mounted_takes_the_record_lines(unplugged):
    board = unplugged
    before = board.unit("InvocationID", "NRestarts")
    board.plug(machine.DATA_DISK_HOTPLUG_DEVICE)
    board.mount_by_label(DATA_LABEL, wiring.DATA_DIR)
    record = board.record_lines()
    wait_until(lambda: len(board.record_lines()) > len(record) + 1, 60, "record lines on the disk")
    added = board.record_lines()[len(record):]
    assert all(texts.AGING_RECORD_RE.fullmatch(line) for line in added), added
    assert board.unit("InvocationID", "NRestarts") == before, "%s was restarted" % UNIT
