# SPDX-License-Identifier: Apache-2.0
"""A reboot (a fresh power-up): the service comes up by itself, the board is
wired again by tmpfiles and udev, and the daemon talks to the modem, whose
USB adapter may enumerate after the service started (the figures tell by
how much on this power-up)."""

from boardsession import PARAMS, params
from emuboard import wiring
from simboard import texts


def test_reboot_brings_the_service_up_wired_and_talking_to_the_modem(enabled, figures):
    enabled.machine.put(PARAMS, params())
    enabled.reboot()
    assert enabled.unit("ActiveState", "UnitFileState") == {"ActiveState": "active", "UnitFileState": "enabled"}
    assert enabled.wiring() == wiring.expected()
    sends = enabled.modem.wait_for_sends(1, timeout=90)
    assert sends[0].data == texts.AT_COMMAND
    invocation = enabled.unit("InvocationID")["InvocationID"]
    enabled.wait_for_line(invocation, "stdout", texts.AT_RESPONSE % ("OK", 0))
    # Both on the monotonic clock, in microseconds.
    started = int(enabled.unit("ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"])
    tty = int(enabled.run("udevadm info --query=property --property=USEC_INITIALIZED --value %s"
                          % wiring.ADAPTER_DEVICE))
    figures["reboot: the modem's tty after the service's start (s)"] = round((tty - started) / 1e6, 1)
