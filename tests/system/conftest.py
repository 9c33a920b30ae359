# SPDX-License-Identifier: Apache-2.0
"""The system suite: one emulated arm64 Debian board lives through the files
of this directory in their order, as a board in the field would: the package
installed, the board wired from its examples, the service enabled and
faulted, upgraded, left idle, rebooted and finally removed. Each file takes
the board as the one before left it; the fixtures below bring it to the state
a file needs, so a file also runs alone.

Run by tools/board (or CTest's system tests), which gives the release in
$TARNVALE_BOARD_RELEASE and the arm64 package in $TARNVALE_BOARD_PACKAGE."""

import os
import re
import shutil
import subprocess

import pytest

from boardsession import PACKAGE_ON_BOARD, PARAMS, RELEASE, UNIT, Session, params
from emuboard import image, machine, wiring

PACKAGE = os.environ.get("TARNVALE_BOARD_PACKAGE", "")

_FIGURES = {}


@pytest.fixture(scope="session")
def figures():
    """Measurements worth a line at the end of the run: {name: value}."""
    return _FIGURES


def pytest_terminal_summary(terminalreporter):
    if _FIGURES:
        terminalreporter.section("board figures (%s)" % RELEASE)
        for name, value in _FIGURES.items():
            terminalreporter.write_line("%s: %s" % (name, value))


@pytest.fixture(scope="session")
def package():
    if not os.path.isfile(PACKAGE):
        pytest.fail("no arm64 package: run the suite with tools/board, or set TARNVALE_BOARD_PACKAGE "
                    "(now %r)" % PACKAGE, pytrace=False)
    return PACKAGE


@pytest.fixture(scope="session")
def board(tmp_path_factory, figures):
    base = image.ensure(image.release(RELEASE))
    work = tmp_path_factory.mktemp("board")
    session = Session(machine.Board(base, work), figures)
    try:
        session.boot()
        yield session
    finally:
        session.close()
        # The root disk is a copy of the cached image: the console log and the
        # data disk are what is worth keeping for a look afterwards.
        os.remove(session.board.root_disk)


@pytest.fixture(scope="session")
def upgrade_package(package, tmp_path_factory):
    """The same package with a newer version and a changed sample parameter
    file, as an upgrade would bring: its upload (the .deb and a .changes
    addressed to the board's release) in a directory of its own. Returns
    (directory, installed version, newer version, new sample)."""
    work = tmp_path_factory.mktemp("upgrade")
    tree = work / "tree"
    subprocess.run(["dpkg-deb", "-R", package, str(tree)], check=True)
    control = (tree / "DEBIAN" / "control").read_text()
    version = re.search(r"^Version: (\S+)$", control, re.M).group(1)
    newer = version + "+1"
    (tree / "DEBIAN" / "control").write_text(control.replace("Version: " + version, "Version: " + newer))
    sample = (tree / PARAMS.lstrip("/")).read_text() + "# A comment of the newer version.\n"
    (tree / PARAMS.lstrip("/")).write_text(sample)
    upload = work / "upload"
    upload.mkdir()
    deb = "tarnvale_%s_arm64.deb" % newer
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(upload / deb)], check=True,
                   capture_output=True)
    shutil.rmtree(tree)
    changes = str(upload / ("tarnvale_%s_arm64.changes" % newer))
    subprocess.run(["changestool", "--create", changes, "adddeb", deb], cwd=upload, check=True)
    subprocess.run(["changestool", changes, "setdistribution", RELEASE], check=True)
    return str(upload), version, newer, sample


@pytest.fixture(scope="session")
def installed(board, package):
    """The package put on the board and installed with dpkg -i."""
    with open(package, "rb") as deb:
        board.machine.put(PACKAGE_ON_BOARD, deb.read())
    board.run("dpkg -i %s" % PACKAGE_ON_BOARD)
    return board


@pytest.fixture(scope="session")
def wired(installed):
    """The README's wiring steps, and nothing else: the package's tmpfiles
    and udev examples, adapted to this board, installed where they go and
    applied, and the data disk's bare mount point made immutable."""
    board = installed
    examples = {
        wiring.TMPFILES_PATH: wiring.adapt_tmpfiles(board.run("cat %s" % wiring.TMPFILES_EXAMPLE)),
        wiring.UDEV_PATH: wiring.adapt_udev_rule(board.run("cat %s" % wiring.UDEV_EXAMPLE)),
    }
    for path, text in examples.items():
        board.machine.put(path, text)
    board.run("systemd-tmpfiles --create %s && udevadm control --reload && "
              "udevadm trigger --action=change --settle %s" % (wiring.TMPFILES_PATH, wiring.ADAPTER_DEVICE))
    board.run("umount {0} && chattr +i {0} && mount {0}".format(wiring.DATA_DIR))
    return board


@pytest.fixture(scope="session")
def enabled(wired):
    """Short periods in the parameter file (a changed conffile) and the
    service enabled and started."""
    board = wired
    board.machine.put(PARAMS, params())
    board.run("systemctl enable --now %s" % UNIT)
    return board


@pytest.fixture(scope="session")
def unplugged(enabled):
    """A power-up with neither the data disk (its fstab line given nofail)
    nor the modem's adapter; the host's modem refuses the command, so the CP
    compensation of the service's run stays pending and every tick sends."""
    board = enabled
    board.run(r"sed -i 's#^\(/dev/vdb\s\+%s\s\+ext4\s\+\)rw\s#\1rw,nofail #' /etc/fstab && "
              "grep -q '^/dev/vdb .*nofail' /etc/fstab" % wiring.DATA_DIR)
    board.modem_default = "ERROR"
    board.reboot(data_disk=False, modem=False)
    board.modem_default = "OK"
    return board
