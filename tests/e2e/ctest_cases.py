# SPDX-License-Identifier: Apache-2.0
"""Writes the end-to-end suite's CTest tests, one a case, into a file that
CTest includes (TEST_INCLUDE_FILES): cases of one file then run side by side
under ctest -j, as the cases of different files do. Collection imports the
test files without running a case, in a fraction of a second; the build
runs it again whenever a test file or a helper changes.

    tools/python tests/e2e/ctest_cases.py OUTPUT TEMP_DIR COMMAND...

COMMAND runs pytest; each test appends --basetemp and its case's node id."""

import contextlib
import io
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


class Cases:
    def __init__(self):
        self.node_ids = []

    def pytest_collection_finish(self, session):
        self.node_ids = [item.nodeid for item in session.items]


def bracket(text):
    """A CMake bracket argument, which takes any text as it is."""
    equals = "="
    while "]%s]" % equals in text:
        equals += "="
    return "[%s[%s]%s]" % (equals, text, equals)


def main():
    output, temp_dir, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    # pytest makes each case's --basetemp, not its parent.
    os.makedirs(temp_dir, exist_ok=True)
    cases = Cases()
    report = io.StringIO()
    with contextlib.redirect_stdout(report):
        status = pytest.main(["-q", "--collect-only", "-p", "no:cacheprovider", "--rootdir", HERE, HERE],
                             plugins=[cases])
    if status != 0 or not cases.node_ids:
        sys.exit("%sctest_cases: collecting the end-to-end cases failed (pytest exit status %d)"
                 % (report.getvalue(), status))
    lines = []
    for index, node_id in enumerate(cases.node_ids):
        file_name, case = node_id.split("::", 1)
        module = os.path.splitext(os.path.basename(file_name))[0]
        name = "e2e_%s::%s" % (module, case)
        temp = os.path.join(temp_dir, "%s-%d-%s" % (module, index, re.sub(r"[^A-Za-z0-9_]+", "_", case)[:60]))
        arguments = command + ["--basetemp=" + temp, os.path.join(HERE, file_name) + "::" + case]
        lines.append("add_test(%s %s)" % (bracket(name), " ".join(bracket(arg) for arg in arguments)))
        lines.append("set_tests_properties(%s PROPERTIES LABELS e2e TIMEOUT 600)" % bracket(name))
    with open(output + ".new", "w") as out:
        out.write("\n".join(lines) + "\n")
    os.replace(output + ".new", output)


main()
