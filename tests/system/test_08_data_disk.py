# SPDX-License-Identifier: Apache-2.0
"""The data disk fails: full under a service started on it then (which still
compensates the AP and the CP), read-only under a running one (remounted so
after an error). The daemon ticks on and logs each record line it cannot
write; once the disk has room again or is writable, record lines land again,
with no restart."""

import pytest

from boardsession import RECORD, UNIT
from simboard import texts

DATA = "/mnt/data"
FILLER = DATA + "/filler"
# The record file as the rotation leaves it, moved aside: a full disk then
# has no room left in the record's last block either.
ROTATED = RECORD + ".1"
# The disk is filled by allocating its free blocks, no data written, then by
# writing into what allocation leaves.
FILL = ("fallocate -l $(($(stat -f -c '%%f * %%S' %s))) %s.allocated || true; "
        "dd if=/dev/zero of=%s.written bs=4k 2>/dev/null || true; sync" % (DATA, FILLER, FILLER))
# (case, the fault, its repair, whether the service starts on the failed disk)
FAULTS = [
    ("full", "mv %s %s && %s" % (RECORD, ROTATED, FILL), "rm %s.* && sync" % FILLER, True),
    # A service started while the disk is read-only keeps the remount's
    # read-only flag in its own view of the mount until it is restarted.
    ("read-only", "mount -o remount,ro %s" % DATA, "mount -o remount,rw %s" % DATA, False),
]
FAULT_TIMEOUT = 300
NOT_WRITTEN = texts.pattern(texts.RECORD_NOT_WRITTEN)


def not_written(board, invocation):
    return [line for line in board.lines(invocation, "syslog") if NOT_WRITTEN.fullmatch(line)]


@pytest.mark.parametrize("case, fault, repair, restart", FAULTS, ids=[case[0] for case in FAULTS])
def test_failing_data_disk_stops_only_the_record_lines(enabled, case, fault, repair, restart):
    board = enabled
    invocation = board.unit("InvocationID")["InvocationID"]
    board.run(fault, FAULT_TIMEOUT)
    try:
        if restart:
            sent = len(board.modem.sends())
            invocation = board.restart()
            board.wait_for_line(invocation, "stdout", texts.AP_COMPENSATION)
            sends = board.modem.wait_for_sends(sent + 1, timeout=60)
            assert sends[-1].action == "OK"
            board.wait_for_line(invocation, "stdout", texts.AT_RESPONSE % ("OK", 0))
        ticked = board.count(invocation, "stdout", texts.NOMINAL_LINE)
        refused_before = len(not_written(board, invocation))
        board.wait_for_line(invocation, "stdout", texts.NOMINAL_LINE, count=ticked + 3)
        # Each nominal tick's record line is refused and logged with the line,
        # after its cause; a tick may be between its voltage line and that at
        # either end.
        refused = not_written(board, invocation)[refused_before:]
        nominal = board.count(invocation, "stdout", texts.NOMINAL_LINE) - ticked
        assert nominal - 1 <= len(refused) <= nominal + 1, (nominal, refused)
        for line in refused:
            assert NOT_WRITTEN.fullmatch(line).group(1) == RECORD
            assert texts.AGING_RECORD_RE.fullmatch(NOT_WRITTEN.fullmatch(line).group(2)), line
        syslog = board.lines(invocation, "syslog")
        head = texts.head(texts.SCRIPT_FAILED)
        assert [line for line in syslog[: syslog.index(refused[0])] if line.startswith(head)], syslog
        record = board.record_lines()
    finally:
        # Repaired whatever failed: the stages after this one need the disk.
        board.run(repair)
    board.wait_for_unit(lambda now: len(board.record_lines()) > len(record) + 1, 60,
                        "record lines on the repaired disk")
    added = board.record_lines()[len(record):]
    assert all(texts.AGING_RECORD_RE.fullmatch(line) for line in added), added
    assert board.unit("ActiveState", "InvocationID") == {"ActiveState": "active", "InvocationID": invocation}, UNIT
