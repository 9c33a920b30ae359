# SPDX-License-Identifier: Apache-2.0
"""What the record holds before the daemon appends, where it lies, and what
a start inherits: the repair drops only a torn line and reads a bounded
tail, a line goes only where nobody but root can change the record path, and
a start needs no writable /tmp, leaves no copy of the parameter file, and is
held neither by a file size limit, a zone file that is a FIFO nor a reader
of standard output that does not read. Each on the real binary in the
sandbox.

The cases:
- a tail that is no torn line (a megabyte without newline, a gzip, carriage
  returns): kept, and ended with a newline;
- a 2 GiB sparse record: read no further than its last 64 KiB (the daemon's
  CPU time is bounded, not the wall clock);
- a record growing by whole lines: the daemon's private memory stays as it
  was, the look at its last byte touching no new page;
- a torn line on an append-only record: ended with a newline;
- a record directory or file that others may change (by mode, owner or a
  second link): refused, its cause logged once;
- a start from the parameter file without a writable /tmp;
- ten starts killed during their loads: nothing left in /tmp;
- a launcher's RLIMIT_FSIZE of 100 bytes;
- a FIFO or a device as TZ;
- a full pipe of one page as standard output, whose reader never reads."""

import errno
import fcntl
import gzip
import os
import signal
import struct

import pytest
from simboard import default_emulator, proc_memory
from simboard.texts import (
    INI_NO_COPY,
    INI_NOT_LOADED,
    INI_PATH,
    PLACE_LINKED,
    PLACE_NOT_ROOTS,
    PLACE_SHARED,
    PARAMS_FROM_INI,
    RECORD_DIR,
    RECORD_NOT_ENDED,
    RECORD_NOT_WRITTEN,
    RECORD_PATH,
    RECORD_PLACE_OPEN,
    RECORD_TAIL_KEPT,
    RECORD_TAIL_STUCK,
    SCRIPT_SUCCEEDED,
    TICK,
    ZONE_NOT_REGULAR,
    head,
)

from e2e_helpers import args, entries

TICKS = 3
INI = "[params]\ninit_step = 1\ntrigger_step = 1\nap_aging_threshold = 80\ncp_aging_threshold = 90\n"
LINE = b"[2026-12-25 04:50:45][Info]: whole\n"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- the record's tail

def sparse(path):
    with open(path, "wb") as record:
        record.truncate(2 << 30)


def written(data):
    return lambda path: open(path, "wb").write(data)


# (id, what the record holds before the start, what must stay of it)
KEPT_TAILS = [
    ("a megabyte without newline", written(b"x" * (1 << 20)), b"x" * (1 << 20)),
    ("a gzip put back", written(gzip.compress(LINE * 100, mtime=0)), gzip.compress(LINE * 100, mtime=0)),
    ("lines ended by carriage returns", written(LINE + b"[a]\r[b]\r"), LINE + b"[a]\r[b]\r"),
]


@pytest.mark.parametrize("plant, kept", [c[1:] for c in KEPT_TAILS], ids=[c[0] for c in KEPT_TAILS])
def test_a_tail_that_is_no_torn_line_is_kept_and_ended_with_a_newline(make_board, plant, kept):
    board = make_board()
    plant(board.record_path)
    board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=2)
    with open(board.record_path, "rb") as record:
        content = record.read()
    assert content[:len(kept) + 1] == kept + b"\n"
    assert len(content[len(kept) + 1:].splitlines()) >= 2
    assert [text for _, text in entries(board, "info")].count(RECORD_TAIL_KEPT % RECORD_PATH) == 1


def test_a_sparse_record_costs_a_bounded_read(make_board):
    board = make_board()
    sparse(board.record_path)
    daemon = board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    # Reading 2 GiB of zeros takes seconds of CPU; the tail's 64 KiB, none.
    assert cpu_seconds(daemon.pid) < 1.0
    assert os.path.getsize(board.record_path) > 2 << 30
    assert RECORD_TAIL_KEPT % RECORD_PATH in [text for _, text in entries(board, "info")]


