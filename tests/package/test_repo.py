# SPDX-License-Identifier: Apache-2.0
"""The apt repository tools/repo makes of the packages tools/package built,
signed with a throw-away key, at ${TARNVALE_REPO_DIR}, where the package
suites of every release take it from: one suite a release, each with its
own release's build of the checkout's version for both architectures and
the source, its Release signed in both of apt's forms by that key alone."""

import datetime
import email.utils
import filecmp
import functools
import gzip
import hashlib
import os
import shutil
import subprocess
import tempfile

import pytest
import releases

PACKAGE_DIR = os.environ["TARNVALE_PACKAGE_DIR"]
SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]
REPO_DIR = os.environ["TARNVALE_REPO_DIR"]
TOOLS = os.path.join(SOURCE_DIR, "tools")
KEYRING = os.path.join(REPO_DIR, "tarnvale-archive-keyring.gpg")


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


VERSION = run([os.path.join(TOOLS, "changelog"), "--version"]).strip()


def paragraphs(text):
    """The paragraphs of an index, each as {field: value} without the
    continuation lines."""
    return [dict(line.split(": ", 1) for line in block.splitlines() if ": " in line and not line.startswith(" "))
            for block in text.strip().split("\n\n")]


@pytest.fixture(scope="module")
def key():
    """The throw-away signing key: its GNUPGHOME and its fingerprint. Outside
    the tree, as tools/repo wants, where a build directory inside it is not;
    and on a short path, as gpg-agent's socket lives there."""
    keys = tempfile.mkdtemp(prefix="tarnvale-keys-")
    home = os.path.join(keys, "gnupg")
    try:
        yield home, run([os.path.join(TOOLS, "repo"), "--make-test-key", home]).strip()
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=dict(os.environ, GNUPGHOME=home), check=False)
        shutil.rmtree(keys)


def tools_repo(*arguments, home):
    return subprocess.run([os.path.join(TOOLS, "repo"), *arguments], capture_output=True, text=True,
                          env=dict(os.environ, GNUPGHOME=home))


@pytest.fixture(scope="module")
def repo(key):
    home, fingerprint = key
    # The suites of every release use the repository of this build alone.
    shutil.rmtree(REPO_DIR, ignore_errors=True)
    result = tools_repo("--key", fingerprint, REPO_DIR, PACKAGE_DIR, home=home)
    assert result.returncode == 0, result.stdout + result.stderr
    return REPO_DIR


@pytest.mark.parametrize("release", releases.NAMES)
def test_release_is_signed_by_the_key_beside_it(repo, release):
    dists = os.path.join(repo, "dists", release)
    run(["gpgv", "--keyring", KEYRING, os.path.join(dists, "InRelease")])
    run(["gpgv", "--keyring", KEYRING, os.path.join(dists, "Release.gpg"), os.path.join(dists, "Release")])
    with open(os.path.join(dists, "Release")) as handle:
        (fields,) = paragraphs(handle.read().split("\nMD5Sum:")[0])
    assert (fields["Origin"], fields["Suite"], fields["Codename"]) == ("tarnvale", release, release)
    assert fields["Architectures"].split() == ["amd64", "arm64"]
    assert validity(fields) == datetime.timedelta(days=7)


def validity(fields):
    return (email.utils.parsedate_to_datetime(fields["Valid-Until"])
            - email.utils.parsedate_to_datetime(fields["Date"]))


def release_fields(repo, release):
    with open(os.path.join(repo, "dists", release, "Release")) as handle:
        (fields,) = paragraphs(handle.read().split("\nMD5Sum:")[0])
    return fields


@pytest.mark.parametrize("release", releases.NAMES)
@pytest.mark.parametrize("arch", ["amd64", "arm64"])
def test_each_suite_has_its_own_releases_build(repo, release, arch):
    path = os.path.join(repo, "dists", release, "main", "binary-" + arch, "Packages")
    with open(path) as handle:
        listed = {(p["Package"], p["Version"], p["Architecture"]) for p in paragraphs(handle.read())}
    version = "%s~deb%su1" % (VERSION, releases.value(release, "number"))
    assert listed == {("tarnvale", version, arch), ("tarnvale-dbgsym", version, arch),
                      ("tarnvale-archive-keyring", keyring_version(1), "all")}


