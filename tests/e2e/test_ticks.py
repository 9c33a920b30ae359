# SPDX-License-Identifier: Apache-2.0
"""The control-cycle rhythm as seen from outside: the first tick after the
normal period, the steady normal period, the switch to the trigger period
while the PMIC voltage is off 0.75 and back, and SIGTERM."""

import pytest

from simboard.texts import (
    AP_COMPENSATION,
    AP_DEGREE,
    AT_SEND,
    BACK_TO_NORMAL,
    CP_COMPENSATION,
    CP_DEGREE,
    ENTER,
    NOMINAL_LINE,
    TICK,
    VOLTAGE,
    is_voltage_line,
)

from e2e_helpers import args, entries, intervals, tick_times

HIGH = 1000  # thresholds no degree reaches: no compensation lines
REARMED = ("info", ENTER % "RegisterSignalTimer")


@pytest.mark.parametrize("init, trigger", [(1, 3), (3, 1)])
def test_first_tick_after_the_normal_period(make_board, init, trigger):
    board = make_board()
    daemon = board.start(args(init, trigger, HIGH, HIGH))
    started = board.syslog.wait_for(ENTER % "StartWork", timeout=10).time
    daemon.wait_for_line(NOMINAL_LINE, timeout=10)
    first = tick_times(board)[0] - started
    assert init - 0.5 < first < init + 1.5, "first tick %.2f s after start, normal period %d s" % (first, init)


def test_normal_period_keeps_its_rhythm(make_board):
    board = make_board()
    daemon = board.start(args(2, 1, HIGH, HIGH))
    daemon.wait_for_line(CP_DEGREE % 100, timeout=15, count=4)
    gaps = intervals(tick_times(board, 4))
    assert all(1.5 < gap < 3 for gap in gaps), "intervals %s with a normal period of 2 s" % gaps
    # The normal state never re-arms the timer.
    assert entries(board).count(REARMED) == 1
    assert daemon.lines() == [NOMINAL_LINE, AP_DEGREE % 100, CP_DEGREE % 100] * 4


def test_progress_lines_reach_the_pipe_at_once(make_board):
    board = make_board()
    daemon = board.start(args(2, 1, HIGH, HIGH))
    arrived, _ = daemon.wait_for_line(CP_DEGREE % 100, timeout=10)
    tick = tick_times(board)[0]
    assert daemon.running()
    assert arrived - tick < 1, "the first tick's last line came %.2f s after the tick" % (arrived - tick)


def test_trigger_period_while_off_nominal_and_back(make_board):
    board = make_board(pmic_uv=740000)
    daemon = board.start(args(3, 1, HIGH, HIGH))
    daemon.wait_for_line(VOLTAGE % 0.74, timeout=10, count=3)
    board.set_pmic(750000)
    daemon.wait_for_line(BACK_TO_NORMAL, timeout=10)
    daemon.wait_for_line(NOMINAL_LINE, timeout=15, count=3)

    recovery = daemon.lines().index(BACK_TO_NORMAL)
    off_ticks = [line for line in daemon.lines()[:recovery] if is_voltage_line(line)]
    assert daemon.lines()[recovery - 3 : recovery + 2] == [
        NOMINAL_LINE,
        AP_DEGREE % 100,
        CP_DEGREE % 100,
        BACK_TO_NORMAL,
        NOMINAL_LINE,
    ]
    assert set(off_ticks[:-1]) == {VOLTAGE % 0.74} and off_ticks[-1] == NOMINAL_LINE
    assert daemon.lines().count(BACK_TO_NORMAL) == 1

    gaps = intervals(tick_times(board, len(off_ticks) + 2))
    trigger_gaps = gaps[: len(off_ticks) - 1]
    normal_gaps = gaps[len(off_ticks) - 1 :]
    assert all(0.5 < gap < 2 for gap in trigger_gaps), "trigger period 1 s, intervals %s" % gaps
    assert normal_gaps and all(2.2 < gap < 4.5 for gap in normal_gaps), (
        "normal period 3 s restored after the recovery, intervals %s" % gaps
    )
    # One re-arm at start, one per off-nominal tick, one at the recovery.
    assert entries(board).count(REARMED) == 1 + (len(off_ticks) - 1) + 1


@pytest.mark.parametrize(
    "reading, voltage_line",
    [
        ("740000\n", VOLTAGE % 0.74),
        ("760000\n", VOLTAGE % 0.76),
        ("750001\n", VOLTAGE % 0.750001),
        (None, VOLTAGE % float("nan")),
    ],
    ids=["0.74", "0.76", "0.750001", "no reading"],
)
def test_off_nominal_tick_does_no_aging_work(make_board, reading, voltage_line):
    board = make_board()
    if reading is None:
        board.remove_board_file("pmic_microvolts")
    else:
        board.write_board_file("pmic_microvolts", reading)
    daemon = board.start(args(1, 1, 1, 1))
    daemon.wait_for_line(voltage_line, timeout=10, count=2)
    assert set(daemon.lines()) == {voltage_line}
    assert board.record_lines() == []
    texts = [text for _, text in entries(board)]
    assert ENTER % "AgingCheckHandler" not in texts and ENTER % "CPAgingCompensateHandler" not in texts
    assert board.modem.sends() == []


def test_sigterm_leaves_every_printed_line_whole(make_board):
    # The modem stays silent, so the signal comes in the middle of a tick.
    board = make_board(modem_default="silent")
    daemon = board.start(args(1, 1, 80, 90))
    daemon.wait_for_line(AT_SEND, timeout=10)
    board.modem.wait_for_sends(1, timeout=5)
    assert daemon.stop() == 128 + 15
    assert daemon.lines() == [
        NOMINAL_LINE,
        AP_DEGREE % 100,
        AP_COMPENSATION,
        CP_DEGREE % 100,
        CP_COMPENSATION,
        AT_SEND,
    ]
    assert not daemon.running()
    assert entries(board)[-1] == ("info", ENTER % "CPAgingCompensateHandler")
    assert TICK in [text for _, text in entries(board)]
