# SPDX-License-Identifier: Apache-2.0
"""What a tick of tarnvale costs, how exactly it keeps time, how much memory
it holds and how long it takes to start, measured on the simulated board:
against the floor of its design, one system() of the same record command in
the same sandbox, and side by side with the shell loop an integrator would
write (bench/shell_loop.sh).

    bench/run [--quick] [--build DIR]

builds the daemon in DIR (default: build), runs it on the simulated board of
tests/simboard/ and prints Markdown tables, which it also writes to
bench/out/results.md with the plot bench/out/offsets.png. The full run takes
about four minutes and keeps every CPU busy for half a minute of them;
--quick is a smoke run of a few ticks whose figures mean nothing.

Memory and start-up are the figures of the daemon as built. The tick's own
duration and its timer's lateness come from inside a second daemon's process,
with bench/tick_probe.cpp preloaded: it reads the clocks at the handler's
entry and return and knows when the timer was due, so that no pipe, thread
or scheduling of the observer counts.

Phases:
  A  normal state, 1 s periods: the daemon, the probed daemon half a period
     later and the shell loop; from the daemon's second tick on, a quarter of
     a period off the daemons' ticks, the floor: the record command the
     daemon logged, run by system() once a period in a sandbox like the
     daemon's (bench/floor.cpp). Meanwhile a daemon and a shell loop with a
     3600 s period sit idle. Then, alone, the O_APPEND write of the record
     line, many times over.
  B  trigger state (voltage off 0.75 V), 1 s periods: the daemon, the probed
     daemon and the shell loop.
  C  daemon starts, one after the other, each split at the daemon's exec
     (bench/exec_stamp.cpp), and a tick with one CP exchange.
  L  every CPU busy (stress-ng, one worker per CPU): the probed daemon in the
     normal state and the system() floor beside it.
"""

import argparse
import contextlib
import datetime
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import simboard
from simboard import TREE_DIR
from simboard.texts import (
    AGING_RECORD_MESSAGE,
    AP_DEGREE,
    AT_RESPONSE,
    CP_DEGREE,
    ENTER,
    RECORD_COMMAND,
    VOLTAGE,
    head,
    is_voltage_line,
)

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

CLK_TCK = os.sysconf("SC_CLK_TCK")
PERIOD = 1
IDLE_PERIOD = 3600
OFF_NOMINAL_UV = 740000
# Degrees below their thresholds, so that a tick does no compensation until
# phase C raises the CP degree.
AP_THRESHOLD = 1000
CP_THRESHOLD = 50
LOW_DEGREE = 1
HIGH_DEGREE = 100
STARTED = ENTER % "StartWork"

# Where the sandboxes find the floor, the exec stamp and the tick probe.
SANDBOX_HELPERS = "/opt/tarnvale/bench"
# Preloaded by env inside the sandbox, so that bwrap itself runs without it.
PROBED = ["/usr/bin/env", "LD_PRELOAD=%s/tick_probe.so" % SANDBOX_HELPERS]
STAMPED = [SANDBOX_HELPERS + "/exec_stamp"]

FULL = {"normal_ticks": 90, "trigger_ticks": 40, "starts": 20, "loaded_ticks": 30, "floor_writes": 200000}
QUICK = {"normal_ticks": 5, "trigger_ticks": 4, "starts": 2, "loaded_ticks": 3, "floor_writes": 20000}


# --- /proc --------------------------------------------------------------------


def proc_snapshot(pid):
    """CPU and wake-ups of one process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat_file:
            # The command name may hold blanks; the fields after it do not.
            fields = stat_file.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/schedstat" % pid) as sched_file:
            self_ns = int(sched_file.read().split()[0])
        status = simboard.proc_status(pid)
    except (FileNotFoundError, ProcessLookupError):
        return None
    # utime, stime, cutime, cstime are fields 14 to 17 of stat(5).
    utime, stime, cutime, cstime = (int(value) for value in fields[11:15])
    return {
        "cpu_ms": (utime + stime + cutime + cstime) * 1000.0 / CLK_TCK,
        "self_ns": self_ns,
        "wakeups": int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"]),
    }


def memory(pid):
    """simboard.proc_memory, or None once the process is gone."""
    try:
        return simboard.proc_memory(pid)
    except (FileNotFoundError, ProcessLookupError):
        return None


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as children_file:
            return [int(child) for child in children_file.read().split()]
    except FileNotFoundError:
        return []


def tree(snapshot_of):
    """snapshot_of summed over a process and its live descendants (the shell
    loop's sleep)."""

    def snapshot(pid):
        total = snapshot_of(pid)
        for child in children(pid):
            part = snapshot(child)
            if total is not None and part is not None:
                total = {key: total[key] + part[key] for key in total}
        return total

    return snapshot


def delta(after, before):
    return {key: after[key] - before[key] for key in ("cpu_ms", "self_ns", "wakeups")}


# --- the processes under test -------------------------------------------------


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
            ["/bin/sh", os.path.join(BENCH_DIR, "shell_loop.sh"), board.board_dir,
             board.record_path, str(normal), str(trigger)],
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


# --- statistics ---------------------------------------------------------------


def percentile(values, fraction):
    ordered = sorted(values)
    position = fraction * (len(ordered) - 1)
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def spread(values, unit, scale=1.0, digits=2):
    scaled = [value * scale for value in values]
    return "%.*f %s [%.*f–%.*f]" % (
        digits, statistics.median(scaled), unit,
        digits, percentile(scaled, 0.1), digits, percentile(scaled, 0.9),
    )


def line_fit(offsets):
    """Least-squares slope of offsets against the tick number, and the
    residuals around that line."""
    xs = range(len(offsets))
    mean_x = statistics.fmean(xs)
    mean_y = statistics.fmean(offsets)
    sxx = sum((x - mean_x) ** 2 for x in xs)
    slope = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, offsets)) / sxx if sxx else 0.0
    return slope, [y - mean_y - slope * (x - mean_x) for x, y in zip(xs, offsets)]


