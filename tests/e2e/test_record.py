# SPDX-License-Identifier: Apache-2.0
"""The record file on disk: one line per aging check, in its fixed
format with the local time, appended in order, and failures reported."""

import datetime
import os
import time

import pytest

from simboard.texts import (
    AGING_RECORD_MESSAGE,
    AGING_RECORD_RE,
    CP_DEGREE,
    EXIT_STATUS_VALUE,
    NOMINAL_LINE,
    RECORD_COMMAND,
    RECORD_NOT_WRITTEN,
    RECORD_PATH,
    RECORD_TIME,
    SCRIPT_FAILED,
    SCRIPT_SUCCEEDED,
)

from e2e_helpers import args, entries


def parse_stamp(line):
    match = AGING_RECORD_RE.fullmatch(line)
    assert match, "not a record line of the aging check: %r" % line
    return datetime.datetime.strptime(match.group(1), RECORD_TIME)


@pytest.mark.parametrize(
    "tz, offset",
    [(None, None), ("XXX-5", datetime.timedelta(hours=5)), ("YYY+3:30", -datetime.timedelta(hours=3, minutes=30))],
    ids=["host zone", "east of UTC", "west of UTC"],
)
def test_line_format_and_local_time(make_board, tz, offset):
    board = make_board(env={} if tz is None else {"TZ": tz})
    assert not os.path.exists(board.record_path)
    daemon = board.start(args())
    daemon.wait_for_line(NOMINAL_LINE, timeout=10)
    seen = time.time()
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=10)
    lines = board.record_lines()
    assert len(lines) == 1, lines
    stamp = parse_stamp(lines[0])
    if offset is None:
        expected = datetime.datetime.fromtimestamp(seen)
    else:
        expected = datetime.datetime.fromtimestamp(seen, datetime.timezone(offset)).replace(tzinfo=None)
    assert abs((stamp - expected).total_seconds()) <= 3, "stamp %s, local time %s" % (stamp, expected)
    # The percent signs stand as formatted, and the logged command is the
    # one that ran.
    command = RECORD_COMMAND % (lines[0], RECORD_PATH)
    assert ("info", command) in entries(board)


def test_zone_file_rewritten_in_place_is_followed(make_board):
    # The same path and inode with another zone in it, as an editor or a
    # package writing the file in place leaves it: only its times and
    # content tell. Fixed offsets, so that no change of daylight saving time
    # can interfere (the signs of Etc/ zone names are the reverse of their
    # offsets).
    board = make_board(localtime="Etc/GMT-5")
    zone_file = os.path.join(board.zone_dir, "localtime")
    os.replace(zone_file, zone_file + ".link")
    with open("/usr/share/zoneinfo/Etc/GMT-5", "rb") as east:
        with open(zone_file, "wb") as local:
            local.write(east.read())
    daemon = board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20)
    inode = os.stat(zone_file).st_ino
    with open("/usr/share/zoneinfo/Etc/GMT+3", "rb") as west:
        with open(zone_file, "r+b") as local:
            local.truncate()
            local.write(west.read())
    assert os.stat(zone_file).st_ino == inode
    before = len(board.record_lines())
    # A tick under way may have taken its time stamp before the change.
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=before + 2)
    assert daemon.running()
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    offsets = [round((parse_stamp(line) - now).total_seconds() / 3600) for line in board.record_lines()]
    assert offsets[0] == 5 and offsets[-1] == -3, offsets


def test_lines_appended_in_order_across_ticks_and_runs(make_board):
    board = make_board()
    with open(board.record_path, "w") as record:
        record.write("a line of an earlier run\n")
    for run in range(2):
        daemon = board.start(args())
        daemon.wait_for_line(NOMINAL_LINE, timeout=10, count=3)
        board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=10, count=3 * (run + 1))
        daemon.stop()
    lines = board.record_lines()
    assert lines[0] == "a line of an earlier run"
    stamps = [parse_stamp(line) for line in lines[1:]]
    assert len(stamps) == 6, lines
    assert stamps == sorted(stamps)
    assert stamps[-1] > stamps[0]
    with open(board.record_path, "rb") as record:
        assert record.read().endswith(AGING_RECORD_MESSAGE.encode() + b"\n")


@pytest.mark.parametrize(
    "record_dir, shell_code",
    [("missing", 2), ("readonly", 2), ("full", 1)],
)
def test_unwritable_record_directory(make_board, record_dir, shell_code):
    board = make_board(record_dir=record_dir)
    daemon = board.start(args())
    for tick in (1, 2):
        daemon.wait_for_line(CP_DEGREE % 100, timeout=10, count=tick)
        failure = board.syslog.wait_for(
            lambda text: text.startswith(RECORD_NOT_WRITTEN % (RECORD_PATH, "")), timeout=10, count=tick
        )
        assert failure.level == "err"
        line = failure.text[len(RECORD_NOT_WRITTEN % (RECORD_PATH, "")) :]
        parse_stamp(line)
        assert failure.text == RECORD_NOT_WRITTEN % (RECORD_PATH, line)
        log = entries(board)
        at = log.index(("err", failure.text))
        assert log[at - 3 : at] == [
            ("info", RECORD_COMMAND % (line, RECORD_PATH)),
            ("debug", EXIT_STATUS_VALUE % (shell_code << 8)),
            ("err", SCRIPT_FAILED % shell_code),
        ]
    assert board.record_lines() == []
    assert os.listdir(board.data_dir) == []
    assert daemon.running()
