# SPDX-License-Identifier: Apache-2.0
"""What is planted beside the metrics file, a terminal on standard output and
the path above the record must neither hold nor redirect the daemon: a name
of the metrics file is never opened as it stands, a terminal whose reader
stopped or that stops a background writer costs progress lines only, a line
goes only where nobody but root can change any directory from / down to the
record, a record the daemon cannot read gets no line glued to its tail, and
a parameter file's load that fails names its cause. Each on the real binary
in the sandbox, as root without capabilities, as the unit runs it
(Board(capabilities=False), bwrap's --cap-drop ALL).

The cases:
- a FIFO, a hard link, a link or a directory at either name of the metrics
  file (tarnvale.prom.new, tarnvale.prom): replaced unopened and logged once,
  the file published and the other file untouched;
- a terminal on standard output whose reader stopped (its buffers full but
  for a few kilobytes), and one with TOSTOP in whose background the daemon
  runs: each costs lines only, the daemon is never stopped, and SIGTTOU and
  SIGTTIN are caught, not ignored;
- /mnt writable by others, sticky, and /mnt/data a link to places of root's
  and of others;
- a record of mode 0200: it gets no line;
- starts under every descriptor limit from 4 to 15: each failed load logged
  with its cause (EMFILE among them).

A file on a frozen file system as standard output is not among them: the
kernel makes every write there wait, uninterruptibly, until it is thawed."""

import errno
import os
import signal

import pytest
from simboard import default_emulator
from simboard.texts import (
    INI_LOAD_FAILED,
    INI_NOT_LOADED,
    INI_PATH,
    METRICS_DIR,
    METRICS_NAME,
    METRICS_NAME_TAKEN,
    NOT_REGULAR_FILE,
    PLACE_LINKED,
    PLACE_SHARED,
    PROGRESS_BACKGROUND,
    PROGRESS_DROPPED,
    RECORD_NOT_WRITTEN,
    RECORD_PATH,
    RECORD_PLACE_OPEN,
    RECORD_UNREADABLE,
    SCRIPT_SUCCEEDED,
    TICK,
    TIME_VALUE_FAILED,
    head,
    is_voltage_line,
    pattern,
)

from e2e_helpers import args, entries

TICKS = 3
TEMPORARY_NAME = METRICS_NAME + ".new"
VICTIM_TEXT = "victim\n"
LINE = "[2026-12-25 04:50:45][Info]: whole\n"


def not_written(text):
    return text.startswith(head(RECORD_NOT_WRITTEN))


# ---------------------------------------------------------------- the metrics file's names

def victim(board):
    path = os.path.join(board.root, "victim")
    with open(path, "w") as out:
        out.write(VICTIM_TEXT)
    return path


def fifo(board, path):
    os.mkfifo(path)


def hard_link(board, path):
    os.link(victim(board), path)


def link(board, path):
    os.symlink(victim(board), path)


def directory(board, path):
    os.mkdir(path)


# (id, the name, what is planted there, what the daemon finds it to be)
PLANTED = [
    ("FIFO at the temporary name", TEMPORARY_NAME, fifo, NOT_REGULAR_FILE),
    ("hard link at the temporary name", TEMPORARY_NAME, hard_link, PLACE_LINKED),
    ("link at the temporary name", TEMPORARY_NAME, link, NOT_REGULAR_FILE),
    ("directory at the temporary name", TEMPORARY_NAME, directory, NOT_REGULAR_FILE),
    ("FIFO at the file's name", METRICS_NAME, fifo, NOT_REGULAR_FILE),
    ("hard link at the file's name", METRICS_NAME, hard_link, PLACE_LINKED),
    ("directory at the file's name", METRICS_NAME, directory, NOT_REGULAR_FILE),
]


