# SPDX-License-Identifier: Apache-2.0
"""The report of a benchmark run: from what the phases recorded, the
Markdown tables of the results and the series that its figure plots. Times
are medians with their 10th and 90th percentiles; a ratio is written ×q."""

import datetime
import os
import platform
from statistics import fmean, median

from measure import CLK_TCK, delta
from phases import IDLE_PERIOD, PERIOD, STARTED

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
        digits, median(scaled), unit,
        digits, percentile(scaled, 0.1), digits, percentile(scaled, 0.9),
    )


def line_fit(offsets):
    """Least-squares slope of offsets against the tick number, and the
    residuals around that line."""
    xs = range(len(offsets))
    mean_x = fmean(xs)
    mean_y = fmean(offsets)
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


def floor_medians(phase):
    """Median wall time and CPU of one system() of the floor of a phase, in
    ms."""
    return phase["system"]["wall_ns_median"] / 1e6, phase["system"]["cpu_ns_per_call"] / 1e6


# --- cells and tables ---------------------------------------------------------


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


def shipped_table(build, normal, starts, loaded):
    """The shipped build in a few figures, each detailed in a table below."""
    quiet, busy = normal["probe"], loaded["probe"]
    system_wall, _ = floor_medians(normal)
    busy_system_wall, _ = floor_medians(loaded)
    return table(("figure", "value"), [
        ("Build", "CMAKE_BUILD_TYPE=%s, TARNVALE_STATIC_CXX_RUNTIME=%s; stripped binary %d bytes; needs %s"
         % (build["build_type"], build["static_cxx_runtime"], build["size"], ", ".join(build["needed"]))),
        ("Idle after %d ticks: VmRSS / Pss / private dirty" % len(normal["daemon_ticks"]),
         kb(normal["daemon_memory"][1])),
        ('Start-up, the daemon\'s own share: exec to "%s"' % STARTED, spread(starts["own"], "ms", 1000, 2)),
        ("Nominal tick / one system() of its record command (medians)",
         "%s with no load added, %s with every CPU busy"
         % (times(median(quiet["wall"]), system_wall), times(median(busy["wall"]), busy_system_wall))),
        ("Timer lateness inside the daemon, normal state (median)",
         "%.3f ms with no load added, %.3f ms with every CPU busy" % (median(quiet["late"]), median(busy["late"]))),
    ])


def link_table(build, other_build, starts):
    """The shipped link choice of the C++ runtime against the other."""
    other = starts["other"]
    header = ("figure", "shipped: TARNVALE_STATIC_CXX_RUNTIME=%s" % build["static_cxx_runtime"],
              "the other choice: %s" % other_build["static_cxx_runtime"], "shipped / other")
    return table(header, [
        ("Stripped binary", "%d bytes" % build["size"], "%d bytes" % other_build["size"],
         times(build["size"], other_build["size"])),
        ("Shared libraries needed", ", ".join(build["needed"]), ", ".join(other_build["needed"]), "—"),
        ("Memory after start-up (median of %d starts), VmRSS / Pss / private dirty" % len(other["own"]),
         kb(starts["memory"]), kb(other["memory"]),
         " / ".join(times(starts["memory"][key], other["memory"][key]) for key in ("rss", "pss", "dirty"))),
        ('Start-up, the daemon\'s own share: exec to "%s"' % STARTED, spread(starts["own"], "ms", 1000, 2),
         spread(other["own"], "ms", 1000, 2), times(median(starts["own"]), median(other["own"]))),
    ])


def floor_table(normal, loaded, write):
    """The tick against one system() of its record command, with no load
    added and with every CPU busy, and the O_APPEND write beside them."""
    quiet, busy = normal["probe"], loaded["probe"]
    system, busy_system = normal["system"], loaded["system"]
    system_wall, system_cpu = floor_medians(normal)
    busy_system_wall, busy_system_cpu = floor_medians(loaded)
    return table(("figure", "no load added", "every CPU busy"), [
        ("Nominal tick in the daemon's process, handler entry to return",
         spread(quiet["wall"], "ms", 1, 3), spread(busy["wall"], "ms", 1, 3)),
        ("One system() of the same record command in the same sandbox: the floor of this design",
         "%.3f ms [%.3f–%.3f]" % (system_wall, system["wall_ns_p10"] / 1e6, system["wall_ns_p90"] / 1e6),
         "%.3f ms [%.3f–%.3f]"
         % (busy_system_wall, busy_system["wall_ns_p10"] / 1e6, busy_system["wall_ns_p90"] / 1e6)),
        ("Tick / system(), medians", times(median(quiet["wall"]), system_wall),
         times(median(busy["wall"]), busy_system_wall)),
        ("Nominal tick from outside, its first to its last stdout line / system(), medians",
         times(median(tick_costs(normal["daemon_ticks"])[0]) * 1000, system_wall), "—"),
        ("CPU of a nominal tick, process and children (its shell)", spread(quiet["cpu"], "ms", 1, 3),
         spread(busy["cpu"], "ms", 1, 3)),
        ("CPU of one system() of the command, process and children", "%.3f ms" % system_cpu,
         "%.3f ms" % busy_system_cpu),
        ("Tick CPU / system() CPU, medians", times(median(quiet["cpu"]), system_cpu),
         times(median(busy["cpu"]), busy_system_cpu)),
        ("One write() of the record line to a file opened with O_APPEND, which the design rules out",
         "%.4f ms [%.4f–%.4f], CPU %.4f ms"
         % (write["wall_ns_median"] / 1e6, write["wall_ns_p10"] / 1e6, write["wall_ns_p90"] / 1e6,
            write["cpu_ns_per_call"] / 1e6),
         "—"),
    ])


