# SPDX-License-Identifier: Apache-2.0
"""The metrics file for node_exporter from the start on and after each kind
of tick (values that cannot be read absent and counted, commands with no port
counted apart), every family as defined, clean for promtool, replaced whole
under a reader, refused where others could plant it, absent where nothing is
set up; and systemd's watchdog: on only with the interval systemd gives, the
interval asked for when that is shorter, one keep-alive a tick, on a socket
the case listens on."""

import os
import re
import shutil
import stat
import subprocess
import threading
import time

import pytest

from simboard.texts import (
    METRICS,
    METRICS_DIR,
    METRICS_DIR_REFUSED,
    SCRIPT_FAILED,
    SCRIPT_SUCCEEDED,
    TICK,
    WATCHDOG_INTERVAL,
    WATCHDOG_KEEP_ALIVE,
    is_voltage_line,
)

from e2e_helpers import args, entries

_SAMPLE = re.compile(r"([a-z_]+(?:\{[^}]*\})?) (\S+)")


def samples(text):
    """{series: value text} of the file's sample lines."""
    found = {}
    for line in text.splitlines():
        if not line.startswith("#"):
            match = _SAMPLE.fullmatch(line)
            assert match, "not a sample line: %r" % line
            found[match.group(1)] = match.group(2)
    return found


