# SPDX-License-Identifier: Apache-2.0
"""dpkg -r, then dpkg -P: the daemon stopped, its unit, parameter file and
enablement gone, its record kept, on the board and on the powered-off disk
(read back with debugfs)."""

import pytest

from boardsession import PARAMS, UNIT, wait_until
from simboard import texts

pytestmark = pytest.mark.takes_the_board_away

UNIT_FILES = ("/usr/lib/systemd/system/" + UNIT, "/lib/systemd/system/" + UNIT)


@pytest.mark.usefixtures("running")
def test_remove_then_purge_take_the_daemon_and_its_files_and_keep_the_record(board):
    record = wait_until(board.record_lines, 60, "a record line before the removal")
    board.run("dpkg -r tarnvale")
    assert board.unit("LoadState", "ActiveState") == {"LoadState": "not-found", "ActiveState": "inactive"}
    assert board.run("grep -lx tarnvale /proc/[0-9]*/comm || true") == "", "a tarnvale process still runs"
    assert [path for path in UNIT_FILES if board.exists(path)] == []
    assert board.exists(PARAMS), "dpkg -r removed the conffile"
    assert board.record_lines()[: len(record)] == record

    record = board.record_lines()
    board.run("dpkg -P tarnvale")
    left = board.run("find /etc/systemd /run/systemd/system /usr/lib/systemd -name '%s*'" % UNIT).split()
    assert left == [], "left behind after purge: %s" % left
    assert not board.exists(PARAMS), "dpkg -P left the conffile"
    assert board.run("dpkg-query -W -f '${db:Status-Status}' tarnvale 2>/dev/null || true") in ("", "not-installed")
    assert board.record_lines() == record

    board.power_off()
    on_disk = board.data_file(texts.RECORD_NAME).decode().splitlines()
    assert on_disk == record
    assert all(texts.AGING_RECORD_RE.fullmatch(line) for line in on_disk), on_disk