def keyring_version(number, keyring=KEYRING):
    """The keyring package's NUMBERth version holding the keys of KEYRING."""
    with open(keyring, "rb") as handle:
        return "%d+%s" % (number, hashlib.sha256(handle.read()).hexdigest()[:12])


@pytest.mark.parametrize("release", releases.NAMES)
def test_each_suite_has_its_own_releases_source(repo, release):
    with gzip.open(os.path.join(repo, "dists", release, "main", "source", "Sources.gz"), "rt") as handle:
        listed = {(p["Package"], p["Version"]) for p in paragraphs(handle.read())}
    assert listed == {("tarnvale", "%s~deb%su1" % (VERSION, releases.value(release, "number")))}


def test_the_test_key_expires_as_an_operators_key_does(key):
    listed = run(["gpg", "--homedir", key[0], "--with-colons", "--list-keys", key[1]])
    (expires,) = [line.split(":")[6] for line in listed.splitlines() if line.startswith("pub:")]
    assert expires


def test_a_gnupghome_inside_the_tree_is_refused(tmp_path):
    home = os.path.join(SOURCE_DIR, "keys")
    made = tools_repo("--make-test-key", home, home=str(tmp_path / "gpg"))
    assert made.returncode == 1 and not os.path.lexists(home)
    signing = tools_repo("--key", "0123456789ABCDEF", str(tmp_path / "repo"), PACKAGE_DIR, home=home)
    assert signing.returncode == 1 and not os.path.lexists(tmp_path / "repo")
    for result in (made, signing):
        assert result.stderr == "tools/repo: the GNUPGHOME %s is inside %s; keep the keys outside the tree\n" % (
            home, SOURCE_DIR)


def test_a_build_of_uncommitted_work_is_refused(key, tmp_path):
    dirty = "%s.dirty.5d41402~deb%su1" % (VERSION, releases.value(releases.NAMES[0], "number"))
    packages = tmp_path / "packages"
    packages.mkdir()
    (packages / ("tarnvale_%s_amd64.changes" % dirty)).write_text(
        "Source: tarnvale\nVersion: %s\nDistribution: %s\n" % (dirty, releases.NAMES[0]))
    result = tools_repo("--key", key[1], str(tmp_path / "repo"), str(packages), home=key[0])
    assert result.returncode == 1
    assert result.stderr.endswith("tools/repo: %s holds a build of uncommitted work for %s, %s; publish a commit's "
                                  "build\n" % (packages, releases.NAMES[0], dirty))


def test_a_build_below_what_a_suite_holds_is_refused(repo, key, tmp_path):
    """As after a rewritten history: the suite holds a version above the
    build's (here one put there by hand)."""
    release = releases.NAMES[0]
    built = "%s~deb%su1" % (VERSION, releases.value(release, "number"))
    copy = tmp_path / "repo"
    shutil.copytree(repo, copy, symlinks=True)
    tree = tmp_path / "above"
    run(["dpkg-deb", "-R", os.path.join(PACKAGE_DIR, "tarnvale_%s_amd64.deb" % built), str(tree)])
    control = tree / "DEBIAN" / "control"
    control.write_text(control.read_text().replace("Version: %s\n" % built, "Version: %s+1\n" % built))
    run(["dpkg-deb", "-Zxz", "-b", str(tree), str(copy / "pool" / release / ("tarnvale_%s+1_amd64.deb" % built))])
    result = tools_repo("--key", key[1], str(copy), PACKAGE_DIR, home=key[0])
    assert result.returncode == 1
    assert result.stderr.endswith("tools/repo: %s already holds tarnvale %s+1, above %s of %s: boards do not go back; "
                                  "publish a build above it\n" % (release, built, built, PACKAGE_DIR))


def test_refresh_signs_the_unchanged_repository_again_for_the_period_given(repo, key, tmp_path):
    copy = tmp_path / "repo"
    shutil.copytree(repo, copy, symlinks=True)
    result = tools_repo("--key", key[1], "--valid-for", "1m", "--refresh", str(copy), home=key[0])
    assert result.returncode == 0, result.stdout + result.stderr
    for release in releases.NAMES:
        assert validity(release_fields(copy, release)) == datetime.timedelta(days=31)
        dists = copy / "dists" / release
        run(["gpgv", "--keyring", KEYRING, str(dists / "InRelease")])
        run(["gpgv", "--keyring", KEYRING, str(dists / "Release.gpg"), str(dists / "Release")])
        for index in ("main/binary-amd64/Packages", "main/binary-arm64/Packages", "main/source/Sources.gz"):
            assert filecmp.cmp(dists / index, os.path.join(repo, "dists", release, index), shallow=False)
    comparison = filecmp.dircmp(copy / "pool", os.path.join(repo, "pool"))
    assert not comparison.left_only and not comparison.right_only and not comparison.diff_files


