# SPDX-License-Identifier: Apache-2.0
"""What the system suite's files share: the board under test across its
power-ups, and the texts and paths they look for."""

import json
import os
import re
import shlex
import time

import pytest

import simboard
from emuboard import machine, wiring
from simboard import texts

# The Debian release the board runs.
RELEASE = os.environ.get("TARNVALE_BOARD_RELEASE", "bookworm")
UNIT = "tarnvale.service"
PARAMS = "/etc/tarn-vale/tarn-vale-params.ini"
RECORD = texts.RECORD_PATH
# Where the package file is put on the board.
PACKAGE_ON_BOARD = "/root/tarnvale.deb"
# Seconds the modem's adapter may take to show up after a boot.
ADAPTER_TIMEOUT = 90


def params(init=4, trigger=1, ap=80, cp=90):
    return ("[params]\ninit_step = %d\ntrigger_step = %d\nap_aging_threshold = %d\ncp_aging_threshold = %d\n"
            % (init, trigger, ap, cp))


_SPAN_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1, "min": 60, "h": 3600}


def timespan(text):
    """Seconds of a time span as systemctl show prints it, e.g. "1min 30s"."""
    return sum(float(number) * _SPAN_UNITS[unit] for number, unit in re.findall(r"([\d.]+)(us|ms|min|s|h)", text))


class Session:
    """The board under test across its power-ups, with the host modem of the
    current one (QEMU attaches the adapter only while the modem is
    connected, so each power-up gets a modem of its own)."""

    def __init__(self, board, figures):
        self.board = board
        self.figures = figures
        self.machine = None
        self.modem = None
        # What the host's modem of each power-up answers once its script is used up.
        self.modem_default = "OK"

    def boot(self, data_disk=True, modem=True):
        """Powers the board on; without data_disk or modem that device stays
        unplugged (Machine.plug adds it later)."""
        started = time.monotonic()
        self.machine = self.board.power_on(data_disk=data_disk, modem=modem)
        self.modem = simboard.Modem(default=self.modem_default, socket_path=self.machine.modem_socket)
        self.machine.wait_until_up()
        self.figures["power-up %d to multi-user (s)" % self.board.power_ups] = round(time.monotonic() - started)
        if modem:
            self.wait_for_adapter()

    def wait_for_adapter(self, *names):
        """Waits until the modem's adapter is a tty, and the names given (its
        stable name once the board is wired) are there."""
        # The adapter is there once the host's modem is connected, but its
        # enumeration may end after the boot: on Debian 13 up to a quarter of
        # a minute after multi-user.
        self.run("i=0; until [ -e {0} ]; do i=$((i + 1)); [ $i -le {1} ] || {{ echo no {0} after {1} s; exit 1; }}; "
                 "sleep 1; done; udevadm wait --settle --timeout={1} {0} {2}"
                 .format(wiring.ADAPTER_DEVICE, ADAPTER_TIMEOUT, " ".join(names)), 2 * ADAPTER_TIMEOUT + 10)

    def reboot(self, data_disk=True, modem=True):
        self.machine.reboot()
        self._unplug()
        self.boot(data_disk, modem)

    def power_cut(self):
        """Kills QEMU, with no shutdown, and powers the board on again."""
        self._unplug()
        self.boot()

    def power_off(self):
        self.machine.power_off()
        self._unplug()

    def _unplug(self):
        if self.machine is not None:
            self.machine.kill()
            self.modem.close()
        self.machine = self.modem = None

    def run(self, script, timeout=machine.COMMAND_TIMEOUT):
        return self.machine.run(script, timeout)

    def status(self, script, timeout=machine.COMMAND_TIMEOUT):
        return self.machine.status(script, timeout)

    def exists(self, path):
        return self.status("test -e %s || test -L %s" % (shlex.quote(path), shlex.quote(path)))[0] == 0

    def wiring(self):
        return wiring.state(self.run)

    def unit(self, *names):
        """{property: value} of the unit, from systemctl show."""
        output = self.run("systemctl show %s %s" % (UNIT, " ".join("-p " + name for name in names)))
        return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)

    def wait_for_unit(self, condition, timeout, what, names=("ActiveState", "SubState", "Result", "MainPID",
                                                             "NRestarts", "InvocationID", "ExecMainStatus")):
        """Polls the unit's properties until condition(properties) holds;
        returns them, or fails naming what was awaited and the last seen."""
        deadline = time.monotonic() + timeout
        while True:
            properties = self.unit(*names)
            if condition(properties):
                return properties
            if time.monotonic() > deadline:
                pytest.fail("%s: not within %d s; %s is %s" % (what, timeout, UNIT, properties), pytrace=False)
            time.sleep(1)

    def journal(self, invocation):
        """The journal entries of one run of the service, as dicts."""
        output = self.run("journalctl -o json --no-pager _SYSTEMD_INVOCATION_ID=%s" % invocation)
        return [json.loads(line) for line in output.splitlines() if line.strip()]

    def lines(self, invocation, transport):
        """The messages of one run that came by stdout or by syslog."""
        return [entry["MESSAGE"] for entry in self.journal(invocation) if entry.get("_TRANSPORT") == transport]

    def wait_for_line(self, invocation, transport, text, timeout=60, count=1):
        """Waits until the run has logged text (count times); returns its lines."""
        def seen():
            lines = self.lines(invocation, transport)
            return lines if lines.count(text) >= count else None

        deadline = time.monotonic() + timeout
        while True:
            lines = seen()
            if lines:
                return lines
            if time.monotonic() > deadline:
                pytest.fail("no %s line %r (occurrence %d) from %s within %d s; the unit is %s; this run "
                            "logged:\n%s\n--- the unit's last journal lines:\n%s"
                            % (transport, text, count, UNIT, timeout,
                               self.unit("ActiveState", "SubState", "Result", "ExecMainStatus", "NRestarts"),
                               "\n".join(self.lines(invocation, transport)),
                               self.run("journalctl --no-pager -o short-monotonic -n 10 -u %s" % UNIT)),
                            pytrace=False)
            time.sleep(1)

    def count(self, invocation, transport, text):
        return self.lines(invocation, transport).count(text)

    def record_lines(self):
        return self.run("cat %s 2>/dev/null || true" % RECORD).splitlines()

    def set_sensor(self, name, value):
        path = "%s/%s" % (wiring.SENSOR_DIR, name)
        self.run("echo %d >%s.new && mv %s.new %s" % (value, path, path, path))

    def restart(self):
        """systemctl restart; returns the new run's invocation id (the restart
        counter starts again at 0)."""
        self.run("systemctl restart %s" % UNIT)
        return self.unit("InvocationID")["InvocationID"]

    def close(self):
        self._unplug()
