# SPDX-License-Identifier: Apache-2.0
"""What the repository's suites share: tools/repo run with a GNUPGHOME,
throw-away keys, stand-in uploads of any version, the repository as a
snapshot of its bytes, and its suites checked as a board's apt checks
them."""

import contextlib
import hashlib
import os
import shutil
import subprocess
import tempfile

import releases

SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]
TOOLS_REPO = os.path.join(SOURCE_DIR, "tools", "repo")


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def tools_repo(*arguments, home, **kwargs):
    return subprocess.run([TOOLS_REPO, *arguments], capture_output=True, text=True,
                          env=dict(os.environ, GNUPGHOME=home), **kwargs)


def run_command(command, home):
    """COMMAND (a tools/repo one) with the keys of HOME."""
    return subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, GNUPGHOME=home))


def keyring_version(repo):
    """The keyring package's version REPO records."""
    with open(os.path.join(repo, "state", "keyring-version")) as handle:
        return handle.read().strip()


@contextlib.contextmanager
def keys(count=1):
    """A GNUPGHOME with COUNT throw-away signing keys, and their
    fingerprints, outside the tree and on a short path, where gpg-agent's
    socket lives."""
    top = tempfile.mkdtemp(prefix="tarnvale-keys-")
    home = os.path.join(top, "gnupg")
    try:
        made = [run([TOOLS_REPO, "--make-test-key", home]).strip()]
        for number in range(1, count):
            run(["gpg", "--homedir", home, "--batch", "--passphrase", "", "--quick-generate-key",
                 "tarnvale archive %d <archive@tarnvale.invalid>" % number, "ed25519", "sign", "1y"])
            listed = run(["gpg", "--homedir", home, "--with-colons", "--list-keys"])
            made += [line.split(":")[9] for line in listed.splitlines()
                     if line.startswith("fpr:") and line.split(":")[9] not in made]
        yield home, made
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)
        shutil.rmtree(top)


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
    shutil.rmtree(tree)
    data = (packages / name).read_bytes()
    (packages / ("tarnvale_%s_amd64.changes" % version)).write_text(
        "Source: tarnvale\nVersion: %s\nDistribution: %s\nChecksums-Sha256:\n %s %d %s\n"
        % (version, release, hashlib.sha256(data).hexdigest(), len(data), name))


def built(version, release):
    return "%s~deb%su1" % (version, releases.value(release, "number"))


def uploads(packages, version, to=releases.NAMES):
    """Stand-in uploads of VERSION to the releases TO in PACKAGES."""
    packages.mkdir(exist_ok=True)
    for release in to:
        upload(packages, release, built(version, release))
    return packages


def snapshot(repo):
    """REPO's files, links and directories, each with its mode and bytes,
    but a stopped run's stage, which no board is served."""
    found = {}
    for top, directories, files in os.walk(repo):
        directories[:] = [name for name in directories if not name.startswith(".staging.")]
        for name in directories + files:
            path = os.path.join(top, name)
            status = os.lstat(path)
            if os.path.islink(path):
                content = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as handle:
                    content = hashlib.sha256(handle.read()).hexdigest()
            else:
                content = None
            found[os.path.relpath(path, repo)] = (status.st_mode, content)
    return found


def verify(repo, keyring=None, by_hash=False):
    """Checks every suite of REPO as apt does: its Release signed in both
    forms by a key of KEYRING (REPO's own by default), and each index it
    lists there with its hash, by name and by hash; BY_HASH: InRelease and
    the indexes by hash alone, what apt fetches. Returns the suites."""
    keyring = keyring or os.path.join(repo, "tarnvale-archive-keyring.gpg")
    suites = sorted(os.listdir(os.path.join(repo, "dists")))
    for suite in suites:
        dists = os.path.join(repo, "dists", suite)
        run(["gpgv", "--keyring", keyring, os.path.join(dists, "InRelease")])
        if not by_hash:
            run(["gpgv", "--keyring", keyring, os.path.join(dists, "Release.gpg"), os.path.join(dists, "Release")])
        with open(os.path.join(dists, "InRelease" if by_hash else "Release")) as handle:
            listed = handle.read().split("\nSHA256:\n")[1].split("\n-----")[0].splitlines()
        assert listed
        for line in listed:
            digest, size, name = line.split()
            by_name = [] if by_hash else [name]
            for path in by_name + [os.path.join(os.path.dirname(name), "by-hash", "SHA256", digest)]:
                with open(os.path.join(dists, path), "rb") as handle:
                    data = handle.read()
                assert (hashlib.sha256(data).hexdigest(), len(data)) == (digest, int(size)), (suite, path)
    return suites
