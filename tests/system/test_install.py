# SPDX-License-Identifier: Apache-2.0
"""dpkg -i on the running board, then the board wired from the package's
examples: the sensor links by tmpfiles, the modem's stable name and its
exclusion from the modem manager by udev.

After dpkg -i the unit is known, the conffile in place and nothing started.
The wiring is the README's steps and no other: the tmpfiles and udev
examples (the links, the modem's stable name, ID_MM_PORT_IGNORE) and the
immutable mount point."""

import pytest

from boardsession import PARAMS
from emuboard import wiring

TMPFILES_PART = ("links", "sensor values")


@pytest.mark.from_bare_board
def test_install_brings_the_unit_and_the_conffile_and_starts_nothing(board):
    board.run("dpkg -P tarnvale")
    board.install()
    assert board.unit("LoadState", "ActiveState", "UnitFileState") == {
        "LoadState": "loaded", "ActiveState": "inactive", "UnitFileState": "disabled"}
    conffiles = board.run("dpkg-query -W -f '${Conffiles}' tarnvale").split()
    assert PARAMS in conffiles, conffiles
    packaged_md5 = conffiles[conffiles.index(PARAMS) + 1]
    assert board.run("md5sum %s" % PARAMS).split()[0] == packaged_md5


@pytest.mark.usefixtures("running")
def test_tmpfiles_example_links_the_board_directory(board):
    state, expected = board.wiring(), wiring.expected()
    assert {key: state[key] for key in TMPFILES_PART} == {key: expected[key] for key in TMPFILES_PART}


@pytest.mark.usefixtures("running")
def test_udev_example_names_the_modem_port_and_hides_it_from_the_modem_manager(board):
    state, expected = board.wiring(), wiring.expected()
    for key in TMPFILES_PART:
        del state[key], expected[key]
    assert state == expected
