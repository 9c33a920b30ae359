# SPDX-License-Identifier: Apache-2.0
"""What nothing on the board may do to the running daemon: hold a tick or the
start for ever, redirect its record line, end it through its standard output
or the process state it inherits, or change what its shell runs. Each case
plants the fault as an attacker or a careless integrator would, on the real
binary in the sandbox.

What is planted:
- a FIFO or a link at the record path;
- a FIFO or a tty as a sensor file;
- a FIFO, a device, a directory, a file too large or one whose read fails,
  as the INI file;
- a start without /proc; a change of /etc/localtime;
- a standard output whose reader has gone;
- bash as /bin/sh, with a hostile function in the environment;
- a modem that floods its port (the daemon's CPU time over three ticks held
  to a quarter of their span);
- a SIGALRM before the tick's handler is in place; SIGALRM blocked by the
  launcher;
- a launcher that ignores SIGCHLD and SIGTERM, blocks every signal and arms
  a profiling timer;
- each of fds 0, 1 and 2 closed at start.

What holds against them:
- The daemon loads only a regular INI file, opened once and without
  blocking, and reads at most 64 KiB of it. A larger one, also one that
  grows while it is read, cannot be loaded: "iniparser_load fail" after the
  cause, exit status 255.
- It reads only regular sensor files, and appends only to a regular record
  file (or to none yet).
- A send whose answer passes 4 KiB without a final result code ends as one
  with no final result.
- Its time stamps are in the zone of the moment.
- It survives a lost reader of standard output and an early SIGALRM.
- At start it puts every other signal back to its default, empties the
  signal mask, disarms the profiling and virtual timers, opens any closed
  standard descriptor on /dev/null before anything else, and replaces its
  environment with a fixed PATH (and TZ, if set)."""

import datetime
import os
import signal
import stat
import time

import pytest
from simboard import INI_NAME, default_emulator
from simboard.texts import (
    AGING_RECORD_RE,
    AP_DEGREE,
    AT_ANSWER_TOO_LONG,
    AT_ATTEMPT_FAILED,
    AT_RESPONSE,
    AT_SEND,
    INI_LOAD_FAILED,
    INI_NOT_LOADED,
    INI_PATH,
    INI_TOO_LARGE,
    NOMINAL_LINE,
    NOT_REGULAR_FILE,
    PARAMS_FROM_CMDLINE,
    PARAMS_FROM_INI,
    RECORD_NOT_REGULAR,
    RECORD_NOT_WRITTEN,
    RECORD_PATH,
    RECORD_TIME,
    SCRIPT_SUCCEEDED,
    SENSOR_READ_FAILED,
    TICK,
    TIME_VALUE_FAILED,
    VALUES_FROM_INI,
    head,
    pattern,
)

from e2e_helpers import BOARD_DIR, args, entries, entries_once_logged

# Ticks that must follow a planted fault to show that it holds nothing.
TICKS = 3


def plant_fifo(path):
    os.mkfifo(path)


def plant_link(target):
    return lambda path: os.symlink(target, path)


# ---------------------------------------------------------------- record file

# A file only root may write, outside the record directory.
VICTIM = "root-only"


def plant_link_to_victim(board):
    victim = os.path.join(board.board_dir, VICTIM)
    with open(victim, "w") as out:
        out.write("untouched\n")
    os.chmod(victim, 0o600)
    os.symlink(BOARD_DIR + "/" + VICTIM, board.record_path)