def jitter(residuals):
    return "%.3f ms wide (10th–90th percentile), largest %.3f ms" % (
        percentile(residuals, 0.9) - percentile(residuals, 0.1),
        max(abs(r) for r in residuals),
    )


def tick_costs(ticks):
    """Wall time of each tick and the CPU between the ends of consecutive
    ticks, which for a process idle between ticks is the tick's own."""
    wall = [tick[-1][0] - tick[0][0] for tick in ticks]
    cpu = [delta(b[-1][2], a[-1][2]) for a, b in zip(ticks, ticks[1:])]
    return wall, cpu


def ideal_offsets(ticks):
    """Offset of each tick from the first tick plus n periods, in ms."""
    first = ticks[0][0][0]
    return [(tick[0][0] - first - n * PERIOD) * 1000.0 for n, tick in enumerate(ticks)]


def rearm_offsets(ticks):
    """Offset of each tick from the end of the previous tick plus a period,
    in ms: the schedule of a timer re-armed at the end of each tick."""
    return [(b[0][0] - a[-1][0] - PERIOD) * 1000.0 for a, b in zip(ticks, ticks[1:])]


def probed(ticks):
    """Lateness, duration and CPU (process and children) of each tick the
    probe reported, in ms."""
    return {
        "late": [(tick["entry_ns"] - tick["due_ns"]) / 1e6 for tick in ticks],
        "wall": [(tick["return_ns"] - tick["entry_ns"]) / 1e6 for tick in ticks],
        "cpu": [(tick["cpu_ns"] + tick["children_ns"]) / 1e6 for tick in ticks],
    }


# --- builds -------------------------------------------------------------------


def cmake_cache(build_dir):
    cache = {}
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache_file:
        for line in cache_file:
            name, _, value = line.rstrip("\n").partition("=")
            cache[name.split(":")[0]] = value
    return cache


def build_daemon(build_dir, source_dir=TREE_DIR, options=()):
    if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", source_dir, "-B", build_dir] + list(options), check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(
        ["cmake", "--build", build_dir, "--target", "tarnvale", "-j", str(os.cpu_count())],
        check=True, stdout=subprocess.DEVNULL,
    )
    binary = os.path.join(build_dir, "tarnvale")
    simboard.write_back(binary)
    return binary


def build_other_link(build_dir):
    """The daemon as the build in build_dir makes it, but with the other
    choice of TARNVALE_STATIC_CXX_RUNTIME: the price of the choice measured
    beside it. Kept in the build tree, so that later runs only relink."""
    cache = cmake_cache(build_dir)
    static = cache.get("TARNVALE_STATIC_CXX_RUNTIME", "ON").upper() in ("ON", "TRUE", "1", "YES")
    same = ["CMAKE_BUILD_TYPE", "CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS",
            "TARNVALE_BOARD_DIR"]
    options = ["-D%s=%s" % (name, cache[name]) for name in same if name in cache]
    options += ["-DTARNVALE_TESTS=OFF", "-DTARNVALE_STATIC_CXX_RUNTIME=%s" % ("OFF" if static else "ON")]
    return build_daemon(os.path.join(build_dir, "bench-other-link"), cache["CMAKE_HOME_DIRECTORY"], options)


