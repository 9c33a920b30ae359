# SPDX-License-Identifier: Apache-2.0
"""What tools/package puts into the packages of a checkout, tried on a clone
of this one whose build root is a stand-in that keeps the tree each release
would build and the content it is named after: the commit's tracked files
alone, whatever the working tree holds (a signing key made in the tree, an
edited file, a file not yet added), unless --uncommitted asks for the working
tree's content, which then gets a version of its own."""

import os
import shutil
import subprocess
import tarfile

import pytest
import releases

SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]

# Keeps what tools/package hands each release's build: the tree, and the git
# tree it is named after when that is uncommitted work (after the one
# architecture to build, empty for both).
STAND_IN_BUILDROOT = """#!/bin/sh
set -eu
while [ "$1" != --release-build ]; do shift; done
release=$(basename "$2")
mkdir -p "$2/source" "$2/arm64"
tar -C "$2/tree" -cf "$2/source/tree-$release.tar" .
printf '%s' "${4:-}" >"$2/source/content-$release"
"""

KEY = "keys/private-keys-v1.d/0123456789ABCDEF.key"
SAMPLE = "packaging/tarn-vale-params.ini"


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


class Clone:
    """A clone with this tree's tools/package and tools/changelog, committed or
    not, and the stand-in build root, committed."""

    def __init__(self, path):
        run(["git", "clone", "-q", "file://" + SOURCE_DIR, str(path)])
        self.path = path
        for tool in ("package", "changelog"):
            shutil.copy(os.path.join(SOURCE_DIR, "tools", tool), path / "tools" / tool)
        (path / "tools" / "buildroot").write_text(STAND_IN_BUILDROOT)
        self.git("add", "-A")
        self.git("-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit", "-q", "-m", "Tools: the stand-ins")

    def git(self, *arguments):
        return run(["git", "-C", str(self.path), *arguments]).strip()

    def package(self, out, *options):
        return subprocess.run([str(self.path / "tools" / "package"), *options, str(out)], capture_output=True,
                              text=True)

    def status(self):
        return set(run(["git", "-C", str(self.path), "status", "--porcelain"]).splitlines())

    def committed(self, path):
        return run(["git", "-C", str(self.path), "show", "HEAD:" + path])


def built(out, release):
    """The tree one release's build was given, {path: bytes}, and the
    content it is named after."""
    with tarfile.open(out / ("tree-%s.tar" % release)) as tar:
        files = {os.path.normpath(member.name): tar.extractfile(member).read()
                 for member in tar.getmembers() if member.isfile()}
    return files, (out / ("content-" + release)).read_text()


@pytest.fixture
def worked_on(tmp_path):
    """A clone with a key made in the tree, an edited sample and a new file
    not yet added."""
    clone = Clone(tmp_path / "clone")
    key = clone.path / KEY
    key.parent.mkdir(parents=True)
    key.write_text("(private-key (ecc (curve Ed25519)))\n")
    with open(clone.path / SAMPLE, "a") as handle:
        handle.write("; tried on a board\n")
    (clone.path / "src" / "New.cpp").write_text("// not yet added\n")
    return clone


def test_a_build_holds_the_commits_files_alone(worked_on, tmp_path):
    out = tmp_path / "out"
    result = worked_on.package(out)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "without the tree's uncommitted changes (tools/package --uncommitted builds them)" in result.stderr
    tracked = set(worked_on.git("ls-tree", "-r", "--name-only", "HEAD").splitlines())
    for release in releases.NAMES:
        files, content = built(out, release)
        assert set(files) == tracked and content == ""
        assert files[SAMPLE].decode() == worked_on.committed(SAMPLE)
    assert set(os.listdir(worked_on.path / "keys" / "private-keys-v1.d")) == {os.path.basename(KEY)}
    assert worked_on.status() == {" M " + SAMPLE, "?? keys/", "?? src/New.cpp"}


def test_uncommitted_work_is_built_only_when_asked_for_and_named_by_its_content(worked_on, tmp_path):
    out = tmp_path / "out"
    worked_on.git("add", "src/New.cpp")
    index = worked_on.git("ls-files", "-s")
    result = worked_on.package(out, "--uncommitted")
    assert result.returncode == 0, result.stdout + result.stderr
    tracked = set(worked_on.git("ls-tree", "-r", "--name-only", "HEAD").splitlines())
    for release in releases.NAMES:
        files, content = built(out, release)
        # The key stays out all the same: it was never added.
        assert set(files) == tracked | {"src/New.cpp"}
        assert files[SAMPLE].decode() == (worked_on.path / SAMPLE).read_text()
        assert run(["git", "-C", str(worked_on.path), "ls-tree", "-r", "--name-only", content]).split() == \
            sorted(tracked | {"src/New.cpp"})
    # Neither the index nor the working tree changed.
    assert worked_on.git("ls-files", "-s") == index
    assert worked_on.status() == {"A  src/New.cpp", " M " + SAMPLE, "?? keys/"}
    # The version says so and names that content, above the commit's own.
    committed = run([str(worked_on.path / "tools" / "changelog"), "--version"]).strip()
    version = run([str(worked_on.path / "tools" / "changelog"), "--uncommitted", content, "--version"]).strip()
    assert version == "%s.dirty.%s" % (committed, worked_on.git("rev-parse", "--short=7", content))


def test_uncommitted_build_of_a_clean_tree_is_the_commits(tmp_path):
    clone = Clone(tmp_path / "clone")
    out = tmp_path / "out"
    result = clone.package(out, "--uncommitted")
    assert result.returncode == 0, result.stdout + result.stderr
    assert all(built(out, release)[1] == "" for release in releases.NAMES)


def test_an_unknown_option_is_refused(tmp_path):
    result = Clone(tmp_path / "clone").package(tmp_path / "out", "--uncomitted")
    assert result.returncode == 2 and result.stderr.startswith("usage: tools/package")
