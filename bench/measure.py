# SPDX-License-Identifier: Apache-2.0
"""What /proc tells of a process under test: its CPU, scheduled time and
wake-ups, its memory, either one summed over the process and its live
descendants."""

import os

import simboard

CLK_TCK = os.sysconf("SC_CLK_TCK")


def proc_snapshot(pid):
    """CPU and wake-ups of one process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat_file:
            # The command name may hold blanks; the fields after it do not.
            fields = stat_file.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/schedstat" % pid) as sched_file:
            self_ns = int(sched_file.read().split()[0])
        status = simboard.proc_status(pid)
    except (FileNotFoundError, ProcessLookupError):
        return None
    # utime, stime, cutime, cstime are fields 14 to 17 of stat(5).
    utime, stime, cutime, cstime = (int(value) for value in fields[11:15])
    return {
        "cpu_ms": (utime + stime + cutime + cstime) * 1000.0 / CLK_TCK,
        "self_ns": self_ns,
        "wakeups": int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"]),
    }


def memory(pid):
    """simboard.proc_memory, or None once the process is gone."""
    try:
        return simboard.proc_memory(pid)
    except (FileNotFoundError, ProcessLookupError):
        return None


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as children_file:
            return [int(child) for child in children_file.read().split()]
    except FileNotFoundError:
        return []


def tree(snapshot_of):
    """snapshot_of summed over a process and its live descendants (the shell
    loop's sleep)."""

    def snapshot(pid):
        total = snapshot_of(pid)
        for child in children(pid):
            part = snapshot(child)
            if total is not None and part is not None:
                total = {key: total[key] + part[key] for key in total}
        return total

    return snapshot


def delta(after, before):
    return {key: after[key] - before[key] for key in ("cpu_ms", "self_ns", "wakeups")}
