# SPDX-License-Identifier: Apache-2.0
"""tools/rollout's gate on a real Prometheus: stand-in boards, each a small
server of tarnvale_info and a figure an alert rule of the stage's reads
(the gate reads any alert, not the package's rules), scraped by the
fleet's Prometheus; the repository of stand-in uploads phased by
tools/repo. Each case is one run of tools/rollout after the boards' states
are in Prometheus: what it decided, what it logged, and the repository's
phase afterwards."""

import http.server
import os
import subprocess
import threading
import time

import pytest
import yaml

import releases
from repository import SOURCE_DIR, built, keys, tools_repo, uploads
from system import fleet

RELEASE = releases.NAMES[0]
OLD, NEW = "1.0.0", "1.0.1"
ROLLOUT = os.path.join(SOURCE_DIR, "tools", "rollout")
RULES = yaml.safe_dump({"groups": [{"name": "stand-in", "rules": [
    {"alert": "StandInBroken", "expr": "stand_in_broken == 1", "labels": {"severity": "critical"}},
    {"alert": "StandInSlowly", "expr": "stand_in_slowly == 1", "for": "1h"},
]}]})
SAMPLE_WAIT = 60


class StandIn:
    """A board's metrics: its version (None: a host of the fleet's that is
    no board), and whether it is broken (firing at once) or slowly going
    wrong (pending for an hour)."""

    def __init__(self, version):
        self.version, self.broken, self.slowly = version, 0, 0
        board = self

        class Metrics(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                info = 'tarnvale_info{version="%s"} 1\n' % board.version if board.version else ""
                body = ('%sstand_in_broken %d\nstand_in_slowly %d\n' % (info, board.broken, board.slowly)).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Metrics)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        self.target = "127.0.0.1:%d" % self._server.server_address[1]

    def close(self):
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture(scope="module")
def key():
    with keys() as (home, made):
        yield home, made[0]


@pytest.fixture
def fleet_of(tmp_path):
    """fleet_of(versions): stand-in boards of those versions and the
    Prometheus that scrapes them."""
    started = []

    def make(versions):
        boards = [StandIn(version) for version in versions]
        started.extend(boards)
        (tmp_path / "prometheus").mkdir()
        server = fleet.Server(tmp_path / "prometheus", [board.target for board in boards], RULES).__enter__()
        started.append(server)
        server.wait_for(lambda: len(server.query("up == 1")) == len(boards), SAMPLE_WAIT, "every board scraped")
        return boards, server

    yield make
    for one in reversed(started):
        if isinstance(one, StandIn):
            one.close()
        else:
            one.__exit__()


def phased(key, tmp_path):
    repo = tmp_path / "repo"
    for version in (OLD, NEW):
        options = ["--phase", "10"] if version == NEW else []
        result = tools_repo("--key", key[1], *options, str(repo), str(uploads(tmp_path / version, version)),
                            home=key[0])
        assert result.returncode == 0, result.stderr
    return repo


def rollout(key, repo, url, *options):
    return subprocess.run([ROLLOUT, "--prometheus", url, "--key", key[1], "--steps", "10,50,100", *options,
                           str(repo)], capture_output=True, text=True, env=dict(os.environ, GNUPGHOME=key[0]))


def phase(repo):
    with open(os.path.join(repo, "state", "phases")) as state:
        return {line.split()[0]: line.split()[2] for line in state}[RELEASE]


def settled(server, expression, count):
    server.wait_for(lambda: len(server.query(expression)) == count, SAMPLE_WAIT,
                    "%s on %d boards" % (expression, count))


# Each case: the boards' versions, what goes wrong on which (index) before
# the phase began and after, the options, and the decision.
@pytest.mark.parametrize("before, after, options, decided, share", [
    ({}, {}, [], "widened to 50%", "50"),
    # A host that is no board (the repository's, say) alerting since.
    ({}, {3: "broken"}, [], "widened to 50%", "50"),
    # An alert of a board on the new version halts.
    ({}, {1: "broken"}, [], "halted, firing on", "halted"),
    # A board still showing the version before (its new daemon never
    # started) whose alert began after the phase halts too.
    ({}, {0: "broken"}, [], "halted, firing on", "halted"),
    # One firing already before the phase, on the old version, does not.
    ({0: "broken"}, {}, [], "widened to 50%", "50"),
    ({}, {1: "slowly"}, [], "held while alerts are pending", "10"),
    ({}, {}, ["--min-boards", "2"], "held until 2 boards run it", "10"),
    ({}, {}, ["--soak", "1h"], "s soak", "10"),
], ids=["healthy", "no-board-firing-since", "new-version-firing", "old-version-firing-since", "firing-before",
        "pending", "too-few", "soaking"])
def test_the_gate_widens_holds_or_halts_by_the_boards_alerts(key, tmp_path, fleet_of, before, after, options, decided,
                                                             share):
    boards, server = fleet_of([built(OLD, RELEASE), built(NEW, RELEASE), built(OLD, RELEASE), None])

    def go_wrong(what):
        for index, how in what.items():
            setattr(boards[index], how, 1)
        settled(server, 'ALERTS{alertstate="firing"}', sum(board.broken for board in boards))
        settled(server, 'ALERTS{alertstate="pending"}', sum(board.slowly for board in boards))

    go_wrong(before)
    # The phase begins a second after any alert before it.
    time.sleep(1.5)
    repo = phased(key, tmp_path)
    go_wrong(after)
    result = rollout(key, repo, server.url, "--soak", "0s", *options)
    assert result.returncode == 0, result.stderr
    line = result.stdout.strip()
    assert decided in line and phase(repo) == share, line
    # The figures it decided on.
    on_new = "%s at 10%%: 1 boards on it" % " ".join(sorted(built(NEW, release) for release in releases.NAMES))
    assert line.startswith("tools/rollout: " + on_new), line
    assert "boards on each version: %s 2, %s 1" % (built(OLD, RELEASE), built(NEW, RELEASE)) in line, line


def test_a_prometheus_that_cannot_be_asked_changes_nothing(key, tmp_path):
    repo = phased(key, tmp_path)
    with open(os.path.join(repo, "dists", RELEASE, "InRelease"), "rb") as signed:
        release = signed.read()
    result = rollout(key, repo, "http://127.0.0.1:9")
    assert result.returncode == 1
    assert result.stdout.startswith("tools/rollout: cannot ask http://127.0.0.1:9 ("), result.stdout
    assert result.stdout.endswith("): the rollout stays at 10%\n"), result.stdout
    assert phase(repo) == "10"
    with open(os.path.join(repo, "dists", RELEASE, "InRelease"), "rb") as signed:
        assert signed.read() == release
