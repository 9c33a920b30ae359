# SPDX-License-Identifier: Apache-2.0
"""The apt repository tools/repo makes of the packages tools/package built,
signed with a throw-away key, at ${TARNVALE_REPO_DIR}, where the package
suites of every release take it from: one suite a release, each with its
own release's build of the checkout's version for both architectures and
the source, its Release signed in both of apt's forms by that key alone."""

import contextlib
import datetime
import email.utils
import filecmp
import functools
import gzip
import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest
import releases
import repository
from repository import tools_repo, upload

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
                      ("tarnvale-archive-keyring", keyring_version(repo), "all")}


def keyring_version(repo, keyring=None):
    """The keyring package's version in REPO, checked to name the keys of
    KEYRING (REPO's own by default) after the time it was made."""
    with open(keyring or os.path.join(repo, "tarnvale-archive-keyring.gpg"), "rb") as handle:
        digest = hashlib.sha256(handle.read()).hexdigest()[:12]
    with open(os.path.join(repo, "state", "keyring-version")) as handle:
        version = handle.read().strip()
    assert re.fullmatch(r"20\d\d\.\d\d\.\d\d\.\d{6}\+" + digest, version), version
    return version


@pytest.mark.parametrize("release", releases.NAMES)
def test_each_suite_has_its_uploads_build_records(repo, release):
    pool = os.listdir(os.path.join(repo, "pool", release))
    built = "%s~deb%su1" % (VERSION, releases.value(release, "number"))
    assert {"tarnvale_%s_%s.buildinfo" % (built, arch) for arch in ("amd64", "arm64")} <= set(pool)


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
        keyring = "tarnvale-archive-keyring_%s_all.deb" % keyring_version(repo)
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


def held_keyring_versions(repo, release):
    return sorted((name.split("_")[1] for name in keyring_packages(repo, release)),
                  key=functools.cmp_to_key(compare_versions))


