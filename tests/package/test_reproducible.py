# SPDX-License-Identifier: Apache-2.0
"""Two builds of one commit give the same packages: tools/package, run again
into a directory of its own, gives every .deb of the package suite's build
byte for byte, on every release. The second build runs no unit suite
(nocheck): the suites put nothing into the packages, and the first build ran
them."""

import filecmp
import glob
import os
import subprocess

PACKAGE_DIR = os.environ["TARNVALE_PACKAGE_DIR"]
SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]


def debs(directory):
    return sorted(os.path.basename(path) for path in glob.glob(os.path.join(directory, "*.deb")))


def test_a_second_build_gives_the_same_debs(tmp_path):
    again = tmp_path / "packages"
    result = subprocess.run([os.path.join(SOURCE_DIR, "tools", "package"), str(again)], capture_output=True,
                            text=True, env=dict(os.environ, DEB_BUILD_OPTIONS="nocheck"))
    assert result.returncode == 0, result.stdout[-8000:] + result.stderr[-4000:]
    assert debs(again) == debs(PACKAGE_DIR) and debs(again)
    differ = [name for name in debs(again)
              if not filecmp.cmp(os.path.join(PACKAGE_DIR, name), again / name, shallow=False)]
    assert differ == []
