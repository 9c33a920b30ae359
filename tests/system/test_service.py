# SPDX-License-Identifier: Apache-2.0
"""systemctl enable --now on the wired board: the journal under the daemon's
tag, one exact record line per nominal tick on the data disk, the modem's
exchange, and the trigger period while the voltage is off-nominal."""

import statistics

import pytest

from boardsession import UNIT
from simboard import texts

pytestmark = pytest.mark.usefixtures("running")

NOMINAL_TICKS = 3
OFF_NOMINAL_UV = 700000
OFF_NOMINAL_LINE = texts.VOLTAGE % 0.7
# The periods of the running board's parameter file (4 s, 1 s): gaps
# between ticks are told apart at the middle.
PERIODS_APART_S = 2.5


@pytest.fixture(scope="module")
def fresh_run(board):
    """A run of the service started by systemctl enable --now, from a
    disabled and stopped service, and what the host's modem got since."""
    board.bring_up()
    board.run("systemctl disable --now %s" % UNIT)
    board.modem.clear()
    board.run("systemctl enable --now %s" % UNIT)
    return board.service_run()


def test_enable_now_starts_the_daemon(board, fresh_run):
    # The daemon's own start-up message, not only the unit's state: a unit
    # whose start fails is "active" too, for a moment between its restarts.
    fresh_run.syslog.wait_for(texts.ENTER % "RegisterSignalTimer")
    assert board.unit("ActiveState", "SubState", "UnitFileState", "NRestarts", "InvocationID") == {
        "ActiveState": "active", "SubState": "running", "UnitFileState": "enabled", "NRestarts": "0",
        "InvocationID": fresh_run.invocation}


def test_journal_holds_start_up_voltage_degree_and_at_lines_under_the_daemon_tag(fresh_run):
    fresh_run.wait_for_line(texts.AT_RESPONSE % ("OK", 0))
    stdout, syslog = fresh_run.lines(), fresh_run.syslog.messages()
    for text in (texts.PARAMS_FROM_INI, texts.VALUES_FROM_INI % (4, 1, 80, 90), texts.ENTER % "StartWork",
                 texts.ENTER % "CPAgingCompensateHandler"):
        assert text in syslog, (text, syslog)
    for text in (texts.NOMINAL_LINE, texts.AP_DEGREE % 100, texts.CP_DEGREE % 100, texts.AP_COMPENSATION,
                 texts.CP_COMPENSATION, texts.AT_SEND):
        assert text in stdout, (text, stdout)
    tags = {(entry.get("_TRANSPORT"), entry.get("SYSLOG_IDENTIFIER")) for entry in fresh_run.journal()}
    assert tags == {("stdout", "tarnvale"), ("syslog", "tarnvale")}


def test_host_modem_receives_the_compensation_command_and_answers(board, fresh_run):
    sends = board.modem.wait_for_sends(1, timeout=60)
    assert [send.data for send in sends] == [texts.AT_COMMAND]
    assert sends[0].action == "OK"


@pytest.fixture(scope="module")
def voltage_excursion(board):
    """A fresh run of the service: a few nominal ticks, the voltage off for a
    few ticks and back for a few more. Returns the record lines added while
    the voltage was nominal and the run's voltage lines as (journal time in
    seconds, line)."""
    board.bring_up()
    board.run("systemctl stop %s" % UNIT)
    before = len(board.record_lines())
    board.run("systemctl start %s" % UNIT)
    run = board.service_run()
    run.wait_for_line(texts.NOMINAL_LINE, count=NOMINAL_TICKS)
    board.set_sensor("pmic_microvolts", OFF_NOMINAL_UV)
    try:
        # Ticks never overlap: once an off-nominal tick is logged, the nominal
        # ones before it have written their record lines.
        run.wait_for_line(OFF_NOMINAL_LINE, count=4)
        added = board.record_lines()[before:]
    finally:
        board.set_sensor("pmic_microvolts", 750000)
    run.wait_for_line(texts.BACK_TO_NORMAL)
    run.wait_for_line(texts.NOMINAL_LINE, count=2 * NOMINAL_TICKS + 1)
    return added, [(time, line) for time, line in run.timed_lines() if texts.is_voltage_line(line)]


def test_record_grows_one_exact_line_per_nominal_tick(voltage_excursion):
    added, timed = voltage_excursion
    off = [index for index, (_, line) in enumerate(timed) if line == OFF_NOMINAL_LINE]
    nominal_before_off = [line for _, line in timed[: off[0]]]
    assert nominal_before_off == [texts.NOMINAL_LINE] * len(nominal_before_off)
    assert len(added) == len(nominal_before_off), (added, nominal_before_off)
    for line in added:
        assert texts.AGING_RECORD_RE.fullmatch(line), line


def test_off_nominal_voltage_switches_to_the_trigger_period_and_back(voltage_excursion):
    _, timed = voltage_excursion
    kinds = [line for _, line in timed]
    first_off = kinds.index(OFF_NOMINAL_LINE)
    last_off = len(kinds) - 1 - kinds[::-1].index(OFF_NOMINAL_LINE)
    times = [t for t, _ in timed]

    def gaps(start, end):
        return [round(b - a, 2) for a, b in zip(times[start:end], times[start + 1:end])]

    # From the first off-nominal tick to the first nominal one after it the
    # trigger period runs; from there on the normal period again.
    trigger = gaps(first_off, last_off + 2)
    normal = gaps(last_off + 1, len(times))
    assert statistics.median(trigger) < PERIODS_APART_S < statistics.median(normal), (trigger, normal)
