# SPDX-License-Identifier: Apache-2.0
"""The board under test as the system suite's stages see it, in the words of
the simulated board (tests/simboard):

    board.bring_up()                  # the state every stage may start from
    run = board.restart()             # one run of the service, as board.start() there
    run.wait_for_line(texts.NOMINAL_LINE, timeout=30, count=2)
    run.syslog.wait_for(texts.ENTER % "StartWork")
    board.modem.wait_for_sends(1, timeout=60)
    board.put(PARAMS, params(init=1)); board.plug(machine.MODEM_DEVICE)
    board.reboot(); board.power_cut(); board.power_off()

A wait takes the text awaited or a predicate of it, a timeout and which
occurrence, and returns that occurrence; each ends the stage, naming what it
awaited and what it saw, when the timeout passes."""

import contextlib
import hashlib
import json
import os
import re
import shlex
import subprocess
import time

import pytest

import simboard
from emuboard import image, machine, wiring
from simboard import texts
from simboard.events import matcher

# The Debian release the board runs.
RELEASE = os.environ.get("TARNVALE_BOARD_RELEASE", "bookworm")
UNIT = "tarnvale.service"
PARAMS = "/etc/tarn-vale/tarn-vale-params.ini"
RECORD = texts.RECORD_PATH
# Where the package file is put on the board.
PACKAGE_ON_BOARD = "/root/tarnvale.deb"
# The SHA-256 of the package file dpkg -i last installed without a failure.
INSTALLED_DIGEST = "/root/tarnvale.deb.installed"
# Seconds the modem's adapter may take to show up after a boot.
ADAPTER_TIMEOUT = 90
DATA_LABEL = "board-data"
# dpkg's options for a conffile the admin changed: kept, the package's new
# one left beside it, and nothing asked.
KEEP_CHANGED_CONFFILE = ("--force-confdef", "--force-confold")
FSTAB = "/etc/fstab"
TOOLS_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")
# The fleet's repository as a board takes it: a disk of that label mounted
# there, its keyring and apt source as the keyring package and README set
# them up.
REPO_LABEL = "tarnvale-repo"
REPO_MOUNT = "/media/" + REPO_LABEL
KEYRING = "/usr/share/keyrings/tarnvale-archive-keyring.gpg"
SOURCE = "/etc/apt/sources.list.d/tarnvale.sources"
with open(os.path.join(image.GUEST_DIR, FSTAB.lstrip("/"))) as _fstab:
    IMAGE_FSTAB = _fstab.read()


def params(init=4, trigger=1, ap=80, cp=90):
    """The parameter file of a running board (a changed conffile): periods
    short enough for a stage to see ticks."""
    return ("[params]\ninit_step = %d\ntrigger_step = %d\nap_aging_threshold = %d\ncp_aging_threshold = %d\n"
            % (init, trigger, ap, cp))


_SPAN_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1, "min": 60, "h": 3600}


def timespan(text):
    """Seconds of a time span as systemctl show prints it, e.g. "1min 30s"."""
    return sum(float(number) * _SPAN_UNITS[unit] for number, unit in re.findall(r"([\d.]+)(us|ms|min|s|h)", text))


def wait_until(condition, timeout, what, detail=lambda: ""):
    """Polls condition() until it gives something true; returns that, or ends
    the stage saying what was awaited (and detail())."""
    deadline = time.monotonic() + timeout
    while not (got := condition()):
        if time.monotonic() > deadline:
            pytest.fail("%s: not within %d s%s" % (what, timeout, detail()), pytrace=False)
        time.sleep(1)
    return got


def _md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Journal:
    """What one run of the service logged by one transport ("stdout" or
    "syslog"), as the board's journal has it."""

    def __init__(self, run, transport):
        self._run = run
        self._transport = transport

    def timed(self):
        """[(seconds on the board's monotonic clock, text)]."""
        return [(int(entry["__MONOTONIC_TIMESTAMP"]) / 1e6, entry["MESSAGE"]) for entry in self._run.journal()
                if entry.get("_TRANSPORT") == self._transport]

    def messages(self):
        return [text for _, text in self.timed()]

    def wait_for(self, what, timeout=60, count=1):
        """The count-th (time, text) matching what, a text or a predicate."""
        match = matcher(what)

        def found():
            hits = [item for item in self.timed() if match(item[1])]
            return hits[count - 1] if len(hits) >= count else None

        board = self._run.board
        return wait_until(found, timeout, "no %s line %r (occurrence %d) from %s" % (
            self._transport, what, count, UNIT), lambda: "; the unit is %s; this run logged:\n%s\n"
            "--- the unit's last journal lines:\n%s" % (
                board.unit("ActiveState", "SubState", "Result", "ExecMainStatus", "NRestarts"),
                "\n".join(self.messages()),
                board.run("journalctl --no-pager -o short-monotonic -n 10 -u %s" % UNIT)))