def test_the_keyring_package_version_goes_up_with_every_change_of_keys_wherever_it_is_made(tmp_path):
    """README.Debian's rotation, a key at a time: a new version each time
    the keys change and none when they do not, in every suite; above them all
    in a repository made again elsewhere, and in a suite added later."""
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
        # And back to the first key: its keys again, but above the others.
        steps = [["--key", old], ["--key", old, "--also-key", new], ["--key", new, "--also-key", old], ["--key", new],
                 ["--key", old], ["--key", new]]
        for arguments in steps:
            result = tools_repo(*arguments, str(repo), PACKAGE_DIR, home=home)
            assert result.returncode == 0, result.stdout + result.stderr
            published.append(keyring_version(repo))
            for release in releases.NAMES:
                assert held_keyring_versions(repo, release)[-1] == published[-1]
                run(["gpgv", "--keyring", str(beside), str(repo / "dists" / release / "InRelease")])
        # Made again in a new directory with the keys of the last step.
        again = tmp_path / "again"
        result = tools_repo("--key", new, str(again), PACKAGE_DIR, home=home)
        assert result.returncode == 0, result.stdout + result.stderr
        # A suite the repository did not have until now.
        later = releases.NAMES[-1]
        shutil.rmtree(repo / "pool" / later)
        shutil.rmtree(repo / "dists" / later)
        result = tools_repo("--key", new, str(repo), PACKAGE_DIR, home=home)
        assert result.returncode == 0, result.stdout + result.stderr
        unknown = tools_repo("--key", new, "--also-key", "0123456789ABCDEF", str(repo), PACKAGE_DIR, home=home)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=dict(os.environ, GNUPGHOME=home), check=False)
        shutil.rmtree(keys)
    # The same keys in the second and third steps: one version for both.
    assert published[1] == published[2]
    rising = [published[0], published[1], published[3], published[4], published[5]]
    assert all(compare_versions(low, high) < 0 for low, high in zip(rising, rising[1:])), rising
    # Made in the same second, the same keys give the same package.
    assert compare_versions(published[5], keyring_version(again)) <= 0
    assert held_keyring_versions(repo, later) == [published[5]]
    assert filecmp.cmp(*[repo / "pool" / release / ("tarnvale-archive-keyring_%s_all.deb" % published[5])
                         for release in releases.NAMES], shallow=False)
    listed = run(["gpg", "--show-keys", "--with-colons", str(beside)])
    assert {line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:")} == {new}
    assert (unknown.returncode, unknown.stderr.splitlines()[-1]) == (
        1, "tools/repo: gpg has no key 0123456789ABCDEF to put into the keyring (GNUPGHOME=%s)" % home)


@pytest.fixture
def standin(key, tmp_path):
    """A repository of stand-in uploads, one version published, and the
    uploads of a newer one to both releases."""
    repo = tmp_path / "repo"
    result = tools_repo("--key", key[1], str(repo), str(repository.uploads(tmp_path / "first", "1.0.0+git7.abcdef0")),
                        home=key[0])
    assert result.returncode == 0, result.stdout + result.stderr
    return repo, repository.uploads(tmp_path / "next", "1.0.0+git8.abcdef0")


@contextlib.contextmanager
def unusable_key(kind):
    """A GNUPGHOME whose one key gpg lists but cannot sign with: expired, or
    behind a passphrase with no pinentry to ask it (an agent after a reboot)."""
    top = tempfile.mkdtemp(prefix="tarnvale-keys-")
    home = os.path.join(top, "gnupg")
    os.mkdir(home, 0o700)
    with open(os.path.join(home, "gpg-agent.conf"), "w") as handle:
        handle.write("pinentry-program /bin/false\n")
    gpg = ["gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback"]
    try:
        if kind == "expired":
            run(gpg + ["--passphrase", "", "--quick-generate-key", "expired <e@tarnvale.invalid>", "ed25519", "sign",
                       "seconds=1"])
            time.sleep(2)
        else:
            run(gpg + ["--passphrase", "secret", "--quick-generate-key", "locked <l@tarnvale.invalid>", "ed25519",
                       "sign", "1y"])
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], check=True)
        (fingerprint,) = [line.split(":")[9] for line in run(["gpg", "--homedir", home, "--with-colons", "--list-keys"])
                          .splitlines() if line.startswith("fpr:")]
        yield home, fingerprint
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)
        shutil.rmtree(top)


def only(packages, release):
    """PACKAGES with RELEASE's uploads alone, as tools/package --release
    leaves them."""
    for name in os.listdir(packages):
        if name.endswith(".changes") and "Distribution: %s\n" % release not in (packages / name).read_text():
            os.remove(packages / name)


def below(packages, release):
    """PACKAGES with RELEASE's upload below what the suite holds."""
    only(packages, releases.NAMES[0] if release != releases.NAMES[0] else releases.NAMES[-1])
    upload(packages, release, repository.built("1.0.0+git6.abcdef0", release))


def corrupt(packages, release):
    """PACKAGES with a file of RELEASE's upload not the one it lists."""
    (deb,) = [name for name in os.listdir(packages) if name.endswith(".deb")
              and name.split("_")[1] == repository.built("1.0.0+git8.abcdef0", release)]
    with open(packages / deb, "ab") as handle:
        handle.write(b"\0")


