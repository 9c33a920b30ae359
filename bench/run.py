"""What a tick of tarnvale costs and how exactly it keeps time, measured side
by side with the shell loop an integrator would write (bench/shell_loop.sh)
and with the floor, one write() of the record line (bench/floor.cpp).

    bench/run [--quick] [--build DIR]

builds the daemon in DIR (default: build), runs it on the simulated board of
tests/simboard/ and prints a Markdown table, which it also writes to
bench/out/results.md with the plot bench/out/offsets.png. The full run takes
about three minutes; --quick is a smoke run of a few ticks whose
figures mean nothing.

Phases, each with the daemon and the shell loop running side by side:
  A  normal state, 1 s periods: tick cost, memory, offsets from the ideal
     schedule; meanwhile a daemon and a shell loop with a 3600 s period sit
     idle for the whole phase.
  B  trigger state (voltage off 0.75 V), 1 s periods: offsets from the re-arm
     schedule.
  C  daemon starts, one after the other: start-up time and a tick with one CP
     exchange (the CP degree is raised after the first tick).
"""

import argparse
import contextlib
import datetime
import os
import platform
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

FULL = {"normal_ticks": 90, "trigger_ticks": 40, "starts": 20, "floor_writes": 200000}
QUICK = {"normal_ticks": 5, "trigger_ticks": 4, "starts": 2, "floor_writes": 20000}


# --- /proc --------------------------------------------------------------------


def proc_snapshot(pid):
    """CPU, wake-ups and memory of one process, or None once it is gone."""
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
        "rss_kb": int(status["VmRSS"].split()[0]),
        "hwm_kb": int(status["VmHWM"].split()[0]),
    }


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as children_file:
            return [int(child) for child in children_file.read().split()]
    except FileNotFoundError:
        return []


def tree_snapshot(pid):
    """proc_snapshot summed over a process and its live descendants (the
    shell loop's sleep)."""
    total = proc_snapshot(pid)
    for child in children(pid):
        snap = tree_snapshot(child)
        if total is not None and snap is not None:
            total = {key: total[key] + snap[key] for key in total}
    return total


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


# --- phases -------------------------------------------------------------------


def build_daemon(build_dir):
    if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", TREE_DIR, "-B", build_dir], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        ["cmake", "--build", build_dir, "--target", "tarnvale", "-j", str(os.cpu_count())],
        check=True, stdout=subprocess.DEVNULL,
    )
    return os.path.join(build_dir, "tarnvale")