@pytest.mark.parametrize(
    "plant",
    [lambda board: plant_fifo(board.record_path), plant_link_to_victim],
    ids=["fifo", "link to another file"],
)
def test_record_path_that_is_no_regular_file_is_refused_and_ticks_go_on(make_board, plant):
    # A shell left blocked on the FIFO would outlive the daemon without a pid
    # namespace of its own.
    board = make_board(unshare_pid=True)
    plant(board)
    before = os.lstat(board.record_path)
    daemon = board.start(args())
    daemon.wait_for_line(NOMINAL_LINE, timeout=20, count=TICKS)
    refused = RECORD_NOT_REGULAR % RECORD_PATH
    not_written = RECORD_NOT_WRITTEN % (RECORD_PATH, "")
    board.syslog.wait_for(lambda text: text.startswith(not_written), timeout=10, count=TICKS)
    assert daemon.running()

    logged = entries(board)
    # Each refusal is followed by the usual message with the line.
    pairs = [(first, second) for first, second in zip(logged, logged[1:]) if second[1].startswith(not_written)]
    assert len(pairs) >= TICKS
    for first, (level, text) in pairs:
        assert first == ("err", refused) and level == "err", (first, text)
        assert AGING_RECORD_RE.fullmatch(text[len(not_written) :]), text
    # No command was logged, so none ran.
    assert [text for _, text in logged if text.startswith("echo ")] == []
    after = os.lstat(board.record_path)
    assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)
    victim = os.path.join(board.board_dir, VICTIM)
    if os.path.exists(victim):
        with open(victim) as planted:
            assert planted.read() == "untouched\n"


# ---------------------------------------------------------------- sensor files


@pytest.mark.parametrize(
    "plant",
    [plant_fifo, plant_link("modem-at")],
    ids=["fifo", "tty"],
)
def test_sensor_file_that_is_no_regular_file_fails_once_and_ticks_go_on(make_board, plant):
    board = make_board()
    board.remove_board_file("ap_aging_degree")
    plant(os.path.join(board.board_dir, "ap_aging_degree"))
    daemon = board.start(args())
    unreadable = AP_DEGREE % -(2**31)
    daemon.wait_for_line(unreadable, timeout=20, count=TICKS)
    assert daemon.running()
    failed = SENSOR_READ_FAILED % (BOARD_DIR + "/ap_aging_degree", NOT_REGULAR_FILE)
    assert entries(board, "err") == [("err", failed)]


# ---------------------------------------------------------------- INI file


COMPLETE_INI = "[params]\ninit_step = 1\ntrigger_step = 1\nap_aging_threshold = 80\ncp_aging_threshold = 90\n"


def plant_file(text):
    def plant(path):
        with open(path, "w") as ini:
            ini.write(text)
    return plant


@pytest.mark.parametrize(
    "plant, cause",
    [
        # Loading these would wait for a writer, or read zeros for ever.
        (plant_fifo, NOT_REGULAR_FILE),
        (plant_link("/dev/zero"), NOT_REGULAR_FILE),
        (plant_link("/dev/null"), NOT_REGULAR_FILE),
        (os.mkdir, NOT_REGULAR_FILE),
        (plant_file(COMPLETE_INI + ";" * 65536 + "\n"), INI_TOO_LARGE),
        # A regular file whose read fails: the daemon's own memory at 0.
        (plant_link("/proc/self/mem"), "Input/output error"),
    ],
    ids=["fifo", "zero device", "null device", "directory", "too large", "read fails"],
)
def test_ini_file_refused_ends_the_start_at_once_and_says_why(make_board, plant, cause):
    board = make_board()
    plant(os.path.join(board.etc_dir, INI_NAME))
    daemon = board.start()
    assert daemon.wait(timeout=10) == 255
    expected = (
        [("info", PARAMS_FROM_INI)]
        + [("err", INI_NOT_LOADED % (INI_PATH, cause)), ("err", INI_LOAD_FAILED)] * 4
        + [("info", VALUES_FROM_INI % (-1, -1, -1, -1)), ("err", TIME_VALUE_FAILED)]
    )
    assert entries_once_logged(board, expected) == expected


def test_ini_file_is_read_without_proc(make_board):
    board = make_board(ini_text=COMPLETE_INI, proc=False)
    daemon = board.start()
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    assert daemon.running(), daemon.stderr_text()
    assert entries(board)[:2] == [("info", PARAMS_FROM_INI), ("info", VALUES_FROM_INI % (1, 1, 80, 90))]


