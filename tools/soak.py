# SPDX-License-Identifier: Apache-2.0
"""Soak: runs the real daemon on the simulated board for several hundred
ticks of 1 s, with a PMIC voltage that moves in and out of 0.75 V and a
modem that fails at random, and checks that

- resident memory and open descriptors of the daemon stay flat,
- every nominal tick leaves exactly one whole record line, the others none,
- no progress line is lost: every tick's lines are all there, in order, and
  every send the modem saw has its two lines.

Prints its figures as a Markdown table; exits non-zero when a check fails.

    tools/soak [--ticks N] [--short] [--seed S] [--binary PATH]

--short runs 60 ticks (about a minute and a half), for CI. The default is
400 ticks, about seven minutes. The binary is $TARNVALE_BIN or build/tarnvale.
"""

import argparse
import os
import random
import sys
import tempfile
import time

import simboard
from simboard.texts import (
    AGING_RECORD_RE,
    AP_COMPENSATION,
    AP_DEGREE,
    AT_ATTEMPT_FAILED,
    AT_RESPONSE,
    AT_RETRY_SUCCESS,
    AT_SEND,
    BACK_TO_NORMAL,
    CP_COMPENSATION,
    CP_DEGREE,
    NOMINAL_LINE,
    head,
    is_voltage_line,
    pattern,
)

FAILURES = ["ERROR", "+CME ERROR: 100", "NO CARRIER", "BUSY", ("lines", ["+QRAGING: 0", "ERROR"])]
# Resident memory may settle by a few pages after the warm-up; a leak of
# even one string per tick would be far beyond this over hundreds of ticks.
RSS_SLACK_KB = 64
WARM_UP_TICKS = 5


def sample(pid):
    """Resident memory (kB) and open descriptors of the idle daemon. A tick
    holds a sensor file or the modem's port open for a moment, so of a few
    readings spread over half a second the one with fewest descriptors is
    taken."""
    readings = []
    for _ in range(10):
        rss = int(simboard.proc_status(pid)["VmRSS"].split()[0])
        readings.append((len(os.listdir("/proc/%d/fd" % pid)), rss))
        time.sleep(0.05)
    fds, rss = min(readings)
    return rss, fds


def split_ticks(lines):
    ticks = []
    for line in lines:
        if is_voltage_line(line):
            ticks.append([])
        if ticks:
            ticks[-1].append(line)
    return ticks


def check_tick(lines, problems, index):
    """A tick's lines must follow what the control cycle prints."""

    def bad(why):
        problems.append("tick %d: %s: %r" % (index, why, lines))

    if lines[0] != NOMINAL_LINE:
        if len(lines) != 1:
            bad("an off-nominal tick printed more than its voltage line")
        return
    rest = list(lines[1:])
    if rest[-1:] == [BACK_TO_NORMAL]:
        rest.pop()
    if not rest or rest.pop(0) != AP_DEGREE % 100:
        return bad("no AP degree line")
    if rest[:1] == [AP_COMPENSATION]:
        rest.pop(0)
    if not rest or rest.pop(0) != CP_DEGREE % 100:
        return bad("no CP degree line")
    if not rest:
        return
    if rest.pop(0) != CP_COMPENSATION:
        return bad("no CP compensation line")
    sends = 0
    while rest[:1] == [AT_SEND]:
        if len(rest) < 2 or not rest[1].startswith(head(AT_RESPONSE)):
            return bad("a send without its response line")
        ok = int(pattern(AT_RESPONSE).fullmatch(rest[1]).group(2)) >= 0
        rest = rest[2:]
        sends += 1
        if ok and sends == 1:
            break
        if ok:
            if rest[:1] != [AT_RETRY_SUCCESS % (sends - 2)]:
                return bad("a successful retry without its count line")
            rest.pop(0)
            break
    else:
        if sends != 6 or rest[:1] != [AT_ATTEMPT_FAILED]:
            return bad("a failed attempt without six sends and its failure line")
        rest.pop(0)
    if rest:
        bad("unexpected lines %r" % rest)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ticks", type=int, default=400)
    parser.add_argument("--short", action="store_true", help="60 ticks, for CI")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--binary", default=None)
    options = parser.parse_args()
    ticks = 60 if options.short else options.ticks
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    try:
        simboard.check_prerequisites(options.binary)
    except simboard.Prerequisite as missing:
        sys.exit("soak: %s" % missing)

    # Fails at random for most of the run; the last tenth lets a send
    # succeed, which ends the CP compensation for good.
    script = [rng.choice(FAILURES) for _ in range(6 * ticks)]
    with tempfile.TemporaryDirectory(prefix="tarnvale-soak-") as tmp:
        with simboard.Board(tmp, binary=options.binary, modem_script=script, modem_default="ERROR") as board:
            seen = [0]
            samples = {}

            def on_line(line):
                if not is_voltage_line(line):
                    return
                seen[0] += 1
                # The next tick, 1 s away, reads the value set here.
                board.set_pmic(750000 if rng.random() < 0.6 else rng.choice([740000, 760000, 750001]))
                if seen[0] == int(ticks * 0.9):
                    board.modem.script([])
                    board.modem.default = "OK"

            daemon = board.start(["-i", "1", "-t", "1", "-ap", "80", "-cp", "90"], stdout_file=on_line)
            daemon.wait_for_line(is_voltage_line, timeout=30, count=WARM_UP_TICKS)
            samples["start"] = sample(daemon.pid)
            # Each tick takes its 1 s period plus a few fast sends. Once the
            # tick after the last has begun, the last one is complete.
            daemon.wait_for_line(is_voltage_line, timeout=ticks * 3 + 60, count=ticks + 1)
            samples["end"] = sample(daemon.pid)
            daemon.stop()
            lines = daemon.lines()
            records = board.record_lines()
            sends = len(board.modem.sends())

    problems = []
    tick_lines = split_ticks(lines)
    # The tick under way when the daemon was stopped may be cut short.
    complete = tick_lines[:-1]
    for index, tick in enumerate(complete, start=1):
        check_tick(tick, problems, index)
    nominal = sum(1 for tick in complete if tick[0] == NOMINAL_LINE)
    last_nominal = 1 if tick_lines and tick_lines[-1][0] == NOMINAL_LINE else 0
    if not nominal <= len(records) <= nominal + last_nominal:
        problems.append("%d nominal ticks left %d record lines" % (nominal, len(records)))
    problems += ["not a whole record line: %r" % r for r in records if not AGING_RECORD_RE.fullmatch(r)]
    if lines.count(AT_SEND) != sends:
        problems.append("the modem saw %d sends, stdout shows %d" % (sends, lines.count(AT_SEND)))
    (rss0, fds0), (rss1, fds1) = samples["start"], samples["end"]
    if fds1 != fds0:
        problems.append("open descriptors went from %d to %d" % (fds0, fds1))
    if rss1 - rss0 > RSS_SLACK_KB:
        problems.append("resident memory grew from %d kB to %d kB" % (rss0, rss1))

    print("| soak (seed %d) | start | end |" % seed)
    print("|---|---|---|")
    print("| ticks | %d | %d |" % (WARM_UP_TICKS, len(complete)))
    print("| nominal ticks | | %d |" % nominal)
    print("| record lines | | %d |" % len(records))
    print("| progress lines | | %d |" % len(lines))
    print("| modem sends | | %d |" % sends)
    print("| resident memory (kB) | %d | %d |" % (rss0, rss1))
    print("| open descriptors | %d | %d |" % (fds0, fds1))
    for problem in problems:
        print("soak: %s" % problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
