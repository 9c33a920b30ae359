# SPDX-License-Identifier: Apache-2.0
"""Faults under systemd: a signal to the main process brings a restart; a
parameter file with a 0 period makes the daemon fail with status 255, which
is not restarted until the file is fixed and the service restarted."""

import time

import pytest

from boardsession import PARAMS, params, timespan
from simboard import texts


@pytest.mark.parametrize("signal", ["SEGV", "HUP", "TERM"])
def test_signal_to_the_main_process_brings_a_restart(enabled, signal):
    before = enabled.unit("ActiveState", "MainPID", "NRestarts", "InvocationID")
    assert before["ActiveState"] == "active" and int(before["MainPID"]) > 0, before
    enabled.run("kill -%s %s" % (signal, before["MainPID"]))
    after = enabled.wait_for_unit(
        lambda now: now["ActiveState"] == "active" and now["InvocationID"] != before["InvocationID"],
        60, "a restart after SIG%s to the main process" % signal)
    assert int(after["NRestarts"]) == int(before["NRestarts"]) + 1
    enabled.wait_for_line(after["InvocationID"], "syslog", texts.ENTER % "StartWork")


def test_zero_period_fails_with_status_255_and_is_not_restarted(enabled):
    enabled.machine.put(PARAMS, params(init=0))
    invocation = enabled.restart()
    failed = enabled.wait_for_unit(lambda now: now["ActiveState"] == "failed", 60,
                                   "the service failed on a 0 period")
    assert (failed["Result"], failed["ExecMainStatus"]) == ("exit-code", "255")
    assert texts.TIME_VALUE_FAILED in enabled.lines(invocation, "syslog")
    # Twice the restart delay: a restart would have come by then.
    time.sleep(2 * timespan(enabled.unit("RestartUSec")["RestartUSec"]) + 2)
    still = enabled.unit("ActiveState", "NRestarts", "InvocationID")
    assert still == {"ActiveState": "failed", "NRestarts": "0", "InvocationID": invocation}


def test_fixed_parameters_and_a_restart_bring_it_back(enabled):
    enabled.machine.put(PARAMS, params())
    invocation = enabled.restart()
    enabled.wait_for_unit(lambda now: now["ActiveState"] == "active", 60, "the service active again")
    enabled.wait_for_line(invocation, "stdout", texts.CP_DEGREE % 100)