@pytest.mark.parametrize("period", ["7", "0d", "1w", "7d 1m"])
def test_a_validity_that_is_not_a_period_is_refused(key, tmp_path, period):
    result = tools_repo("--key", key[1], "--valid-for", period, "--refresh", str(tmp_path), home=key[0])
    assert result.returncode == 2
    assert result.stderr == "tools/repo: --valid-for %s is not a number of days, months or years (7d, 1m, 1y)\n" % (
        period)


def with_other_bytes(changes, deb):
    """CHANGES as it would list DEB rebuilt with other bytes: its size and
    checksums in each of the three lists."""
    data = deb.read_bytes()
    digests = {"Files": hashlib.md5(data), "Checksums-Sha1": hashlib.sha1(data),
               "Checksums-Sha256": hashlib.sha256(data)}
    lines, section = [], None
    for line in changes.read_text().splitlines():
        if not line.startswith(" "):
            section = line.split(":")[0]
        elif line.endswith(" " + deb.name) and section in digests:
            fields = line.split()
            line = " " + " ".join([digests[section].hexdigest(), str(len(data))] + fields[2:])
        lines.append(line)
    changes.write_text("\n".join(lines) + "\n")


def test_the_same_version_with_other_bytes_is_refused(repo, key, tmp_path):
    release = releases.NAMES[0]
    built = "%s~deb%su1" % (VERSION, releases.value(release, "number"))
    copy = tmp_path / "repo"
    shutil.copytree(repo, copy, symlinks=True)
    packages = tmp_path / "packages"
    shutil.copytree(PACKAGE_DIR, packages)
    deb = packages / ("tarnvale_%s_amd64.deb" % built)
    tree = tmp_path / "other"
    run(["dpkg-deb", "-R", str(deb), str(tree)])
    with open(tree / "etc" / "tarn-vale" / "tarn-vale-params.ini", "a") as handle:
        handle.write("; another build of the same version\n")
    run(["dpkg-deb", "-Zxz", "-b", str(tree), str(deb)])
    with_other_bytes(packages / ("tarnvale_%s_amd64.changes" % built), deb)
    listed = (copy / "dists" / release / "main" / "binary-amd64" / "Packages").read_text()
    result = tools_repo("--key", key[1], str(copy), str(packages), home=key[0])
    assert result.returncode == 1
    assert result.stderr.endswith("tools/repo: %s already holds tarnvale_%s_amd64.deb with other bytes: a version "
                                  "names its bytes; publish another commit's build\n" % (release, built))
    assert (copy / "dists" / release / "main" / "binary-amd64" / "Packages").read_text() == listed


def upload(packages, release, version):
    """A stand-in upload of VERSION to RELEASE in PACKAGES: a package of
    that name and version alone, and the .changes that lists it."""
    name = "tarnvale_%s_amd64.deb" % version
    tree = packages / ("tree-" + version)
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        "Package: tarnvale\nVersion: %s\nArchitecture: amd64\nMaintainer: none <none@tarnvale.invalid>\n"
        "Description: stand-in\n" % version)
    run(["dpkg-deb", "-b", str(tree), str(packages / name)])
    data = (packages / name).read_bytes()
    (packages / ("tarnvale_%s_amd64.changes" % version)).write_text(
        "Source: tarnvale\nVersion: %s\nDistribution: %s\nChecksums-Sha256:\n %s %d %s\n"
        % (version, release, hashlib.sha256(data).hexdigest(), len(data), name))


def compare_versions(left, right):
    if left == right:
        return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", left, "lt", right]).returncode == 0 else 1


def listed_files(repo, release):
    with open(os.path.join(repo, "dists", release, "main", "binary-amd64", "Packages")) as handle:
        return {p["Filename"]: p["Version"] for p in paragraphs(handle.read())}


