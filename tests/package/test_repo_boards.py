# SPDX-License-Identifier: Apache-2.0
"""The repository tools/repo keeps, as the boards' apt of this release
takes it while the operator works on it: every publish and refresh seen
whole by apt-get update looping against it over http, and README.Debian's
key rotation, with the refresh timer's command left naming the old key run
between every step, followed by boards of every kind. The boards are apt
roots (aptroot), the uploads stand-ins."""

import configparser
import functools
import http.server
import os
import shlex
import threading

import pytest
import releases
import repository
from aptroot import AptRoot
from repository import tools_repo

SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]
UNIT = os.path.join(SOURCE_DIR, "tools", "tarnvale-repo-refresh.service")


def version(number):
    return "1.0.0+git%d.abcdef0" % number


@pytest.fixture
def served(tmp_path):
    """An http server of 127.0.0.1 serving tmp_path/repo, as a web server
    serves a repository: each file as it is when asked for."""
    root = tmp_path / "repo"
    root.mkdir()

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *arguments):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(root)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield root, "http://127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def test_apt_never_sees_a_half_written_repository_while_it_is_published_and_refreshed(served, tmp_path):
    """Boards update in a loop while the operator publishes 30 versions and
    refreshes 30 times; each board's every apt-get update succeeds."""
    repo, uri = served
    with repository.keys() as (home, (key,)):
        first = tools_repo("--key", key, str(repo), str(repository.uploads(tmp_path / "v0", version(0))), home=home)
        assert first.returncode == 0, first.stdout + first.stderr
        boards = [AptRoot(tmp_path / ("board-%d" % number), uri, releases.NAMES[number % len(releases.NAMES)],
                          (repo / "tarnvale-archive-keyring.gpg").read_bytes()) for number in range(2)]
        stop = threading.Event()
        failures, updates = [], []

        def loop(board):
            while not stop.is_set():
                result = board.update()
                updates.append(result.ok)
                if not result.ok:
                    failures.append(result.stdout + result.stderr)

        threads = [threading.Thread(target=loop, args=(board,)) for board in boards]
        for thread in threads:
            thread.start()
        try:
            for number in range(1, 31):
                published = tools_repo("--key", key, str(repo),
                                       str(repository.uploads(tmp_path / ("v%d" % number), version(number))),
                                       home=home)
                assert published.returncode == 0, published.stdout + published.stderr
                refreshed = tools_repo("--key", key, "--refresh", str(repo), home=home)
                assert refreshed.returncode == 0, refreshed.stdout + refreshed.stderr
        finally:
            stop.set()
            for thread in threads:
                thread.join()
    assert failures == [] and len(updates) >= 60, (len(updates), failures[:3])
    for board in boards:
        assert board.update().ok
        assert board.candidate("tarnvale") == repository.built(version(30), board.suite)


def timer_command(repo, key, metrics):
    """The refresh unit's ExecStart as the operator installed it, naming
    KEY, on this checkout and REPO."""
    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.optionxform = str
    unit.read(UNIT)
    command = shlex.split(unit["Service"]["ExecStart"])
    assert command[0] == "/srv/tarnvale/checkout/tools/repo" and command[-1] == "/srv/tarnvale/repo"
    command[0] = os.path.join(SOURCE_DIR, "tools", "repo")
    command[-1] = str(repo)
    command[command.index("--key") + 1] = key
    command[command.index("--metrics") + 1] = str(metrics)
    return command


def test_a_key_rotation_keeps_every_board_updating_with_a_stale_refresh_timer(served, tmp_path):
    """README.Debian's three steps from A to B, with the timer's command
    still naming A run after each. Boards: one that follows the keyring
    package, one that does too and moves from the first release to the last
    halfway, and one first installed from the keyring file beside the
    repository at every step. None may fail an update, or warn."""
    repo, uri = served
    metrics = tmp_path / "tarnvale-repo.prom"
    with repository.keys(2) as (home, (old, new)):
        steps = [["--key", old], ["--key", old, "--also-key", new], ["--key", new, "--also-key", old],
                 ["--key", new]]
        boards = {}
        for step, keys in enumerate(steps):
            published = tools_repo(*keys, str(repo), str(repository.uploads(tmp_path / ("v%d" % step),
                                                                            version(step))), home=home)
            assert published.returncode == 0, published.stdout + published.stderr
            if step == 0:
                for kind in ("following", "moving"):
                    boards[kind] = AptRoot(tmp_path / kind, uri, releases.NAMES[0],
                                           (repo / "tarnvale-archive-keyring.gpg").read_bytes())
            if step == 2:
                boards["moving"].move(uri, releases.NAMES[-1])
            for timer in (False, True):
                if timer:
                    before = repository.snapshot(repo)
                    result = repository.run_command(timer_command(repo, old, metrics), home)
                    text = metrics.read_text()
                    if step < 3:
                        assert result.returncode == 0, result.stdout + result.stderr
                        assert "tarnvale_repo_refresh_success 1\n" in text
                    else:
                        # Rotated out: refused, the repository as it was.
                        assert result.returncode == 1
                        assert "not %s: a refresh signs with those" % old in result.stderr
                        assert repository.snapshot(repo) == before
                        assert "tarnvale_repo_refresh_success 0\n" in text
                    # The keyring of a first install is never narrowed by it.
                    assert (repository.snapshot(repo)["tarnvale-archive-keyring.gpg"]
                            == before["tarnvale-archive-keyring.gpg"])
                fresh = AptRoot(tmp_path / ("fresh-%d-%d" % (step, timer)), uri, releases.NAMES[step % 2],
                                (repo / "tarnvale-archive-keyring.gpg").read_bytes())
                for kind, board in list(boards.items()) + [("fresh", fresh)]:
                    result = board.update()
                    assert result.ok, (step, timer, kind, result.stdout + result.stderr)
                    board.take_keyring_package()
                    assert board.candidate("tarnvale") == repository.built(version(step), board.suite), kind
    for board in boards.values():
        assert board.installed == repository.keyring_version(repo)
