# SPDX-License-Identifier: Apache-2.0
"""Phased publishes of tools/repo, with stand-in uploads: the share in the
indexes of the phased version alone, kept by a refresh, widened, halted;
and this machine's apt on apt roots of their own machine-ids taking a
share, a wider one, everything, and after a halt nothing more, while those
that took the halted version keep it. The host's apt, outside any chroot,
weighs the phase as a booted board's does."""

import os
import re
import subprocess

import pytest

import releases
from aptroot import AptRoot
from repository import built, keys, tools_repo, uploads, verify

RELEASE = releases.NAMES[0]
BOARDS = 24


@pytest.fixture(scope="module")
def key():
    with keys() as (home, made):
        yield home, made[0]


def publish(key, repo, *options, packages=None):
    result = tools_repo("--key", key[1], *options, str(repo), *([str(packages)] if packages else []), home=key[0])
    assert result.returncode == 0, result.stderr
    return result


def entries(repo, release):
    """{version: Phased-Update-Percentage or None} of tarnvale in a suite's
    index (the stand-ins are amd64's)."""
    with open(os.path.join(repo, "dists", release, "main", "binary-amd64", "Packages")) as index:
        text = index.read()
    found = {}
    for block in text.strip().split("\n\n"):
        if re.search(r"^Package: tarnvale$", block, re.M):
            phase = re.search(r"^Phased-Update-Percentage: (\d+)$", block, re.M)
            found[re.search(r"^Version: (\S+)$", block, re.M).group(1)] = phase and int(phase.group(1))
    return found


def phases(repo):
    with open(os.path.join(repo, "state", "phases")) as state:
        return {line.split()[0]: line.split()[1:3] for line in state}


def test_a_phased_version_carries_its_share_through_refreshes_and_steps_and_leaves_when_halted(key, tmp_path):
    repo = tmp_path / "repo"
    publish(key, repo, packages=uploads(tmp_path / "one", "1.0.0"))
    publish(key, repo, "--phase", "10", packages=uploads(tmp_path / "two", "1.0.1"))
    for release in releases.NAMES:
        assert entries(repo, release) == {built("1.0.0", release): None, built("1.0.1", release): 10}
        assert phases(repo)[release] == [built("1.0.1", release), "10"]
    verify(str(repo))

    publish(key, repo, "--refresh")
    assert entries(repo, RELEASE)[built("1.0.1", RELEASE)] == 10
    since = open(os.path.join(repo, "state", "phases")).read().split()[3]
    publish(key, repo, "--phase", "50")
    assert entries(repo, RELEASE)[built("1.0.1", RELEASE)] == 50
    assert open(os.path.join(repo, "state", "phases")).read().split()[3] == since, "the phase's start moved"

    publish(key, repo, "--halt")
    verify(str(repo))
    for release in releases.NAMES:
        assert entries(repo, release) == {built("1.0.0", release): None}
        assert phases(repo)[release] == [built("1.0.1", release), "halted"]
        assert not [name for name in os.listdir(repo / "pool" / release) if built("1.0.1", release) in name]
        assert sorted(os.listdir(repo / "halted" / release)) == ["tarnvale_%s_amd64.deb" % built("1.0.1", release)]

    again = tools_repo("--key", key[1], str(repo), str(tmp_path / "two"), home=key[0])
    assert (again.returncode, again.stderr) == (
        1, "tools/repo: %s halted tarnvale %s; publish a build above it\n" % (RELEASE, built("1.0.1", RELEASE)))
    # A build above it goes to every board, and the phases are done.
    publish(key, repo, packages=uploads(tmp_path / "three", "1.0.2"))
    assert entries(repo, RELEASE) == {built("1.0.0", RELEASE): None, built("1.0.2", RELEASE): None}
    assert phases(repo) == {}


@pytest.mark.parametrize("arguments, status, message", [
    (["--phase", "0"], 2, "tools/repo: --phase 0 is not a percentage of the boards from 1 to 100\n"),
    (["--phase", "101"], 2, "tools/repo: --phase 101 is not a percentage of the boards from 1 to 100\n"),
    (["--phase", "ten"], 2, "tools/repo: --phase ten is not a percentage of the boards from 1 to 100\n"),
    (["--phase", "20"], 1, "tools/repo: %s holds no version of %s being phased; publish one with --phase\n"),
    (["--halt"], 1, "tools/repo: %s holds no version of %s being phased; publish one with --phase\n"),
])
def test_a_step_without_a_phased_version_or_with_no_share_is_refused_and_changes_nothing(
        key, tmp_path, arguments, status, message):
    repo = tmp_path / "repo"
    publish(key, repo, packages=uploads(tmp_path / "one", "1.0.0"))
    before = sorted(os.listdir(repo / "dists" / RELEASE))
    with open(repo / "dists" / RELEASE / "InRelease", "rb") as signed:
        release = signed.read()
    result = tools_repo("--key", key[1], *arguments, str(repo), home=key[0])
    assert (result.returncode, result.stderr) == (status, message.replace("%s", str(repo), 1).replace(
        "%s", RELEASE, 1))
    assert sorted(os.listdir(repo / "dists" / RELEASE)) == before
    with open(repo / "dists" / RELEASE / "InRelease", "rb") as signed:
        assert signed.read() == release


