# SPDX-License-Identifier: Apache-2.0
"""Prints the stripped size of the AArch64 daemon and the memory of the
native daemon while it idles between two ticks on the simulated board.
Under qemu-user the emulator's own memory would be measured, hence native.

    tools/measure-size [native build dir] [aarch64 build dir]
                       default: build build-aarch64
"""

import os
import subprocess
import sys
import tempfile
import time

import simboard
from simboard import TREE_DIR
from simboard.texts import AT_RESPONSE


def stripped_size(binary):
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "tarnvale")
        subprocess.run(["aarch64-linux-gnu-strip", "-o", stripped, binary], check=True)
        return os.path.getsize(stripped)


def idle_memory(binary):
    """simboard.proc_memory and VmHWM, read after the first full tick (every
    step, the CP send included) while the daemon sleeps until the next one."""
    simboard.write_back(binary)
    with simboard.Board(binary=binary, emulator=[]) as board:
        daemon = board.start(["-i", "2", "-t", "2", "-ap", "80", "-cp", "90"])
        daemon.wait_for_line(AT_RESPONSE % ("OK", 0), timeout=20)
        time.sleep(0.5)
        figures = simboard.proc_memory(daemon.pid)
        figures["hwm"] = int(simboard.proc_status(daemon.pid)["VmHWM"].split()[0])
        return figures


def main():
    native = os.path.join(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TREE_DIR, "build"), "tarnvale")
    cross = os.path.join(sys.argv[2] if len(sys.argv) > 2 else os.path.join(TREE_DIR, "build-aarch64"),
                         "tarnvale")
    simboard.check_prerequisites(native, [])
    size = stripped_size(cross)
    memory = idle_memory(native)
    print("AArch64 binary, stripped: %d bytes (%.1f KiB)" % (size, size / 1024))
    print("native daemon idle: VmRSS %(rss)d kB, Pss %(pss)d kB, private dirty %(dirty)d kB, peak VmHWM %(hwm)d kB"
          % memory)


if __name__ == "__main__":
    main()