def test_ini_file_rejected_by_iniparser_is_named_in_its_message(make_board):
    board = make_board(ini_text=COMPLETE_INI + "this line has no equals sign\n")
    daemon = board.start()
    assert daemon.wait(timeout=10) == 255
    # iniparser tells where, under the file's own name; no cause of ours.
    assert INI_PATH in daemon.stderr_text(), daemon.stderr_text()
    board.syslog.wait_for(TIME_VALUE_FAILED, timeout=10)
    assert ("err", INI_LOAD_FAILED) in entries(board)
    assert not [text for _, text in entries(board) if text.startswith(head(INI_NOT_LOADED))]


# ---------------------------------------------------------------- local time


def stamp_offset(line):
    """How far a record line's time stamp is from UTC now, in hours."""
    stamp = datetime.datetime.strptime(AGING_RECORD_RE.fullmatch(line).group(1), RECORD_TIME)
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    return round((stamp - now).total_seconds() / 3600)


def test_zone_change_is_followed_from_the_next_record_line(make_board):
    # Fixed offsets, so that no change of daylight saving time can interfere
    # (the signs of Etc/ zone names are the reverse of their offsets).
    board = make_board(localtime="Etc/GMT-5")
    daemon = board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20)
    board.set_localtime("Etc/GMT+3")
    before = len(board.record_lines())
    # A tick under way may have taken its time stamp before the change.
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=before + 2)
    assert daemon.running()
    offsets = [stamp_offset(line) for line in board.record_lines()]
    assert offsets[0] == 5 and offsets[-1] == -3, offsets
    assert offsets == sorted(offsets, reverse=True), offsets


# ---------------------------------------------------------------- standard output


def test_lost_reader_of_standard_output_ends_no_tick(make_board):
    board = make_board()
    daemon = board.start(args(), stdout_reader=False)
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    board.syslog.wait_for(TICK, timeout=10, count=TICKS + 1)
    assert daemon.running()
    assert len(board.record_lines()) >= TICKS


# ---------------------------------------------------------------- environment


def test_inherited_shell_function_does_not_replace_echo(make_board):
    marker = BOARD_DIR + "/owned"
    board = make_board(
        shell="/usr/bin/bash",
        env={"BASH_FUNC_echo%%": "() { builtin echo \"$@\" > %s; }" % marker},
    )
    daemon = board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20)
    assert daemon.running()
    lines = board.record_lines()
    assert lines and AGING_RECORD_RE.fullmatch(lines[0]), lines
    assert not os.path.exists(os.path.join(board.board_dir, "owned"))


# ---------------------------------------------------------------- modem

# Information lines and bytes of no meaning, never a final result code.
FLOOD = b"RING\r\n\x00\xff+QRAGING: 1\r\n" * 200


def cpu_seconds(pid):
    """User and system time of a process so far (not its children's)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_flooding_modem_costs_little_cpu_and_each_tick_still_makes_six_sends(make_board):
    board = make_board(modem_default=("flood", FLOOD))
    daemon = board.start(args(init=2))
    # From the end of one tick's attempt to the end of the TICKS-th after it;
    # each send read noise until its 2 s deadline before the answer had a
    # bound, 12 s a tick.
    start = daemon.wait_for_line(AT_ATTEMPT_FAILED, timeout=30)[0]
    cpu_start = cpu_seconds(daemon.pid)
    end = daemon.wait_for_line(AT_ATTEMPT_FAILED, timeout=30, count=1 + TICKS)[0]
    cpu = cpu_seconds(daemon.pid) - cpu_start
    span = end - start
    print("flooding modem: %.2f s of CPU in %.1f s (%d ticks)" % (cpu, span, TICKS))
    assert cpu <= 0.25 * span, "%.2f s of CPU in %.1f s" % (cpu, span)

    lines = daemon.lines()
    assert lines.count(AT_SEND) >= 6 * (1 + TICKS)
    results = [pattern(AT_RESPONSE).fullmatch(line) for line in lines]
    assert {match.group(2) for match in results if match} == {"-3"}
    # The log may lag behind standard output.
    board.syslog.wait_for(AT_ANSWER_TOO_LONG % (BOARD_DIR + "/modem-at", 4096), timeout=10, count=6 * (1 + TICKS))


# ---------------------------------------------------------------- inherited process state


def wait_blocked_on_log(pid, timeout=20):
    """Waits until the process waits for room in the queue of a datagram
    socket: the log socket, held full by the test."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/wchan" % pid) as wchan:
                if wchan.read() == "unix_wait_for_peer":
                    return
        except FileNotFoundError:
            break
        time.sleep(0.01)
    raise AssertionError("the daemon never waited on its log socket")