@pytest.mark.parametrize("case", [
    # What tools/package --release bookworm leaves: the first suite's upload
    # would have gone in before the refusal for the second.
    ("upload-missing", lambda packages: only(packages, releases.NAMES[0]), None,
     "holds no upload for %s" % releases.NAMES[-1]),
    ("upload-below", lambda packages: below(packages, releases.NAMES[-1]), None,
     "%s already holds tarnvale" % releases.NAMES[-1]),
    ("upload-not-as-listed", lambda packages: corrupt(packages, releases.NAMES[-1]), None, "does not match the files"),
    ("key-expired", None, "expired", "cannot sign: it has expired or been revoked"),
    ("signing-fails", None, "locked", "could not sign %s's Release; the repository is left as it was"
     % releases.NAMES[0]),
], ids=lambda case: case[0])
def test_a_refused_or_failed_publish_leaves_the_repository_as_it_was(standin, key, case):
    _, change, key_kind, refusal = case
    repo, packages = standin
    if change:
        change(packages)
    before = repository.snapshot(repo)
    with contextlib.ExitStack() as stack:
        home, fingerprint = stack.enter_context(unusable_key(key_kind)) if key_kind else (None, None)
        if home:
            result = tools_repo("--key", fingerprint, str(repo), str(packages), home=home)
        else:
            result = tools_repo("--key", key[1], str(repo), str(packages), home=key[0])
    assert result.returncode == 1, result.stdout + result.stderr
    assert refusal in result.stderr, result.stderr
    assert repository.snapshot(repo) == before
    assert repository.verify(repo) == sorted(releases.NAMES)


def run_on_a_small_disk(tmp_path, repo, arguments, home, free):
    """tools/repo ARGUMENTS on a copy of REPO on a file system of its own
    with FREE bytes left; returns its result and the copy as the run left
    it."""
    disk, left = tmp_path / "disk", tmp_path / "left"
    disk.mkdir()
    script = ('disk=$1 repo=$2 free=$3 left=$4; shift 4; mount -t tmpfs -o size=4m tmpfs "$disk"; '
              'cp -a "$repo" "$disk/repo"; dd if=/dev/zero of="$disk/fill" bs=4096 2>/dev/null || true; '
              'truncate -s "-$free" "$disk/fill"; status=0; "$@" || status=$?; cp -a "$disk/repo" "$left"; '
              'exit $status')
    arguments = [str(disk / "repo") if argument == str(repo) else argument for argument in arguments]
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                             str(disk), str(repo), str(free), str(left), TOOLS + "/repo", *arguments],
                            capture_output=True, text=True, env=dict(os.environ, GNUPGHOME=home))
    return result, left


@pytest.mark.parametrize("free", [0, 16 << 10, 48 << 10, 96 << 10])
def test_a_publish_on_a_full_disk_leaves_the_repository_as_it_was(standin, key, tmp_path, free):
    repo, packages = standin
    result, left = run_on_a_small_disk(tmp_path, repo, ["--key", key[1], str(repo), str(packages)], key[0], free)
    assert result.returncode == 1, result.stdout + result.stderr
    assert repository.snapshot(left) == repository.snapshot(repo)
    assert repository.verify(left) == sorted(releases.NAMES)


def test_a_publish_with_room_enough_on_that_disk_goes_through(standin, key, tmp_path):
    repo, packages = standin
    result, left = run_on_a_small_disk(tmp_path, repo, ["--key", key[1], str(repo), str(packages)], key[0], 1 << 20)
    assert result.returncode == 0, result.stdout + result.stderr
    assert repository.verify(left) == sorted(releases.NAMES)
    assert set(listed_files(left, releases.NAMES[0]).values()) > set(listed_files(repo, releases.NAMES[0]).values())


def runs_sent(signo, standin, key, tmp_path, length):
    """Twelve runs of tools/repo, each on a copy of the stand-in repository,
    its process group sent `signo` at a moment of its own spread over
    `length` seconds, a whole run's: yields the step, the copy and the run's
    exit status."""
    repo, packages = standin
    for step in range(12):
        copy = tmp_path / ("sent-%d" % step)
        shutil.copytree(repo, copy, symlinks=True)
        run_ = subprocess.Popen([TOOLS + "/repo", "--key", key[1], str(copy), str(packages)], start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, GNUPGHOME=key[0]))
        time.sleep(length * step / 10)
        try:
            os.killpg(run_.pid, signo)
        except ProcessLookupError:
            pass
        yield step, copy, run_.wait()