def test_a_growing_record_costs_the_daemon_no_memory(make_board):
    if default_emulator():
        pytest.skip("an emulator's own memory grows with what it runs")
    board = make_board()
    daemon = board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=2)
    # Read once the shell is done, and its stack with it.
    before = proc_memory(daemon.pid)["dirty"]
    growths = 7
    for tick in range(3, 3 + growths):
        # Appended while the daemon is stopped: half written, the lines
        # would look like a torn one to the daemon's look at the record's end.
        daemon.kill(signal.SIGSTOP)
        try:
            with open(board.record_path, "ab") as record:
                record.write(LINE * (8192 // len(LINE)))
        finally:
            daemon.kill(signal.SIGCONT)
        board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=tick)
    # A window of 64 KiB read at the record's end would have cost a page for
    # each 4 KiB the record grew: 56 KiB here.
    assert proc_memory(daemon.pid)["dirty"] - before <= 8


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_APPEND_FL = 0x80086601, 0x40086602, 0x20


def set_append_only(path, on):
    with open(path, "rb") as record:
        flags = struct.unpack("l", fcntl.ioctl(record, FS_IOC_GETFLAGS, struct.pack("l", 0)))[0]
        flags = flags | FS_APPEND_FL if on else flags & ~FS_APPEND_FL
        fcntl.ioctl(record, FS_IOC_SETFLAGS, struct.pack("l", flags))


def test_a_torn_line_on_an_append_only_record_is_ended_with_a_newline(make_board):
    board = make_board()
    torn = LINE + b"[2026-12-25 04:50:47][Info]: AP "
    written(torn)(board.record_path)
    try:
        set_append_only(board.record_path, True)
    except OSError as refused:
        pytest.skip("no append-only attribute here: %s" % refused)
    try:
        board.start(args())
        board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    finally:
        set_append_only(board.record_path, False)
    lines = board.record_lines()
    assert lines[:2] == [LINE.decode().rstrip("\n"), torn[len(LINE):].decode()]
    assert len(lines) >= 2 + TICKS
    assert RECORD_TAIL_STUCK % (RECORD_PATH, os.strerror(errno.EPERM)) in [text for _, text in entries(board, "err")]


# ---------------------------------------------------------------- the record's place

def hard_link(board):
    victim = os.path.join(board.board_dir, "root-only")
    written(LINE + b"torn")(victim)
    os.link(victim, board.record_path)
    return victim


# (id, the fault planted, where the cause lies, the cause)
PLACES = [
    ("directory writable by all", lambda board: os.chmod(board.data_dir, 0o777), RECORD_DIR, PLACE_SHARED),
    ("sticky directory writable by all", lambda board: os.chmod(board.data_dir, 0o1777), RECORD_DIR, PLACE_SHARED),
    ("directory of another user", lambda board: os.chown(board.data_dir, 4242, 4242), RECORD_DIR, PLACE_NOT_ROOTS),
    ("record writable by all", lambda board: (written(LINE)(board.record_path), os.chmod(board.record_path, 0o666)),
     RECORD_PATH, PLACE_SHARED),
    ("record hard-linked to another file", hard_link, RECORD_PATH, PLACE_LINKED),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="the sandbox shows files of root's as root's only to root")
@pytest.mark.parametrize("plant, where, cause", [c[1:] for c in PLACES], ids=[c[0] for c in PLACES])
def test_no_line_through_a_place_others_may_change(make_board, plant, where, cause):
    board = make_board()
    victim = plant(board)
    before = board.record_lines()
    board.start(args())
    board.syslog.wait_for(lambda text: text.startswith(head(RECORD_NOT_WRITTEN)), timeout=20, count=TICKS)
    errors = [text for _, text in entries(board, "err")]
    assert errors.count(RECORD_PLACE_OPEN % (RECORD_PATH, where, cause)) == 1, errors
    assert SCRIPT_SUCCEEDED not in [text for _, text in entries(board)]
    assert board.record_lines() == before
    if isinstance(victim, str):
        with open(victim, "rb") as untouched:
            assert untouched.read() == LINE + b"torn"


# ---------------------------------------------------------------- the start

@pytest.mark.parametrize("tmp", ["missing", "readonly"])
def test_a_start_from_the_parameter_file_needs_no_writable_tmp(make_board, tmp):
    board = make_board(ini_text=INI, tmp=tmp)
    daemon = board.start()
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20)
    assert daemon.running(), daemon.stderr_text()


def test_starts_killed_during_their_loads_leave_no_copy(make_board):
    # A file near the bound, so that the loads take long enough to be cut.
    board = make_board(ini_text=INI + "; padding\n" * 6000, tmp="kept")
    for _ in range(10):
        board.syslog.clear()
        daemon = board.start()
        board.syslog.wait_for(PARAMS_FROM_INI, timeout=10)
        daemon.kill(signal.SIGKILL)
        assert daemon.wait(timeout=10) == 128 + signal.SIGKILL
    assert os.listdir(board.tmp_dir) == []


def test_a_file_size_limit_fails_a_write_and_never_kills(make_board):
    limit = ["/usr/bin/prlimit", "--fsize=100:100"] + default_emulator()
    board = make_board(ini_text=INI + "; more than the limit of 100 bytes\n", emulator=limit)
    written(b"x" * 200)(board.record_path)
    daemon = board.start()
    cause = os.strerror(errno.EFBIG)
    not_ended = RECORD_NOT_ENDED % (RECORD_PATH, cause)
    # Where iniparser reads from a path, its copy is a write over the limit.
    no_copy = INI_NOT_LOADED % (INI_PATH, INI_NO_COPY % cause)
    message = board.syslog.wait_for(lambda text: text.rstrip("\n") in (not_ended, no_copy), timeout=20)
    if message.text == no_copy:
        assert daemon.wait(timeout=10) == 255
    else:
        board.syslog.wait_for(TICK, timeout=10, count=TICKS)
        assert daemon.running()


# (id, what TZ names, planted in the record directory or already there)
ZONES = [("a FIFO", RECORD_DIR + "/zone", os.mkfifo), ("a device", "/dev/zero", None)]


@pytest.mark.parametrize("zone, plant", [c[1:] for c in ZONES], ids=[c[0] for c in ZONES])
def test_a_zone_file_that_is_no_file_holds_no_start_and_no_tick(make_board, zone, plant):
    board = make_board(env={"TZ": ":" + zone})
    if plant is not None:
        plant(os.path.join(board.data_dir, os.path.basename(zone)))
    daemon = board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    assert daemon.running()
    assert [text for _, text in entries(board, "err")].count(ZONE_NOT_REGULAR % zone) == 1


def test_a_reader_of_standard_output_that_never_reads_holds_no_tick(make_board):
    board = make_board()
    daemon = board.start(args(), stdout_reader="held")
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    board.syslog.wait_for(TICK, timeout=10, count=TICKS + 1)
    assert daemon.running()
    assert len(board.record_lines()) >= TICKS
