# SPDX-License-Identifier: Apache-2.0
"""tools/bootstrap, which runs mmdebstrap for tools/testbed and
tools/buildroot, here on a stand-in mmdebstrap that reports what it got: it
runs with no descriptor above 2, whatever its caller left open (3 to 20
here, as a wrapper may), with apt's retries, in a private mount namespace of
its own (its mounts in the root go with it, however it ends), its input
passed on; its output shows only when it fails, and then whole."""

import json
import os
import subprocess

import pytest

SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]

STAND_IN = """#!/usr/bin/python3
import json, os, sys
open_fds = []
for fd in range(3, 64):
    try:
        os.fstat(fd)
        open_fds.append(fd)
    except OSError:
        pass
with open("/proc/self/mountinfo") as mounts:
    root_fields = next(line.split() for line in mounts if line.split()[4] == "/")
propagation = [field.split(":")[0] for field in root_fields[6:root_fields.index("-")]]
namespace = os.readlink("/proc/self/ns/mnt")
with open(os.environ["REPORT"], "w") as report:
    json.dump([open_fds, namespace, propagation, sys.argv[1:], sys.stdin.read()], report)
print("I: a line of progress")
print("E: apt download failed", file=sys.stderr)
sys.exit(int(os.environ["STATUS"]))
"""

# The caller's descriptors 3 to 20 left open, as the wrapper that showed the
# fault left them.
OPEN_3_TO_20 = 'for fd in $(seq 3 20); do eval "exec $fd</dev/null"; done; exec "$@"'


@pytest.mark.parametrize("status, output", [
    (0, ""),
    (1, "tools/bootstrap: mmdebstrap failed (exit status 1):\nI: a line of progress\nE: apt download failed\n"),
], ids=["succeeds", "fails"])
def test_mmdebstrap_runs_without_the_callers_descriptors(tmp_path, status, output):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "mmdebstrap").write_text(STAND_IN)
    (bin_dir / "mmdebstrap").chmod(0o755)
    report = tmp_path / "report"
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), REPORT=str(report), STATUS=str(status))
    result = subprocess.run(["bash", "-c", OPEN_3_TO_20, "bash", os.path.join(SOURCE_DIR, "tools", "bootstrap"),
                             "--variant=minbase", "bookworm", "root.tar.gz", "-"],
                            input="deb http://deb.debian.org/debian bookworm main\n", capture_output=True, text=True,
                            env=env)
    assert (result.returncode, result.stdout, result.stderr) == (status, "", output)
    open_fds, namespace, propagation, arguments, given = json.loads(report.read_text())
    assert open_fds == []
    assert namespace != os.readlink("/proc/self/ns/mnt") and propagation == []
    assert arguments == ['--aptopt=Acquire::Retries "5"', "--variant=minbase", "bookworm", "root.tar.gz", "-"]
    assert given == "deb http://deb.debian.org/debian bookworm main\n"
