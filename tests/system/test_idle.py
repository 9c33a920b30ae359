# SPDX-License-Identifier: Apache-2.0
"""The service idle between ticks, measured by its own control group: a
minute at a 3600 s period uses no CPU (cpu.stat); its memory.current goes
to the figures."""

import time

import pytest

from boardsession import PARAMS, params
from simboard import texts

IDLE_S = 60


@pytest.mark.usefixtures("running")
def test_idle_service_uses_no_cpu_and_reports_its_memory(board, figures):
    board.put(PARAMS, params(init=3600, trigger=3600))
    board.restart().syslog.wait_for(texts.ENTER % "RegisterSignalTimer")
    cgroup = "/sys/fs/cgroup" + board.unit("ControlGroup")["ControlGroup"]

    def cpu_usec():
        stat = dict(line.split() for line in board.run("cat %s/cpu.stat" % cgroup).splitlines())
        return int(stat["usage_usec"])

    time.sleep(2)  # from its last start-up message into pause()
    before = cpu_usec()
    time.sleep(IDLE_S)
    used = cpu_usec() - before
    memory = int(board.run("cat %s/memory.current" % cgroup))
    figures["idle service: CPU over %d s (us)" % IDLE_S] = used
    figures["idle service: memory.current (kB)"] = memory // 1024
    assert used == 0, "the idle service used %d us of CPU in %d s" % (used, IDLE_S)
    assert memory > 0
