# SPDX-License-Identifier: Apache-2.0
"""A reboot (a fresh power-up): the service comes up by itself, the board is
wired again by tmpfiles and udev, and the daemon talks to the modem, whose
USB adapter may enumerate after the service started (the figures tell by
how much on this power-up)."""

import pytest

from emuboard import wiring
from simboard import texts


@pytest.mark.usefixtures("running")
def test_reboot_brings_the_service_up_wired_and_talking_to_the_modem(board, figures):
    board.reboot()
    assert board.unit("ActiveState", "UnitFileState") == {"ActiveState": "active", "UnitFileState": "enabled"}
    assert board.wiring() == wiring.expected()
    sends = board.modem.wait_for_sends(1, timeout=90)
    assert sends[0].data == texts.AT_COMMAND
    board.service_run().wait_for_line(texts.AT_RESPONSE % ("OK", 0))
    # Both on the monotonic clock, in microseconds.
    started = int(board.unit("ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"])
    tty = int(board.run("udevadm info --query=property --property=USEC_INITIALIZED --value %s"
                        % wiring.ADAPTER_DEVICE))
    figures["reboot: the modem's tty after the service's start (s)"] = round((tty - started) / 1e6, 1)