def test_each_suite_keeps_its_newest_versions_and_what_the_last_lists_named(key, tmp_path):
    repo = tmp_path / "repo"
    versions = ["1.0.0+git%d.abcdef0" % commits for commits in (7, 8, 10, 100)]
    listed = {}
    for version in versions:
        packages = tmp_path / version
        packages.mkdir()
        for release in releases.NAMES:
            upload(packages, release, "%s~deb%su1" % (version, releases.value(release, "number")))
        before = {release: listed_files(repo, release) for release in listed} if listed else {}
        result = tools_repo("--key", key[1], "--keep", "3", str(repo), str(packages), home=key[0])
        assert result.returncode == 0, result.stdout + result.stderr
        listed = {release: listed_files(repo, release) for release in releases.NAMES}
        # A board whose lists are one publish old still fetches the version
        # they offer it, the newest they name.
        for release, files in before.items():
            (candidate,) = [filename for filename, version in files.items() if version == max(
                files.values(), key=functools.cmp_to_key(compare_versions))]
            assert (repo / candidate).is_file(), candidate
    for release in releases.NAMES:
        kept = ["%s~deb%su1" % (version, releases.value(release, "number")) for version in versions[1:]]
        # The keys did not change: the keyring package published first stays.
        keyring = "tarnvale-archive-keyring_%s_all.deb" % keyring_version(1, repo / "tarnvale-archive-keyring.gpg")
        assert sorted(listed[release].values()) == sorted(kept + [keyring.split("_")[1]])
        assert sorted(os.listdir(repo / "pool" / release)) == sorted(
            ["tarnvale_%s_amd64.deb" % v for v in kept] + [keyring])


@pytest.mark.parametrize("keep", ["2", "0", "three", "-3"])
def test_keeping_fewer_than_three_versions_is_refused(key, tmp_path, keep):
    result = tools_repo("--key", key[1], "--keep", keep, str(tmp_path / "repo"), PACKAGE_DIR, home=key[0])
    assert result.returncode == 2
    assert result.stderr == "tools/repo: --keep %s is not a number of versions of at least 3\n" % keep


def keyring_packages(repo, release):
    return sorted(name for name in os.listdir(repo / "pool" / release)
                  if name.startswith("tarnvale-archive-keyring_"))


def test_the_keyring_package_has_a_new_version_when_its_keys_change(tmp_path):
    keys = tempfile.mkdtemp(prefix="tarnvale-keys-")
    home = os.path.join(keys, "gnupg")
    try:
        old = run([os.path.join(TOOLS, "repo"), "--make-test-key", home]).strip()
        run(["gpg", "--homedir", home, "--batch", "--passphrase", "", "--quick-generate-key",
             "tarnvale new archive <archive@tarnvale.invalid>", "ed25519", "sign", "1y"])
        new = [line.split(":")[9] for line in run(["gpg", "--homedir", home, "--with-colons", "--list-keys"])
               .splitlines() if line.startswith("fpr:") and line.split(":")[9] != old][0]
        repo = tmp_path / "repo"
        beside = repo / "tarnvale-archive-keyring.gpg"
        published = []
        # The rotation: the new key into the keyring first, then signing
        # with it, the same two keys in the keyring.
        for arguments in (["--key", old], ["--key", old, "--also-key", new], ["--key", new, "--also-key", old]):
            result = tools_repo(*arguments, str(repo), PACKAGE_DIR, home=home)
            assert result.returncode == 0, result.stdout + result.stderr
            digest = hashlib.sha256(beside.read_bytes()).hexdigest()[:12]
            published.append((digest, keyring_packages(repo, releases.NAMES[0])))
        unknown = tools_repo("--key", new, "--also-key", "0123456789ABCDEF", str(repo), PACKAGE_DIR, home=home)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=dict(os.environ, GNUPGHOME=home), check=False)
        shutil.rmtree(keys)
    (first, _), (second, _), _ = published
    expected = ["tarnvale-archive-keyring_1+%s_all.deb" % first, "tarnvale-archive-keyring_2+%s_all.deb" % second]
    assert [packages for _, packages in published] == [expected[:1], expected, expected]
    assert published[2][0] == second
    listed = run(["gpg", "--show-keys", "--with-colons", str(beside)])
    assert {line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:")} == {old, new}
    for release in releases.NAMES:
        assert keyring_packages(repo, release) == expected
        run(["gpgv", "--keyring", str(beside), str(repo / "dists" / release / "InRelease")])
    assert (unknown.returncode, unknown.stderr.splitlines()[-1]) == (
        1, "tools/repo: gpg has no key 0123456789ABCDEF to put into the keyring (GNUPGHOME=%s)" % home)
