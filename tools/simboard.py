"""A simulated board for running the real tarnvale binary.

The daemon runs unmodified inside a bubblewrap sandbox that serves its fixed
paths from a temporary directory $T, so nothing on the host is created or
changed:

    /etc/tarn-vale   <- $T/etc     (tarn-vale-params.ini when ini_text is given)
    /mnt/data        <- $T/data    (the record directory, see record_dir)
    /run/tarn-vale   <- $T/board   (pmic_microvolts, ap_aging_degree, cp_aging_degree)
    /run/tarn-vale/modem-at <- the slave of a pseudo-terminal played by Modem
    /dev/log         <- $T/log.sock, a datagram socket read by SyslogReceiver

Every event carries its arrival time from time.monotonic(), so stdout lines,
syslog messages and modem sends of one run can be merged in time order.

Typical use:

    import simboard
    simboard.check_prerequisites()
    with simboard.Board(tmp_path, ap=100, cp=100,
                        modem_script=["ERROR", ("echo", "OK")]) as board:
        daemon = board.start(["-i", "1", "-t", "1", "-ap", "80", "-cp", "90"])
        daemon.wait_for_line("Send AT count 0st success.", timeout=10)
        board.syslog.wait_for("Send AT cmd faild.\\n", timeout=5)
        print(board.record_lines(), board.modem.sends())
    # leaving the block stops every daemon started on the board

API:

check_prerequisites(binary=None, emulator=None)
    Raises Prerequisite (one sentence: what is missing and how to get it)
    unless bwrap exists and can create a sandbox, the binary exists and the
    emulator, if any, is on PATH.

NOMINAL_LINE, AGING_RECORD_MESSAGE, AGING_RECORD_RE
    The voltage line of a tick at exactly 0.75 V, the message of the aging
    check's record line and a pattern of the whole line (time stamp: group 1).

proc_status(pid) -> {field: text}
    The fields of /proc/<pid>/status, for memory and context-switch figures.

default_binary() / default_emulator()
    The binary from $TARNVALE_BIN, else build/tarnvale of this tree; the
    emulator prefix (a list) from $TARNVALE_EMULATOR, e.g.
    "qemu-aarch64 -L /usr/aarch64-linux-gnu", else none.

Board(tmp_dir=None, *, binary=None, emulator=None, record_dir="present",
      ini_text=None, pmic_uv=750000, ap=100, cp=100, with_modem=True,
      modem_script=(), modem_default="OK", env=None)
    A context manager. tmp_dir is used as $T (a fresh temporary directory,
    removed on exit, when None). record_dir is "present", "missing" (no
    /mnt/data at all), "readonly" (a read-only bind) or "full" (a one-page
    tmpfs already filled: the record file can be created, never appended
    to). A sensor value of None leaves its file out. env adds to the
    daemon's environment (e.g. {"TZ": "XXX-5"}).
    board.set_pmic(uv), board.set_degree("ap"|"cp", value): replace the
        board file atomically, seen by the daemon's next reading.
    board.write_board_file(name, text_or_bytes), board.remove_board_file(name),
        board.chmod_board_file(name, mode): fault injection in $T/board.
    board.record_lines(): the record file's lines without their newlines
        ([] when there is no file); board.record_path.
    board.syslog: SyslogReceiver; board.modem: Modem (None without modem).
    board.start(args=(), *, stdout_file=None) -> Daemon: the sandbox of the
        board note, the daemon started with args.

Daemon
    pid: the daemon's own pid (bwrap's child); bwrap_pid.
    lines() -> [str]; timed_lines() -> [(t, str)]; stderr_text().
    wait_for_line(text_or_predicate, timeout, count=1) -> (t, str): the
        count-th matching line; raises AssertionError naming the line and
        listing what was printed when it does not come in time.
    wait(timeout) -> exit status (0, 255, 128+signal); raises AssertionError
        if the daemon is still running after timeout.
    running() -> bool; returncode (None while running).
    stop(timeout=5) -> exit status: SIGTERM to the daemon by its pid, then
        reaps bwrap; SIGKILL to both if needed.

SyslogReceiver
    messages() -> [Message]; clear().
    wait_for(text_or_predicate, timeout, count=1) -> Message; raises
        AssertionError with the messages received so far.
    Message: facility, severity (ints), level ("err", "info", "debug", ...),
    tag, text (as sent, trailing newline included), time; a text matches a
    message whose text equals it with or without the trailing newline.

Modem(script=(), default="OK", socket_path=None)
    The master of a pseudo-terminal whose slave is the port (slave_path), or,
    with socket_path, the client of a stream socket that carries the serial
    line, e.g. QEMU's usb-serial chardev (slave_path is then None).
    Each send is the bytes up to and including a carriage return; it is
    answered by the next scripted action, or by `default` once the script
    is used up. Actions:
        "OK", "ERROR", "+CME ERROR: 100", any str   answer CRLF line CRLF
        ("lines", ["+QRAGING: 1", "OK"])            several answer lines
        ("echo", "OK")                              echo the command first
        "silent"                                    answer nothing
        ("noise", b"...")                           these bytes, no result code
        ("bytes", b"...", delay_s)                  raw bytes, one per delay
        "hangup"                                    close the master for good:
                                                    later opens of the port fail
        ("hangup", b"...")                          these bytes first, then hang up
                                                    (a modem lost mid-answer)
    script(actions) replaces the pending actions; default can be set at any
    time. sends() -> [Send(time, data, action)]; wait_for_sends(n, timeout);
    received() -> all bytes; clear().
"""