def run_floor(work_dir, writes):
    program = os.path.join(work_dir, "floor")
    subprocess.run(
        ["g++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-o", program,
         os.path.join(BENCH_DIR, "floor.cpp")],
        check=True,
    )
    output = subprocess.run(
        [program, os.path.join(work_dir, "record"), str(writes), AGING_RECORD_MESSAGE],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return {key: int(value) for key, value in (field.split("=") for field in output.split())}


def settle(snapshot_of, pid):
    """A snapshot a moment after start-up, once the process has gone to
    sleep."""
    time.sleep(0.3)
    return snapshot_of(pid)


def daemon_args(normal, trigger=PERIOD):
    return ["-i", normal, "-t", trigger, "-ap", AP_THRESHOLD, "-cp", CP_THRESHOLD]


def phase_normal(binary, sizes):
    n = sizes["normal_ticks"]
    timeout = n * PERIOD + 30
    with contextlib.ExitStack() as stack:
        board, idle_board, shell_board, idle_shell_board = (
            stack.enter_context(simboard.Board(binary=binary, ap=LOW_DEGREE, cp=LOW_DEGREE, with_modem=False))
            for _ in range(4)
        )
        daemon, traced, _ = start_daemon(board, daemon_args(PERIOD))
        idle, _, _ = start_daemon(idle_board, daemon_args(IDLE_PERIOD, IDLE_PERIOD))
        shell = stack.enter_context(ShellLoop(shell_board, PERIOD, PERIOD))
        idle_shell = stack.enter_context(ShellLoop(idle_shell_board, IDLE_PERIOD, IDLE_PERIOD))

        board.syslog.wait_for(STARTED, 10)
        idle_board.syslog.wait_for(STARTED, 10)
        daemon_start = settle(proc_snapshot, daemon.pid)
        idle_before = settle(proc_snapshot, idle.pid)
        idle_shell.wait_ticks(ends_nominal, 1, 10)
        idle_shell_before = settle(tree_snapshot, idle_shell.pid)
        idle_from = time.monotonic()

        daemon_ticks = traced.wait_ticks(ends_nominal, n, timeout)
        shell_ticks = shell.wait_ticks(ends_nominal, n, timeout)
        idle_seconds = time.monotonic() - idle_from
        idle_cost = delta(proc_snapshot(idle.pid), idle_before)
        idle_shell_cost = delta(tree_snapshot(idle_shell.pid), idle_shell_before)
    return {
        "daemon_ticks": daemon_ticks,
        "shell_ticks": shell_ticks,
        # The shell loop's first tick comes at once: its end is its start-up.
        "daemon_memory": (daemon_start, daemon_ticks[-1][-1][2]),
        "shell_memory": (shell_ticks[0][-1][2], shell_ticks[-1][-1][2]),
        "idle_seconds": idle_seconds,
        "idle": idle_cost,
        "idle_shell": idle_shell_cost,
    }


def phase_trigger(binary, sizes):
    n = sizes["trigger_ticks"]
    timeout = n * PERIOD + 30
    with contextlib.ExitStack() as stack:
        board, shell_board = (
            stack.enter_context(simboard.Board(binary=binary, pmic_uv=OFF_NOMINAL_UV, with_modem=False))
            for _ in range(2)
        )
        _, traced, _ = start_daemon(board, daemon_args(PERIOD))
        shell = stack.enter_context(ShellLoop(shell_board, PERIOD, PERIOD))
        daemon_ticks = traced.wait_ticks(ends_trigger, n, timeout)
        shell_ticks = shell.wait_ticks(ends_trigger, n, timeout)
    return {"daemon_ticks": daemon_ticks, "shell_ticks": shell_ticks}


def phase_starts(binary, sizes):
    startup = []
    cp_wall = []
    cp_cpu = []
    with simboard.Board(binary=binary, ap=LOW_DEGREE, cp=LOW_DEGREE) as board:
        for _ in range(sizes["starts"]):
            board.set_degree("cp", LOW_DEGREE)
            board.syslog.clear()
            daemon, traced, started = start_daemon(board, daemon_args(PERIOD))
            startup.append(board.syslog.wait_for(STARTED, 10).time - started)
            first = traced.wait_ticks(ends_nominal, 1, PERIOD + 10)[0]
            board.set_degree("cp", HIGH_DEGREE)
            second = traced.wait_ticks(ends_with_at, 1, PERIOD + 10)[0]
            cp_wall.append(second[-1][0] - second[0][0])
            cp_cpu.append(delta(second[-1][2], first[-1][2]))
            daemon.stop()
    return {"startup": startup, "cp_wall": cp_wall, "cp_cpu": cp_cpu}


# --- report -------------------------------------------------------------------


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%d CPUs (nproc), %s, Linux %s" % (len(os.sched_getaffinity(0)), model, platform.release())


def ratio(value, base, name):
    if base == 0:
        return "—"
    return "×%s %s" % (("%.0f" if value / base >= 100 else "%.2g") % (value / base), name)


def report(floor, normal, trigger, starts, quick):
    rows = []

    def row(figure, tarnvale, shell="—", floor_cell="—", ratio_cell="—"):
        rows.append((figure, tarnvale, shell, floor_cell, ratio_cell))

    floor_wall_ms = floor["wall_ns_median"] / 1e6
    floor_cpu_ms = floor["cpu_ns_per_write"] / 1e6
    floor_wall = "%.4f ms [%.4f–%.4f]" % (floor_wall_ms, floor["wall_ns_p10"] / 1e6, floor["wall_ns_p90"] / 1e6)
    floor_cpu = "%.4f ms" % floor_cpu_ms

    d_wall, d_cpu = tick_costs(normal["daemon_ticks"])
    s_wall, s_cpu = tick_costs(normal["shell_ticks"])
    n_d = len(d_cpu)
    n_s = len(s_cpu)
    d_cpu_mean = sum(c["cpu_ms"] for c in d_cpu) / n_d
    s_cpu_mean = sum(c["cpu_ms"] for c in s_cpu) / n_s
    # Each start-up run has only a few clock ticks of CPU in all, too few
    # for /proc stat; the exchange starts no process, so its tick's children
    # are a nominal tick's.
    d_children_mean = max(0.0, d_cpu_mean - sum(c["self_ns"] for c in d_cpu) / n_d / 1e6)
    cp_self_ms = statistics.median(c["self_ns"] for c in starts["cp_cpu"]) / 1e6
    cp_cpu_mean = cp_self_ms + d_children_mean

    row("Nominal tick, wall time from its first to its last stdout line",
        spread(d_wall, "ms", 1000), spread(s_wall, "ms", 1000), floor_wall,
        ratio(statistics.median(d_wall) * 1000, floor_wall_ms, "floor"))
    row("Nominal tick with one CP exchange (the modem answers OK at once), wall time",
        spread(starts["cp_wall"], "ms", 1000), "—", floor_wall,
        ratio(statistics.median(starts["cp_wall"]) * 1000, floor_wall_ms, "floor"))
    row("CPU per nominal tick, process and children (/proc stat, mean of %d ticks, ±%.2f ms)"
        % (n_d, 1000.0 / CLK_TCK / n_d),
        "%.2f ms" % d_cpu_mean, "%.2f ms" % s_cpu_mean, floor_cpu,
        ratio(d_cpu_mean, floor_cpu_ms, "floor"))
    row("CPU per tick with one CP exchange, process and children (the process alone, below, plus the "
        "children of a nominal tick, %.2f ms)" % d_children_mean,
        "%.2f ms" % cp_cpu_mean, "—", floor_cpu, ratio(cp_cpu_mean, floor_cpu_ms, "floor"))
    row("CPU per nominal tick, process alone (schedstat)",
        spread([c["self_ns"] for c in d_cpu], "ms", 1e-6, 3),
        spread([c["self_ns"] for c in s_cpu], "ms", 1e-6, 3), floor_cpu,
        ratio(statistics.median(c["self_ns"] for c in d_cpu) / 1e6, floor_cpu_ms, "floor"))
    row("CPU per tick with one CP exchange, process alone (schedstat)",
        spread([c["self_ns"] for c in starts["cp_cpu"]], "ms", 1e-6, 3), "—", floor_cpu,
        ratio(cp_self_ms, floor_cpu_ms, "floor"))

    idle, idle_shell = normal["idle"], normal["idle_shell"]
    row("Idle for %.0f s with a %d s period: CPU (process and children), scheduled time, wake-ups"
        % (normal["idle_seconds"], IDLE_PERIOD),
        "%.0f ms, %d ns, %d" % (idle["cpu_ms"], idle["self_ns"], idle["wakeups"]),
        "%.0f ms, %d ns, %d" % (idle_shell["cpu_ms"], idle_shell["self_ns"], idle_shell["wakeups"]))

    (d_start, d_end), (s_start, s_end) = normal["daemon_memory"], normal["shell_memory"]
    row("Memory after start-up, VmRSS / VmHWM", "%d / %d kB" % (d_start["rss_kb"], d_start["hwm_kb"]),
        "%d / %d kB" % (s_start["rss_kb"], s_start["hwm_kb"]), "—",
        ratio(d_start["rss_kb"], s_start["rss_kb"], "shell loop"))
    row("Memory after %d ticks, VmRSS / VmHWM" % len(normal["daemon_ticks"]),
        "%d / %d kB" % (d_end["rss_kb"], d_end["hwm_kb"]),
        "%d / %d kB" % (s_end["rss_kb"], s_end["hwm_kb"]), "—",
        ratio(d_end["rss_kb"], s_end["rss_kb"], "shell loop"))

    d_off = ideal_offsets(normal["daemon_ticks"])
    s_off = ideal_offsets(normal["shell_ticks"])
    (d_slope, d_residuals), (s_slope, s_residuals) = line_fit(d_off), line_fit(s_off)
    periods = len(d_off) - 1
    row("Normal state, %d periods of %d s: drift from the ideal schedule (fitted slope)"
        % (periods, PERIOD),
        "%+.3f ms per period" % d_slope, "%+.3f ms per period" % s_slope)
    row("Normal state: offset of the last tick from the ideal schedule",
        "%+.2f ms" % d_off[-1], "%+.2f ms" % s_off[-1])
    row("Normal state: jitter, offsets around the fitted line", jitter(d_residuals), jitter(s_residuals))

    d_rearm = rearm_offsets(trigger["daemon_ticks"])
    s_rearm = rearm_offsets(trigger["shell_ticks"])
    row("Trigger state, %d periods of %d s: offset from the re-arm schedule (end of the previous tick "
        "plus a period)" % (len(d_rearm), PERIOD),
        spread(d_rearm, "ms", 1, 3), spread(s_rearm, "ms", 1, 3))
    d_trig = ideal_offsets(trigger["daemon_ticks"])
    s_trig = ideal_offsets(trigger["shell_ticks"])
    row("Trigger state: drift from the ideal schedule (fitted slope)",
        "%+.3f ms per period" % line_fit(d_trig)[0], "%+.3f ms per period" % line_fit(s_trig)[0])

    row('Start-up to the first "%s" (%d starts, sandbox included)' % (STARTED, len(starts["startup"])),
        spread(starts["startup"], "ms", 1000, 1))

    header = ("figure", "tarnvale", "shell loop", "floor", "ratio")
    table = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    table += ["| " + " | ".join(cells) + " |" for cells in rows]
    text = "\n".join(
        [
            "# tarnvale benchmarks%s" % (" (quick smoke run: figures mean nothing)" if quick else ""),
            "",
            "%s, %s." % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), machine()),
            "",
        ]
        + table
        + [
            "",
            "Times are median [10th–90th percentile]. A nominal tick reads 0.75 V, appends the record "
            "line and reads both degrees; the shell loop does the same with `read`, `date`, `echo` and "
            "`sleep`. The floor is one `write` of the record line to a file opened with `O_APPEND`. "
            "CPU of process and children comes from utime, stime, cutime and cstime of /proc/PID/stat, "
            "counted in clock ticks of %.0f ms, hence the mean over many ticks; a process alone from "
            "/proc/PID/schedstat, in nanoseconds. The ideal schedule is the first tick plus n periods. "
            "Wake-ups are voluntary and involuntary context switches." % (1000.0 / CLK_TCK),
            "",
        ]
    )
    plot = {"normal": (d_off, s_off), "trigger": (d_rearm, s_rearm)}
    return text, plot


