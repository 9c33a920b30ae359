# SPDX-License-Identifier: Apache-2.0
"""Start-up without arguments: the four values from the INI file served at
/etc/tarn-vale/tarn-vale-params.ini."""

import pytest
from simboard.texts import (
    ENTER,
    INI_LOAD_FAILED,
    INI_NOT_LOADED,
    INI_PATH,
    NOMINAL_LINE,
    PARAMS_FROM_INI,
    THRESHOLD_FAILED,
    TIME_VALUE_FAILED,
    VALUES_FROM_INI,
)

from e2e_helpers import START_TRACES, entries, entries_once_logged, tick_times

COMPLETE = "init_step = 1\ntrigger_step = 1\nap_aging_threshold = 80\ncp_aging_threshold = 90\n"

CASES = [
    # (id, file text or None for no file, values in the report, outcome)
    ("no file", None, (-1, -1, -1, -1), "time"),
    ("only periods", "[params]\ninit_step = 2\ntrigger_step = 1\n", (2, 1, -1, -1), "threshold"),
    ("other section", "[other]\n" + COMPLETE, (-1, -1, -1, -1), "time"),
    ("init_step 0", "[params]\n" + COMPLETE.replace("init_step = 1", "init_step = 0"), (0, 1, 80, 90), "time"),
    ("ap threshold 0", "[params]\n" + COMPLETE.replace("ap_aging_threshold = 80", "ap_aging_threshold = 0"),
     (1, 1, 0, 90), "threshold"),
    ("section named like a key", "[params:init_step]\n[params]\ntrigger_step = 1\n",
     (-1, 1, -1, -1), "time"),
    ("extra keys and sections",
     "[before]\ninit_step = 9\n[params]\nname = board\n" + COMPLETE + "colour = red\n[after]\ncp_aging_threshold = 0\n",
     (1, 1, 80, 90), "start"),
    ("octal and hexadecimal", "[params]\ninit_step = 01\ntrigger_step = 010\n"
     "ap_aging_threshold = 0x10\ncp_aging_threshold = 90\n", (1, 8, 16, 90), "start"),
    # Beyond the int range a value reads as missing instead of wrapping into 1.
    ("values beyond the int range", "[params]\ninit_step = 4294967297\ntrigger_step = 1\n"
     "ap_aging_threshold = -4294967295\ncp_aging_threshold = 90\n", (-1, 1, -1, 90), "time"),
    ("complete", "[params]\n" + COMPLETE, (1, 1, 80, 90), "start"),
]


@pytest.mark.parametrize("text, values, outcome", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_ini_file(make_board, text, values, outcome):
    board = make_board(ini_text=text)
    daemon = board.start()
    expected = [("info", PARAMS_FROM_INI)]
    if text is None:
        expected += [("err", INI_NOT_LOADED % (INI_PATH, "No such file or directory")), ("err", INI_LOAD_FAILED)] * 4
    expected.append(("info", VALUES_FROM_INI % values))
    if outcome == "start":
        board.syslog.wait_for(ENTER % "RegisterSignalTimer", timeout=10)
        assert entries(board) == expected + START_TRACES
        assert daemon.running(), daemon.stderr_text()
        return
    expected.append(("err", TIME_VALUE_FAILED if outcome == "time" else THRESHOLD_FAILED))
    assert daemon.wait(timeout=10) == 255
    assert entries_once_logged(board, expected) == expected
    assert daemon.lines() == []


def test_file_periods_drive_the_timer(make_board):
    board = make_board(ini_text="[params]\n" + COMPLETE.replace("init_step = 1", "init_step = 2"))
    daemon = board.start()
    start = board.syslog.wait_for(ENTER % "StartWork", timeout=10).time
    daemon.wait_for_line(NOMINAL_LINE, timeout=10)
    first_tick = tick_times(board)[0] - start
    assert 1.5 < first_tick < 4, "first tick %.2f s after start, the file's init_step is 2 s" % first_tick
