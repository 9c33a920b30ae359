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
about four and a half minutes and keeps every CPU busy for half a minute of them;
--quick is a smoke run of a few ticks whose figures mean nothing.

Memory and start-up are the figures of the daemon as built. The tick's own
duration and its timer's lateness come from inside a second daemon's process,
with bench/tick_probe.cpp preloaded: it reads the clocks at the handler's
entry and return and knows when the timer was due, so that no pipe, thread
or scheduling of the observer counts.

builds.py makes the binaries; phases.py runs the phases A, B, C, P and L
(described there), watching the processes under test with processes.py and
measure.py; report.py and figure.py make the tables and the plot of what the
phases recorded.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import simboard
from builds import build_daemon, build_helpers, build_other_link, describe_build
from figure import write_plot
from phases import phase_loaded, phase_normal, phase_profile, phase_starts, phase_trigger, run_write_floor
from report import report
from simboard import TREE_DIR

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")

FULL = {"normal_ticks": 90, "trigger_ticks": 40, "starts": 20, "loaded_ticks": 30, "floor_writes": 200000,
        "profile_ticks": 40}
QUICK = {"normal_ticks": 5, "trigger_ticks": 4, "starts": 2, "loaded_ticks": 3, "floor_writes": 20000,
         "profile_ticks": 3}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few ticks")
    parser.add_argument("--build", default=os.path.join(TREE_DIR, "build"), help="CMake build directory")
    options = parser.parse_args()
    sizes = QUICK if options.quick else FULL
    os.makedirs(OUT_DIR, exist_ok=True)
    for tool in ("stress-ng", "strace"):
        if shutil.which(tool) is None:
            raise simboard.Prerequisite("%s is missing: install it with tools/setup --all." % tool)

    build_dir = os.path.abspath(options.build)
    binary = build_daemon(build_dir)
    other_binary = build_other_link(build_dir)
    simboard.check_prerequisites(binary, [])
    # The floor and the shell loop run on boards of their own, from binaries
    # that no build directory tells the board directory of: the daemon's.
    os.environ["TARNVALE_BOARD_DIR"] = simboard.built_board_dir(binary)
    began = time.monotonic()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="tarnvale-bench-") as helpers:
        build_helpers(helpers, os.environ["TARNVALE_BOARD_DIR"])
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
        print("phase P (profile of a nominal tick) ...", file=sys.stderr, flush=True)
        profile = phase_profile(binary, helpers, sizes)
        print("phase L (every CPU busy) ...", file=sys.stderr, flush=True)
        loaded = phase_loaded(binary, helpers, sizes, normal["record"]["command"])
    print("measured in %.0f s" % (time.monotonic() - began), file=sys.stderr)

    context = {"quick": options.quick, "load": (load_before, os.getloadavg()[0])}
    text, plot = report((build, other_build), write, normal, trigger, starts, loaded, profile, context)
    with open(os.path.join(OUT_DIR, "results.md"), "w") as results:
        results.write(text)
    write_plot(plot, os.path.join(OUT_DIR, "offsets.png"), text.split("\n")[2])
    print(text)
    print("written: %s, %s" % (os.path.join(OUT_DIR, "results.md"), os.path.join(OUT_DIR, "offsets.png")))


if __name__ == "__main__":
    main()
