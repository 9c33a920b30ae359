# SPDX-License-Identifier: Apache-2.0
"""Faults of the record storage, the modem, the sensor files and signals from
outside, injected through the simulated board while the real daemon runs.

The faults: a full, read-only or misplaced record file; a silent,
hanging-up, flooding or slow modem; missing, empty, garbage or unreadable
sensor files; a burst of SIGALRM, and SIGTERM in the middle of a tick.

Each case checks that the daemon keeps running (or stops when it should),
that the fault shows in the system log as designed, that no record line
lands anywhere but in the record file, and that the next tick runs.
"""

import os
import signal
import time

import pytest
from simboard import Board
from simboard.texts import (
    AGING_RECORD_RE,
    AP_DEGREE,
    AGING_RECORD_MESSAGE,
    AT_ANSWER_TOO_LONG,
    AT_ATTEMPT_FAILED,
    AT_NO_FINAL_RESULT,
    AT_OPEN_FAILED,
    AT_RESPONSE,
    AT_RETRY_SUCCESS,
    AT_SEND,
    AT_SEND_FAILED,
    BACK_TO_NORMAL,
    CP_COMPENSATION,
    CP_DEGREE,
    ENTER,
    NOMINAL_LINE,
    NOT_REGULAR_FILE,
    NOT_WHOLE_NUMBER,
    RECORD_DIR,
    RECORD_NAME,
    RECORD_NOT_WRITTEN,
    RECORD_PATH,
    RECORD_TAIL_DROPPED,
    SCRIPT_FAILED,
    SCRIPT_SUCCEEDED,
    SENSOR_READ_FAILED,
    SENSOR_RECOVERED,
    TICK,
    VOLTAGE,
    head,
    is_voltage_line,
)

from e2e_helpers import BOARD_DIR

MODEM = BOARD_DIR + "/modem-at"
NO_FINAL_RESULT = AT_NO_FINAL_RESULT % MODEM
ANSWER_TOO_LONG = AT_ANSWER_TOO_LONG % (MODEM, 4096)
RECORD_FAILED = RECORD_NOT_WRITTEN % (RECORD_PATH, "")
CP_ENTERED = ENTER % "CPAgingCompensateHandler"
ARGS = ["-i", "1", "-t", "1", "-ap", "80", "-cp", "90"]


def wait_ticks(daemon, count, timeout=30):
    """Waits for the count-th tick, told by its voltage line."""
    daemon.wait_for_line(is_voltage_line, timeout=timeout, count=count)


def texts(board, level=None):
    return [m.text.rstrip("\n") for m in board.syslog.messages() if level is None or m.level == level]


def assert_whole_record(lines):
    for line in lines:
        assert AGING_RECORD_RE.fullmatch(line), line


def assert_nothing_stray(board):
    """No file beside the record file in the data directory, none added to
    the board directory."""
    assert set(os.listdir(board.data_dir)) <= {RECORD_NAME}
    board_files = {"pmic_microvolts", "ap_aging_degree", "cp_aging_degree", "modem-at"}
    assert set(os.listdir(board.board_dir)) <= board_files


# ---------------------------------------------------------------- record file


def make_record_path_a_directory(board):
    os.mkdir(board.record_path)


@pytest.mark.parametrize(
    "record_dir, prepare, exit_code",
    [
        # echo cannot write: "echo: I/O error", exit code 1.
        ("full", None, 1),
        # The redirection cannot create the file: exit code 2.
        ("readonly", None, 2),
        ("present", make_record_path_a_directory, 2),
    ],
    ids=["filesystem-full", "read-only", "record-path-a-directory"],
)
def test_record_fault_is_logged_at_every_tick(make_board, record_dir, prepare, exit_code):
    board = make_board(record_dir=record_dir)
    if prepare is not None:
        prepare(board)
    daemon = board.start(ARGS)
    failure = RECORD_FAILED + "["
    board.syslog.wait_for(lambda t: t.startswith(failure), timeout=20, count=3)
    assert daemon.running()

    errors = texts(board, "err")
    failures = len([t for t in errors if t.startswith(failure)])
    # Every failed append is reported, once, after the shell's exit code.
    assert errors.count((SCRIPT_FAILED % exit_code).rstrip("\n")) >= failures
    wait_ticks(daemon, failures, timeout=5)
    if record_dir == "present":
        assert os.listdir(board.record_path) == []
    else:
        assert board.record_lines() == []
    assert_nothing_stray(board)


