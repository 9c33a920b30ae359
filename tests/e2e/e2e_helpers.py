# SPDX-License-Identifier: Apache-2.0
"""What several end-to-end files share: the board directory as the daemon
sees it, the usual arguments, the start-up traces and readings of the system
log."""

from simboard import built_board_dir
from simboard.texts import ENTER, TICK

BOARD_DIR = built_board_dir()

START_TRACES = [
    ("info", ENTER % "InitTimerStep"),
    ("info", ENTER % "InitAgingThreshold"),
    ("info", ENTER % "StartWork"),
    ("info", ENTER % "RegisterSignalTimer"),
]


def args(init=1, trigger=1, ap=80, cp=90):
    return ["-i", init, "-t", trigger, "-ap", ap, "-cp", cp]


def entries(board, level=None):
    """(level, text) of every syslog message, after checking that each came
    from the daemon with facility user and its process name as the tag."""
    messages = board.syslog.messages()
    for message in messages:
        assert (message.facility, message.tag) == (1, "tarnvale"), message
    return [(m.level, m.text) for m in messages if level is None or m.level == level]


def entries_once_logged(board, expected):
    """entries(board) once the last of the expected (level, text) pairs has
    arrived: a daemon that has exited may have left its last messages in the
    log socket's queue, not yet read."""
    if expected:
        board.syslog.wait_for(expected[-1][1], timeout=10, count=expected.count(expected[-1]))
    return entries(board)


def tick_times(board, count=1, timeout=15):
    """Arrival times of the ticks' entry traces, once there are count of them."""
    board.syslog.wait_for(TICK, timeout=timeout, count=count)
    return [m.time for m in board.syslog.messages() if m.text == TICK]


def intervals(times):
    return [round(b - a, 2) for a, b in zip(times, times[1:])]