def test_a_publish_stopped_at_any_moment_leaves_the_repository_as_it_was_or_whole(standin, key, tmp_path):
    """SIGTERM to the run's process group, as systemd stops a unit or a
    terminal's ^C, at moments spread over a whole run."""
    repo, packages = standin
    before = repository.snapshot(repo)
    spare = tmp_path / "spare"
    shutil.copytree(repo, spare, symlinks=True)
    started = time.monotonic()
    result = tools_repo("--key", key[1], str(spare), str(packages), home=key[0])
    assert result.returncode == 0, result.stdout + result.stderr
    length = time.monotonic() - started
    outcomes = set()
    for step, copy, status in runs_sent(signal.SIGTERM, standin, key, tmp_path, length):
        if status == 0:
            assert repository.verify(copy) == sorted(releases.NAMES)
            assert listed_files(copy, releases.NAMES[0]) == listed_files(spare, releases.NAMES[0])
            outcomes.add("whole")
        else:
            assert repository.snapshot(copy) == before, step
            outcomes.add("as it was")
    # Stopped at once, it cannot have changed anything; how many later
    # ones land before the renames depends on the machine's load.
    assert "as it was" in outcomes


def test_a_publish_killed_at_any_moment_leaves_every_suite_to_apt_and_the_next_publish_whole(standin, key,
                                                                                             tmp_path):
    """SIGKILL, as a power cut, at moments spread over a whole run: apt,
    which fetches the indexes by the hashes its InRelease names, still finds
    each suite whole, and the next run cleans up and publishes."""
    repo, packages = standin
    started = time.monotonic()
    spare = tmp_path / "spare"
    shutil.copytree(repo, spare, symlinks=True)
    assert tools_repo("--key", key[1], str(spare), str(packages), home=key[0]).returncode == 0
    length = time.monotonic() - started
    for step, copy, _ in runs_sent(signal.SIGKILL, standin, key, tmp_path, length):
        assert repository.verify(copy, by_hash=True) == sorted(releases.NAMES), step
        again = tools_repo("--key", key[1], str(copy), str(packages), home=key[0])
        assert again.returncode == 0, again.stderr
        assert repository.verify(copy) == sorted(releases.NAMES)
        assert [name for name in os.listdir(copy) if name.startswith(".")] == []
        assert listed_files(copy, releases.NAMES[0]) == listed_files(spare, releases.NAMES[0])


@pytest.mark.parametrize("umask", [0o027, 0o077])
def test_a_publish_under_a_narrow_umask_leaves_a_repository_every_reader_takes(standin, key, umask):
    """A board's apt reads as its own user, through a web server of
    another one."""
    repo, packages = standin
    result = tools_repo("--key", key[1], str(repo), str(packages), home=key[0], umask=umask)
    assert result.returncode == 0, result.stdout + result.stderr
    assert repository.verify(repo) == sorted(releases.NAMES)
    modes = {path: mode for path, (mode, _) in repository.snapshot(repo).items()}
    unreadable = [path for path, mode in modes.items()
                  if mode & (0o055 if stat.S_ISDIR(mode) else 0o044) != (0o055 if stat.S_ISDIR(mode) else 0o044)]
    assert unreadable == []


@pytest.mark.parametrize("keep", ["101", "1000", "18446744073709551619"])
def test_keeping_more_than_a_hundred_versions_is_refused(key, tmp_path, keep):
    result = tools_repo("--key", key[1], "--keep", keep, str(tmp_path / "repo"), PACKAGE_DIR, home=key[0])
    assert (result.returncode, result.stderr) == (2, "tools/repo: --keep %s is more than 100 versions\n" % keep)
    assert not os.path.lexists(tmp_path / "repo")


def textfile(path):
    """The samples of a node_exporter textfile: {(name, labels): value}."""
    samples = {}
    for line in path.read_text().splitlines():
        if not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples


def test_the_textfile_tells_the_host_each_expiry_and_the_last_refresh(standin, key, tmp_path):
    """Written on every run, a failed refresh too; a publish keeps the last
    refresh's result. Prometheus' own parser takes it, and the rules name
    only what it holds."""
    repo, packages = standin
    metrics = tmp_path / "tarnvale-repo.prom"
    expiries = []
    for arguments, status, success in [(["--refresh", str(repo)], 0, 1),
                                       (["--key", "0123456789ABCDEF", "--refresh", str(repo)], 1, 0),
                                       (["--key", key[1], str(repo), str(packages)], 0, 0)]:
        started = time.time()
        result = tools_repo("--metrics", str(metrics), *arguments, home=key[0])
        assert result.returncode == status, result.stderr
        run(["promtool", "check", "metrics"], input=metrics.read_text())
        samples = textfile(metrics)
        assert samples["tarnvale_repo_refresh_success"] == success
        if "--refresh" in arguments:
            assert started - 1 <= samples["tarnvale_repo_refresh_timestamp_seconds"] <= time.time() + 1
        expiries.append({release: samples['tarnvale_repo_release_expiry_timestamp_seconds{suite="%s"}' % release]
                         for release in releases.NAMES})
        for release in releases.NAMES:
            valid_until = email.utils.parsedate_to_datetime(release_fields(repo, release)["Valid-Until"])
            assert expiries[-1][release] == valid_until.timestamp()
        listed = run(["gpg", "--homedir", key[0], "--with-colons", "--list-keys", key[1]])
        (expires,) = [line.split(":")[6] for line in listed.splitlines() if line.startswith("pub:")]
        assert samples['tarnvale_repo_signing_key_expiry_timestamp_seconds{fingerprint="%s"}' % key[1]] == int(expires)
    # The failed refresh left each Release as it was.
    assert expiries[1] == expiries[0]
    with open(os.path.join(SOURCE_DIR, "tools", "tarnvale-repo.rules.yml")) as handle:
        named = set(re.findall(r"\btarnvale_repo_\w+", handle.read()))
    assert named == {name.split("{")[0] for name in samples}


def test_the_recorded_fields_go_into_their_package_versions_entries(standin, key, tmp_path):
    """What a rollout records in state/fields: a field added to one
    version's entry and one of apt-ftparchive's replaced in another's, the
    other entries and the other suite as they were; on a refresh and on a
    publish."""
    repo, packages = standin
    release, other = releases.NAMES[0], releases.NAMES[-1]
    first = repository.built("1.0.0+git7.abcdef0", release)
    keyring = repository.keyring_version(repo)
    (repo / "state" / "fields").write_text(
        "%s tarnvale %s Phased-Update-Percentage: 10\n%s tarnvale-archive-keyring %s Priority: important\n"
        % (release, first, release, keyring))

    def entries(suite):
        with open(repo / "dists" / suite / "main" / "binary-amd64" / "Packages") as handle:
            return {tuple(re.findall(r"^(?:Package|Version): (.*)$", block, re.M)): block.splitlines()
                    for block in handle.read().strip().split("\n\n")}

    before = {suite: entries(suite) for suite in releases.NAMES}
    for arguments in (["--refresh", str(repo)], ["--key", key[1], str(repo), str(packages)]):
        result = tools_repo(*arguments, home=key[0])
        assert result.returncode == 0, result.stderr
        listed = entries(release)
        assert listed[("tarnvale", first)] == before[release][("tarnvale", first)] + ["Phased-Update-Percentage: 10"]
        assert listed[("tarnvale-archive-keyring", keyring)] == [
            line for line in before[release][("tarnvale-archive-keyring", keyring)]
            if not line.startswith("Priority: ")] + ["Priority: important"]
        for suite in releases.NAMES:
            for entry, lines in entries(suite).items():
                if entry not in (("tarnvale", first), ("tarnvale-archive-keyring", keyring)) or suite == other:
                    assert lines == before[suite].get(entry, lines)
                    assert not any(line.startswith("Phased-Update-Percentage:") for line in lines)
        assert repository.verify(repo) == sorted(releases.NAMES)