import collections
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import tty

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
TREE_DIR = os.path.dirname(TOOLS_DIR)

SANDBOX_BINARY = "/opt/tarnvale/tarnvale"
RECORD_NAME = "tarnvale-record"
INI_NAME = "tarn-vale-params.ini"
AT_COMMAND = b"AT+QRAGING=1\r"

# What the daemon prints at a tick that reads exactly 0.75 V, and the line its
# aging check appends to the record file (the time stamp is group 1).
NOMINAL_LINE = "Get PMIC Voltage is 0.750000."
AGING_RECORD_MESSAGE = "AP Aging Degree is: 100%; CP Aging Degree is: 100%. AP compensate voltage is 0.500000mv."
AGING_RECORD_RE = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]\[Info\]: " + re.escape(AGING_RECORD_MESSAGE))

LEVELS = {0: "emerg", 1: "alert", 2: "crit", 3: "err", 4: "warning", 5: "notice", 6: "info", 7: "debug"}
FACILITY_USER = 1


class Prerequisite(RuntimeError):
    """Something the simulated board needs is missing on this machine."""


def default_binary():
    return os.environ.get("TARNVALE_BIN") or os.path.join(TREE_DIR, "build", "tarnvale")


def default_emulator():
    return shlex.split(os.environ.get("TARNVALE_EMULATOR", ""))


def _sandbox_base():
    return [
        "bwrap",
        "--ro-bind", "/usr", "/usr",
        "--symlink", "usr/bin", "/bin",
        "--symlink", "usr/lib", "/lib",
        "--symlink", "usr/lib64", "/lib64",
        "--symlink", "usr/sbin", "/sbin",
        "--dev", "/dev",
        "--proc", "/proc",
        "--tmpfs", "/tmp",
    ]  # fmt: skip


