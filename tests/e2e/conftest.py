# SPDX-License-Identifier: Apache-2.0
import pytest
import simboard


@pytest.fixture(scope="session", autouse=True)
def sandbox_ready():
    try:
        simboard.check_prerequisites()
    except simboard.Prerequisite as missing:
        pytest.fail(str(missing), pytrace=False)


@pytest.fixture
def make_board(tmp_path):
    """Boards in the test's own directory, each closed (its daemons stopped)
    when the test ends. A daemon that a signal ended which the case did not
    send (a crash: SIGSEGV, SIGABRT, SIGBUS, ...) fails the case, even one
    that had asserted all it wanted."""
    boards = []

    def make(**options):
        board = simboard.Board(tmp_path / ("board%d" % len(boards)), **options)
        boards.append(board)
        return board

    yield make
    for board in boards:
        board.close()
    crashed = ["the daemon of pid %s ended by %s, which the case did not send; stderr: %r"
               % (daemon.pid, daemon.unsent_signal().name, daemon.stderr_text())
               for board in boards for daemon in board.daemons() if daemon.unsent_signal()]
    if crashed:
        pytest.fail("\n".join(crashed), pytrace=False)
