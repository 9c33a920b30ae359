# SPDX-License-Identifier: Apache-2.0
"""A simulated board for running the real tarnvale binary.

The daemon runs unmodified inside a bubblewrap sandbox that serves its fixed
paths from a temporary directory $T, so nothing on the host is created or
changed:

    /etc/tarn-vale   <- $T/etc     (tarn-vale-params.ini when ini_text is given)
    /mnt/data        <- $T/data    (the record directory, see record_dir)
    BOARD            <- $T/board   (pmic_microvolts, ap_aging_degree, cp_aging_degree)
    BOARD/modem-at   <- the slave of a pseudo-terminal played by Modem
    /dev/log         <- $T/log.sock, a datagram socket read by SyslogReceiver

BOARD is the board directory the binary was built for (-DTARNVALE_BOARD_DIR=,
/run/tarn-vale by default), see built_board_dir.

Scripts and suites import it through tools/python, which puts tests/ on the
search path.

Every event carries its arrival time from time.monotonic(), so stdout lines,
syslog messages and modem sends of one run can be merged in time order.

Typical use:

    import simboard
    simboard.check_prerequisites()
    with simboard.Board(tmp_path, ap=100, cp=100,
                        modem_script=["ERROR", ("echo", "OK")]) as board:
        daemon = board.start(["-i", "1", "-t", "1", "-ap", "80", "-cp", "90"])
        daemon.wait_for_line(simboard.texts.AT_RETRY_SUCCESS % 0, timeout=10)
        board.syslog.wait_for(simboard.texts.AT_SEND_FAILED, timeout=5)
        print(board.record_lines(), board.modem.sends())
    # leaving the block stops every daemon started on the board

API:

check_prerequisites(binary=None, emulator=None)
    Raises Prerequisite (one sentence: what is missing and how to get it)
    unless bwrap exists and can create a sandbox, the binary exists and the
    emulator, if any, is on PATH.

NOMINAL_LINE, AGING_RECORD_MESSAGE, AGING_RECORD_RE (from texts)
    The voltage line of a tick at exactly 0.75 V, the message of the aging
    check's record line and a pattern of the whole line (time stamp: group 1).

proc_status(pid) -> {field: text}
    The fields of /proc/<pid>/status, for memory and context-switch figures.

proc_memory(pid) -> {"rss": kB, "pss": kB, "dirty": kB}
    VmRSS, proportional and private dirty memory of a process.

write_back(path)
    Writes a file's pages to disk: before measuring the memory of a binary
    just built, whose dirty page cache would count as the process's own.

built_board_dir(binary=None)
    The board directory the binary (default_binary() when None) was built
    for: $TARNVALE_BOARD_DIR, which the CTest definitions set, else
    TARNVALE_BOARD_DIR of the CMake cache beside the binary; raises
    Prerequisite when neither tells.

default_binary() / default_emulator()
    The binary from $TARNVALE_BIN, else build/tarnvale of this tree; the
    emulator prefix (a list) from $TARNVALE_EMULATOR, e.g.
    "qemu-aarch64 -L /usr/aarch64-linux-gnu", else none.

Board(tmp_dir=None, *, binary=None, emulator=None, record_dir="present",
      ini_text=None, pmic_uv=750000, ap=100, cp=100, with_modem=True,
      modem_script=(), modem_default="OK", env=None, localtime=None,
      shell=None, unshare_pid=False, binds=(), record_text=None, proc=True,
      tmp="tmpfs", metrics_dir=None, notify=None, watchdog_usec=30000000,
      capabilities=True)
    A context manager. tmp_dir is used as $T (a fresh temporary directory,
    removed on exit, when None). record_dir is "present", "missing" (no
    /mnt/data at all), "readonly" (a read-only bind) or "full" (a tmpfs
    already filled: without record_text, the record file can be created,
    never appended to; with it, the record holds record_text and has only
    the room left in its last page) or "mnt" ($T/mnt, board.mnt_dir, is
    the sandbox's /mnt and board.data_dir its entry data, which a case may
    replace with a link or give other modes). A sensor value of None leaves its file out. env adds to the
    daemon's environment (e.g. {"TZ": "XXX-5"}). localtime names a zone of
    /usr/share/zoneinfo (e.g. "Etc/GMT-5") that the sandbox's /etc/localtime
    leads to, instead of the host's, and TZ is not passed on. shell is a
    program that serves as /bin/sh (e.g. "/usr/bin/bash"). unshare_pid gives
    the sandbox its own pid namespace, so that a shell left blocked inside
    ends with the daemon. binds are further (host path, sandbox path) pairs
    bound read-only, e.g. a program to run the daemon with as emulator.
    proc=False leaves /proc out of the sandbox. tmp is the sandbox's /tmp:
    "tmpfs" (its own), "missing", "readonly" (an empty read-only bind) or
    "kept" ($T/tmp, board.tmp_dir, bound writable, whose files outlive the
    daemon). metrics_dir serves the daemon's metrics directory
    (texts.METRICS_DIR) from $T/metrics: "present" (0755, the caller's),
    "group-writable" (0775), or "link" (a link at its place to that
    directory); "tmpfs" is a tmpfs of the sandbox's own, as /run is on a
    board (the file is not seen from outside); None leaves it out. notify
    gives the daemon a NOTIFY_SOCKET that board.notify (NotifyReceiver)
    listens on: "path" (a socket bound in the sandbox) or "abstract" (an
    abstract name). With it, watchdog_usec is the WATCHDOG_USEC given, as
    systemd gives the unit's WatchdogSec=30s; None gives none, as
    WatchdogSec=0 does. capabilities=False runs the daemon as the unit does,
    as root without any capability (bwrap --cap-drop ALL).
    board.metrics_text(): the metrics file, None when there is none;
        board.metrics_path, board.metrics_host_dir.
    board.set_localtime(zone): /etc/localtime leads to another zone from
        now on (a board made with localtime=).
    board.set_pmic(uv), board.set_degree("ap"|"cp", value): replace the
        board file atomically, seen by the daemon's next reading.
    board.write_board_file(name, text_or_bytes), board.remove_board_file(name),
        board.chmod_board_file(name, mode): fault injection in $T/board.
    board.record_lines(): the record file's lines without their newlines
        ([] when there is no file); board.record_path.
    board.sandbox_board_dir: the board directory as the daemon sees it.
    board.syslog: SyslogReceiver; board.modem: Modem (None without modem).
    board.start(args=(), *, stdout_file=None, stdout_reader=True) -> Daemon:
        the daemon started with args in the board's sandbox; stdout_reader=False
        gives it a standard output whose reader has gone (no lines are seen),
        stdout_reader="held" one whose reader holds it open, full, and never
        reads; "tty" the slave of a pseudo-terminal (daemon.terminal, its
        master) whose reader reads what is written; "tty-stopped" one whose
        reader stopped, leaving room for about a kilobyte.
    board.daemons(): every Daemon started on the board, in order.

Daemon
    pid: the daemon's own pid (bwrap's child); bwrap_pid.
    terminal: the master of its pseudo-terminal (stdout_reader "tty"...).
    lines() -> [str]; timed_lines() -> [(t, str)]; stderr_text().
    wait_for_line(text_or_predicate, timeout, count=1) -> (t, str): the
        count-th matching line; raises AssertionError naming the line and
        listing what was printed when it does not come in time.
    wait(timeout) -> exit status (0, 255, 128+signal); raises AssertionError
        if the daemon is still running after timeout.
    running() -> bool; returncode (None while running).
    stop(timeout=5) -> exit status: SIGTERM to the daemon by its pid, then
        reaps bwrap; SIGKILL to both if needed.
    kill(signo): sends the daemon a signal by its pid. A case signals the
        daemon through kill() (or stop()), so that the harness knows which
        signals it sent: unsent_signal() -> signal.Signals or None, the
        signal that ended the daemon without being sent; make_board fails a
        case whose daemon ended so, and a failed wait says so.

SyslogReceiver
    messages() -> [Message]; clear().
    hold(): stops reading and fills the socket's queue, so that the daemon's
        next message blocks it in its send; release() reads on.
    wait_for(text_or_predicate, timeout, count=1) -> Message; raises
        AssertionError with the messages received so far.
    Message: facility, severity (ints), level ("err", "info", "debug", ...),
    tag, text (as sent, trailing newline included), time, sent (the kernel's
    CLOCK_REALTIME stamp of the datagram, in ns: when the daemon sent it); a
    text matches a message whose text equals it with or without the
    trailing newline.

Modem(script=(), default="OK", socket_path=None)
    The master of a pseudo-terminal whose slave is the port (slave_path),
    or, with socket_path, the client of a stream socket carrying the serial
    line (QEMU's usb-serial chardev). Answers each send (the bytes up to a carriage return) with the next
    scripted action, or with `default` once the script is used up; the
    actions are listed in simboard/modem.py. script(actions) replaces the
    pending actions; default can be set at any time.
    sends() -> [Send(time, data, action)]; wait_for_sends(n, timeout);
    received() -> all bytes; clear().

NotifyReceiver(path=None, name=None)
    systemd's notification socket at a path or an abstract name; address is
    what NOTIFY_SOCKET names. texts() -> [str]; notifications() ->
    [Notification(text, time)]; wait_for(text_or_predicate, timeout,
    count=1) raises AssertionError with what was received.

texts
    What the daemon prints, records, logs and sends, and its fixed paths,
    read from the daemon's definitions in inc/ (TarnValeTexts.h).
"""

