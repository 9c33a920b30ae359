"""The AP and CP compensation as the board sees them: the one-shot AP line
and the AT exchange with the modem, its retries and its later attempts."""

import pytest

from e2e_helpers import args, entries

AT = b"AT+QRAGING=1\r"
ATTEMPT_FAILED = "Try repeat send AT cmd five times faild."


def cp_lines(lines):
    """The CP handler's stdout lines of a run, in order."""
    cp = ("CP aging compensate handle", "AT response", "Send AT count", ATTEMPT_FAILED)
    return [line for line in lines if line.startswith(cp)]


@pytest.mark.parametrize(
    "degree, threshold, compensates",
    [(80, 80, True), (100, 80, True), (79, 80, False), (-5, 1, False)],
    ids=["at threshold", "above", "one below", "negative"],
)
def test_ap_compensation_once_at_or_above_threshold(make_board, degree, threshold, compensates):
    board = make_board(ap=degree)
    daemon = board.start(args(1, 1, threshold, 1000))
    daemon.wait_for_line("CPAgingDegree:100", timeout=15, count=3)
    ap = "APAgingDegree:%d" % degree
    expected = [ap, "Ap aging compensate handle"] if compensates else [ap]
    assert [line for line in daemon.lines() if line.startswith(("AP", "Ap"))] == expected + [ap, ap]


def test_ap_compensation_when_the_degree_rises(make_board):
    board = make_board(ap=79)
    daemon = board.start(args(1, 1, 80, 1000))
    daemon.wait_for_line("APAgingDegree:79", timeout=10)
    board.set_degree("ap", 80)
    daemon.wait_for_line("APAgingDegree:80", timeout=10, count=2)
    lines = daemon.lines()
    assert lines.count("Ap aging compensate handle") == 1
    assert lines[lines.index("APAgingDegree:80") + 1] == "Ap aging compensate handle"


@pytest.mark.parametrize(
    "answer, response",
    [("OK", "OK"), (("echo", "OK"), "OK"), (("lines", ["+QRAGING: 1", "OK"]), "+QRAGING: 1 OK")],
    ids=["ok", "echo", "information line"],
)
def test_cp_first_send_succeeds(make_board, answer, response):
    board = make_board(modem_script=[answer], modem_default="ERROR")
    daemon = board.start(args(1, 1, 80, 90))
    daemon.wait_for_line("CPAgingDegree:100", timeout=15, count=3)
    assert cp_lines(daemon.lines()) == [
        "CP aging compensate handle",
        "AT response TEST",
        "AT response is: %s,ret = 0." % response,
    ]
    assert [send.data for send in board.modem.sends()] == [AT]
    assert entries(board, "err") == []
    # Later ticks only pass the entry trace.
    assert entries(board).count(("info", "Enter CPAgingCompensateHandler.")) >= 2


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
    success = "Send AT count %dst success." % (len(failures) - 1)
    daemon.wait_for_line(success, timeout=20)
    daemon.wait_for_line("CPAgingDegree:100", timeout=10, count=2)
    expected = ["CP aging compensate handle"]
    for failure in failures:
        expected += ["AT response TEST", "AT response is: %s,ret = %d." % FAILURES[failure]]
    expected += ["AT response TEST", "AT response is: OK,ret = 0.", success]
    assert cp_lines(daemon.lines()) == expected
    assert [send.data for send in board.modem.sends()] == [AT] * (len(failures) + 1)
    assert entries(board, "err").count(("err", "Send AT cmd faild.\n")) == 1


def test_cp_six_failures_then_a_new_attempt_at_the_next_qualifying_tick(make_board):
    board = make_board(modem_default="ERROR")
    daemon = board.start(args(1, 1, 80, 90))
    daemon.wait_for_line(ATTEMPT_FAILED, timeout=15)
    attempt = ["CP aging compensate handle"] + ["AT response TEST", "AT response is: ERROR,ret = -4."] * 6
    assert cp_lines(daemon.lines()) == attempt + [ATTEMPT_FAILED]
    assert len(board.modem.sends()) == 6
    assert entries(board, "err").count(("err", "Send AT cmd faild.\n")) == 1

    # A tick below the threshold makes no attempt; the next one at it does.
    board.set_degree("cp", 89)
    daemon.wait_for_line("CPAgingDegree:89", timeout=10)
    board.modem.script(["ERROR", "OK"])
    board.set_degree("cp", 90)
    daemon.wait_for_line("Send AT count 0st success.", timeout=10)
    assert len(board.modem.sends()) == 8
    lines = daemon.lines()
    assert lines[lines.index("CPAgingDegree:89") + 1] == "Get PMIC Voltage is 0.750000."
    assert cp_lines(lines)[len(attempt) + 1 :] == [
        "CP aging compensate handle",
        "AT response TEST",
        "AT response is: ERROR,ret = -4.",
        "AT response TEST",
        "AT response is: OK,ret = 0.",
        "Send AT count 0st success.",
    ]
