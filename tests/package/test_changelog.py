# SPDX-License-Identifier: Apache-2.0
"""The version and changelog tools/changelog gives a checkout, tried on a
clone of this one with commits of its own: every commit a higher version
than the last, on both Debian releases, and below the next release; the new
commit's subject in each release's entry; the release step; a shallow clone
refused, and a tree that is not a checkout (an unpacked source package, whose
debian/changelog is already the built one)."""

import os
import shutil
import subprocess

import pytest
import releases

SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]
BUILDS = {name: releases.value(name, "number") for name in releases.NAMES}


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def newer(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "gt", b]).returncode == 0


class Clone:
    def __init__(self, path, *options):
        run(["git", "clone", "-q", *options, "file://" + SOURCE_DIR, str(path)])
        self.path = path
        # This tree's tool, committed or not.
        shutil.copy(os.path.join(SOURCE_DIR, "tools", "changelog"), path / "tools" / "changelog")

    def changelog(self, *arguments, check=True):
        return subprocess.run([str(self.path / "tools" / "changelog"), *arguments], capture_output=True, text=True,
                              check=check)

    def version(self):
        return self.changelog("--version").stdout.strip()

    def commit(self, subject):
        with open(self.path / "src" / "Changed.txt", "a") as handle:
            handle.write(subject + "\n")
        run(["git", "-C", str(self.path), "add", "-A"])
        run(["git", "-C", str(self.path), "-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit", "-q",
             "-m", subject])


@pytest.fixture
def clone(tmp_path):
    return Clone(tmp_path / "clone")


def test_every_commit_gives_a_higher_version_on_both_releases(clone):
    versions = [clone.version()]
    for subject in ("Daemon: a first change", "Unit: a second change"):
        clone.commit(subject)
        versions.append(clone.version())
        for codename, number in BUILDS.items():
            log = clone.changelog("--build", codename, number).stdout
            parts = log.split("\n\n")
            assert parts[:2] == ["tarnvale (%s~deb%su1) %s; urgency=medium" % (versions[-1], number, codename),
                                 "  * Build for Debian %s (%s)." % (number, codename)]
            assert parts[3] == "tarnvale (%s) UNRELEASED; urgency=medium" % versions[-1]
            assert parts[4].splitlines()[0] == "  * " + subject
            # Newer than the entry below, as lintian wants.
            stamps = [int(run(["dpkg-parsechangelog", "-l", "-", "-S", "Timestamp", "-o", str(offset), "-c", "1"],
                              input=log)) for offset in (0, 1)]
            assert stamps[0] > stamps[1]
    suffixes = ["~deb%su1" % number for number in BUILDS.values()]
    for older, later in zip(versions, versions[1:]):
        for build in suffixes:
            assert newer(later + build, older + build), (later, older)
    release = run(["dpkg-parsechangelog", "-l", str(clone.path / "debian" / "changelog"), "-S", "Version"]).strip()
    # Snapshots between the last release and the next one.
    following = release.rsplit(".", 1)[0] + ".%d" % (int(release.rsplit(".", 1)[1]) + 1)
    for version in versions[1:]:
        assert newer(version + suffixes[0], release + suffixes[1])
        assert newer(following + suffixes[0], version + suffixes[1])
        assert newer(version + suffixes[1], version + suffixes[0])


def test_a_release_is_one_commit_and_the_next_commit_is_above_it(clone):
    clone.commit("Daemon: a change before the release")
    snapshot = clone.version()
    clone.changelog("--release", "9.1.0")
    clone.commit("Release: 9.1.0")
    assert clone.version() == "9.1.0" and newer("9.1.0", snapshot)
    # The release's build: an entry of its own above the release's.
    built = clone.changelog("--build", "trixie", "13").stdout.split("\n\n")
    assert built[:2] == ["tarnvale (9.1.0~deb13u1) trixie; urgency=medium", "  * Build for Debian 13 (trixie)."]
    log = (clone.path / "debian" / "changelog").read_text()
    assert log.startswith("tarnvale (9.1.0) unstable; urgency=medium\n\n  * Daemon: a change before the release\n")
    assert "project(tarnvale VERSION 9.1.0 " in (clone.path / "CMakeLists.txt").read_text()
    clone.commit("Daemon: a change after the release")
    assert newer(clone.version(), "9.1.0") and newer("9.1.1", clone.version())
    # Not below the last release.
    assert clone.changelog("--release", "9.0.9", check=False).returncode == 1


@pytest.mark.parametrize("release", [
    # Both sort below the snapshots 1.0.0+git<commits>.<commit> already made.
    "1.0.0+1", "1.0.0a",
])
def test_a_release_below_a_snapshot_already_made_is_refused(clone, release):
    clone.commit("Daemon: a change after the release")
    result = clone.changelog("--release", release, check=False)
    assert result.returncode == 1
    expected = "tools/changelog: %s is not above this checkout's version, %s\n" % (release, clone.version())
    assert result.stderr == expected
    assert run(["git", "-C", str(clone.path), "status", "--porcelain", "debian", "CMakeLists.txt"]) == ""


def test_uncommitted_work_is_above_its_commit_and_below_the_next(clone):
    clone.commit("Daemon: a change")
    committed = clone.version()
    (clone.path / "src" / "Changed.txt").write_text("uncommitted\n")
    run(["git", "-C", str(clone.path), "add", "-A"])
    work = run(["git", "-C", str(clone.path), "write-tree"]).strip()
    version = clone.changelog("--uncommitted", work, "--version").stdout.strip()
    assert version == committed + ".dirty." + work[:7]
    log = clone.changelog("--uncommitted", work, "--build", "trixie", "13").stdout
    assert log.startswith("tarnvale (%s~deb13u1) trixie;" % version)
    # The commit's own content names the commit's version.
    head = run(["git", "-C", str(clone.path), "rev-parse", "HEAD^{tree}"]).strip()
    assert clone.changelog("--uncommitted", head, "--version").stdout.strip() == committed
    clone.commit("Daemon: the change committed")
    for build in ("~deb12u1", "~deb13u1"):
        assert newer(version + build, committed + build) and newer(clone.version() + build, version + build)


def test_a_shallow_clone_is_refused(tmp_path):
    result = Clone(tmp_path / "shallow", "--depth", "1").changelog("--version", check=False)
    assert result.returncode == 1 and "shallow" in result.stderr


def test_a_tree_that_is_not_a_checkout_is_refused(clone, tmp_path):
    # Here inside this checkout's build tree, whose git must not answer for it.
    tree = tmp_path / "unpacked"
    shutil.copytree(clone.path, tree, ignore=shutil.ignore_patterns(".git"))
    result = subprocess.run([str(tree / "tools" / "changelog"), "--version"], capture_output=True, text=True)
    assert result.returncode == 1 and "not a git checkout" in result.stderr