class Run:
    """One run of the service, told by its invocation id: its stdout lines
    as a daemon's there, its syslog messages as the syslog receiver's."""

    def __init__(self, board, invocation):
        self.board = board
        self.invocation = invocation
        self.stdout = Journal(self, "stdout")
        self.syslog = Journal(self, "syslog")

    def journal(self):
        """The run's journal entries, as dicts."""
        output = self.board.run("journalctl -o json --no-pager _SYSTEMD_INVOCATION_ID=%s" % self.invocation)
        # Each entry is one JSON object a line; journalctl's own warnings (a
        # journal file it finds truncated while journald writes it) come in
        # between on its standard error.
        return [json.loads(line) for line in output.splitlines() if line.startswith("{")]

    def lines(self):
        return self.stdout.messages()

    def timed_lines(self):
        return self.stdout.timed()

    def wait_for_line(self, what, timeout=60, count=1):
        return self.stdout.wait_for(what, timeout, count)


class Board:
    """The emulated board under test across its power-ups, with the host's
    modem of the current one (QEMU attaches the adapter only while the modem
    is connected, so each power-up gets a modem of its own), and the package
    under test."""

    def __init__(self, hardware, figures, package):
        self._hardware = hardware
        self._machine = None
        self.figures = figures
        self.package = package
        self.version = subprocess.run(["dpkg-deb", "-f", package, "Version"], check=True, capture_output=True,
                                      text=True).stdout.strip()
        # An edited tree builds under the same version: a kept board's
        # package is the one under test only if its bytes are too.
        with open(package, "rb") as deb:
            self.digest = hashlib.sha256(deb.read()).hexdigest()
        self.modem = None
        # What the host's modem of each power-up answers once its script is used up.
        self.modem_default = "OK"

    # -- power

    def power_on(self, data_disk=True, modem=True):
        """Powers the board on (or takes over the kept board's running
        power-up); without data_disk or modem that device stays unplugged
        (plug() adds it later)."""
        started = time.monotonic()
        self._machine = self._hardware.attach() if self._hardware.kept else None
        booted = self._machine is None
        if booted:
            self._machine = self._hardware.power_on(data_disk=data_disk, modem=modem)
        self.modem = simboard.Modem(default=self.modem_default, socket_path=self._machine.modem_socket)
        self._machine.wait_until_up()
        if booted:
            self.figures["power-up %d to multi-user (s)" % self._hardware.power_ups] = round(
                time.monotonic() - started)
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
        self._machine.reboot()
        self._unplug()
        self.power_on(data_disk, modem)

    def power_cut(self):
        """Kills QEMU, with no shutdown, and powers the board on again."""
        self._unplug()
        self.power_on()

    def power_off(self):
        self._machine.power_off()
        self._unplug()

    def _unplug(self):
        if self._machine is not None:
            self._machine.kill()
            self.modem.close()
        self._machine = self.modem = None

    def close(self):
        """Ends the suite's hold on the board: kept hardware stays on."""
        if self._machine is not None and self._hardware.kept:
            self._machine.detach()
            self.modem.close()
            self._machine = self.modem = None
        self._unplug()

    # -- the board's files and devices

    def run(self, script, timeout=machine.COMMAND_TIMEOUT):
        return self._machine.run(script, timeout)

    def status(self, script, timeout=machine.COMMAND_TIMEOUT):
        return self._machine.status(script, timeout)

    def put(self, path, data, mode=0o644):
        self._machine.put(path, data, mode)

    def plug(self, device):
        self._machine.plug(device)

    def unplug(self, device):
        self._machine.unplug(device)

    def plug_disk(self, name, disk_image):
        return self._machine.plug_disk(name, disk_image)

    def data_file(self, path):
        """A file of the data disk, read while the board is off."""
        return self._hardware.data_file(path)

    def mount_by_label(self, label, mount_point, options="rw"):
        """Mounts a disk plugged in, once udev has named it by its label."""
        self.run("udevadm wait --settle --timeout={0} /dev/disk/by-label/{1} && mkdir -p {2} && "
                 "mount -o {3} /dev/disk/by-label/{1} {2}".format(ADAPTER_TIMEOUT, label, mount_point, options),
                 ADAPTER_TIMEOUT + 10)

    @contextlib.contextmanager
    def network(self, board_port):
        """The network adapter plugged in and given its address (ip, of
        iproute2: one of the image's stage packages) for the block; yields
        the host's port on 127.0.0.1 forwarded to board_port on the board,
        and unplugs the adapter afterwards."""
        # QEMU's adapter (a Linux USB gadget's ids) matches cdc_subset too,
        # which, loaded first, takes its data interface under another
        # address; cdc_ether, there before the adapter, takes it whole.
        self.run("modprobe cdc_ether")
        port = self._machine.plug_network(board_port)
        try:
            self.run("i=0; until dev=$(grep -l -x {0} /sys/class/net/*/address); do i=$((i + 1)); "
                     "[ $i -le {1} ] || {{ echo no network adapter after {1} s; exit 1; }}; sleep 1; done; "
                     "dev=$(basename \"$(dirname \"$dev\")\") && ip link set \"$dev\" up && "
                     "ip address replace {2}/24 dev \"$dev\""
                     .format(machine.NETWORK_MAC, ADAPTER_TIMEOUT, machine.NETWORK_ADDRESS), ADAPTER_TIMEOUT + 10)
            yield port
        finally:
            self._machine.unplug_network()

    def exists(self, path):
        return self.status("test -e %s || test -L %s" % (shlex.quote(path), shlex.quote(path)))[0] == 0

    def wiring(self):
        return wiring.state(self.run)

    def record_lines(self):
        return self.run("cat %s 2>/dev/null || true" % RECORD).splitlines()

    def set_sensor(self, name, value):
        path = "%s/%s" % (wiring.SENSOR_DIR, name)
        self.run("echo %d >%s.new && mv %s.new %s" % (value, path, path, path))

    # -- the service

    def unit(self, *names):
        """{property: value} of the unit, from systemctl show."""
        output = self.run("systemctl show %s %s" % (UNIT, " ".join("-p " + name for name in names)))
        return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)

    def wait_for_unit(self, condition, timeout, what, names=("ActiveState", "SubState", "Result", "MainPID",
                                                             "NRestarts", "InvocationID", "ExecMainStatus")):
        """Polls the unit's properties until condition(properties) holds;
        returns them, or ends the stage naming what was awaited and the last
        seen."""
        seen = {}

        def holds():
            seen.update(self.unit(*names))
            return dict(seen) if condition(seen) else None

        return wait_until(holds, timeout, what, lambda: "; %s is %s" % (UNIT, seen))

    def service_run(self):
        """The service's current run."""
        return Run(self, self.unit("InvocationID")["InvocationID"])

    def restart(self):
        """systemctl restart; returns the new run (its restart counter starts
        again at 0)."""
        self.run("systemctl restart %s" % UNIT)
        return self.service_run()

    # -- the states stages start from

    def install(self, options=""):
        """The package under test put on the board and installed with dpkg -i."""
        self.run("rm -f %s" % INSTALLED_DIGEST)
        with open(self.package, "rb") as deb:
            self.put(PACKAGE_ON_BOARD, deb.read())
        self.run("dpkg -i %s %s" % (options, PACKAGE_ON_BOARD))
        self.put(INSTALLED_DIGEST, self.digest)

    def _facts(self):
        """What bring_up() compares, from one script on the board."""
        output = self.run(r"""
            fact() { printf '%%s=%%s\n' "$1" "$2"; }
            fact package "$(dpkg-query -W -f '${Version} ${db:Status-Abbrev}' tarnvale 2>/dev/null)"
            fact deb "$(cat %(digest)s 2>/dev/null)"
            for file in %(files)s; do fact "$file" "$(md5sum <"$file" 2>/dev/null | cut -d' ' -f1)"; done
            fact links "$(readlink %(board_dir)s/pmic_microvolts %(board_dir)s/modem-at | tr '\n' ' ')"
            fact sensors "$(cd %(sensor_dir)s && cat %(sensors)s | tr '\n' ' ')"
            fact adapter "$(test -e %(adapter)s && echo plugged)"
            fact data "$(findmnt -n -o OPTIONS %(data)s | cut -d, -f1)"
            fact service "$(systemctl is-active %(unit)s)/$(systemctl is-enabled %(unit)s 2>/dev/null)"
            # The mount point's own flags, beneath whatever is mounted on it.
            view=$(mktemp -d) && mount --bind / "$view" &&
                fact immutable "$(lsattr -d "$view%(data)s" | cut -d' ' -f1 | tr -cd i)"
            umount "$view" && rmdir "$view"
            """ % {"files": " ".join((PARAMS, wiring.TMPFILES_PATH, wiring.UDEV_PATH, FSTAB)),
                   "board_dir": wiring.BOARD_DIR, "sensor_dir": wiring.SENSOR_DIR,
                   "sensors": " ".join(wiring.SENSORS), "adapter": wiring.ADAPTER_DEVICE, "data": wiring.DATA_DIR,
                   "unit": UNIT, "digest": INSTALLED_DIGEST})
        return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)

    def wire(self, facts):
        """The README's wiring steps, and nothing else: the package's tmpfiles
        and udev examples, adapted to this board, installed where they go and
        applied, and the data disk's bare mount point made immutable; each
        step not yet done."""
        examples = wiring.adapted_examples(self.package)
        wanted = {wiring.TMPFILES_PATH: examples["tarnvale.conf"],
                  wiring.UDEV_PATH: examples["61-tarnvale-modem.rules"]}
        links = "%s/%s %s " % (wiring.SENSOR_DIR, "pmic_microvolts", wiring.MODEM_LINK)
        if facts["links"] != links or any(facts[path] != _md5(text) for path, text in wanted.items()):
            for path, text in wanted.items():
                self.put(path, text)
            self.run("systemd-tmpfiles --create %s && udevadm control --reload && "
                     "udevadm trigger --action=change --settle %s" % (wiring.TMPFILES_PATH, wiring.ADAPTER_DEVICE))
        if facts["immutable"] != "i":
            self.run("disk=$(findmnt -n -o SOURCE {0}) && umount {0} && chattr +i {0} && mount \"$disk\" {0}"
                     .format(wiring.DATA_DIR))

    def bring_up(self):
        """The board a stage starts from, whatever the stage before left: on,
        the package under test installed and wired, the modem's adapter
        plugged in and answering OK, the data disk mounted read-write, the
        service enabled and active on params()."""
        if self._machine is None:
            self.power_on()
        self.modem_default = self.modem.default = "OK"
        facts = self._facts()
        if facts["package"] != self.version + " ii " or facts["deb"] != self.digest:
            # A changed conffile stays as it is; params() is put below anyway.
            self.install(" ".join(KEEP_CHANGED_CONFFILE))
        if facts[FSTAB] != _md5(IMAGE_FSTAB):
            self.put(FSTAB, IMAGE_FSTAB)
            self.run("systemctl daemon-reload")
        if facts["data"] == "ro":
            self.run("mount -o remount,rw %s" % wiring.DATA_DIR)
        elif facts["data"] != "rw":
            if not self.exists("/dev/disk/by-label/" + DATA_LABEL):
                self.plug(machine.DATA_DISK_HOTPLUG_DEVICE)
            self.mount_by_label(DATA_LABEL, wiring.DATA_DIR)
        if facts["sensors"] != " ".join(wiring.SENSOR_VALUES) + " ":
            for name, value in zip(wiring.SENSORS, wiring.SENSOR_VALUES):
                self.set_sensor(name, int(value))
        if facts["adapter"] != "plugged":
            if "modem-adapter" not in self._machine.monitor("info qtree"):
                self.plug(machine.MODEM_DEVICE)
            self.wait_for_adapter()
        self.wire(facts)
        self.wait_for_adapter(wiring.MODEM_LINK)
        changed = facts[PARAMS] != _md5(params())
        if changed:
            self.put(PARAMS, params())
        if changed or facts["service"] != "active/enabled":
            self.run("systemctl enable %s && systemctl restart %s" % (UNIT, UNIT))