def build_helpers(work_dir):
    """The floor, the exec stamp and the tick probe, compiled into work_dir,
    which every sandbox here binds at SANDBOX_HELPERS."""
    for flags, source, output in (
        (["-I", os.path.join(TREE_DIR, "inc")], "floor.cpp", "floor"),
        # Static, so that it adds no loader run to the sandbox's share.
        (["-static"], "exec_stamp.cpp", "exec_stamp"),
        (["-shared", "-fPIC"], "tick_probe.cpp", "tick_probe.so"),
    ):
        subprocess.run(
            ["g++", "-std=c++17", "-O2", "-Wall", "-Wextra"] + flags
            + ["-o", os.path.join(work_dir, output), os.path.join(BENCH_DIR, source)],
            check=True,
        )


def describe_build(build_dir, binary, work_dir):
    """How the daemon was built and what it is: its build type and link
    choice, its stripped size and the shared libraries it needs."""
    cache = cmake_cache(build_dir)
    stripped = os.path.join(work_dir, "tarnvale.stripped")
    subprocess.run(["strip", "-o", stripped, binary], check=True)
    dynamic = subprocess.run(["readelf", "--dynamic", binary], check=True, capture_output=True, text=True).stdout
    return {
        "build_type": cache.get("CMAKE_BUILD_TYPE") or "none",
        "static_cxx_runtime": cache.get("TARNVALE_STATIC_CXX_RUNTIME", "?"),
        "size": os.path.getsize(stripped),
        "needed": [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line],
    }


# --- phases -------------------------------------------------------------------


def make_board(helpers, **kwargs):
    kwargs.setdefault("with_modem", False)
    return simboard.Board(binds=[(helpers, SANDBOX_HELPERS)], **kwargs)


def daemon_args(normal, trigger=PERIOD):
    return ["-i", normal, "-t", trigger, "-ap", AP_THRESHOLD, "-cp", CP_THRESHOLD]


def record(board):
    """The record command the daemon logged, as it handed it to system(),
    and the line that command appended."""
    for message in board.syslog.messages():
        if message.text.startswith(head(RECORD_COMMAND)):
            return {"command": message.text, "line": board.record_lines()[-1]}
    raise RuntimeError("the daemon logged no record command; it logged:\n%s" % board.syslog.messages())


def floor_figures(output):
    return {key: int(value) for key, value in (field.split("=") for field in output.split())}


class SystemFloor:
    """system() of a record command once a period, from now on, in a
    sandbox like the daemon's: the floor of a tick, taken beside the ticks."""

    def __init__(self, helpers, command, calls):
        self._calls = calls
        self._board = make_board(helpers, binary=os.path.join(helpers, "floor"))
        self._floor = self._board.start(["system", calls, int(PERIOD * 1000), command])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._board.close()

    def figures(self):
        status = self._floor.wait(self._calls * PERIOD + 30)
        if status != 0:
            raise RuntimeError("the system() floor ended with %s: %s" % (status, self._floor.stderr_text()))
        return floor_figures(self._floor.lines()[-1])