def test_full_filesystem_takes_lines_again_once_there_is_room(make_board):
    board = make_board(record_dir="full")
    daemon = board.start(ARGS)
    board.syslog.wait_for(lambda t: t.startswith(RECORD_FAILED), timeout=20)
    os.remove("/proc/%d/root%s/filler" % (daemon.pid, RECORD_DIR))
    # Every append failed so far: the first shell that succeeds has written
    # its line whole. Counted ticks would not tell it, since a loaded
    # machine's reader may still be a tick behind the daemon at the removal.
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=30)
    lines = board.record_lines()
    assert len(lines) >= 1
    assert_whole_record(lines)


def test_line_torn_by_a_full_filesystem_is_dropped_before_the_next_append(make_board):
    # Whole lines that leave less room in the record's last page than a line
    # takes: the shell's echo writes what fits there, then fails.
    line = "[2026-12-25 04:50:45][Info]: %s\n" % AGING_RECORD_MESSAGE
    page = os.sysconf("SC_PAGE_SIZE")
    earlier = line * (page // len(line))
    room = page - len(earlier)
    assert 0 < room < len(line)
    board = make_board(record_dir="full", record_text=earlier)
    daemon = board.start(ARGS)
    board.syslog.wait_for(lambda t: t.startswith(RECORD_FAILED), timeout=20)
    record = "/proc/%d/root%s" % (daemon.pid, RECORD_PATH)
    with open(record, "rb") as torn:
        assert not torn.read().endswith(b"\n"), "no line was torn"
    os.remove("/proc/%d/root%s/filler" % (daemon.pid, RECORD_DIR))
    # Two appends whole once there is room, as the shell tells them (see the
    # case above).
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=30, count=2)
    with open(record, "rb") as whole:
        content = whole.read().decode()
    assert content.startswith(earlier) and content.endswith("\n"), content[len(earlier) - len(line):]
    added = content[len(earlier):].splitlines()
    assert len(added) >= 2, added
    assert_whole_record(added)
    assert RECORD_TAIL_DROPPED % (RECORD_PATH, room) in texts(board, "info")


def test_record_directory_replaced_by_the_file_on_the_next_tick(make_board):
    board = make_board()
    os.mkdir(board.record_path)
    board.start(ARGS)
    board.syslog.wait_for(lambda t: t.startswith(RECORD_FAILED), timeout=20)
    os.rmdir(board.record_path)
    # The first append whole, as the shell tells it (see the full disk's case).
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=30)
    lines = board.record_lines()
    assert len(lines) >= 1
    assert_whole_record(lines)
    assert_nothing_stray(board)


# ---------------------------------------------------------------------- modem

ANSWER = b"\r\n+QRAGING: 1\r\n\r\nOK\r\n"


@pytest.mark.parametrize(
    "action, response, first_ret, errors",
    [
        ("silent", "", -3, [NO_FINAL_RESULT]),
        # Lost for good after part of an answer: the open of every retry fails.
        (("hangup", b"\r\n+QRAG"), "", -3, [NO_FINAL_RESULT]),
        (("noise", bytes(range(0x20, 0x7F)) * 300), "", -3, [ANSWER_TOO_LONG]),
        # Each line is kept to 256 characters and the response to 255, so the
        # first line fills it; the final OK, within the answer's 4 KiB, still
        # ends the answer.
        (("lines", ["X" * 2000, "+QRAGING: " + "Y" * 2000, "OK"]), "X" * 255, 0, []),
        # An answer split into single bytes is the same answer.
        (("bytes", ANSWER, 0.02), "+QRAGING: 1 OK", 0, []),
    ],
    ids=["silent", "hangup-mid-answer", "flood-without-end-of-line", "very-long-lines", "byte-at-a-time"],
)
def test_daemon_survives_the_modem(make_board, action, response, first_ret, errors):
    board = make_board(modem_script=[action])
    daemon = board.start(ARGS)
    daemon.wait_for_line(lambda line: line.startswith(head(AT_RESPONSE)), timeout=20)
    first = [line for line in daemon.lines() if line.startswith(head(AT_RESPONSE))][0]
    assert first == AT_RESPONSE % (response, first_ret)
    # The response the daemon prints is cut to 255 characters.
    assert len(first) <= len(AT_RESPONSE % ("X" * 255, -3))
    for text in errors:
        board.syslog.wait_for(text, timeout=5)
    if first_ret < 0:
        # The retries end the attempt one way or the other.
        daemon.wait_for_line(
            lambda line: line.startswith(head(AT_RETRY_SUCCESS)) or line == AT_ATTEMPT_FAILED,
            timeout=30,
        )
    # The ticks go on.
    wait_ticks(daemon, daemon.lines().count(NOMINAL_LINE) + 1)
    assert daemon.running()
    if not errors:
        # Taken as a whole answer at the first send: no error, no retry.
        assert texts(board, "err") == []
        assert daemon.lines().count(AT_SEND) == 1
    assert_whole_record(board.record_lines())
    assert_nothing_stray(board)


