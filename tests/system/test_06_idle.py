# SPDX-License-Identifier: Apache-2.0
"""The service idle between ticks, measured by its own control group."""

import time

from boardsession import PARAMS, params
from simboard import texts

IDLE_S = 60


def test_idle_service_uses_no_cpu_and_reports_its_memory(enabled, figures):
    enabled.machine.put(PARAMS, params(init=3600, trigger=3600))
    invocation = enabled.restart()
    enabled.wait_for_line(invocation, "syslog", texts.ENTER % "RegisterSignalTimer")
    cgroup = "/sys/fs/cgroup" + enabled.unit("ControlGroup")["ControlGroup"]

    def cpu_usec():
        stat = dict(line.split() for line in enabled.run("cat %s/cpu.stat" % cgroup).splitlines())
        return int(stat["usage_usec"])

    time.sleep(2)  # from its last start-up message into pause()
    before = cpu_usec()
    time.sleep(IDLE_S)
    used = cpu_usec() - before
    memory = int(enabled.run("cat %s/memory.current" % cgroup))
    figures["idle service: CPU over %d s (us)" % IDLE_S] = used
    figures["idle service: memory.current (kB)"] = memory // 1024
    assert used == 0, "the idle service used %d us of CPU in %d s" % (used, IDLE_S)
    assert memory > 0