def run_write_floor(helpers, writes, line):
    output = subprocess.run(
        [os.path.join(helpers, "floor"), "write", os.path.join(helpers, "record"), str(writes), line],
        check=True, capture_output=True, text=True,
    ).stdout
    return floor_figures(output)


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def phase_normal(binary, helpers, sizes):
    n = sizes["normal_ticks"]
    timeout = n * PERIOD + 30
    with contextlib.ExitStack() as stack:
        board, idle_board, shell_board, idle_shell_board = (
            stack.enter_context(make_board(helpers, binary=binary, ap=LOW_DEGREE, cp=LOW_DEGREE))
            for _ in range(4)
        )
        probe_board = stack.enter_context(
            make_board(helpers, binary=binary, emulator=PROBED, ap=LOW_DEGREE, cp=LOW_DEGREE)
        )
        daemon, traced, started = start_daemon(board, daemon_args(PERIOD))
        idle, _, _ = start_daemon(idle_board, daemon_args(IDLE_PERIOD, IDLE_PERIOD))
        shell = stack.enter_context(ShellLoop(shell_board, PERIOD, PERIOD))
        idle_shell = stack.enter_context(ShellLoop(idle_shell_board, IDLE_PERIOD, IDLE_PERIOD))

        # Once the daemons sleep, well before their first tick.
        board.syslog.wait_for(STARTED, 10)
        idle_board.syslog.wait_for(STARTED, 10)
        sleep_until(started + 0.3 * PERIOD)
        daemon_start = memory(daemon.pid)
        idle_before = proc_snapshot(idle.pid)
        # Half a period later than the daemon, so that the two never tick at
        # once.
        sleep_until(started + 0.5 * PERIOD)
        probe = probe_board.start([str(arg) for arg in daemon_args(PERIOD)])
        # The shell loop ticks at once, then sleeps.
        shell_first = shell.wait_ticks(ends_nominal, 1, 10)[0]
        sleep_until(shell_first[-1][0] + 0.5 * PERIOD)
        shell_start = tree(memory)(shell.pid)
        idle_shell.wait_ticks(ends_nominal, 1, 10)
        idle_shell_before = tree(proc_snapshot)(idle_shell.pid)
        idle_from = time.monotonic()

        # Once the daemon has logged its record command, a quarter of a
        # period off the two daemons' ticks, until the daemon's last.
        first_tick = traced.wait_ticks(ends_nominal, 1, PERIOD + 10)[0]
        recorded = record(board)
        sleep_until(first_tick[0][0] + 0.25 * PERIOD)
        system_floor = stack.enter_context(SystemFloor(helpers, recorded["command"], max(1, n - 2)))

        daemon_ticks = traced.wait_ticks(ends_nominal, n, timeout)
        sleep_until(daemon_ticks[-1][-1][0] + 0.5 * PERIOD)
        daemon_end = memory(daemon.pid)
        shell_ticks = shell.wait_ticks(ends_nominal, n, timeout)
        sleep_until(shell_ticks[-1][-1][0] + 0.5 * PERIOD)
        shell_end = tree(memory)(shell.pid)
        probe_ticks = reported(probe, "tick", n, timeout)
        idle_seconds = time.monotonic() - idle_from
        idle_cost = delta(proc_snapshot(idle.pid), idle_before)
        idle_shell_cost = delta(tree(proc_snapshot)(idle_shell.pid), idle_shell_before)
        system = system_floor.figures()
    return {
        "daemon_ticks": daemon_ticks,
        "shell_ticks": shell_ticks,
        "probe": probed(probe_ticks),
        "daemon_memory": (daemon_start, daemon_end),
        "shell_memory": (shell_start, shell_end),
        "idle_seconds": idle_seconds,
        "idle": idle_cost,
        "idle_shell": idle_shell_cost,
        "record": recorded,
        "system": system,
    }


def phase_trigger(binary, helpers, sizes):
    n = sizes["trigger_ticks"]
    timeout = n * PERIOD + 30
    with contextlib.ExitStack() as stack:
        board, shell_board = (
            stack.enter_context(make_board(helpers, binary=binary, pmic_uv=OFF_NOMINAL_UV)) for _ in range(2)
        )
        probe_board = stack.enter_context(
            make_board(helpers, binary=binary, emulator=PROBED, pmic_uv=OFF_NOMINAL_UV)
        )
        _, traced, started = start_daemon(board, daemon_args(PERIOD))
        shell = stack.enter_context(ShellLoop(shell_board, PERIOD, PERIOD))
        sleep_until(started + 0.5 * PERIOD)
        probe = probe_board.start([str(arg) for arg in daemon_args(PERIOD)])
        daemon_ticks = traced.wait_ticks(ends_trigger, n, timeout)
        shell_ticks = shell.wait_ticks(ends_trigger, n, timeout)
        probe_ticks = reported(probe, "tick", n, timeout)
    return {"daemon_ticks": daemon_ticks, "shell_ticks": shell_ticks, "probe": probed(probe_ticks)}


def phase_starts(binaries, helpers, sizes):
    """Start-ups of the shipped daemon and of the other link choice in turn,
    each split at the daemon's exec, with the memory a moment later; the
    shipped one goes on to a tick with one CP exchange."""
    starts = {name: {"sandbox": [], "own": [], "memory": []} for name in binaries}
    cp_wall, cp_cpu = [], []
    with contextlib.ExitStack() as stack:
        boards = {
            name: stack.enter_context(make_board(helpers, binary=binary, emulator=STAMPED, ap=LOW_DEGREE,
                                                 cp=LOW_DEGREE, with_modem=True))
            for name, binary in binaries.items()
        }
        for _ in range(sizes["starts"]):
            for name, board in boards.items():
                board.set_degree("cp", LOW_DEGREE)
                board.syslog.clear()
                daemon, traced, started = start_daemon(board, daemon_args(PERIOD))
                work = board.syslog.wait_for(STARTED, 10)
                stamp = reported(daemon, "exec_stamp", 1, 10)[0]
                starts[name]["sandbox"].append(stamp["monotonic_ns"] / 1e9 - started)
                starts[name]["own"].append((work.sent - stamp["realtime_ns"]) / 1e9)
                sleep_until(started + 0.3 * PERIOD)
                starts[name]["memory"].append(memory(daemon.pid))
                if name == "shipped":
                    first = traced.wait_ticks(ends_nominal, 1, PERIOD + 10)[0]
                    board.set_degree("cp", HIGH_DEGREE)
                    second = traced.wait_ticks(ends_with_at, 1, PERIOD + 10)[0]
                    cp_wall.append(second[-1][0] - second[0][0])
                    cp_cpu.append(delta(second[-1][2], first[-1][2]))
                daemon.stop()
    for figures in starts.values():
        figures["memory"] = {key: statistics.median(m[key] for m in figures["memory"]) for key in ("rss", "pss", "dirty")}
    return dict(starts["shipped"], other=starts["other"], cp_wall=cp_wall, cp_cpu=cp_cpu)