def check_prerequisites(binary=None, emulator=None):
    if shutil.which("bwrap") is None:
        raise Prerequisite("bwrap is missing: install it with 'apt-get install bubblewrap'.")
    probe = subprocess.run(_sandbox_base() + ["/usr/bin/true"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise Prerequisite(
            "bwrap cannot create a sandbox here (%s): run as root or allow unprivileged user "
            "namespaces (sysctl -w kernel.unprivileged_userns_clone=1)." % probe.stderr.strip()
        )
    binary = binary or default_binary()
    if not os.path.isfile(binary):
        raise Prerequisite(
            "the daemon binary %s is missing: build it with "
            "'cmake -S . -B build && cmake --build build'." % binary
        )
    emulator = default_emulator() if emulator is None else emulator
    if emulator and shutil.which(emulator[0]) is None:
        raise Prerequisite(
            "the emulator %s is missing: install it with 'apt-get install qemu-user'." % emulator[0]
        )


def proc_status(pid):
    """The fields of /proc/<pid>/status as a dict of stripped strings, e.g.
    int(proc_status(daemon.pid)["VmRSS"].split()[0]) is the resident memory
    in kB."""
    with open("/proc/%d/status" % pid) as status:
        return {name: value.strip() for name, value in (line.split(":", 1) for line in status if ":" in line)}


def _matcher(what):
    if callable(what):
        return what
    return lambda text: text == what or text.rstrip("\n") == what


class _Waitable:
    """A list of events filled by a reader thread, with waiting."""

    def __init__(self):
        self._items = []
        self._cond = threading.Condition()

    def _add(self, item):
        with self._cond:
            self._items.append(item)
            self._cond.notify_all()

    def _snapshot(self):
        with self._cond:
            return list(self._items)

    def clear(self):
        with self._cond:
            self._items.clear()

    def _wait(self, predicate, timeout, count, done=lambda: False):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [item for item in self._items if predicate(item)]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or done():
                    return None
                self._cond.wait(min(left, 0.1))


Message = collections.namedtuple("Message", "facility severity tag text time")
Message.level = property(lambda self: LEVELS.get(self.severity, str(self.severity)))
Message.__repr__ = lambda self: "%s %s: %r" % (self.level, self.tag, self.text)

# glibc's syslog sends "<PRI>Mmm dd hh:mm:ss tag: message"; the tag carries
# "[pid]" only with LOG_PID.
_SYSLOG_RE = re.compile(rb"<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) ([^:\[]*)(?:\[\d+\])?: (.*)", re.S)


class SyslogReceiver(_Waitable):
    def __init__(self, path):
        super().__init__()
        self.path = path
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        # A socket path holds at most 107 bytes, which a deep temporary
        # directory (pytest's under a build tree) exceeds: bind through a
        # descriptor of the directory instead.
        dir_fd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
        try:
            self._sock.bind("/proc/self/fd/%d/%s" % (dir_fd, os.path.basename(path)))
        finally:
            os.close(dir_fd)
        os.chmod(path, 0o666)
        self._closing = False
        self._thread = threading.Thread(target=self._run, name="syslog", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._closing:
            ready, _, _ = select.select([self._sock], [], [], 0.1)
            if not ready:
                continue
            data = self._sock.recv(65536)
            arrived = time.monotonic()
            match = _SYSLOG_RE.match(data)
            if match is None:
                self._add(Message(None, None, None, data.decode(errors="replace"), arrived))
                continue
            pri = int(match.group(1))
            self._add(
                Message(
                    pri >> 3,
                    pri & 7,
                    match.group(3).decode(errors="replace"),
                    match.group(4).decode(errors="replace"),
                    arrived,
                )
            )

    def messages(self):
        return self._snapshot()

    def wait_for(self, what, timeout, count=1):
        match = _matcher(what)
        found = self._wait(lambda m: match(m.text), timeout, count)
        if found is None:
            raise AssertionError(
                "no syslog message %r (occurrence %d) within %s s; received:\n%s"
                % (what, count, timeout, "\n".join(map(repr, self.messages())))
            )
        return found

    def close(self):
        self._closing = True
        self._thread.join()
        self._sock.close()


Send = collections.namedtuple("Send", "time data action")


class Modem(_Waitable):
    def __init__(self, script=(), default="OK", socket_path=None):
        super().__init__()
        self.default = default
        self._pending = collections.deque(script)
        if socket_path is None:
            self._master, self._slave = os.openpty()
            # Held open so that the port keeps working between the daemon's opens
            # (with no slave open, reads on the master fail with EIO).
            tty.setraw(self._slave)
            self.slave_path = os.ttyname(self._slave)
        else:
            # The far end of a serial line that a stream socket carries, such
            # as QEMU's USB serial adapter on a socket chardev.
            self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._socket.connect(socket_path)
            self._master, self._slave = self._socket.detach(), None
            self.slave_path = None
        self._received = bytearray()
        self._closing = False
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, name="modem", daemon=True)
        self._thread.start()

    def script(self, actions):
        with self._lock:
            self._pending = collections.deque(actions)

    def sends(self):
        return self._snapshot()

    def received(self):
        with self._lock:
            return bytes(self._received)

    def wait_for_sends(self, count, timeout):
        if self._wait(lambda s: True, timeout, count) is None:
            raise AssertionError(
                "the modem got %d sends within %s s, expected %d: %r"
                % (len(self.sends()), timeout, count, self.sends())
            )
        return self.sends()

    def _next_action(self):
        with self._lock:
            return self._pending.popleft() if self._pending else self.default

    def _run(self):
        line = bytearray()
        while not self._closing and self._master is not None:
            ready, _, _ = select.select([self._master], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError:
                continue
            if not data:
                # The far end of a socket went away: nothing more will come.
                return
            with self._lock:
                self._received += data
            for byte in data:
                line.append(byte)
                if byte == 0x0D:
                    action = self._next_action()
                    self._add(Send(time.monotonic(), bytes(line), action))
                    self._answer(bytes(line), action)
                    line.clear()
                    if self._master is None:
                        return

    def _write(self, data):
        try:
            os.write(self._master, data)
        except OSError:
            pass

    def _answer(self, command, action):
        if action == "silent":
            return
        if action == "hangup" or (isinstance(action, tuple) and action[0] == "hangup"):
            if isinstance(action, tuple):
                self._write(action[1])
            self._hang_up()
            return
        if isinstance(action, str):
            self._write(b"\r\n" + action.encode() + b"\r\n")
            return
        kind = action[0]
        if kind == "lines":
            self._write(b"".join(b"\r\n" + text.encode() + b"\r\n" for text in action[1]))
        elif kind == "echo":
            self._write(command + b"\r\n" + action[1].encode() + b"\r\n")
        elif kind == "noise":
            self._write(action[1])
        elif kind == "bytes":
            for i in range(len(action[1])):
                self._write(action[1][i : i + 1])
                time.sleep(action[2])
        else:
            raise ValueError("unknown modem action %r" % (action,))

    def _hang_up(self):
        os.close(self._master)
        if self._slave is not None:
            os.close(self._slave)
        self._master = self._slave = None

    def close(self):
        self._closing = True
        if threading.current_thread() is not self._thread:
            self._thread.join()
        if self._master is not None:
            self._hang_up()


class Daemon(_Waitable):
    def __init__(self, command, env, stdout_file=None, pass_fds=()):
        super().__init__()
        self.returncode = None
        self._stdout_file = stdout_file
        self._stderr = bytearray()
        status_read, status_write = os.pipe()
        command = [command[0], "--json-status-fd", str(status_write)] + command[1:]
        self._proc = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            pass_fds=(status_write,) + tuple(pass_fds),
            env=env,
        )
        os.close(status_write)
        self.command = command
        self.bwrap_pid = self._proc.pid
        self._status = os.fdopen(status_read, "r")
        self.pid = None
        self._exit_code = None
        # bwrap writes one JSON document per line: the child's pid first,
        # its exit code last.
        first = self._status.readline()
        if first:
            self.pid = json.loads(first)["child-pid"]
        self._threads = [
            threading.Thread(target=self._read_stdout, name="stdout", daemon=True),
            threading.Thread(target=self._read_stderr, name="stderr", daemon=True),
        ]
        for thread in self._threads:
            thread.start()
        if self.pid is None:
            self._reap(5)
            raise RuntimeError("bwrap did not start the daemon: %s" % self.stderr_text())

    def _read_stdout(self):
        for raw in self._proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self._add((time.monotonic(), line))
            if self._stdout_file is not None:
                self._stdout_file(line)

    def _read_stderr(self):
        for raw in self._proc.stderr:
            self._stderr += raw

    def lines(self):
        return [line for _, line in self._snapshot()]

    def timed_lines(self):
        return self._snapshot()

    def stderr_text(self):
        return self._stderr.decode(errors="replace")

    def running(self):
        return self._proc.poll() is None

    def wait_for_line(self, what, timeout, count=1):
        match = _matcher(what)
        found = self._wait(lambda item: match(item[1]), timeout, count, done=lambda: not self.running())
        if found is None:
            raise AssertionError(
                "no stdout line %r (occurrence %d) within %s s; printed:\n%s%s"
                % (what, count, timeout, "\n".join(self.lines()), self._exit_note())
            )
        return found

    def _exit_note(self):
        if self.running():
            return ""
        return "\n(the daemon exited with %s; stderr: %r)" % (self._reap(1), self.stderr_text())

    def _reap(self, timeout):
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for thread in self._threads:
            thread.join(timeout)
        if self.returncode is None:
            rest = self._status.read()
            self._status.close()
            for doc in rest.splitlines():
                self._exit_code = json.loads(doc).get("exit-code", self._exit_code)
            self.returncode = self._exit_code if self._exit_code is not None else self._proc.returncode
        return self.returncode

    def wait(self, timeout):
        code = self._reap(timeout)
        if code is None:
            raise AssertionError(
                "the daemon still runs after %s s; printed:\n%s" % (timeout, "\n".join(self.lines()))
            )
        return code

    def stop(self, timeout=5):
        if self.running() and self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        code = self._reap(timeout)
        if code is None:
            for pid in (self.pid, self.bwrap_pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            code = self._reap(timeout)
        return code


class Board:
    def __init__(
        self,
        tmp_dir=None,
        *,
        binary=None,
        emulator=None,
        record_dir="present",
        ini_text=None,
        pmic_uv=750000,
        ap=100,
        cp=100,
        with_modem=True,
        modem_script=(),
        modem_default="OK",
        env=None,
    ):
        if record_dir not in ("present", "missing", "readonly", "full"):
            raise ValueError("record_dir must be present, missing, readonly or full")
        self.binary = os.path.abspath(binary or default_binary())
        self.emulator = list(default_emulator() if emulator is None else emulator)
        self.record_dir = record_dir
        self.env = dict(env or {})
        self._own_dir = tmp_dir is None
        self.root = tempfile.mkdtemp(prefix="simboard-") if tmp_dir is None else str(tmp_dir)
        self.etc_dir = os.path.join(self.root, "etc")
        self.data_dir = os.path.join(self.root, "data")
        self.board_dir = os.path.join(self.root, "board")
        self.record_path = os.path.join(self.data_dir, RECORD_NAME)
        for path in (self.etc_dir, self.data_dir, self.board_dir):
            os.makedirs(path, exist_ok=True)
        if ini_text is not None:
            with open(os.path.join(self.etc_dir, INI_NAME), "w") as ini:
                ini.write(ini_text)
        for name, value in (("pmic_microvolts", pmic_uv), ("ap_aging_degree", ap), ("cp_aging_degree", cp)):
            if value is not None:
                self.write_board_file(name, "%d\n" % value)
        self._daemons = []
        self.syslog = SyslogReceiver(os.path.join(self.root, "log.sock"))
        self.modem = Modem(modem_script, modem_default) if with_modem else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for daemon in self._daemons:
            daemon.stop()
        if self.modem is not None:
            self.modem.close()
        self.syslog.close()
        if self._own_dir:
            shutil.rmtree(self.root, ignore_errors=True)

    def write_board_file(self, name, content):
        data = content.encode() if isinstance(content, str) else content
        # Replaced by a rename, so the daemon never reads a half-written value.
        path = os.path.join(self.board_dir, name)
        with open(path + ".new", "wb") as out:
            out.write(data)
        os.replace(path + ".new", path)

    def remove_board_file(self, name):
        os.remove(os.path.join(self.board_dir, name))

    def chmod_board_file(self, name, mode):
        os.chmod(os.path.join(self.board_dir, name), mode)

    def set_pmic(self, microvolts):
        self.write_board_file("pmic_microvolts", "%d\n" % microvolts)

    def set_degree(self, which, value):
        if which not in ("ap", "cp"):
            raise ValueError("which must be 'ap' or 'cp'")
        self.write_board_file("%s_aging_degree" % which, "%d\n" % value)

    def record_lines(self):
        path = self.record_path
        if self.record_dir == "full":
            # The filled tmpfs exists only inside the sandbox.
            running = [d for d in self._daemons if d.running()]
            if not running:
                return []
            path = "/proc/%d/root/mnt/data/%s" % (running[-1].pid, RECORD_NAME)
        try:
            with open(path, "rb") as record:
                return record.read().decode(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def sandbox_command(self, args, filler_fd=None):
        command = _sandbox_base() + [
            "--die-with-parent",
            "--ro-bind", "/etc/localtime", "/etc/localtime",
            "--ro-bind", self.etc_dir, "/etc/tarn-vale",
        ]  # fmt: skip
        if self.record_dir == "present":
            command += ["--bind", self.data_dir, "/mnt/data"]
        elif self.record_dir == "readonly":
            command += ["--ro-bind", self.data_dir, "/mnt/data"]
        elif self.record_dir == "full":
            command += ["--size", str(_PAGE), "--tmpfs", "/mnt/data"]
            command += ["--file", str(filler_fd), "/mnt/data/filler"]
        command += [
            "--bind", self.board_dir, "/run/tarn-vale",
            "--bind", self.syslog.path, "/dev/log",
        ]  # fmt: skip
        if self.modem is not None:
            command += ["--dev-bind", self.modem.slave_path, "/run/tarn-vale/modem-at"]
        command += ["--ro-bind", self.binary, SANDBOX_BINARY]
        command += self.emulator + [SANDBOX_BINARY] + [str(arg) for arg in args]
        return command

    def start(self, args=(), *, stdout_file=None):
        """Starts the daemon; stdout_file, if given, is called with each line."""
        env = dict(os.environ)
        env.update(self.env)
        if self.record_dir != "full":
            daemon = Daemon(self.sandbox_command(args), env, stdout_file)
        else:
            # bwrap copies the filler from this pipe into the one-page tmpfs.
            filler_read, filler_write = os.pipe()
            try:
                os.write(filler_write, b"\0" * _PAGE)
                os.close(filler_write)
                command = self.sandbox_command(args, filler_read)
                daemon = Daemon(command, env, stdout_file, (filler_read,))
            finally:
                os.close(filler_read)
        self._daemons.append(daemon)
        return daemon


# A tmpfs of one page holding a file of one page takes no more data.
_PAGE = os.sysconf("SC_PAGE_SIZE")
