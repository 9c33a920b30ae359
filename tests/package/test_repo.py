# SPDX-License-Identifier: Apache-2.0
"""The apt repository tools/repo makes of the packages tools/package built,
signed with a throw-away key, at ${TARNVALE_REPO_DIR}, where the package
suites of every release take it from: one suite a release, each with its
own release's build of the checkout's version for both architectures and
the source, its Release signed in both of apt's forms by that key alone."""

import gzip
import os
import shutil
import subprocess

import pytest

PACKAGE_DIR = os.environ["TARNVALE_PACKAGE_DIR"]
SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]
REPO_DIR = os.environ["TARNVALE_REPO_DIR"]
TOOLS = os.path.join(SOURCE_DIR, "tools")
KEYRING = os.path.join(REPO_DIR, "tarnvale-archive-keyring.gpg")


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


RELEASES = run([os.path.join(TOOLS, "setup"), "--releases"]).split()
NUMBERS = {"bookworm": "12", "trixie": "13"}
VERSION = run([os.path.join(TOOLS, "changelog"), "--version"]).strip()


def paragraphs(text):
    """The paragraphs of an index, each as {field: value} without the
    continuation lines."""
    return [dict(line.split(": ", 1) for line in block.splitlines() if ": " in line and not line.startswith(" "))
            for block in text.strip().split("\n\n")]


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("gpg") / "home")
    key = run([os.path.join(TOOLS, "repo"), "--make-test-key", home]).strip()
    env = dict(os.environ, GNUPGHOME=home)
    try:
        # The suites of every release use the repository of this build alone.
        shutil.rmtree(REPO_DIR, ignore_errors=True)
        result = subprocess.run([os.path.join(TOOLS, "repo"), "--key", key, REPO_DIR, PACKAGE_DIR],
                                capture_output=True, text=True, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env, check=True)
    return REPO_DIR


@pytest.mark.parametrize("release", RELEASES)
def test_release_is_signed_by_the_key_beside_it(repo, release):
    dists = os.path.join(repo, "dists", release)
    run(["gpgv", "--keyring", KEYRING, os.path.join(dists, "InRelease")])
    run(["gpgv", "--keyring", KEYRING, os.path.join(dists, "Release.gpg"), os.path.join(dists, "Release")])
    with open(os.path.join(dists, "Release")) as handle:
        (fields,) = paragraphs(handle.read().split("\nMD5Sum:")[0])
    assert (fields["Origin"], fields["Codename"]) == ("tarnvale", release)
    assert fields["Architectures"].split() == ["amd64", "arm64"]


@pytest.mark.parametrize("release", RELEASES)
@pytest.mark.parametrize("arch", ["amd64", "arm64"])
def test_each_suite_has_its_own_releases_build(repo, release, arch):
    path = os.path.join(repo, "dists", release, "main", "binary-" + arch, "Packages")
    with open(path) as handle:
        listed = {(p["Package"], p["Version"], p["Architecture"]) for p in paragraphs(handle.read())}
    version = "%s~deb%su1" % (VERSION, NUMBERS[release])
    assert listed == {("tarnvale", version, arch), ("tarnvale-dbgsym", version, arch)}


@pytest.mark.parametrize("release", RELEASES)
def test_each_suite_has_its_own_releases_source(repo, release):
    with gzip.open(os.path.join(repo, "dists", release, "main", "source", "Sources.gz"), "rt") as handle:
        listed = {(p["Package"], p["Version"]) for p in paragraphs(handle.read())}
    assert listed == {("tarnvale", "%s~deb%su1" % (VERSION, NUMBERS[release]))}