def phase_loaded(binary, helpers, sizes, command):
    n = sizes["loaded_ticks"]
    cpus = len(os.sched_getaffinity(0))
    with contextlib.ExitStack() as stack:
        stack.enter_context(CpuLoad(cpus, n * PERIOD + 60))
        board = stack.enter_context(
            make_board(helpers, binary=binary, emulator=PROBED, ap=LOW_DEGREE, cp=LOW_DEGREE)
        )
        started = time.monotonic()
        probe = board.start([str(arg) for arg in daemon_args(PERIOD)])
        sleep_until(started + 0.5 * PERIOD)
        system_floor = stack.enter_context(SystemFloor(helpers, command, n))
        probe_ticks = reported(probe, "tick", n, n * PERIOD + 30)
        system = system_floor.figures()
    return {"cpus": cpus, "probe": probed(probe_ticks), "system": system}


# --- report -------------------------------------------------------------------


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%d CPUs (nproc), %s, Linux %s" % (len(os.sched_getaffinity(0)), model, platform.release())


def times(value, base):
    if not base:
        return "—"
    quotient = value / base
    return "×%.*f" % (2 if quotient < 10 else 0, quotient)


def kb(figures):
    return "%d / %d / %d kB" % (figures["rss"], figures["pss"], figures["dirty"])


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(cells) + " |" for cells in rows]


