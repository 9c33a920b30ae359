# SPDX-License-Identifier: Apache-2.0
"""The bubblewrap sandbox the daemon runs in, and what it needs of this
machine."""

import os
import shlex
import shutil
import subprocess

TREE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SANDBOX_BINARY = "/opt/tarnvale/tarnvale"


class Prerequisite(RuntimeError):
    """Something the simulated board needs is missing on this machine."""


def default_binary():
    return os.environ.get("TARNVALE_BIN") or os.path.join(TREE_DIR, "build", "tarnvale")


def built_board_dir(binary=None):
    """The board directory the daemon was built for, where the sandbox serves
    the board: $TARNVALE_BOARD_DIR, which the CTest definitions set from the
    build, else TARNVALE_BOARD_DIR of the CMake cache beside the binary."""
    if os.environ.get("TARNVALE_BOARD_DIR"):
        return os.environ["TARNVALE_BOARD_DIR"]
    cache = os.path.join(os.path.dirname(os.path.abspath(binary or default_binary())), "CMakeCache.txt")
    try:
        with open(cache) as entries:
            for entry in entries:
                if entry.startswith("TARNVALE_BOARD_DIR:"):
                    return entry.split("=", 1)[1].rstrip("\n")
    except FileNotFoundError:
        pass
    raise Prerequisite(
        "the board directory of the daemon is unknown: no TARNVALE_BOARD_DIR in %s; set "
        "TARNVALE_BOARD_DIR to the build's -DTARNVALE_BOARD_DIR." % cache
    )


def default_emulator():
    return shlex.split(os.environ.get("TARNVALE_EMULATOR", ""))


def sandbox_base():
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
    ]


def check_prerequisites(binary=None, emulator=None):
    if shutil.which("bwrap") is None:
        raise Prerequisite("bwrap is missing: install it with 'apt-get install bubblewrap'.")
    probe = subprocess.run(sandbox_base() + ["/usr/bin/true"], capture_output=True, text=True)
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
    built_board_dir(binary)
    emulator = default_emulator() if emulator is None else emulator
    if emulator and shutil.which(emulator[0]) is None:
        raise Prerequisite(
            "the emulator %s is missing: install it with 'apt-get install qemu-user'." % emulator[0]
        )
