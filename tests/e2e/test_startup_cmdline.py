# SPDX-License-Identifier: Apache-2.0
"""Start-up from the command line: what the system log, standard output and
the exit status show for each argument list."""

import pytest
from simboard.texts import (
    CP_DEGREE,
    ENTER,
    PARAMS_FROM_CMDLINE,
    THRESHOLD_FAILED,
    TIME_VALUE_FAILED,
    USAGE,
    VALUES_FROM_CMDLINE,
)

from e2e_helpers import START_TRACES, entries, entries_once_logged

VALID_REST = "-t 5 -ap 1 -cp 1"

CASES = [
    # (argument words, values in the report or None after --help, outcome)
    ("-i 10 -t 5 -ap 80 -cp 90", (10, 5, 80, 90), "start"),
    ("-cp 3 -ap 2 -t 1 -i 4", (4, 1, 2, 3), "start"),
    ("stray", (-1, -1, -1, -1), "time"),
    ("-i --help", None, "help"),
    ("-i abc -ap 0 -x --help -t 5", None, "help"),
    ("-i 10 -t 5 -ap 80 -cp 90 --help", None, "help"),
    ("-i " + VALID_REST, (0, 5, 1, 1), "time"),
    ("-i -i 7 " + VALID_REST, (7, 5, 1, 1), "start"),
    ("-i 5 " + VALID_REST + " -i 9", (9, 5, 1, 1), "start"),
    ("-i 5 " + VALID_REST + " -i", (5, 5, 1, 1), "start"),
    ("-i 12abc " + VALID_REST, (12, 5, 1, 1), "start"),
    ("-i abc " + VALID_REST, (0, 5, 1, 1), "time"),
    ("-i +7 " + VALID_REST, (7, 5, 1, 1), "start"),
    ("-i -5 " + VALID_REST, (-5, 5, 1, 1), "time"),
    ("-i 4294967301 " + VALID_REST, (5, 5, 1, 1), "start"),
    ("-i 2147483648 " + VALID_REST, (-2147483648, 5, 1, 1), "time"),
    # Clamped to the 64-bit maximum, whose low 32 bits read as -1.
    ("-i 99999999999999999999 " + VALID_REST, (-1, 5, 1, 1), "time"),
    ("-I 5 -i5 --i 5 " + VALID_REST, (-1, 5, 1, 1), "time"),
    ("-i 5 -t 5 -ap 0 -cp 1", (5, 5, 0, 1), "threshold"),
    ("-i 5 -t 5 -ap 1 -cp -3", (5, 5, 1, -3), "threshold"),
    ("-i 0 -t 5 -ap 0 -cp 1", (0, 5, 0, 1), "time"),
    ("-i 5 -t 0 -ap 1 -cp 1", (5, 0, 1, 1), "time"),
]


def expected_log(values, outcome):
    log = [("info", PARAMS_FROM_CMDLINE)]
    if values is not None:
        log.append(("info", VALUES_FROM_CMDLINE % values))
    log += {
        "start": START_TRACES,
        "time": [("err", TIME_VALUE_FAILED)],
        "threshold": [("err", THRESHOLD_FAILED)],
        "help": [],
    }[outcome]
    return log


@pytest.mark.parametrize("words, values, outcome", CASES, ids=[case[0] for case in CASES])
def test_argument_list(make_board, words, values, outcome):
    # No INI file on the board: with arguments it must not even be opened.
    board = make_board()
    daemon = board.start(words.split())
    if outcome == "start":
        board.syslog.wait_for(ENTER % "RegisterSignalTimer", timeout=10)
        assert daemon.running(), daemon.stderr_text()
        assert entries(board) == expected_log(values, outcome)
        assert daemon.lines() == []
        return
    status = daemon.wait(timeout=10)
    assert (status, daemon.lines()) == ((0, [USAGE]) if outcome == "help" else (255, []))
    assert entries_once_logged(board, expected_log(values, outcome)) == expected_log(values, outcome)


@pytest.mark.parametrize("value", ["  7", "\t7"], ids=["blanks", "tab"])
def test_leading_white_space_is_skipped(make_board, value):
    board = make_board()
    daemon = board.start(["-i", value] + VALID_REST.split())
    board.syslog.wait_for(ENTER % "StartWork", timeout=10)
    assert ("info", VALUES_FROM_CMDLINE % (7, 5, 1, 1)) in entries(board)
    assert daemon.running()


def test_started_daemon_stays_until_stopped(make_board):
    board = make_board()
    daemon = board.start(["-i", "1", "-t", "1", "-ap", "80", "-cp", "90"])
    daemon.wait_for_line(CP_DEGREE % 100, timeout=10, count=2)
    assert daemon.running()
    assert daemon.stop() == 128 + 15