def report(builds, write, normal, trigger, starts, loaded, context):
    build, other_build = builds
    median = statistics.median
    quiet, busy = normal["probe"], loaded["probe"]
    system, busy_system = normal["system"], loaded["system"]
    system_wall, busy_system_wall = system["wall_ns_median"] / 1e6, busy_system["wall_ns_median"] / 1e6
    system_cpu, busy_system_cpu = system["cpu_ns_per_call"] / 1e6, busy_system["cpu_ns_per_call"] / 1e6
    d_end = normal["daemon_memory"][1]

    shipped = table(("figure", "value"), [
        ("Build", "CMAKE_BUILD_TYPE=%s, TARNVALE_STATIC_CXX_RUNTIME=%s; stripped binary %d bytes; needs %s"
         % (build["build_type"], build["static_cxx_runtime"], build["size"], ", ".join(build["needed"]))),
        ("Idle after %d ticks: VmRSS / Pss / private dirty" % len(normal["daemon_ticks"]), kb(d_end)),
        ('Start-up, the daemon\'s own share: exec to "%s"' % STARTED, spread(starts["own"], "ms", 1000, 2)),
        ("Nominal tick / one system() of its record command (medians)",
         "%s with no load added, %s with every CPU busy"
         % (times(median(quiet["wall"]), system_wall), times(median(busy["wall"]), busy_system_wall))),
        ("Timer lateness inside the daemon, normal state (median)",
         "%.3f ms with no load added, %.3f ms with every CPU busy" % (median(quiet["late"]), median(busy["late"]))),
    ])

    other = starts["other"]
    link_table = table(("figure", "shipped: TARNVALE_STATIC_CXX_RUNTIME=%s" % build["static_cxx_runtime"],
                        "the other choice: %s" % other_build["static_cxx_runtime"], "shipped / other"), [
        ("Stripped binary", "%d bytes" % build["size"], "%d bytes" % other_build["size"],
         times(build["size"], other_build["size"])),
        ("Shared libraries needed", ", ".join(build["needed"]), ", ".join(other_build["needed"]), "—"),
        ("Memory after start-up (median of %d starts), VmRSS / Pss / private dirty" % len(other["own"]),
         kb(starts["memory"]), kb(other["memory"]),
         " / ".join(times(starts["memory"][key], other["memory"][key]) for key in ("rss", "pss", "dirty"))),
        ('Start-up, the daemon\'s own share: exec to "%s"' % STARTED, spread(starts["own"], "ms", 1000, 2),
         spread(other["own"], "ms", 1000, 2), times(median(starts["own"]), median(other["own"]))),
    ])

    floor_rows = [
        ("Nominal tick in the daemon's process, handler entry to return",
         spread(quiet["wall"], "ms", 1, 3), spread(busy["wall"], "ms", 1, 3)),
        ("One system() of the same record command in the same sandbox: the floor of this design",
         "%.3f ms [%.3f–%.3f]" % (system_wall, system["wall_ns_p10"] / 1e6, system["wall_ns_p90"] / 1e6),
         "%.3f ms [%.3f–%.3f]" % (busy_system_wall, busy_system["wall_ns_p10"] / 1e6,
                                 busy_system["wall_ns_p90"] / 1e6)),
        ("Tick / system(), medians", times(median(quiet["wall"]), system_wall),
         times(median(busy["wall"]), busy_system_wall)),
        ("CPU of a nominal tick, process and children (its shell)", spread(quiet["cpu"], "ms", 1, 3),
         spread(busy["cpu"], "ms", 1, 3)),
        ("CPU of one system() of the command, process and children", "%.3f ms" % system_cpu,
         "%.3f ms" % busy_system_cpu),
        ("Tick CPU / system() CPU, medians", times(median(quiet["cpu"]), system_cpu),
         times(median(busy["cpu"]), busy_system_cpu)),
        ("One write() of the record line to a file opened with O_APPEND, which the design rules out",
         "%.4f ms [%.4f–%.4f], CPU %.4f ms" % (write["wall_ns_median"] / 1e6, write["wall_ns_p10"] / 1e6,
                                              write["wall_ns_p90"] / 1e6, write["cpu_ns_per_call"] / 1e6), "—"),
    ]
    floor_table = table(("figure", "no load added", "every CPU busy"), floor_rows)

    late_table = table(("timer lateness, handler entry against the timer's due time", "no load added",
                        "every CPU busy"), [
        ("Normal state: the interval timer runs on, %d ticks with no load added, %d with every CPU busy"
         % (len(quiet["late"]), len(busy["late"])),
         spread(quiet["late"], "ms", 1, 3) + ", largest %.3f ms" % max(quiet["late"]),
         spread(busy["late"], "ms", 1, 3) + ", largest %.3f ms" % max(busy["late"])),
        ("Trigger state: the timer re-armed at each tick, %d ticks" % len(trigger["probe"]["late"]),
         spread(trigger["probe"]["late"], "ms", 1, 3) + ", largest %.3f ms" % max(trigger["probe"]["late"]),
         "—"),
    ])

    d_wall, d_cpu = tick_costs(normal["daemon_ticks"])
    s_wall, s_cpu = tick_costs(normal["shell_ticks"])
    n_d = len(d_cpu)
    d_cpu_mean = sum(c["cpu_ms"] for c in d_cpu) / n_d
    s_cpu_mean = sum(c["cpu_ms"] for c in s_cpu) / len(s_cpu)
    d_self = [c["self_ns"] / 1e6 for c in d_cpu]
    s_self = [c["self_ns"] / 1e6 for c in s_cpu]
    # Each start-up run has only a few clock ticks of CPU in all, too few
    # for /proc stat; the exchange starts no process, so its tick's children
    # are a nominal tick's.
    d_children_mean = max(0.0, d_cpu_mean - sum(d_self) / n_d)
    cp_self = [c["self_ns"] / 1e6 for c in starts["cp_cpu"]]
    (d_start, _), (s_start, s_end) = normal["daemon_memory"], normal["shell_memory"]
    d_off = ideal_offsets(normal["daemon_ticks"])
    s_off = ideal_offsets(normal["shell_ticks"])
    (d_slope, d_residuals), (s_slope, s_residuals) = line_fit(d_off), line_fit(s_off)
    d_rearm = rearm_offsets(trigger["daemon_ticks"])
    s_rearm = rearm_offsets(trigger["shell_ticks"])
    idle, idle_shell = normal["idle"], normal["idle_shell"]
    shell_rows = [
        ("Nominal tick, wall time from its first to its last stdout line",
         spread(d_wall, "ms", 1000), spread(s_wall, "ms", 1000), times(median(d_wall), median(s_wall))),
        ("Nominal tick with one CP exchange (the modem answers OK at once), wall time",
         spread(starts["cp_wall"], "ms", 1000), "—", "—"),
        ("CPU per nominal tick, process and children (/proc stat, mean of %d ticks, ±%.2f ms)"
         % (n_d, 1000.0 / CLK_TCK / n_d),
         "%.2f ms" % d_cpu_mean, "%.2f ms" % s_cpu_mean, times(d_cpu_mean, s_cpu_mean)),
        ("CPU per tick with one CP exchange, process and children (the process alone, below, plus the "
         "children of a nominal tick, %.2f ms)" % d_children_mean,
         "%.2f ms" % (median(cp_self) + d_children_mean), "—", "—"),
        ("CPU per nominal tick, process alone (schedstat)", spread(d_self, "ms", 1, 3),
         spread(s_self, "ms", 1, 3), times(median(d_self), median(s_self))),
        ("CPU per tick with one CP exchange, process alone (schedstat)", spread(cp_self, "ms", 1, 3), "—", "—"),
        ("Idle for %.0f s with a %d s period: CPU (process and children), scheduled time, wake-ups"
         % (normal["idle_seconds"], IDLE_PERIOD),
         "%.0f ms, %d ns, %d" % (idle["cpu_ms"], idle["self_ns"], idle["wakeups"]),
         "%.0f ms, %d ns, %d" % (idle_shell["cpu_ms"], idle_shell["self_ns"], idle_shell["wakeups"]), "—"),
        ("Memory after start-up, VmRSS / Pss / private dirty", kb(d_start), kb(s_start),
         "Pss %s, private dirty %s" % (times(d_start["pss"], s_start["pss"]),
                                       times(d_start["dirty"], s_start["dirty"]))),
        ("Memory after %d ticks, VmRSS / Pss / private dirty" % len(normal["daemon_ticks"]), kb(d_end),
         kb(s_end), "Pss %s, private dirty %s" % (times(d_end["pss"], s_end["pss"]),
                                                  times(d_end["dirty"], s_end["dirty"]))),
        ("Normal state, %d periods of %d s: drift from the ideal schedule (fitted slope)"
         % (len(d_off) - 1, PERIOD), "%+.3f ms per period" % d_slope, "%+.3f ms per period" % s_slope, "—"),
        ("Normal state: offset of the last tick from the ideal schedule", "%+.2f ms" % d_off[-1],
         "%+.2f ms" % s_off[-1], "—"),
        ("Normal state: jitter, offsets around the fitted line", jitter(d_residuals), jitter(s_residuals), "—"),
        ("Trigger state, %d periods of %d s: offset from the re-arm schedule (end of the previous tick "
         "plus a period)" % (len(d_rearm), PERIOD), spread(d_rearm, "ms", 1, 3), spread(s_rearm, "ms", 1, 3),
         "—"),
        ("Trigger state: drift from the ideal schedule (fitted slope)",
         "%+.3f ms per period" % line_fit(ideal_offsets(trigger["daemon_ticks"]))[0],
         "%+.3f ms per period" % line_fit(ideal_offsets(trigger["shell_ticks"]))[0], "—"),
    ]
    shell_table = table(("figure", "tarnvale", "shell loop", "tarnvale / shell loop"), shell_rows)

    whole = [a + b for a, b in zip(starts["sandbox"], starts["own"])]
    start_table = table(("start-up, %d starts" % len(whole), "time"), [
        ("The sandbox's share: from starting bwrap to the daemon's exec", spread(starts["sandbox"], "ms", 1000, 2)),
        ('The daemon\'s own share: from its exec to "%s"' % STARTED, spread(starts["own"], "ms", 1000, 2)),
        ("Both", spread(whole, "ms", 1000, 2)),
    ])

    text = "\n".join(
        ["# tarnvale benchmarks%s" % (" (quick smoke run: figures mean nothing)" if context["quick"] else ""),
         "",
         "%s, %s; load average %.1f at the start, %.1f at the end."
         % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), machine(), context["load"][0],
            context["load"][1]),
         "",
         "## The shipped build", ""]
        + shipped
        + ["", "## Its link choice against the other", "",
           "The same build with the other value of TARNVALE_STATIC_CXX_RUNTIME, started in turn with the "
           "shipped one.", ""]
        + link_table
        + ["", "## A tick against the floor of this design", "",
           "Every record line starts a shell, so no tick can take less than one `system()` of its record "
           "command: the floor runs the command the daemon logged, in a sandbox like the daemon's, once a "
           "period beside the ticks. "
           "\"Every CPU busy\": %d stress-ng CPU workers, one per CPU. The tick figures come from inside "
           "a daemon's process (bench/tick_probe.cpp)." % loaded["cpus"], ""]
        + floor_table
        + ["", "## Timer lateness inside the daemon", ""]
        + late_table
        + ["", "## tarnvale against the shell loop, no load added", "",
           "Both observed from outside: each stdout line with its arrival time and a /proc snapshot. "
           "The shell loop's memory is its shell's and its `sleep`'s together; its VmRSS counts the pages "
           "both map twice.", ""]
        + shell_table
        + ["", "## Start-up", "",
           "Split at the daemon's exec by bench/exec_stamp.cpp, which bwrap starts in the daemon's place; "
           "the daemon's own share ends with the kernel's time stamp of its syslog message.", ""]
        + start_table
        + ["",
           "Times are median [10th–90th percentile]. A nominal tick reads 0.75 V, appends the record line "
           "and reads both degrees; the shell loop does the same with `read`, `date`, `echo` and `sleep`. "
           "Memory is read half a period after a tick, while the process sleeps: VmRSS from "
           "/proc/PID/status, Pss and private dirty from /proc/PID/smaps_rollup. CPU of process and "
           "children from outside comes from utime, stime, cutime and cstime of /proc/PID/stat, counted "
           "in clock ticks of %.0f ms, hence the mean over many ticks; a process alone from "
           "/proc/PID/schedstat, in nanoseconds. The ideal schedule is the first tick plus n periods. "
           "Wake-ups are voluntary and involuntary context switches." % (1000.0 / CLK_TCK),
           ""]
    )
    plot = {"normal": (d_off, s_off), "trigger": (d_rearm, s_rearm), "late": (quiet["late"], busy["late"])}
    return text, plot