def test_modem_hung_up_leaves_every_later_send_failing_to_open(make_board):
    board = make_board(modem_script=["hangup"])
    daemon = board.start(ARGS)
    daemon.wait_for_line(AT_ATTEMPT_FAILED, timeout=30)
    # Every failed send is logged: five retries after the hung-up first send.
    opened = AT_OPEN_FAILED % (MODEM, "Input/output error")
    board.syslog.wait_for(opened, timeout=10, count=5)
    assert daemon.lines().count(AT_RESPONSE % ("", -1)) == 5
    # The compensation stays pending: the next tick tries again.
    daemon.wait_for_line(AT_ATTEMPT_FAILED, timeout=30, count=2)
    board.syslog.wait_for(opened, timeout=10, count=10)
    assert daemon.running()


# --------------------------------------------------------------------- sensor


def remove(name):
    return lambda board: board.remove_board_file(name)


def write(name, content):
    return lambda board: board.write_board_file(name, content)


def make_directory(name):
    # Root in the sandbox reads past any file mode; a directory is a source
    # that opens and then is no value to read.
    def apply(board):
        board.remove_board_file(name)
        os.mkdir(os.path.join(board.board_dir, name))

    return apply


def repair(board, name, value):
    path = os.path.join(board.board_dir, name)
    if os.path.isdir(path):
        os.rmdir(path)
    board.write_board_file(name, "%d\n" % value)


DEGREE_LINE = {"ap_aging_degree": AP_DEGREE, "cp_aging_degree": CP_DEGREE}


@pytest.mark.parametrize(
    "name, fault, reason, value",
    [
        ("pmic_microvolts", remove("pmic_microvolts"), "No such file or directory", 750000),
        ("ap_aging_degree", write("ap_aging_degree", ""), NOT_WHOLE_NUMBER, 100),
        ("cp_aging_degree", write("cp_aging_degree", "abc\n"), NOT_WHOLE_NUMBER, 100),
        ("ap_aging_degree", make_directory("ap_aging_degree"), NOT_REGULAR_FILE, 100),
    ],
    ids=["missing", "empty", "garbage", "directory"],
)
def test_failing_sensor_source_is_logged_once_and_its_recovery_once(make_board, name, fault, reason, value):
    path = BOARD_DIR + "/" + name
    failed = SENSOR_READ_FAILED % (path, reason)
    recovered = SENSOR_RECOVERED % path
    board = make_board()
    fault(board)
    daemon = board.start(ARGS)
    wait_ticks(daemon, 3)
    assert texts(board).count(failed) == 1
    if name == "pmic_microvolts":
        assert daemon.lines().count(VOLTAGE % float("nan")) >= 3
        assert board.record_lines() == []
    else:
        # INT_MIN reaches no threshold.
        assert DEGREE_LINE[name] % -(2**31) in daemon.lines()

    repair(board, name, value)
    board.syslog.wait_for(recovered, timeout=20)
    wait_ticks(daemon, len([line for line in daemon.lines() if is_voltage_line(line)]) + 1)
    assert texts(board).count(failed) == 1
    assert texts(board).count(recovered) == 1
    assert NOMINAL_LINE in daemon.lines()
    assert daemon.running()
    assert_whole_record(board.record_lines())
    assert_nothing_stray(board)


def test_voltage_changing_between_ticks_is_seen_at_each_tick(make_board):
    following = iter([740000, 750000, 760000, 750000, 750000])
    board = make_board()

    def next_value(line):
        # Each tick's value is replaced as soon as the tick has read it.
        if is_voltage_line(line):
            board.set_pmic(next(following, 750000))

    daemon = board.start(["-i", "2", "-t", "2", "-ap", "80", "-cp", "90"], stdout_file=next_value)
    wait_ticks(daemon, 6, timeout=60)
    daemon.wait_for_line(CP_DEGREE % 100, timeout=10, count=4)
    daemon.stop()
    voltages = [line for line in daemon.lines() if is_voltage_line(line)]
    expected = [0.75, 0.74, 0.75, 0.76, 0.75, 0.75]
    assert voltages == [VOLTAGE % v for v in expected]
    # One whole record line per nominal tick, none for the others.
    lines = board.record_lines()
    assert len(lines) == 4
    assert_whole_record(lines)
    assert daemon.lines().count(BACK_TO_NORMAL) == 2
    assert texts(board, "err") == []


