# SPDX-License-Identifier: Apache-2.0
"""An upgrade, dpkg -i of a newer version over the running service."""

from boardsession import PARAMS, UPGRADE_ON_BOARD, params
from simboard import texts


def test_upgrade_restarts_the_daemon_and_keeps_the_changed_conffile(enabled, upgrade_package):
    deb, _, newer = upgrade_package
    assert enabled.run("cat %s" % PARAMS) == params(), "the enabled board runs a changed parameter file"
    before = enabled.unit("ActiveState", "InvocationID")
    assert before["ActiveState"] == "active"
    with open(deb, "rb") as package:
        enabled.machine.put(UPGRADE_ON_BOARD, package.read())
    enabled.run("dpkg -i %s" % UPGRADE_ON_BOARD)
    assert enabled.run("dpkg-query -W -f '${Version}' tarnvale") == newer
    after = enabled.wait_for_unit(
        lambda now: now["ActiveState"] == "active" and now["InvocationID"] != before["InvocationID"],
        60, "the daemon restarted by the upgrade")
    assert enabled.run("cat %s" % PARAMS) == params()
    assert enabled.run("ls %s*" % PARAMS).split() == [PARAMS]
    enabled.wait_for_line(after["InvocationID"], "syslog", texts.PARAMS_FROM_INI)
