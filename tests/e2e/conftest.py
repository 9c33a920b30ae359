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
    when the test ends."""
    boards = []

    def make(**options):
        board = simboard.Board(tmp_path / ("board%d" % len(boards)), **options)
        boards.append(board)
        return board

    yield make
    for board in boards:
        board.close()
