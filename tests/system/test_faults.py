# SPDX-License-Identifier: Apache-2.0
"""Faults under systemd: a signal to the main process brings a restart; a
parameter file with a 0 period makes the daemon fail with status 255, which
is not restarted until the file is fixed and the service restarted.
kill -SEGV, -HUP and -TERM each bring a restart."""

import time

import pytest

from boardsession import PARAMS, params, timespan
from simboard import texts

pytestmark = pytest.mark.usefixtures("running")


@pytest.mark.parametrize("signal", ["SEGV", "HUP", "TERM"])
def test_signal_to_the_main_process_brings_a_restart(board, signal):
    before = board.unit("ActiveState", "MainPID", "NRestarts", "InvocationID")
    assert before["ActiveState"] == "active" and int(before["MainPID"]) > 0, before
    board.run("kill -%s %s" % (signal, before["MainPID"]))
    after = board.wait_for_unit(
        lambda now: now["ActiveState"] == "active" and now["InvocationID"] != before["InvocationID"],
        60, "a restart after SIG%s to the main process" % signal)
    assert int(after["NRestarts"]) == int(before["NRestarts"]) + 1
    board.service_run().syslog.wait_for(texts.ENTER % "StartWork")


def test_zero_period_fails_with_status_255_until_the_file_is_fixed_and_the_service_restarted(board):
    board.put(PARAMS, params(init=0))
    run = board.restart()
    failed = board.wait_for_unit(lambda now: now["ActiveState"] == "failed", 60, "the service failed on a 0 period")
    assert (failed["Result"], failed["ExecMainStatus"]) == ("exit-code", "255")
    assert texts.TIME_VALUE_FAILED in run.syslog.messages()
    # Twice the restart delay: a restart would have come by then.
    time.sleep(2 * timespan(board.unit("RestartUSec")["RestartUSec"]) + 2)
    still = board.unit("ActiveState", "NRestarts", "InvocationID")
    assert still == {"ActiveState": "failed", "NRestarts": "0", "InvocationID": run.invocation}

    board.put(PARAMS, params())
    run = board.restart()
    board.wait_for_unit(lambda now: now["ActiveState"] == "active", 60, "the service active again")
    run.wait_for_line(texts.CP_DEGREE % 100)