def write_plot(plot, path, subtitle):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    d_off, s_off = plot["normal"]
    d_rearm, s_rearm = plot["trigger"]
    panels = [
        ("Normal state: tick offset from the ideal schedule (first tick + n × 1 s)",
         [(0, d_off, "tarnvale"), (0, s_off, "shell loop")]),
        ("Normal state, tarnvale alone", [(0, d_off, "tarnvale")]),
        ("Trigger state: tick offset from the re-arm schedule (previous tick's end + 1 s)",
         [(1, d_rearm, "tarnvale"), (1, s_rearm, "shell loop")]),
    ]
    figure, all_axes = plt.subplots(len(panels), 1, figsize=(8, 10))
    styles = {"tarnvale": ("C0", "o-"), "shell loop": ("C1", "s-")}
    for axes, (title, series) in zip(all_axes, panels):
        for first, values, label in series:
            color, style = styles[label]
            axes.plot(range(first, first + len(values)), values, style, color=color, markersize=3, label=label)
        axes.set_title(title, fontsize=10)
        axes.set_xlabel("tick n")
        axes.set_ylabel("offset (ms)")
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

    binary = build_daemon(os.path.abspath(options.build))
    simboard.check_prerequisites(binary, [])
    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tarnvale-floor-") as work_dir:
        floor = run_floor(work_dir, sizes["floor_writes"])
    print("floor done; phase A (normal state and idle) ...", file=sys.stderr, flush=True)
    normal = phase_normal(binary, sizes)
    print("phase B (trigger state) ...", file=sys.stderr, flush=True)
    trigger = phase_trigger(binary, sizes)
    print("phase C (start-ups and CP exchanges) ...", file=sys.stderr, flush=True)
    starts = phase_starts(binary, sizes)
    print("measured in %.0f s" % (time.monotonic() - began), file=sys.stderr)

    text, plot = report(floor, normal, trigger, starts, options.quick)
    with open(os.path.join(out_dir, "results.md"), "w") as results:
        results.write(text)
    write_plot(plot, os.path.join(out_dir, "offsets.png"), text.split("\n")[2])
    print(text)
    print("written: %s, %s" % (os.path.join(out_dir, "results.md"), os.path.join(out_dir, "offsets.png")))


if __name__ == "__main__":
    main()
