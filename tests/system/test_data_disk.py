# SPDX-License-Identifier: Apache-2.0
"""The data disk fails: full under the running service, read-only under a
running one (remounted so after an error). The daemon ticks on and logs each
record line it cannot write; once the disk has room again or is writable,
record lines land again, with no restart.

The disk fills up under the record as it stands, its last block partly
filled, as a board's record fills up: the lines that still fit there land,
and the first one that does not is torn where that block ends (the shell's
append writes what fits, then fails with ENOSPC). Once there is room again
every line of the record is whole. A service started on the full disk still
compensates the AP and the CP."""

import pytest

from boardsession import PARAMS, RECORD, UNIT, params, wait_until
from emuboard import wiring
from simboard import texts

DATA = wiring.DATA_DIR
FILLER = DATA + "/filler"
# The disk is filled by allocating its free blocks, no data written, then by
# writing into what allocation leaves.
FILL = ("fallocate -l $(($(stat -f -c '%%f * %%S' %s))) %s.allocated || true; "
        "dd if=/dev/zero of=%s.written bs=4k 2>/dev/null || true; sync" % (DATA, FILLER, FILLER))
ROOM_AGAIN = "rm %s.* && sync" % FILLER
FAULT_TIMEOUT = 300
# The shortest periods: a record line a second reaches the end of the
# record's last block within a block's worth of lines.
PERIOD_S = 1
TEAR_TIMEOUT = 180
NOT_WRITTEN = texts.pattern(texts.RECORD_NOT_WRITTEN)


def torn(board):
    """The record while what follows its last newline is not empty, else
    None."""
    record = board.run("cat %s" % RECORD)
    return None if record.endswith("\n") else record


def ticks_and_refusals(run):
    """A run's nominal ticks so far and the record lines it logged as not
    written, from one read of its journal: ticks go on between two reads."""
    entries = run.journal()
    stdout = [entry["MESSAGE"] for entry in entries if entry.get("_TRANSPORT") == "stdout"]
    syslog = [entry["MESSAGE"] for entry in entries if entry.get("_TRANSPORT") == "syslog"]
    return stdout.count(texts.NOMINAL_LINE), [match.groups() for match in map(NOT_WRITTEN.fullmatch, syslog) if match]


def check_ticks_refuse_their_lines(run):
    """Each nominal tick's record line is refused and logged with the line,
    after its cause; a tick may be between its voltage line and that at
    either end."""
    ticked, refused_before = ticks_and_refusals(run)
    run.wait_for_line(texts.NOMINAL_LINE, count=ticked + 3)
    nominal, refused = ticks_and_refusals(run)
    nominal, refused = nominal - ticked, refused[len(refused_before):]
    assert nominal - 1 <= len(refused) <= nominal + 1, (nominal, refused)
    for path, line in refused:
        assert path == RECORD and texts.AGING_RECORD_RE.fullmatch(line), (path, line)
    syslog = run.syslog.messages()
    first = syslog.index(texts.RECORD_NOT_WRITTEN % refused[0])
    head = texts.head(texts.SCRIPT_FAILED)
    assert [line for line in syslog[:first] if line.startswith(head)], syslog


def check_lines_land_again(board, run, record):
    """Record lines land on the repaired disk, from the same run."""
    wait_until(lambda: len(board.record_lines()) > len(record) + 1, 60, "record lines on the repaired disk")
    assert board.unit("ActiveState", "InvocationID") == {"ActiveState": "active",
                                                         "InvocationID": run.invocation}, UNIT


@pytest.fixture(scope="module")
def ticking(board):
    """The service at the shortest periods."""
    board.bring_up()
    board.put(PARAMS, params(init=PERIOD_S, trigger=PERIOD_S))
    board.restart()
    return board


def test_full_disk_tears_no_record_line(ticking):
    board = ticking
    filled_under = board.service_run()
    # A record with a line has its last block allocated, with the room left
    # in it.
    wait_until(lambda: board.record_lines(), 60, "a record line")
    board.run(FILL, FAULT_TIMEOUT)
    try:
        # Once the lines that fit have landed: what follows the record's last
        # newline is the start of a line the daemon logged as not written.
        whole, _, start = wait_until(lambda: torn(board), TEAR_TIMEOUT,
                                     "a line torn where the record's last block ends").rpartition("\n")
        wait_until(lambda: [line for _, line in ticks_and_refusals(filled_under)[1] if line.startswith(start)],
                   60, "the torn line %r logged as not written" % start)
        sent = len(board.modem.sends())
        run = board.restart()
        run.wait_for_line(texts.AP_COMPENSATION)
        sends = board.modem.wait_for_sends(sent + 1, timeout=60)
        assert sends[-1].action == "OK"
        run.wait_for_line(texts.AT_RESPONSE % ("OK", 0))
        check_ticks_refuse_their_lines(run)
        full = board.record_lines()
    finally:
        board.run(ROOM_AGAIN)
    check_lines_land_again(board, run, full)
    # Before each append what follows the last newline, the torn start, is
    # dropped: the line it began was logged as not written.
    assert texts.RECORD_TAIL_DROPPED % (RECORD, len(start)) in run.syslog.messages()
    lines = board.record_lines()
    assert lines[: len(whole.splitlines())] == whole.splitlines()
    # The lines around the tear included: none glued to a torn start.
    assert [line for line in lines if not texts.AGING_RECORD_RE.fullmatch(line)] == [], lines[-5:]


def test_read_only_disk_refuses_record_lines_until_writable(ticking):
    board = ticking
    run = board.service_run()
    # Under the running service: one started while the disk is read-only
    # keeps the remount's read-only flag in its own view of the mount until
    # it is restarted.
    # The kernel refuses the remount while a file there is open for writing,
    # as the record is during each tick's append: tried again between ticks.
    board.run("for try in $(seq 50); do mount -o remount,ro {0} 2>/dev/null && exit 0; sleep 0.2; done; "
              "mount -o remount,ro {0}".format(DATA), FAULT_TIMEOUT)
    try:
        check_ticks_refuse_their_lines(run)
        record = board.record_lines()
    finally:
        board.run("mount -o remount,rw %s" % DATA)
    check_lines_land_again(board, run, record)
    added = board.record_lines()[len(record):]
    assert all(texts.AGING_RECORD_RE.fullmatch(line) for line in added), added