def write_plot(plot, path, subtitle):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    d_off, s_off = plot["normal"]
    d_rearm, s_rearm = plot["trigger"]
    quiet_late, busy_late = plot["late"]
    panels = [
        ("Normal state: tick offset from the ideal schedule (first tick + n × 1 s), seen from outside",
         "offset (ms)", [(0, d_off, "tarnvale"), (0, s_off, "shell loop")]),
        ("Normal state, tarnvale alone", "offset (ms)", [(0, d_off, "tarnvale")]),
        ("Trigger state: tick offset from the re-arm schedule (previous tick's end + 1 s)", "offset (ms)",
         [(1, d_rearm, "tarnvale"), (1, s_rearm, "shell loop")]),
        ("Normal state: timer lateness inside the daemon (handler entry − due time)", "lateness (ms)",
         [(0, quiet_late, "no load added"), (0, busy_late, "every CPU busy")]),
    ]
    figure, all_axes = plt.subplots(len(panels), 1, figsize=(8, 13))
    styles = {"tarnvale": ("C0", "o-"), "shell loop": ("C1", "s-"), "no load added": ("C0", "o-"),
              "every CPU busy": ("C3", "^-")}
    for axes, (title, ylabel, series) in zip(all_axes, panels):
        for first, values, label in series:
            color, style = styles[label]
            axes.plot(range(first, first + len(values)), values, style, color=color, markersize=3, label=label)
        axes.set_title(title, fontsize=10)
        axes.set_xlabel("tick n")
        axes.set_ylabel(ylabel)
        axes.xaxis.set_major_locator(MaxNLocator(integer=True))
        axes.grid(True, alpha=0.3)
        axes.legend()
    figure.suptitle(subtitle, fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few ticks")
    parser.add_argument("--build", default=os.path.join(TREE_DIR, "build"), help="CMake build directory")
    options = parser.parse_args()
    sizes = QUICK if options.quick else FULL
    out_dir = os.path.join(BENCH_DIR, "out")
    os.makedirs(out_dir, exist_ok=True)
    if shutil.which("stress-ng") is None:
        raise simboard.Prerequisite("stress-ng is missing: install it with tools/setup --all.")

    build_dir = os.path.abspath(options.build)
    binary = build_daemon(build_dir)
    other_binary = build_other_link(build_dir)
    simboard.check_prerequisites(binary, [])
    began = time.monotonic()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="tarnvale-bench-") as helpers:
        build_helpers(helpers)
        build = describe_build(build_dir, binary, helpers)
        other_build = describe_build(os.path.dirname(other_binary), other_binary, helpers)
        print("phase A (normal state and idle) ...", file=sys.stderr, flush=True)
        normal = phase_normal(binary, helpers, sizes)
        print("the O_APPEND write ...", file=sys.stderr, flush=True)
        write = run_write_floor(helpers, sizes["floor_writes"], normal["record"]["line"])
        print("phase B (trigger state) ...", file=sys.stderr, flush=True)
        trigger = phase_trigger(binary, helpers, sizes)
        print("phase C (start-ups and CP exchanges) ...", file=sys.stderr, flush=True)
        starts = phase_starts({"shipped": binary, "other": other_binary}, helpers, sizes)
        print("phase L (every CPU busy) ...", file=sys.stderr, flush=True)
        loaded = phase_loaded(binary, helpers, sizes, normal["record"]["command"])
    print("measured in %.0f s" % (time.monotonic() - began), file=sys.stderr)

    context = {"quick": options.quick, "load": (load_before, os.getloadavg()[0])}
    text, plot = report((build, other_build), write, normal, trigger, starts, loaded, context)
    with open(os.path.join(out_dir, "results.md"), "w") as results:
        results.write(text)
    write_plot(plot, os.path.join(out_dir, "offsets.png"), text.split("\n")[2])
    print(text)
    print("written: %s, %s" % (os.path.join(out_dir, "results.md"), os.path.join(out_dir, "offsets.png")))


if __name__ == "__main__":
    main()
