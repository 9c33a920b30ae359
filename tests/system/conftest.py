# SPDX-License-Identifier: Apache-2.0
"""The system suite: stages of a board's life on one emulated arm64 Debian
board, a file each, named by topic. A stage asks for the board it needs by
a fixture (`running`: boardsession.Board.bring_up() brings the board there
from whatever the stage before left) and changes it only as its topic needs;
so any stage runs alone, in any order, on a fresh board or on a kept one.

Two markers only save time: stages marked from_bare_board (they start by
purging the package) run first, stages marked takes_the_board_away (they
remove the package, power the board off) run last.

Run by tools/board (or CTest's system tests), which gives the release in
$TARNVALE_BOARD_RELEASE, the arm64 package in $TARNVALE_BOARD_PACKAGE and,
with --keep, the kept board's directory in $TARNVALE_BOARD_KEPT."""

import os

import pytest

from boardsession import RELEASE, Board
from emuboard import image, machine

PACKAGE = os.environ.get("TARNVALE_BOARD_PACKAGE", "")
KEPT = os.environ.get("TARNVALE_BOARD_KEPT", "")
_ORDER = {"from_bare_board": 0, "takes_the_board_away": 2}

_FIGURES = {}


def pytest_configure(config):
    config.addinivalue_line("markers", "from_bare_board: the stage purges the package first; run first")
    config.addinivalue_line("markers", "takes_the_board_away: the stage removes the package or powers the "
                                       "board off; run last")
    config.addinivalue_line("markers", "rollout: the rollout stage, which CTest runs on a board of its own")


def pytest_collection_modifyitems(items):
    def rank(item):
        return min([_ORDER[mark.name] for mark in item.iter_markers() if mark.name in _ORDER] or [1])

    items.sort(key=rank)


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
def board(package, tmp_path_factory, figures):
    """The board, powered on: a fresh one, or the kept one as it was left."""
    hardware = machine.Hardware(image.ensure(image.release(RELEASE)), KEPT or tmp_path_factory.mktemp("board"),
                                kept=bool(KEPT))
    board = Board(hardware, figures, package)
    try:
        board.power_on()
        yield board
    finally:
        board.close()
        # The root disk is a copy of the cached image: the console log and the
        # data disk are what is worth keeping for a look afterwards.
        if not KEPT:
            os.remove(hardware.root_disk)


@pytest.fixture
def running(board):
    board.bring_up()
    return board
