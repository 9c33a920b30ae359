# SPDX-License-Identifier: Apache-2.0
"""The binaries measured: the daemon of a CMake build, the same build with
the other link choice of the C++ runtime, and the helpers the phases run in
the daemons' sandboxes; what each daemon is as built."""

import os
import subprocess

import simboard
from simboard import TREE_DIR

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))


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


def build_helpers(work_dir, board_dir):
    """The floor, the exec stamp, the tick probe and the tick profile,
    compiled into work_dir, which every sandbox of the phases binds at
    phases.SANDBOX_HELPERS; the profile knows the sensors by the daemon's
    board directory."""
    inc = ["-I", os.path.join(TREE_DIR, "inc")]
    for flags, source, output in (
        (inc, "floor.cpp", "floor"),
        # Static, so that it adds no loader run to the sandbox's share.
        (["-static"], "exec_stamp.cpp", "exec_stamp"),
        (["-shared", "-fPIC"], "tick_probe.cpp", "tick_probe.so"),
        (inc + ["-shared", "-fPIC", '-DTARNVALE_BOARD_DIR="%s"' % board_dir], "tick_profile.cpp",
         "tick_profile.so"),
    ):
        subprocess.run(
            ["g++", "-std=c++17", "-O2", "-Wall", "-Wextra"] + flags
            + ["-o", os.path.join(work_dir, output), os.path.join(SOURCE_DIR, source)],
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