def test_sigalrm_before_the_tick_is_installed_ends_nothing(make_board):
    board = make_board()
    board.syslog.hold()
    daemon = board.start(args())
    # Held in its first message, long before StartWork.
    wait_blocked_on_log(daemon.pid)
    daemon.kill(signal.SIGALRM)
    board.syslog.release()
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    assert daemon.running()
    assert entries(board)[0] == ("info", PARAMS_FROM_CMDLINE)


# Run inside the sandbox in front of the daemon (and its emulator): it
# blocks SIGALRM or closes one descriptor, then execs what follows.
LAUNCHER = """
import os, signal, sys
what, program = sys.argv[1], sys.argv[2:]
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
if what == "block-alarm":
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
else:
    os.close(int(what))
os.execvp(program[0], program)
"""


@pytest.mark.parametrize(
    "what",
    ["block-alarm", "0", "1", "2"],
    ids=["SIGALRM blocked", "fd 0 closed", "fd 1 closed", "fd 2 closed"],
)
def test_inherited_mask_or_closed_descriptor_changes_nothing(make_board, what):
    board = make_board(emulator=["/usr/bin/python3", "-c", LAUNCHER, what] + default_emulator())
    daemon = board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    assert daemon.running()
    # Every message came through syslog: no progress line went to the log
    # socket as a descriptor it had taken.
    logged = entries(board)
    assert logged[0] == ("info", PARAMS_FROM_CMDLINE)
    assert len(board.record_lines()) >= TICKS
    if what != "block-alarm":
        # By device number: a path would read differently from a build root.
        opened = os.stat("/proc/%d/fd/%s" % (daemon.pid, what))
        assert (stat.S_ISCHR(opened.st_mode), opened.st_rdev) == (True, os.stat("/dev/null").st_rdev)


# What systemd resets and another launcher may not: SIGCHLD and SIGTERM
# ignored, every signal blocked, and a profiling timer armed last, so that
# its signal is already pending when the daemon starts.
HOSTILE_LAUNCHER = """
import os, signal, sys
for signo in (signal.SIGCHLD, signal.SIGTERM):
    signal.signal(signo, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
signal.setitimer(signal.ITIMER_PROF, 0.001, 0.001)
while signal.SIGPROF not in signal.sigpending():
    pass
os.execvp(sys.argv[1], sys.argv[1:])
"""
# Past the 13 to 16 s after which an inherited profiling timer ended it.
LIFETIME = 20


def test_launcher_state_is_reset_at_start(make_board):
    board = make_board(emulator=["/usr/bin/python3", "-c", HOSTILE_LAUNCHER] + default_emulator())
    daemon = board.start(args())
    started = time.monotonic()
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=TICKS)
    time.sleep(max(0.0, LIFETIME - (time.monotonic() - started)))
    assert daemon.running(), daemon.stderr_text()
    logged = entries(board)
    succeeded = [text for _, text in logged if text == SCRIPT_SUCCEEDED]
    # Every record line landed and none is reported lost.
    assert len(board.record_lines()) >= len(succeeded) >= TICKS
    assert entries(board, "err") == []
    daemon.kill(signal.SIGTERM)
    assert daemon.wait(timeout=10) == 128 + signal.SIGTERM