from simboard import texts
from simboard.board import INI_NAME, Board
from simboard.daemon import Daemon, proc_memory, proc_status, write_back
from simboard.modem import Modem, Send
from simboard.notify_receiver import Notification, NotifyReceiver
from simboard.sandbox import (
    SANDBOX_BINARY,
    TREE_DIR,
    Prerequisite,
    built_board_dir,
    check_prerequisites,
    default_binary,
    default_emulator,
)
from simboard.syslog_receiver import FACILITY_USER, LEVELS, Message, SyslogReceiver
from simboard.texts import AGING_RECORD_MESSAGE, AGING_RECORD_RE, AT_COMMAND, NOMINAL_LINE, RECORD_NAME

__all__ = [
    "AGING_RECORD_MESSAGE",
    "AGING_RECORD_RE",
    "AT_COMMAND",
    "Board",
    "Daemon",
    "FACILITY_USER",
    "INI_NAME",
    "LEVELS",
    "Message",
    "Modem",
    "NOMINAL_LINE",
    "Notification",
    "NotifyReceiver",
    "Prerequisite",
    "RECORD_NAME",
    "SANDBOX_BINARY",
    "Send",
    "SyslogReceiver",
    "TREE_DIR",
    "built_board_dir",
    "check_prerequisites",
    "default_binary",
    "default_emulator",
    "proc_memory",
    "proc_status",
    "texts",
    "write_back",
]
