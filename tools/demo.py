# SPDX-License-Identifier: Apache-2.0
"""The demo of tools/demo: the daemon on a simulated board for about 20 s,
everything it does in time order, then a summary.

    tools/python tools/demo.py BINARY [--aarch64]
"""

import os
import signal
import sys
import time

import simboard
from simboard.texts import AP_COMPENSATION, AT_RESPONSE, BACK_TO_NORMAL, NOMINAL_LINE, head, is_voltage_line

binary = sys.argv[1]
flag = sys.argv[2] if len(sys.argv) > 2 else ""
emulator = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"] if flag == "--aarch64" else []
NORMAL, TRIGGER, AP, CP = 2, 1, 80, 90
DURATION = 20
DIP_AFTER, DIP_TICKS = 2, 3  # nominal ticks before the dip, ticks it lasts

colour = sys.stdout.isatty() and os.environ.get("TERM", "dumb") != "dumb" and "NO_COLOR" not in os.environ
COLOURS = {"stdout": "1", "syslog": "36", "err": "31", "modem": "35", "record": "32", "board": "33"}


def paint(kind, text):
    return "\033[%sm%s\033[0m" % (COLOURS[kind], text) if colour else text


def show(t0, event):
    t, kind, text = event
    label = {"err": "syslog"}.get(kind, kind)
    print("%6.2f  %-6s  %s" % (t - t0, label, paint(kind, text)), flush=True)


class Stop(Exception):
    pass


def on_term(*_):
    raise Stop()


signal.signal(signal.SIGTERM, on_term)
simboard.check_prerequisites(binary, emulator)
print("== tarnvale on a simulated board: normal period %d s, trigger period %d s, "
      "AP threshold %d, CP threshold %d, degrees 100" % (NORMAL, TRIGGER, AP, CP))
print("   the modem fails twice, then answers OK; the PMIC voltage dips for %d ticks\n" % DIP_TICKS)
print("  time  source  event")

interrupted = False
with simboard.Board(binary=binary, emulator=emulator, ap=100, cp=100,
                    modem_script=["ERROR", "+CME ERROR: 100", ("echo", "OK")]) as board:
    daemon = board.start(["-i", NORMAL, "-t", TRIGGER, "-ap", AP, "-cp", CP])
    t0 = time.monotonic()
    seen = {"stdout": 0, "syslog": 0, "modem": 0, "record": 0}
    pending, board_events = [], []
    dip = "waiting"
    try:
        while time.monotonic() - t0 < DURATION and daemon.running():
            time.sleep(0.1)
            now = time.monotonic()
            lines = daemon.timed_lines()
            pending += [(t, "stdout", line) for t, line in lines[seen["stdout"]:]]
            seen["stdout"] = len(lines)
            messages = board.syslog.messages()
            pending += [(m.time, "err" if m.level == "err" else "syslog", "%-5s %s" % (m.level, m.text.rstrip("\n")))
                        for m in messages[seen["syslog"]:]]
            seen["syslog"] = len(messages)
            sends = board.modem.sends()
            for send in sends[seen["modem"]:]:
                answer = send.action if isinstance(send.action, str) else "%s %s" % send.action
                pending.append((send.time, "modem", "<- %r   -> %s" % (send.data, answer)))
            seen["modem"] = len(sends)
            records = board.record_lines()
            pending += [(now, "record", "+ " + line) for line in records[seen["record"]:]]
            seen["record"] = len(records)

            # A tick prints its voltage line after reading the voltage, so a
            # change made now is seen by the next tick.
            ticks = [line for _, line in lines if is_voltage_line(line)]
            if dip == "waiting" and len(ticks) >= DIP_AFTER:
                board.set_pmic(712500)
                pending.append((now, "board", "pmic_microvolts = 712500 (a dip)"))
                dip, dip_start = "on", len(ticks)
            elif dip == "on" and len(ticks) >= dip_start + DIP_TICKS:
                board.set_pmic(750000)
                pending.append((now, "board", "pmic_microvolts = 750000 (recovered)"))
                dip = "over"

            # Sources are read by separate threads: hold the newest events
            # back a little so that they print in time order.
            pending.sort()
            ready = [e for e in pending if e[0] < now - 0.3]
            pending = pending[len(ready):]
            for event in ready:
                show(t0, event)
    except (KeyboardInterrupt, Stop):
        interrupted = True
    status = daemon.stop()
    for event in sorted(pending):
        show(t0, event)

    lines = daemon.lines()
    ticks = sum(is_voltage_line(line) for line in lines)
    off = [line != NOMINAL_LINE for line in lines if is_voltage_line(line)]
    to_trigger = sum(1 for a, b in zip([False] + off, off) if b and not a)
    sends = board.modem.sends()
    print("\n== summary%s" % (" (interrupted)" if interrupted else ""))
    print("   ticks: %d (%d off the nominal 0.75 V)" % (ticks, sum(off)))
    print("   state switches: %d to the trigger period, %d back to the normal period"
          % (to_trigger, lines.count(BACK_TO_NORMAL)))
    print("   record lines appended: %d" % len(board.record_lines()))
    answered_ok = sum(1 for line in lines if line.startswith(head(AT_RESPONSE) + "OK"))
    print("   AT sends: %d (%d answered OK)" % (len(sends), answered_ok))
    print("   AP compensations: %d" % lines.count(AP_COMPENSATION))
    print("   daemon stopped, exit status %s; nothing left running" % status)
sys.exit(130 if interrupted else 0)