@pytest.mark.parametrize("name, plant, found", [c[1:] for c in PLANTED], ids=[c[0] for c in PLANTED])
def test_nothing_planted_at_a_metrics_name_is_opened_and_the_file_is_published(make_board, name, plant, found):
    board = make_board(metrics_dir="present", capabilities=False)
    plant(board, os.path.join(board.metrics_host_dir, name))
    daemon = board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    board.syslog.wait_for(TICK, timeout=10, count=TICKS + 1)
    assert daemon.running()
    assert os.path.isfile(board.metrics_path) and not os.path.islink(board.metrics_path)
    assert "tarnvale_ticks_total" in board.metrics_text()
    assert sorted(os.listdir(board.metrics_host_dir)) in ([METRICS_NAME], sorted([METRICS_NAME, TEMPORARY_NAME]))
    if plant in (hard_link, link):
        with open(os.path.join(board.root, "victim")) as other:
            assert other.read() == VICTIM_TEXT
    metrics = [(level, text) for level, text in entries(board) if "etrics" in text]
    assert metrics == [("err", METRICS_NAME_TAKEN % (METRICS_DIR, name, found))]


# ---------------------------------------------------------------- a terminal on standard output

# A long answer and a failure: each tick sends six times and prints each
# answer, about 250 bytes a line.
LONG_FAILURE = ("lines", ["+QRAGING: " + "7" * 200, "ERROR"])


def test_a_terminal_whose_reader_stopped_holds_no_tick(make_board):
    board = make_board(capabilities=False, modem_default=LONG_FAILURE)
    daemon = board.start(args(), stdout_reader="tty-stopped")
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=30, count=TICKS)
    dropped = ("err", PROGRESS_DROPPED % os.strerror(errno.EAGAIN))
    board.syslog.wait_for(dropped[1], timeout=10)
    logged = entries(board).count(dropped)
    board.syslog.wait_for(TICK, timeout=20, count=TICKS + 2)
    assert daemon.running()
    # Once the terminal takes nothing more, every line goes without a word.
    assert entries(board).count(dropped) == logged


# Run in the sandbox in front of the daemon (and its emulator): a session of
# its own on the terminal of standard output, with TOSTOP set, in whose
# background the daemon runs, in a process group of its own.
BACKGROUND = """
import fcntl, os, sys, termios
os.setsid()
fcntl.ioctl(1, termios.TIOCSCTTY, 0)
modes = termios.tcgetattr(1)
modes[3] |= termios.TOSTOP
termios.tcsetattr(1, termios.TCSANOW, modes)
child = os.fork()
if child == 0:
    os.setpgid(0, 0)
    os.execvp(sys.argv[1], sys.argv[1:])
os.waitpid(child, 0)
"""


def proc_fields(pid):
    with open("/proc/%d/status" % pid) as status:
        return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)


def signal_bits(mask, *signos):
    return [int(mask, 16) >> (signo - 1) & 1 for signo in signos]


def test_a_terminal_that_stops_background_output_stops_no_tick(make_board):
    board = make_board(capabilities=False, unshare_pid=True,
                       emulator=["/usr/bin/python3", "-c", BACKGROUND] + default_emulator())
    launcher = board.start(args(), stdout_reader="tty")
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    with open("/proc/%d/task/%d/children" % (launcher.pid, launcher.pid)) as children:
        pid = int(children.read().split()[0])
    status = proc_fields(pid)
    assert status["State"][0] != "T", status["State"]
    # Caught, not ignored: the shell starts with every default disposition.
    assert signal_bits(status["SigIgn"], signal.SIGTTOU, signal.SIGTTIN) == [0, 0]
    assert signal_bits(status["SigCgt"], signal.SIGTTOU, signal.SIGTTIN) == [1, 1]
    assert entries(board, "err") == [("err", PROGRESS_DROPPED % PROGRESS_BACKGROUND)]
    assert launcher.lines() == []


# ---------------------------------------------------------------- the record's whole path

def mode(mnt_mode):
    return lambda board: os.chmod(board.mnt_dir, mnt_mode)


def data_a_link(into, into_mode=0o755):
    def make(board):
        os.rmdir(board.data_dir)
        target = os.path.join(board.mnt_dir, into)
        os.makedirs(os.path.join(target, "rec"))
        os.chmod(target, into_mode)
        os.symlink(into + "/rec", board.data_dir)
    return make