def wait_for_metrics(board, series, value, timeout=20):
    """The file's samples once series has value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = board.metrics_text()
        if text is not None and samples(text).get(series) == value:
            return samples(text)
        time.sleep(0.05)
    raise AssertionError("no %s %s in the metrics file within %ss; it holds %r"
                         % (series, value, timeout, board.metrics_text()))


NORMAL_TICKS = 'tarnvale_ticks_total{period="normal"}'
# An expected series whose value is a time.
PRESENT = "<present>"
TRIGGER_TICKS = 'tarnvale_ticks_total{period="trigger"}'


@pytest.mark.parametrize(
    "board_options, ticks, expected, absent",
    [
        # Both degrees at or over their thresholds, the modem answering OK.
        ({}, {NORMAL_TICKS: "1"},
         {"tarnvale_pmic_voltage_volts": "0.750000", "tarnvale_ap_aging_degree": "100",
          "tarnvale_cp_aging_degree": "100", "tarnvale_ap_compensated": "1", "tarnvale_cp_compensated": "1",
          "tarnvale_cp_compensation_sends_total": "1", "tarnvale_cp_compensation_failures_total": "0",
          'tarnvale_cp_compensation_unsent_total{cause="no_port"}': "0",
          "tarnvale_record_lines_total": "1", "tarnvale_record_failures_total": "0",
          'tarnvale_aging_threshold{processor="ap"}': "80", 'tarnvale_aging_threshold{processor="cp"}': "90",
          "tarnvale_watchdog_interval_seconds": "0.000000",
          'tarnvale_sensor_read_errors_total{sensor="pmic"}': "0",
          'tarnvale_compensation_timestamp_seconds{processor="ap"}': PRESENT,
          'tarnvale_compensation_timestamp_seconds{processor="cp"}': PRESENT,
          "tarnvale_record_last_append_timestamp_seconds": PRESENT,
          "tarnvale_last_tick_duration_seconds": PRESENT},
         []),
        # The first tick ends the normal period, the second the trigger one;
        # no degree read yet.
        ({"pmic_uv": 700000}, {NORMAL_TICKS: "1", TRIGGER_TICKS: "1"},
         {"tarnvale_pmic_voltage_volts": "0.700000", "tarnvale_ap_compensated": "0",
          "tarnvale_cp_compensated": "0", "tarnvale_record_lines_total": "0"},
         ["tarnvale_ap_aging_degree", "tarnvale_cp_aging_degree"]),
        # A modem that refuses every send: the compensation stays pending.
        ({"modem_default": "ERROR"}, {NORMAL_TICKS: "1"},
         {"tarnvale_cp_compensated": "0", "tarnvale_cp_compensation_sends_total": "6",
          "tarnvale_cp_compensation_failures_total": "6", "tarnvale_ap_compensated": "1"},
         []),
        ({"record_dir": "readonly"}, {NORMAL_TICKS: "1"},
         {"tarnvale_record_lines_total": "0", "tarnvale_record_failures_total": "1"},
         ["tarnvale_record_last_append_timestamp_seconds"]),
        # No modem port at all: attempts, and not one command sent.
        ({"with_modem": False}, {NORMAL_TICKS: "1"},
         {"tarnvale_cp_compensation_sends_total": "0", "tarnvale_cp_compensation_failures_total": "0",
          'tarnvale_cp_compensation_unsent_total{cause="no_port"}': "6",
          'tarnvale_cp_compensation_unsent_total{cause="write_failed"}': "0", "tarnvale_cp_compensated": "0",
          'tarnvale_compensation_timestamp_seconds{processor="cp"}': PRESENT},
         []),
        # Values that cannot be read are absent, each failed reading counted.
        ({"pmic_uv": None}, {NORMAL_TICKS: "1", TRIGGER_TICKS: "1"},
         {'tarnvale_sensor_read_errors_total{sensor="pmic"}': "2",
          'tarnvale_sensor_read_errors_total{sensor="ap"}': "0"},
         ["tarnvale_pmic_voltage_volts", "tarnvale_ap_aging_degree", "tarnvale_cp_aging_degree"]),
        ({"ap": None, "cp": None}, {NORMAL_TICKS: "1"},
         {"tarnvale_pmic_voltage_volts": "0.750000", 'tarnvale_sensor_read_errors_total{sensor="pmic"}': "0",
          'tarnvale_sensor_read_errors_total{sensor="ap"}': "1",
          'tarnvale_sensor_read_errors_total{sensor="cp"}': "1", "tarnvale_ap_compensated": "0"},
         ["tarnvale_ap_aging_degree", "tarnvale_cp_aging_degree", "tarnvale_compensation_timestamp_seconds"]),
    ],
    ids=["nominal", "off nominal", "compensation pending", "record refused", "no modem port", "voltage unreadable",
         "degrees unreadable"],
)
def test_file_after_each_kind_of_tick(make_board, board_options, ticks, expected, absent):
    board = make_board(metrics_dir="present", **board_options)
    started = time.time()
    daemon = board.start(args(init=1, trigger=1, ap=80, cp=90))
    for series, value in ticks.items():
        found = wait_for_metrics(board, series, value)
    assert {series: PRESENT if value == PRESENT and series in found else found.get(series)
            for series, value in expected.items()} == expected
    assert [series for series in found if any(series.startswith(name) for name in absent)] == []
    # Never a value a dashboard would take for a reading.
    assert [series for series, value in found.items() if value.lower() in ("nan", "-2147483648")] == []
    info = ('tarnvale_info{version="%s",init_step="1",trigger_step="1",ap_aging_threshold="80",'
            'cp_aging_threshold="90"}')
    assert [found[series] for series in found if re.fullmatch(info % '[^"]+', series)] == ["1"], found
    assert started - 1 <= float(found["tarnvale_start_time_seconds"]) <= float(
        found["tarnvale_last_tick_timestamp_seconds"]) <= time.time() + 1
    for series, value in found.items():
        if "_timestamp_seconds" in series:
            assert started - 1 <= float(value) <= time.time() + 1, (series, value)
    assert 0 <= float(found["tarnvale_last_tick_duration_seconds"]) < 30
    mode = os.stat(board.metrics_path).st_mode
    assert stat.S_IMODE(mode) == 0o644
    assert os.listdir(board.metrics_host_dir) == [os.path.basename(board.metrics_path)]
    assert [text for level, text in entries(board) if level == "err" and "etrics" in text] == []
    assert daemon.running()


def test_the_start_is_published_before_the_first_tick(make_board):
    board = make_board(metrics_dir="present")
    started = time.time()
    daemon = board.start(args(init=60, trigger=60))
    deadline = time.monotonic() + 20
    while board.metrics_text() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    found = samples(board.metrics_text() or "")
    assert started - 1 <= float(found["tarnvale_start_time_seconds"]) <= time.time() + 1
    assert (found[NORMAL_TICKS], found[TRIGGER_TICKS]) == ("0", "0")
    # No tick yet: no time of one, and nothing read.
    assert [series for series in ("tarnvale_last_tick_timestamp_seconds", "tarnvale_pmic_voltage_volts")
            if series in found] == []
    assert [line for line in daemon.lines() if is_voltage_line(line)] == []


def test_every_family_is_published_as_defined(make_board):
    board = make_board(metrics_dir="present")
    board.start(args())
    wait_for_metrics(board, NORMAL_TICKS, "1")
    lines = board.metrics_text().splitlines()
    published = [(help_line.split(" ", 3)[2], type_line.split(" ")[3], help_line.split(" ", 3)[3])
                 for help_line, type_line in zip(lines, lines[1:])
                 if help_line.startswith("# HELP ") and type_line.startswith("# TYPE ")]
    assert published == [(name, metric.type, metric.help) for name, metric in METRICS.items()]


@pytest.mark.parametrize(
    "board_options, init, ticks",
    [
        ({"modem_default": "ERROR"}, 1, "2"),
        # Every reading failed, no modem port.
        ({"pmic_uv": None, "with_modem": False}, 1, "1"),
        ({"ap": None, "cp": None, "with_modem": False}, 1, "1"),
        # The file of the start, before any tick.
        ({}, 60, "0"),
    ],
    ids=["modem refusing", "voltage unreadable", "degrees unreadable", "before a tick"],
)
def test_promtool_finds_the_real_file_clean(make_board, board_options, init, ticks):
    board = make_board(metrics_dir="present", **board_options)
    board.start(args(init=init, trigger=1))
    wait_for_metrics(board, NORMAL_TICKS, ticks)
    with open(board.metrics_path, "rb") as metrics:
        result = subprocess.run([shutil.which("promtool") or "promtool", "check", "metrics"], stdin=metrics,
                                capture_output=True, text=True)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_a_reader_as_fast_as_it_can_never_sees_a_partial_file(make_board):
    board = make_board(metrics_dir="present")
    board.start(args())
    wait_for_metrics(board, NORMAL_TICKS, "1")
    seen, torn = set(), []
    done = threading.Event()

    def read():
        while not done.is_set():
            with open(board.metrics_path) as metrics:
                text = metrics.read()
            if not (text.startswith("# HELP tarnvale_info ") and text.endswith("\n")
                    and "\ntarnvale_record_failures_total " in text):
                torn.append(text)
            else:
                seen.add(samples(text)[NORMAL_TICKS])

    reader = threading.Thread(target=read)
    reader.start()
    try:
        wait_for_metrics(board, NORMAL_TICKS, "6", timeout=30)
    finally:
        done.set()
        reader.join()
    assert torn == []
    # The reader was there while the file was replaced, tick after tick.
    assert {"2", "3", "4", "5"} <= seen


def test_nothing_is_written_or_logged_where_nothing_is_set_up(make_board):
    board = make_board()
    daemon = board.start(args())
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=3)
    assert not os.path.lexists("/proc/%d/root%s" % (daemon.pid, METRICS_DIR))
    assert [text for level, text in entries(board) if level == "err"] == []


def plant_file_link(board):
    victim = os.path.join(board.root, "victim")
    with open(victim, "w") as handle:
        handle.write("victim\n")
    os.symlink(victim, board.metrics_path)
    return victim


@pytest.mark.parametrize("metrics_dir", ["link", "group-writable"])
def test_a_directory_others_could_plant_is_refused_once(make_board, metrics_dir):
    board = make_board(metrics_dir=metrics_dir)
    board.start(args())
    board.syslog.wait_for(TICK, timeout=20, count=4)
    board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=3)
    refused = [(level, text) for level, text in entries(board) if "etrics" in text]
    assert refused == [("err", METRICS_DIR_REFUSED % METRICS_DIR)]
    assert os.listdir(board.metrics_host_dir) == []


def test_a_link_planted_at_the_file_is_replaced_not_followed(make_board):
    board = make_board(metrics_dir="present")
    victim = plant_file_link(board)
    board.start(args())
    # The second tick's start: the first one has published.
    board.syslog.wait_for(TICK, timeout=20, count=2)
    assert not os.path.islink(board.metrics_path)
    assert samples(board.metrics_text())[NORMAL_TICKS] in ("1", "2")
    with open(victim) as handle:
        assert handle.read() == "victim\n"


# ---------------------------------------------------------------- the watchdog


@pytest.mark.parametrize("notify", ["path", "abstract"])
def test_keep_alive_once_per_completed_tick_after_the_interval(make_board, notify):
    board = make_board(notify=notify)
    daemon = board.start(args(init=1, trigger=2))
    board.notify.wait_for(WATCHDOG_KEEP_ALIVE, timeout=20, count=3)
    daemon.stop()
    received = board.notify.texts()
    # The longer period and two of the longest ticks (six 2 s sends and the
    # record's shell, 16 s).
    assert received[0] == WATCHDOG_INTERVAL % (2 * 1000000 + 2 * 16 * 1000000)
    assert set(received[1:]) == {WATCHDOG_KEEP_ALIVE}
    # The stop may have cut a tick short of its keep-alive.
    ticks = len([line for line in daemon.lines() if is_voltage_line(line)])
    assert len(received) - 1 in (ticks, ticks - 1), (received, daemon.lines())


def test_keep_alive_after_an_off_nominal_tick_too(make_board):
    board = make_board(notify="path", pmic_uv=800000)
    daemon = board.start(args())
    board.notify.wait_for(WATCHDOG_KEEP_ALIVE, timeout=20, count=2)
    assert daemon.running()


def test_record_shell_does_not_see_the_watchdog_socket(make_board, tmp_path):
    shell = tmp_path / "sh"
    # The environment the shell was given, then bash in its place.
    shell.write_text("#!/usr/bin/bash\nenv > /mnt/data/shell-env\nexec /usr/bin/bash \"$@\"\n")
    shell.chmod(0o755)
    board = make_board(notify="path", shell=str(shell))
    board.start(args())
    board.syslog.wait_for(lambda text: text in (SCRIPT_SUCCEEDED, SCRIPT_FAILED), timeout=20)
    with open(os.path.join(board.data_dir, "shell-env")) as env:
        names = sorted(line.split("=", 1)[0] for line in env.read().splitlines())
    assert [name for name in ("NOTIFY_SOCKET", "WATCHDOG_USEC") if name in names] == []
    assert "PATH" in names
    board.notify.wait_for(WATCHDOG_KEEP_ALIVE, timeout=20)


@pytest.mark.parametrize(
    "watchdog_usec, env, asked",
    [
        # WatchdogSec=0 in a drop-in: systemd gives no interval.
        (None, {}, None),
        # An interval meant for another process (here init's).
        (30000000, {"WATCHDOG_PID": "1"}, None),
        # An operator's longer WatchdogSec= stays: keep-alives alone.
        (3600000000, {}, False),
        # Shorter than the daemon's 2 s period and two 16 s ticks.
        (30000000, {}, True),
    ],
    ids=["no interval", "another process", "longer", "shorter"],
)
def test_the_watchdog_follows_what_systemd_gives(make_board, watchdog_usec, env, asked):
    board = make_board(notify="path", watchdog_usec=watchdog_usec, env=env, metrics_dir="present")
    daemon = board.start(args(init=1, trigger=2))
    # The interval in force, from the start's file on.
    in_force = 0 if asked is None else 34000000 if asked else watchdog_usec
    wait_for_metrics(board, "tarnvale_watchdog_interval_seconds", "%d.%06d" % divmod(in_force, 1000000))
    if asked is None:
        board.syslog.wait_for(SCRIPT_SUCCEEDED, timeout=20, count=3)
        assert board.notify.texts() == []
    else:
        board.notify.wait_for(WATCHDOG_KEEP_ALIVE, timeout=20, count=2)
        received = board.notify.texts()
        assert received[:1] == ([WATCHDOG_INTERVAL % (2 * 1000000 + 2 * 16 * 1000000)] if asked
                                else [WATCHDOG_KEEP_ALIVE])
        assert set(received[1:]) == {WATCHDOG_KEEP_ALIVE}
    assert [text for level, text in entries(board) if level == "err"] == []
    assert daemon.running()
