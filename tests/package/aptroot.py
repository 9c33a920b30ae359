# SPDX-License-Identifier: Apache-2.0
"""A board's apt alone, in a directory: its tarnvale source as README.Debian
gives it, its lists, and the keyring file the source names, with this
machine's apt-get run on it. What a board's apt fetches and verifies is all
there is of it: dpkg is stood in for by the keyring package's one file
unpacked at its place, and its version noted, as its installation would."""

import os
import subprocess


class AptRoot:
    def __init__(self, root, uri, suite, keyring):
        """A board of SUITE on the repository at URI, trusting the keyring
        file KEYRING (bytes), as on its first install."""
        self.root = root
        self.keyring = root / "usr/share/keyrings/tarnvale-archive-keyring.gpg"
        for path in ("etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                     "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg",
                     "usr/share/keyrings"):
            (root / path).mkdir(parents=True, exist_ok=True)
        (root / "var/lib/dpkg/status").write_text("")
        self.keyring.write_bytes(keyring)
        self.installed = None
        self.move(uri, suite)

    def move(self, uri, suite):
        """Its source to SUITE, as a board moved to another release."""
        self.suite = suite
        (self.root / "etc/apt/sources.list.d/tarnvale.sources").write_text(
            "Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n" % (uri, suite, self.keyring))

    def apt(self, *arguments, tool="apt-get", cwd=None):
        return subprocess.run(
            [tool, "-o", "Dir=%s" % self.root, "-o", "Dir::State::status=%s/var/lib/dpkg/status" % self.root,
             "-o", "Debug::NoLocking=1", "-o", "APT::Sandbox::User=root", "-o", "APT::Architecture=amd64",
             "-o", "Acquire::Languages=none", *arguments],
            capture_output=True, text=True, stdin=subprocess.DEVNULL, cwd=cwd)

    def update(self):
        """apt-get update, failed if apt says anything but that it got the
        lists: an error, or a warning (a key it lacks, lists kept)."""
        result = self.apt("update")
        result.ok = result.returncode == 0 and not any(
            line.startswith(("W:", "E:", "Err:")) for line in (result.stdout + result.stderr).splitlines())
        return result

    def candidate(self, package):
        policy = self.apt("policy", package, tool="apt-cache").stdout
        for line in policy.splitlines():
            if line.strip().startswith("Candidate:"):
                return line.split(":", 1)[1].strip()
        return None

    def take_keyring_package(self):
        """Installs the keyring package's candidate, when above what it
        holds: its keyring file in place, its version in dpkg's status."""
        version = self.candidate("tarnvale-archive-keyring")
        if version in (None, "(none)", self.installed):
            return
        if self.installed is not None:
            check = subprocess.run(["dpkg", "--compare-versions", version, "gt", self.installed])
            if check.returncode != 0:
                return
        archives = self.root / "var/cache/apt/archives"
        fetched = self.apt("download", "tarnvale-archive-keyring=" + version, cwd=archives)
        assert fetched.returncode == 0, fetched.stdout + fetched.stderr
        deb = archives / ("tarnvale-archive-keyring_%s_all.deb" % version)
        unpacked = self.root / "unpacked"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
        os.replace(unpacked / "usr/share/keyrings/tarnvale-archive-keyring.gpg", self.keyring)
        self.installed = version
        (self.root / "var/lib/dpkg/status").write_text(
            "Package: tarnvale-archive-keyring\nStatus: install ok installed\nVersion: %s\nArchitecture: all\n"
            "Maintainer: none\nDescription: the keys\n" % version)