def data_a_link_of_another_user_in_sticky_mnt(board):
    data_a_link("real")(board)
    os.lchown(board.data_dir, 4242, 4242)
    os.chmod(board.mnt_dir, 0o1777)


# (id, what is made of /mnt and /mnt/data, None when the lines go, else
# where the cause lies and the cause)
PATHS = [
    ("/mnt writable by all", mode(0o777), ("/mnt", PLACE_SHARED)),
    ("/mnt sticky, /mnt/data root's", mode(0o1777), None),
    ("/mnt/data a link to a place of root's", data_a_link("real"), None),
    ("/mnt/data a link into a directory writable by all", data_a_link("shared", 0o777), ("/mnt/shared", PLACE_SHARED)),
    ("/mnt/data a link of another user in a sticky /mnt", data_a_link_of_another_user_in_sticky_mnt,
     ("/mnt", PLACE_SHARED)),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="the sandbox shows files of root's as root's only to root")
@pytest.mark.parametrize("make, refused", [c[1:] for c in PATHS], ids=[c[0] for c in PATHS])
def test_a_line_goes_only_where_root_alone_can_change_the_whole_path(make_board, make, refused):
    board = make_board(record_dir="mnt", capabilities=False)
    make(board)
    daemon = board.start(args())
    if refused is None:
        board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
        assert len(board.record_lines()) >= TICKS
        assert entries(board, "err") == []
    else:
        board.syslog.wait_for(not_written, timeout=20, count=TICKS)
        errors = [text for _, text in entries(board, "err")]
        assert errors.count(RECORD_PLACE_OPEN % ((RECORD_PATH,) + refused)) == 1, errors
        assert SCRIPT_SUCCEEDED not in [text for _, text in entries(board)]
        assert board.record_lines() == []
    assert daemon.running()


# ---------------------------------------------------------------- a tail the daemon cannot read

def test_a_record_root_may_append_to_but_not_read_gets_no_line(make_board):
    board = make_board(capabilities=False)
    torn = LINE + "[2026-12-25 04:50:47][Info]: AP "
    with open(board.record_path, "w") as record:
        record.write(torn)
    os.chmod(board.record_path, 0o200)
    board.start(args())
    board.syslog.wait_for(not_written, timeout=20, count=TICKS)
    errors = [text for _, text in entries(board, "err")]
    assert errors.count(RECORD_UNREADABLE % (RECORD_PATH, os.strerror(errno.EACCES))) >= TICKS
    assert SCRIPT_SUCCEEDED not in [text for _, text in entries(board)]
    with open(board.record_path) as record:
        assert record.read() == torn


# ---------------------------------------------------------------- the parameter file's causes

INI = "[params]\ninit_step = 1\ntrigger_step = 1\nap_aging_threshold = 80\ncp_aging_threshold = 90\n"


def test_a_load_that_runs_out_of_descriptors_names_its_cause(make_board):
    board = make_board(ini_text=INI, capabilities=False)
    causes = set()
    # The descriptors a start needs depend on the build and the emulator:
    # every limit from too few to enough.
    for limit in range(4, 16):
        board.emulator = ["/usr/bin/prlimit", "--nofile=%d:%d" % (limit, limit)] + default_emulator()
        board.syslog.clear()
        daemon = board.start()
        # A start that got through its loads ticks after a second; one that
        # did not ends before.
        try:
            daemon.wait_for_line(is_voltage_line, timeout=10)
        except AssertionError:
            pass
        if daemon.running():
            daemon.stop()
            continue
        status = daemon.wait(timeout=5)
        if status != 255:
            continue
        try:
            # Too few descriptors for the log socket itself: nothing logged.
            board.syslog.wait_for(TIME_VALUE_FAILED, timeout=5)
        except AssertionError:
            continue
        logged = [text for _, text in entries(board)]
        failures = [before for before, text in zip(logged, logged[1:]) if text == INI_LOAD_FAILED]
        assert failures and all(pattern(INI_NOT_LOADED).fullmatch(before) for before in failures), logged
        causes.update(failures)
    assert INI_NOT_LOADED % (INI_PATH, os.strerror(errno.EMFILE)) in causes, causes