def test_apt_on_boards_of_their_own_machine_ids_takes_the_share_widens_with_it_and_never_the_halted_version(
        key, tmp_path):
    repo = tmp_path / "repo"
    publish(key, repo, packages=uploads(tmp_path / "one", "1.0.0"))
    keyring = (repo / "tarnvale-archive-keyring.gpg").read_bytes()
    old, new = built("1.0.0", RELEASE), built("1.0.1", RELEASE)
    # Not SOURCE_DATE_EPOCH: with it set, apt takes every phased update.
    os.environ.pop("SOURCE_DATE_EPOCH", None)
    boards = []
    for number in range(BOARDS):
        board = AptRoot(tmp_path / ("board-%d" % number), "file:%s" % repo, RELEASE, keyring)
        (board.root / "etc/machine-id").write_text("%032x\n" % (number * 7919 + 1))
        (board.root / "var/lib/dpkg/status").write_text(
            "Package: tarnvale\nStatus: install ok installed\nVersion: %s\nArchitecture: amd64\n"
            "Maintainer: none\nDescription: stand-in\n" % old)
        boards.append(board)

    def upgrade():
        """Each board's apt-get upgrade, taken: the versions they run."""
        for board in boards:
            assert board.update().ok
            simulated = board.apt("-s", "upgrade").stdout
            taken = re.search(r"^Inst tarnvale \[\S+\] \((\S+) ", simulated, re.M)
            if taken:
                status = board.root / "var/lib/dpkg/status"
                status.write_text(re.sub(r"^Version: .*$", "Version: " + taken.group(1), status.read_text(),
                                         flags=re.M))
        return [re.search(r"^Version: (\S+)$", (board.root / "var/lib/dpkg/status").read_text(), re.M).group(1)
                for board in boards]

    publish(key, repo, "--phase", "30", packages=uploads(tmp_path / "two", "1.0.1"))
    at_30 = upgrade()
    assert 0 < at_30.count(new) < BOARDS, at_30
    publish(key, repo, "--phase", "60")
    at_60 = upgrade()
    assert at_30.count(new) < at_60.count(new) < BOARDS, at_60
    assert all(now == new for then, now in zip(at_30, at_60) if then == new), "a board went back"

    publish(key, repo, "--halt")
    assert upgrade() == at_60, "a board took the halted version or went back"
    published = publish(key, repo, packages=uploads(tmp_path / "three", "1.0.2"))
    assert published.returncode == 0
    assert upgrade() == [built("1.0.2", RELEASE)] * BOARDS


def test_a_board_in_a_chroot_takes_every_phased_update(key, tmp_path):
    """Why a board's phasing is proven on booted boards: apt in a chroot,
    as in an image build or a container, takes the phased version whatever
    its share."""
    repo = tmp_path / "repo"
    publish(key, repo, packages=uploads(tmp_path / "one", "1.0.0"))
    publish(key, repo, "--phase", "1", packages=uploads(tmp_path / "two", "1.0.1"))
    board = AptRoot(tmp_path / "board", "file:%s" % repo, RELEASE, (repo / "tarnvale-archive-keyring.gpg").read_bytes())
    (board.root / "var/lib/dpkg/status").write_text(
        "Package: tarnvale\nStatus: install ok installed\nVersion: %s\nArchitecture: amd64\n"
        "Maintainer: none\nDescription: stand-in\n" % built("1.0.0", RELEASE))
    assert board.update().ok
    ids = ["%032x" % number for number in range(1, 41)]
    outside = [one for one in ids
               if "Inst tarnvale" not in board.apt("-o", "APT::Machine-ID=" + one, "-s", "upgrade").stdout]
    assert outside, "every machine-id inside a 1% share"
    # ischroot answering yes, as in a chroot.
    yes = tmp_path / "ischroot"
    yes.write_text("#!/bin/sh\nexit 0\n")
    yes.chmod(0o755)
    chrooted = board.apt("-o", "APT::Machine-ID=" + outside[0], "-o", "Dir::Bin::ischroot=%s" % yes, "-s", "upgrade")
    assert "Inst tarnvale" in chrooted.stdout, chrooted.stdout
    assert subprocess.run(["ischroot"]).returncode != 0, "this machine's suite runs in a chroot"