# The steps of bench/tick_profile.cpp, in its order, as the report names them.
PROFILE_STEPS = (
    ("sensor", "The sensor reads: open, fstat, read and close of each file"),
    ("zone", "The record's time stamp: the zone's check, tzset, localtime_r, strftime"),
    ("place", "The record's place check and tail look: lstat, open, fstat, pread, close"),
    ("shell", "The shell's fork and wait, the daemon's side: system()"),
    ("syslog", "syslog()"),
    ("progress", "The progress lines: fflush and the calls on standard output"),
    ("metrics", "The metrics: the clock, the directory, the file written and renamed"),
    ("keepalive", "The keep-alive: sendto"),
    ("other", "Other calls"),
)


def profile_table(profile, normal):
    """A nominal tick's CPU step by step, and its system calls."""
    ticks = profile["ticks"]

    def per_tick(key):
        return [tick[key] / 1e3 for tick in ticks]

    def calls(step):
        return "%g" % median(tick[step + "_calls"] for tick in ticks)

    own = [(tick["handler_ns"] - sum(tick[step + "_ns"] for step, _ in PROFILE_STEPS)) / 1e3 for tick in ticks]
    whole = [(tick["handler_ns"] + tick["before_ns"]) / 1e3 for tick in ticks]
    # What no cut inside the daemon can take away: the timer's signal, the
    # shell of the record line and the messages the daemon must log.
    fixed = [(tick["before_ns"] + tick["shell_ns"] + tick["syslog_ns"]) / 1e3 for tick in ticks]
    rows = [(name, spread(per_tick(step + "_ns"), "µs", 1, 1), calls(step))
            for step, name in PROFILE_STEPS if any(tick[step + "_calls"] for tick in ticks)]
    rows += [
        ("The daemon's own code between those calls: formatting, deciding", spread(own, "µs", 1, 1), "—"),
        ("The signal's delivery and the wake-up from pause(), before the handler",
         spread(per_tick("before_ns"), "µs", 1, 1), "—"),
        ("The whole tick, the process alone (the thread's CPU clock)", spread(whole, "µs", 1, 1), "—"),
        ("Of it, what the design fixes: the wake-up, system() and the syslog messages",
         spread(fixed, "µs", 1, 1), "—"),
        ("For comparison: one system() of the floor, the process's own side", "%.1f µs"
         % (normal["system"]["self_ns_per_call"] / 1e3), "1"),
    ]
    steps = table(("step of a nominal tick, %d ticks" % len(ticks), "CPU time", "calls"), rows)
    n = profile["traced_ticks"]
    syscalls = sorted(profile["syscalls"].items(), key=lambda item: (-item[1]["calls"], item[0]))
    calls_table = table(
        ("system call (strace -c, %d nominal ticks)" % n, "calls per tick", "errors per tick",
         "time in it per tick, as traced"),
        [(name, "%g" % (c["calls"] / n), "%g" % (c["errors"] / n), "%.1f µs" % (c["seconds"] * 1e6 / n))
         for name, c in syscalls]
        + [("all", "%g" % (sum(c["calls"] for _, c in syscalls) / n), "—",
            "%.1f µs" % (sum(c["seconds"] for _, c in syscalls) * 1e6 / n))],
    )
    return steps + [""] + calls_table


def lateness_table(normal, trigger, loaded):
    """The timer's lateness seen from the probed daemon's handler."""
    quiet, busy, rearmed = normal["probe"]["late"], loaded["probe"]["late"], trigger["probe"]["late"]
    header = ("timer lateness, handler entry against the timer's due time", "no load added", "every CPU busy")
    return table(header, [
        ("Normal state: the interval timer runs on, %d ticks with no load added, %d with every CPU busy"
         % (len(quiet), len(busy)),
         spread(quiet, "ms", 1, 3) + ", largest %.3f ms" % max(quiet),
         spread(busy, "ms", 1, 3) + ", largest %.3f ms" % max(busy)),
        ("Trigger state: the timer re-armed at each tick, %d ticks" % len(rearmed),
         spread(rearmed, "ms", 1, 3) + ", largest %.3f ms" % max(rearmed), "—"),
    ])


