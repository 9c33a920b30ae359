# SPDX-License-Identifier: Apache-2.0
"""The processes under test and how they are watched: a daemon's or the
shell loop's stdout lines, each with its arrival time and a /proc snapshot,
cut into ticks; the lines a helper in a daemon's sandbox reports on its
standard error; and the CPU load beside them."""

import os
import signal
import subprocess
import threading
import time

from measure import proc_snapshot
from simboard.texts import (
    AGING_RECORD_MESSAGE,
    AP_DEGREE,
    AT_RESPONSE,
    CP_DEGREE,
    VOLTAGE,
    head,
    is_voltage_line,
)

SHELL_LOOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shell_loop.sh")


class Traced:
    """Stdout lines of a process, each with its arrival time and a /proc
    snapshot of the process taken right after it, so that the snapshot of a
    tick's last line closes that tick."""

    def __init__(self):
        self.pid = None
        self.records = []
        self._cond = threading.Condition()

    def on_line(self, line):
        now = time.monotonic()
        snap = proc_snapshot(self.pid) if self.pid is not None else None
        with self._cond:
            self.records.append((now, line, snap))
            self._cond.notify_all()

    def wait_ticks(self, is_tick_end, count, timeout):
        """Waits for the count-th line that ends a tick; returns the ticks
        so far as lists of (time, line, snapshot)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(1 for _, line, _ in self.records if is_tick_end(line)) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(
                        "fewer than %d ticks within %s s; printed:\n%s"
                        % (count, timeout, "\n".join(r[1] for r in self.records))
                    )
                self._cond.wait(left)
            records = list(self.records)
        ticks = []
        for record in records:
            if is_voltage_line(record[1]):
                ticks.append([])
            if ticks:
                ticks[-1].append(record)
        return [tick for tick in ticks if is_tick_end(tick[-1][1])][:count]


def start_daemon(board, args):
    traced = Traced()
    started = time.monotonic()
    daemon = board.start([str(arg) for arg in args], stdout_file=traced.on_line)
    traced.pid = daemon.pid
    return daemon, traced, started


def reported(daemon, kind, count, timeout):
    """The first count lines "kind key=value..." that a helper in the
    daemon's sandbox wrote to its standard error, as dicts of integers."""
    deadline = time.monotonic() + timeout
    while True:
        lines = [line.split()[1:] for line in daemon.stderr_text().splitlines() if line.startswith(kind + " ")]
        if len(lines) >= count:
            return [{key: int(value) for key, value in (field.split("=") for field in line)} for line in lines[:count]]
        if time.monotonic() > deadline or not daemon.running():
            raise RuntimeError(
                "%d of %d %s lines within %s s (the daemon arms its timer with setitimer and installs its "
                "handler with signal, or the probe sees nothing); stderr:\n%s"
                % (len(lines), count, kind, timeout, daemon.stderr_text())
            )
        time.sleep(0.1)


class ShellLoop(Traced):
    def __init__(self, board, normal, trigger):
        super().__init__()
        texts = {
            "VOLTAGE_HEAD": head(VOLTAGE),
            "AP_DEGREE_HEAD": head(AP_DEGREE),
            "CP_DEGREE_HEAD": head(CP_DEGREE),
            "RECORD_MESSAGE": AGING_RECORD_MESSAGE,
        }
        # A session of its own, so that stopping it takes its sleep along.
        self._proc = subprocess.Popen(
            ["/bin/sh", SHELL_LOOP, board.board_dir, board.record_path, str(normal), str(trigger)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, start_new_session=True,
            env=dict(os.environ, **texts),
        )
        self.pid = self._proc.pid
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self._proc.stdout:
            self.on_line(raw.decode(errors="replace").rstrip("\n"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            os.killpg(self._proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self._proc.wait(10)
        self._reader.join(10)


class CpuLoad:
    """One stress-ng CPU worker per CPU for the length of a with block;
    stress-ng's own time-out ends them should this process die first."""

    def __init__(self, cpus, seconds):
        self._proc = subprocess.Popen(
            ["stress-ng", "--cpu", str(cpus), "--timeout", "%ds" % seconds, "--quiet"],
            stdin=subprocess.DEVNULL, start_new_session=True,
        )

    def __enter__(self):
        # The workers spin up before anything is measured.
        time.sleep(1)
        return self

    def __exit__(self, *exc):
        os.killpg(self._proc.pid, signal.SIGINT)
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self._proc.pid, signal.SIGKILL)
            self._proc.wait(10)


def ends_nominal(line):
    return line.startswith(head(CP_DEGREE))


def ends_trigger(line):
    return is_voltage_line(line)


def ends_with_at(line):
    return line.startswith(head(AT_RESPONSE))
