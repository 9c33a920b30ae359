# SPDX-License-Identifier: Apache-2.0
"""The phases of the benchmark, each on simulated boards of its own, each
returning what it recorded for the report:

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
  P  the profile of a nominal tick, 1 s periods: a daemon with
     bench/tick_profile.cpp preloaded, which splits each tick's CPU by its
     steps, and half a period later a daemon whose system calls strace
     counts from outside for a number of whole ticks.
"""

import contextlib
import os
import signal
import statistics
import subprocess
import tempfile
import time

import simboard
from measure import delta, memory, proc_snapshot, tree
from processes import CpuLoad, ShellLoop, ends_nominal, ends_trigger, ends_with_at, reported, start_daemon
from simboard.texts import ENTER, RECORD_COMMAND, head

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
PROFILED = ["/usr/bin/env", "LD_PRELOAD=%s/tick_profile.so" % SANDBOX_HELPERS]


def make_board(helpers, **kwargs):
    """A board as systemd runs the daemon on one: every tick also replaces
    the metrics file, on a tmpfs as /run is, and sends the watchdog's
    keep-alive."""
    kwargs.setdefault("with_modem", False)
    kwargs.setdefault("metrics_dir", "tmpfs")
    kwargs.setdefault("notify", "path")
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


def probed(ticks):
    """Lateness, duration and CPU (process and children) of each tick the
    probe reported, in ms."""
    return {
        "late": [(tick["entry_ns"] - tick["due_ns"]) / 1e6 for tick in ticks],
        "wall": [(tick["return_ns"] - tick["entry_ns"]) / 1e6 for tick in ticks],
        "cpu": [(tick["cpu_ns"] + tick["children_ns"]) / 1e6 for tick in ticks],
    }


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
        figures["memory"] = {
            key: statistics.median(m[key] for m in figures["memory"]) for key in ("rss", "pss", "dirty")
        }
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


def strace_counts(text):
    """The rows of strace -c's table: calls, errors and seconds by system
    call."""
    counts = {}
    for line in text.splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(fields) in (5, 6) and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = {
                "calls": int(fields[3]),
                "errors": int(fields[4]) if len(fields) == 6 else 0,
                "seconds": float(fields[1]),
            }
    return counts


def phase_profile(binary, helpers, sizes):
    n = sizes["profile_ticks"]
    timeout = n * PERIOD + 30
    with contextlib.ExitStack() as stack:
        profile_board, traced_board = (
            stack.enter_context(make_board(helpers, binary=binary, emulator=emulator, ap=LOW_DEGREE, cp=LOW_DEGREE))
            for emulator in (PROFILED, [])
        )
        started = time.monotonic()
        profiled = profile_board.start([str(arg) for arg in daemon_args(PERIOD)])
        sleep_until(started + 0.5 * PERIOD)
        daemon, traced, _ = start_daemon(traced_board, daemon_args(PERIOD))
        # strace attaches between two ticks and leaves between two others,
        # so that it counts whole ticks: those that end while it is there.
        first = traced.wait_ticks(ends_nominal, 1, PERIOD + 10)[-1]
        sleep_until(first[-1][0] + 0.5 * PERIOD)
        out = stack.enter_context(tempfile.NamedTemporaryFile("r", prefix="tarnvale-strace-"))
        strace = subprocess.Popen(["strace", "-c", "-o", out.name, "-p", str(daemon.pid)],
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        last = traced.wait_ticks(ends_nominal, 1 + n, timeout)[-1]
        sleep_until(last[-1][0] + 0.5 * PERIOD)
        strace.send_signal(signal.SIGINT)
        _, errors = strace.communicate(timeout=10)
        counts = strace_counts(out.read())
        if not counts:
            raise RuntimeError("strace counted no system call of the daemon: %s" % errors)
        # The first tick's steps are the ones that happen once.
        ticks = reported(profiled, "profile", n + 1, timeout)[1:]
    return {"ticks": ticks, "syscalls": counts, "traced_ticks": n}
