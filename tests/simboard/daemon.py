# SPDX-License-Identifier: Apache-2.0
"""The daemon in its sandbox, seen from outside: its stdout lines, its
stderr and its exit status."""

import fcntl
import json
import os
import signal
import subprocess
import threading
import time

from simboard.events import Waitable, matcher


def proc_status(pid):
    """The fields of /proc/<pid>/status as a dict of stripped strings, e.g.
    int(proc_status(daemon.pid)["VmRSS"].split()[0]) is the resident memory
    in kB."""
    with open("/proc/%d/status" % pid) as status:
        return {name: value.strip() for name, value in (line.split(":", 1) for line in status if ":" in line)}


def _first_child(pid, timeout=10):
    """The first child of a process, once it has one; None if it ends first
    or has none in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
                found = children.read().split()
        except FileNotFoundError:
            return None
        if found:
            return int(found[0])
        time.sleep(0.01)
    return None


def proc_memory(pid):
    """What a process holds, in kB: "rss", its resident pages (VmRSS);
    "pss", each of them divided by the number of processes that map it;
    "dirty", its private dirty pages, which no other process shares and
    none could drop."""
    status = proc_status(pid)
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        fields = {line.split(":")[0]: int(line.split()[1]) for line in rollup if line.endswith(" kB\n")}
    return {"rss": int(status["VmRSS"].split()[0]), "pss": fields["Pss"], "dirty": fields["Private_Dirty"]}


def write_back(path):
    """Writes a file's pages to disk. Those of a binary just linked stay
    dirty in the page cache until written back, and a process that maps
    them counts them as private dirty memory of its own."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _fill_terminal(master, slave):
    """Fills what a pseudo-terminal holds between a writer on the slave and
    its master's reader, through a descriptor of the slave's own (the
    daemon's keeps its flags), then reads a kilobyte of it back: a line
    longer than the room left waits for a reader that no longer reads."""
    writer = os.open(os.ttyname(slave), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        while True:
            os.write(writer, b"x" * 4096)
    except BlockingIOError:
        pass
    try:
        while True:
            os.write(writer, b"x")
    except BlockingIOError:
        pass
    finally:
        os.close(writer)
    os.set_blocking(master, False)
    os.read(master, 1024)
    os.set_blocking(master, True)


class Daemon(Waitable):
    def __init__(self, command, env, stdout_file=None, pass_fds=(), *, reaper=False, stdout_reader=True):
        """reaper: the sandbox has a pid namespace whose pid 1 is bwrap's
        reaper, and the daemon is its one child. stdout_reader=False: the
        daemon's standard output is a pipe whose reader has gone; "held": a
        pipe of one page, already full, whose reader holds it open and never
        reads; "tty": the slave of a pseudo-terminal whose master
        (self.terminal) is read for the lines; "tty-stopped": one whose
        reader stopped, its buffers full but for about a kilobyte."""
        super().__init__()
        self.returncode = None
        self._stdout_file = stdout_file
        self._stderr = bytearray()
        status_read, status_write = os.pipe()
        command = [command[0], "--json-status-fd", str(status_write)] + command[1:]
        self._held = None
        self.terminal = None
        if stdout_reader in ("tty", "tty-stopped"):
            # Its modes as a terminal's are: output processed, a newline
            # sent as CR LF.
            self.terminal, stdout = os.openpty()
            if stdout_reader == "tty-stopped":
                _fill_terminal(self.terminal, stdout)
        elif stdout_reader == "held":
            self._held, stdout = os.pipe()
            fcntl.fcntl(stdout, fcntl.F_SETPIPE_SZ, 4096)
            os.set_blocking(stdout, False)
            try:
                while True:
                    os.write(stdout, b"x" * 4096)
            except BlockingIOError:
                pass
            os.set_blocking(stdout, True)
        elif stdout_reader:
            stdout = subprocess.PIPE
        else:
            lost_read, stdout = os.pipe()
            os.close(lost_read)
        self._proc = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=subprocess.PIPE,
            pass_fds=(status_write,) + tuple(pass_fds),
            env=env,
        )
        os.close(status_write)
        if stdout_reader is not True:
            os.close(stdout)
        self.command = command
        self.bwrap_pid = self._proc.pid
        # The signals sent through kill() and stop(): any other signal that
        # ends the daemon is one the case did not expect.
        self.sent_signals = set()
        self._status = os.fdopen(status_read, "r")
        self.pid = None
        self._exit_code = None
        # bwrap writes one JSON document per line: the child's pid first,
        # its exit code last.
        first = self._status.readline()
        if first:
            self.pid = json.loads(first)["child-pid"]
            if reaper:
                self.pid = _first_child(self.pid)
        self._threads = [threading.Thread(target=self._read_stderr, name="stderr", daemon=True)]
        if stdout_reader is True:
            self._threads.append(threading.Thread(target=self._read_stdout, name="stdout", daemon=True))
        elif stdout_reader == "tty":
            self._threads.append(threading.Thread(target=self._read_terminal, name="stdout", daemon=True))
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

    def _read_terminal(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.terminal, 4096)
            except OSError:
                # EIO once no process holds the slave open.
                return
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = raw.decode(errors="replace").rstrip("\r")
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
        match = matcher(what)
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
        code = self._reap(1)
        unsent = self.unsent_signal()
        how = "ended by %s, which the case did not send" % unsent.name if unsent else "exited with %s" % code
        return "\n(the daemon %s; stderr: %r)" % (how, self.stderr_text())

    def kill(self, signo):
        """Sends a signal to the daemon, and notes it as one the case sent."""
        self.sent_signals.add(signal.Signals(signo))
        os.kill(self.pid, signo)

    def unsent_signal(self):
        """The signal that ended the daemon, if it did not come through
        kill() or stop(); None while it runs or when it exited. bwrap
        reports a death by signal N as the exit status 128 + N, a status
        the daemon never exits with itself."""
        if self.returncode is None or self.returncode <= 128:
            return None
        try:
            ended_by = signal.Signals(self.returncode - 128)
        except ValueError:
            return None
        return None if ended_by in self.sent_signals else ended_by

    def _reap(self, timeout):
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        if self._held is not None:
            os.close(self._held)
            self._held = None
        if self.terminal is not None:
            for thread in self._threads:
                thread.join(timeout)
            os.close(self.terminal)
            self.terminal = None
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
                self.kill(signal.SIGTERM)
            except ProcessLookupError:
                pass
        code = self._reap(timeout)
        if code is None:
            self.sent_signals.add(signal.SIGKILL)
            for pid in (self.pid, self.bwrap_pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            code = self._reap(timeout)
        return code
