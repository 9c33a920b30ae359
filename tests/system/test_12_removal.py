# SPDX-License-Identifier: Apache-2.0
"""dpkg -r, then dpkg -P: the daemon stopped, its unit, parameter file and
enablement gone, its record kept, on the board and on the powered-off disk."""

from boardsession import PARAMS, UNIT
from simboard import texts

UNIT_FILES = ("/usr/lib/systemd/system/" + UNIT, "/lib/systemd/system/" + UNIT)


def test_remove_stops_the_daemon_takes_the_unit_and_keeps_the_conffile_and_the_record(enabled):
    record = enabled.record_lines()
    assert record, "no record lines before the removal"
    enabled.run("dpkg -r tarnvale")
    assert enabled.unit("LoadState", "ActiveState") == {"LoadState": "not-found", "ActiveState": "inactive"}
    assert enabled.run("grep -lx tarnvale /proc/[0-9]*/comm || true") == "", "a tarnvale process still runs"
    assert [path for path in UNIT_FILES if enabled.exists(path)] == []
    assert enabled.exists(PARAMS), "dpkg -r removed the conffile"
    assert enabled.record_lines()[: len(record)] == record


def test_purge_takes_the_conffile_and_every_enablement_and_keeps_the_record(enabled):
    record = enabled.record_lines()
    enabled.run("dpkg -P tarnvale")
    left = enabled.run("find /etc/systemd /run/systemd/system /usr/lib/systemd -name '%s*'" % UNIT).split()
    assert left == [], "left behind after purge: %s" % left
    assert not enabled.exists(PARAMS), "dpkg -P left the conffile"
    assert enabled.run("dpkg-query -W -f '${db:Status-Status}' tarnvale 2>/dev/null || true") in ("", "not-installed")
    assert enabled.record_lines() == record


def test_record_is_on_the_data_disk_after_power_off(enabled):
    record = enabled.record_lines()
    enabled.power_off()
    on_disk = enabled.board.data_file(texts.RECORD_NAME).decode().splitlines()
    assert on_disk == record
    assert all(texts.AGING_RECORD_RE.fullmatch(line) for line in on_disk), on_disk
