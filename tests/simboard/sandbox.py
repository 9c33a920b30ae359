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
    emulator = default_emulator() if emulator is None else emulator
    if emulator and shutil.which(emulator[0]) is None:
        raise Prerequisite(
            "the emulator %s is missing: install it with 'apt-get install qemu-user'." % emulator[0]
        )
