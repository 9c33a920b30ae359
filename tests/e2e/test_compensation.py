# SPDX-License-Identifier: Apache-2.0
"""The AP and CP compensation as the board sees them: the one-shot AP line
and the AT exchange with the modem, its retries and its later attempts."""

import pytest
from simboard.texts import (
    AP_COMPENSATION,
    AP_DEGREE,
    AT_ATTEMPT_FAILED,
    AT_COMMAND,
    AT_RESPONSE,
    AT_RETRY_SUCCESS,
    AT_SEND,
    AT_SEND_FAILED,
    CP_COMPENSATION,
    CP_DEGREE,
    ENTER,
    NOMINAL_LINE,
    head,
)

from e2e_helpers import args, entries

CP_ENTERED = ("info", ENTER % "CPAgingCompensateHandler")


def cp_lines(lines):
    """The CP handler's stdout lines of a run, in order."""
    cp = (CP_COMPENSATION, AT_SEND, head(AT_RESPONSE), head(AT_RETRY_SUCCESS), AT_ATTEMPT_FAILED)
    return [line for line in lines if line.startswith(cp)]


@pytest.mark.parametrize(
    "degree, threshold, compensates",
    [(80, 80, True), (100, 80, True), (79, 80, False), (-5, 1, False)],
    ids=["at threshold", "above", "one below", "negative"],
)
def test_ap_compensation_once_at_or_above_threshold(make_board, degree, threshold, compensates):
    board = make_board(ap=degree)
    daemon = board.start(args(1, 1, threshold, 1000))
    daemon.wait_for_line(CP_DEGREE % 100, timeout=15, count=3)
    ap = AP_DEGREE % degree
    expected = [ap, AP_COMPENSATION] if compensates else [ap]
    ap_lines = [line for line in daemon.lines() if line.startswith((head(AP_DEGREE), AP_COMPENSATION))]
    assert ap_lines == expected + [ap, ap]


def test_ap_compensation_when_the_degree_rises(make_board):
    board = make_board(ap=79)
    daemon = board.start(args(1, 1, 80, 1000))
    daemon.wait_for_line(AP_DEGREE % 79, timeout=10)
    board.set_degree("ap", 80)
    daemon.wait_for_line(AP_DEGREE % 80, timeout=10, count=2)
    lines = daemon.lines()
    assert lines.count(AP_COMPENSATION) == 1
    assert lines[lines.index(AP_DEGREE % 80) + 1] == AP_COMPENSATION


@pytest.mark.parametrize(
    "answer, response",
    [("OK", "OK"), (("echo", "OK"), "OK"), (("lines", ["+QRAGING: 1", "OK"]), "+QRAGING: 1 OK")],
    ids=["ok", "echo", "information line"],
)
def test_cp_first_send_succeeds(make_board, answer, response):
    board = make_board(modem_script=[answer], modem_default="ERROR")
    daemon = board.start(args(1, 1, 80, 90))
    daemon.wait_for_line(CP_DEGREE % 100, timeout=15, count=3)
    assert cp_lines(daemon.lines()) == [CP_COMPENSATION, AT_SEND, AT_RESPONSE % (response, 0)]
    assert [send.data for send in board.modem.sends()] == [AT_COMMAND]
    assert entries(board, "err") == []
    # Later ticks only pass the entry trace.
    assert entries(board).count(CP_ENTERED) >= 2


FAILURES = {
    "ERROR": ("ERROR", -4),
    "+CME ERROR: 100": ("+CME ERROR: 100", -4),
    "silent": ("", -3),
}


@pytest.mark.parametrize(
    "failures",
    [["ERROR"], ["+CME ERROR: 100", "silent"], ["ERROR"] * 5],
    ids=["one", "two of other kinds", "five"],
)
def test_cp_retries_until_a_send_succeeds(make_board, failures):
    board = make_board(modem_script=failures + ["OK"], modem_default="ERROR")
    daemon = board.start(args(1, 1, 80, 90))
    success = AT_RETRY_SUCCESS % (len(failures) - 1)
    daemon.wait_for_line(success, timeout=20)
    daemon.wait_for_line(CP_DEGREE % 100, timeout=10, count=2)
    expected = [CP_COMPENSATION]
    for failure in failures:
        expected += [AT_SEND, AT_RESPONSE % FAILURES[failure]]
    expected += [AT_SEND, AT_RESPONSE % ("OK", 0), success]
    assert cp_lines(daemon.lines()) == expected
    assert [send.data for send in board.modem.sends()] == [AT_COMMAND] * (len(failures) + 1)
    assert entries(board, "err").count(("err", AT_SEND_FAILED)) == 1


def test_cp_six_failures_then_a_new_attempt_at_the_next_qualifying_tick(make_board):
    board = make_board(modem_default="ERROR")
    daemon = board.start(args(1, 1, 80, 90))
    daemon.wait_for_line(AT_ATTEMPT_FAILED, timeout=15)
    attempt = [CP_COMPENSATION] + [AT_SEND, AT_RESPONSE % ("ERROR", -4)] * 6
    assert cp_lines(daemon.lines()) == attempt + [AT_ATTEMPT_FAILED]
    assert len(board.modem.sends()) == 6
    assert entries(board, "err").count(("err", AT_SEND_FAILED)) == 1

    # A tick below the threshold makes no attempt; the next one at it does.
    board.set_degree("cp", 89)
    daemon.wait_for_line(CP_DEGREE % 89, timeout=10)
    board.modem.script(["ERROR", "OK"])
    board.set_degree("cp", 90)
    daemon.wait_for_line(AT_RETRY_SUCCESS % 0, timeout=10)
    assert len(board.modem.sends()) == 8
    lines = daemon.lines()
    assert lines[lines.index(CP_DEGREE % 89) + 1] == NOMINAL_LINE
    assert cp_lines(lines)[len(attempt) + 1 :] == [
        CP_COMPENSATION,
        AT_SEND,
        AT_RESPONSE % ("ERROR", -4),
        AT_SEND,
        AT_RESPONSE % ("OK", 0),
        AT_RETRY_SUCCESS % 0,
    ]