# -------------------------------------------------------------------- signals


def wait_for_sigalrm_handler(pid, timeout=10):
    """Until then a SIGALRM would end the daemon. The handler is installed just
    before the main thread first sleeps in pause(), which is what is waited
    for: under qemu-user SigCgt shows the emulator's own handlers from the
    start, and the pause() of an AArch64 guest reaches the kernel as ppoll."""
    sleeping = {"34", "130", "271"}  # x86-64 pause, rt_sigsuspend, ppoll (qemu)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/syscall" % pid) as syscall:
            if syscall.read().split()[0] in sleeping:
                return
        time.sleep(0.05)
    raise AssertionError("the daemon did not install its SIGALRM handler within %s s" % timeout)


def test_burst_of_sigalrm_gives_extra_full_ticks_coalesced_while_one_runs(make_board):
    # A long normal period keeps the timer out of it; the silent first send
    # holds the first tick for the 2 s answer deadline.
    board = make_board(modem_script=["silent"])
    daemon = board.start(["-i", "300", "-t", "300", "-ap", "80", "-cp", "90"])
    wait_for_sigalrm_handler(daemon.pid)
    daemon.kill(signal.SIGALRM)
    daemon.wait_for_line(AT_SEND, timeout=10)
    for _ in range(20):
        daemon.kill(signal.SIGALRM)
    daemon.wait_for_line(is_voltage_line, timeout=20, count=2)
    # Give a third tick, which must not come, ample time to show.
    daemon.wait_for_line(AT_RETRY_SUCCESS % 0, timeout=10)
    board.syslog.wait_for(CP_ENTERED, timeout=10, count=2)
    with pytest.raises(AssertionError):
        daemon.wait_for_line(is_voltage_line, timeout=3, count=3)

    assert daemon.running()
    assert daemon.lines().count(NOMINAL_LINE) == 2
    lines = board.record_lines()
    assert len(lines) == 2
    assert_whole_record(lines)
    # The burst has no message of its own: the ticks' traces and the
    # silent send's messages only.
    assert texts(board).count(TICK) == 2
    assert texts(board, "err") == [NO_FINAL_RESULT, AT_SEND_FAILED.rstrip("\n")]


def test_sigterm_in_the_middle_of_a_tick_stops_the_daemon_with_nothing_cut(make_board):
    board = make_board(modem_script=["silent"])
    daemon = board.start(ARGS)
    daemon.wait_for_line(AT_SEND, timeout=20)
    daemon.kill(signal.SIGTERM)
    assert daemon.wait(10) == 128 + signal.SIGTERM
    out = daemon.lines()
    assert out[-2:] == [CP_COMPENSATION, AT_SEND]
    with open(board.record_path, "rb") as record:
        content = record.read()
    assert content.endswith(b"\n") and content.count(b"\n") == 1
    assert_whole_record(board.record_lines())
    assert daemon.stderr_text() == ""


def test_a_signal_no_case_sent_is_named_as_what_ended_the_daemon(tmp_path):
    # A crash is a signal that no case sent: a failed wait names it, and
    # make_board fails the case (outside it here, so that this case passes).
    with Board(tmp_path / "unsent") as board:
        daemon = board.start(ARGS)
        daemon.wait_for_line(NOMINAL_LINE, timeout=20)
        os.kill(daemon.pid, signal.SIGUSR1)
        assert daemon.wait(10) == 128 + signal.SIGUSR1
        assert daemon.unsent_signal() == signal.SIGUSR1
        with pytest.raises(AssertionError, match="ended by SIGUSR1, which the case did not send"):
            daemon.wait_for_line("a line never printed", timeout=1)
    with Board(tmp_path / "sent") as board:
        daemon = board.start(ARGS)
        daemon.wait_for_line(NOMINAL_LINE, timeout=20)
        daemon.kill(signal.SIGUSR1)
        assert daemon.wait(10) == 128 + signal.SIGUSR1
        assert daemon.unsent_signal() is None