def shell_cost_rows(normal, starts):
    """The daemon's and the shell loop's tick, CPU, idle and memory."""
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
    (d_start, d_end), (s_start, s_end) = normal["daemon_memory"], normal["shell_memory"]
    idle, idle_shell = normal["idle"], normal["idle_shell"]
    return [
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
    ]


def shell_time_rows(normal, trigger):
    """How the daemon and the shell loop keep to their schedules."""
    d_off = ideal_offsets(normal["daemon_ticks"])
    s_off = ideal_offsets(normal["shell_ticks"])
    (d_slope, d_residuals), (s_slope, s_residuals) = line_fit(d_off), line_fit(s_off)
    d_rearm = rearm_offsets(trigger["daemon_ticks"])
    s_rearm = rearm_offsets(trigger["shell_ticks"])
    return [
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


def start_table(starts):
    """The start-up, split at the daemon's exec."""
    whole = [a + b for a, b in zip(starts["sandbox"], starts["own"])]
    return table(("start-up, %d starts" % len(whole), "time"), [
        ("The sandbox's share: from starting bwrap to the daemon's exec", spread(starts["sandbox"], "ms", 1000, 2)),
        ('The daemon\'s own share: from its exec to "%s"' % STARTED, spread(starts["own"], "ms", 1000, 2)),
        ("Both", spread(whole, "ms", 1000, 2)),
    ])


# --- the report ---------------------------------------------------------------


def plot_series(normal, trigger, loaded):
    """What the figure plots: the tick offsets of the daemon and the shell
    loop in both states, the lateness with no load added and under load."""
    return {
        "normal": (ideal_offsets(normal["daemon_ticks"]), ideal_offsets(normal["shell_ticks"])),
        "trigger": (rearm_offsets(trigger["daemon_ticks"]), rearm_offsets(trigger["shell_ticks"])),
        "late": (normal["probe"]["late"], loaded["probe"]["late"]),
    }


def report(builds, write, normal, trigger, starts, loaded, profile, context):
    """The Markdown text of the results and the series of the figure."""
    build, other_build = builds
    shell_table = table(("figure", "tarnvale", "shell loop", "tarnvale / shell loop"),
                        shell_cost_rows(normal, starts) + shell_time_rows(normal, trigger))
    text = "\n".join(
        ["# tarnvale benchmarks%s" % (" (quick smoke run: figures mean nothing)" if context["quick"] else ""),
         "",
         "%s, %s; load average %.1f at the start, %.1f at the end."
         % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), machine(), context["load"][0],
            context["load"][1]),
         "",
         "## The shipped build", ""]
        + shipped_table(build, normal, starts, loaded)
        + ["", "## Its link choice against the other", "",
           "The same build with the other value of TARNVALE_STATIC_CXX_RUNTIME, started in turn with the "
           "shipped one.", ""]
        + link_table(build, other_build, starts)
        + ["", "## A tick against the floor of this design", "",
           "Every record line starts a shell, so no tick can take less than one `system()` of its record "
           "command: the floor runs the command the daemon logged, in a sandbox like the daemon's, once a "
           "period beside the ticks. "
           "\"Every CPU busy\": %d stress-ng CPU workers, one per CPU. The tick figures come from inside "
           "a daemon's process (bench/tick_probe.cpp)." % loaded["cpus"], ""]
        + floor_table(normal, loaded, write)
        + ["", "## Where a nominal tick's CPU goes", "",
           "A daemon with bench/tick_profile.cpp preloaded charges each C library call of a tick to the "
           "step it serves: system() by the thread's CPU clock, every other call by CLOCK_MONOTONIC, as "
           "none of them waits. Its clock readings add to what it shows, a little: the whole tick here "
           "against the process alone below. The system calls are those of another daemon, counted by "
           "strace from outside over whole ticks; the tracing slows each call, so their times are "
           "larger than untraced. The shell's own calls are not counted.", ""]
        + profile_table(profile, normal)
        + ["", "## Timer lateness inside the daemon", ""]
        + lateness_table(normal, trigger, loaded)
        + ["", "## tarnvale against the shell loop, no load added", "",
           "Both observed from outside: each stdout line with its arrival time and a /proc snapshot. "
           "The shell loop's memory is its shell's and its `sleep`'s together; its VmRSS counts the pages "
           "both map twice.", ""]
        + shell_table
        + ["", "## Start-up", "",
           "Split at the daemon's exec by bench/exec_stamp.cpp, which bwrap starts in the daemon's place; "
           "the daemon's own share ends with the kernel's time stamp of its syslog message.", ""]
        + start_table(starts)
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
    return text, plot_series(normal, trigger, loaded)
