# SPDX-License-Identifier: Apache-2.0
"""The unit's sandbox as the board's own systemd rates it: systemd-analyze
security at 2.0 or lower."""

import re

import pytest

from boardsession import UNIT

HIGHEST_EXPOSURE = 2.0


@pytest.mark.usefixtures("running")
def test_security_exposure_is_low(board, figures):
    report = board.run("systemd-analyze security --no-pager %s" % UNIT)
    level = float(re.search(r"Overall exposure level for %s: ([\d.]+)" % re.escape(UNIT), report).group(1))
    figures["systemd-analyze security"] = level
    assert level <= HIGHEST_EXPOSURE, report
