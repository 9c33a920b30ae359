# SPDX-License-Identifier: Apache-2.0
"""The emulated board's wiring, as an integrator makes it from the package's
examples: the tmpfiles snippet's sensor links pointed at this board's sensor
nodes, the udev rule's match changed to this board's modem adapter."""

import os
import re
import subprocess

from simboard.texts import RECORD_DIR

EXAMPLES = "/usr/share/doc/tarnvale/examples"
TMPFILES_EXAMPLE = EXAMPLES + "/tarnvale.tmpfiles.example"
UDEV_EXAMPLE = EXAMPLES + "/61-tarnvale-modem.rules.example"
# Where each example goes, as its head comment says.
TMPFILES_PATH = "/etc/tmpfiles.d/tarnvale.conf"
UDEV_PATH = "/etc/udev/rules.d/61-tarnvale-modem.rules"

# The package's, whatever this build's: debian/rules leaves
# -DTARNVALE_BOARD_DIR= at its default.
BOARD_DIR = "/run/tarn-vale"
# Kept by board-sensors.service (guest/), one file per entry of the board
# directory, under the same names, with these values at boot.
SENSOR_DIR = "/run/board-sensors"
SENSORS = ("pmic_microvolts", "ap_aging_degree", "cp_aging_degree")
SENSOR_VALUES = ("750000", "100", "100")
MODEM_LINK = "/dev/tarnvale-modem-at"
# The data disk's mount point.
DATA_DIR = RECORD_DIR

# QEMU's usb-serial device as the guest's udev reports it: an FTDI FT232
# adapter, interface 0, bound to ftdi_sio, seen as /dev/ttyUSB0.
ADAPTER = {"ID_VENDOR_ID": "0403", "ID_MODEL_ID": "6001", "ID_USB_INTERFACE_NUM": "00"}
ADAPTER_DRIVER = "ftdi_sio"
ADAPTER_DEVICE = "/dev/ttyUSB0"


def adapt_tmpfiles(text):
    """The snippet with each sensor link's target replaced by this board's
    node; every other line as it was."""
    lines = []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 7 and fields[0].startswith("L") and fields[1].startswith(BOARD_DIR + "/"):
            name = fields[1][len(BOARD_DIR) + 1:]
            if name in SENSORS:
                line = line[: line.rindex(fields[6])] + "%s/%s" % (SENSOR_DIR, name)
        lines.append(line)
    return "\n".join(lines) + "\n"


def adapt_udev_rule(text):
    """The rule with the values its match compares for the adapter's
    properties replaced by this board's."""
    for key, value in ADAPTER.items():
        text = re.sub(r'(ENV\{%s\}==)"[^"]*"' % key, r'\1"%s"' % value, text)
    return text


def state(run):
    """What tmpfiles and udev made of the board's wiring, read with run (a
    function running a shell script on the board and returning its output),
    in the form of expected()."""
    device = os.path.basename(ADAPTER_DEVICE)
    properties = dict(line.split("=", 1) for line in run("udevadm info --query=property %s" % ADAPTER_DEVICE)
                      .splitlines() if "=" in line)
    return {
        "links": {name: run("readlink %s/%s || true" % (BOARD_DIR, name)).strip() for name in SENSORS + ("modem-at",)},
        "sensor values": tuple(run("cat %s/%s || true" % (BOARD_DIR, name)).strip() for name in SENSORS),
        "driver": os.path.basename(run("readlink /sys/class/tty/%s/device/driver || true" % device).strip()),
        "adapter": {key: properties.get(key) for key in ADAPTER},
        "ID_MM_PORT_IGNORE": properties.get("ID_MM_PORT_IGNORE"),
        "stable name": MODEM_LINK if MODEM_LINK in properties.get("DEVLINKS", "").split() else None,
        "modem-at leads to": run("readlink -f %s/modem-at || true" % BOARD_DIR).strip(),
    }


def expected():
    links = {name: "%s/%s" % (SENSOR_DIR, name) for name in SENSORS}
    links["modem-at"] = MODEM_LINK
    return {
        "links": links,
        "sensor values": SENSOR_VALUES,
        "driver": ADAPTER_DRIVER,
        "adapter": ADAPTER,
        "ID_MM_PORT_IGNORE": "1",
        "stable name": MODEM_LINK,
        "modem-at leads to": ADAPTER_DEVICE,
    }


def adapted_examples(deb):
    """{file name: text} of the wiring examples of a package file, adapted."""
    def member(path):
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
        text = subprocess.run(["tar", "-xO", "." + path], stdin=tar.stdout, check=True,
                              capture_output=True, text=True).stdout
        tar.wait()
        return text

    return {
        "tarnvale.conf": adapt_tmpfiles(member(TMPFILES_EXAMPLE)),
        "61-tarnvale-modem.rules": adapt_udev_rule(member(UDEV_EXAMPLE)),
    }
