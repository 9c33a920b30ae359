# SPDX-License-Identifier: Apache-2.0
"""tools/releases.txt, the one list of the Debian releases and what differs
between them, as its two readers take it: the shell scripts (tools/setup,
whose --releases CTest makes a package suite of each) and the Python suites
(the module releases). Both see the same releases; tools/setup's package
list takes each release's names in place of its "release: KEY" lines, each
name once, and so does the list of a package build's root, a part of it; a
release not listed is refused."""

import os
import subprocess

import pytest
import releases

SETUP = os.path.join(os.environ["TARNVALE_SOURCE_DIR"], "tools", "setup")


def setup(*arguments):
    return subprocess.run([SETUP, *arguments], capture_output=True, text=True)


def listed(which, release):
    """The package names tools/setup lists for which (--all or
    --package-build) and the release, each once."""
    result = setup(which, "--list", release)
    assert result.returncode == 0, result.stderr
    names = result.stdout.split()
    assert len(names) == len(set(names)), names
    return names


def test_shell_and_python_read_the_same_releases_oldest_first():
    result = setup("--releases")
    assert (result.returncode, result.stdout.split()) == (0, releases.NAMES)
    numbers = [int(releases.value(name, "number")) for name in releases.NAMES]
    assert numbers == sorted(set(numbers)), numbers


@pytest.mark.parametrize("release", releases.NAMES)
def test_setup_lists_the_names_a_release_gives_its_keys_once(release):
    names = listed("--all", release)
    for key in ("clang-packages", "systemd-pc"):
        assert set(releases.value(release, key).split()) <= set(names), key
    # No other release's names, and no key left unread.
    others = {name for other in set(releases.NAMES) - {release}
              for name in releases.value(other, "clang-packages").split()}
    assert not others & set(names)
    assert not [name for name in names if name.startswith("release:") or name in ("clang-packages", "systemd-pc")]


@pytest.mark.parametrize("release", releases.NAMES)
def test_a_package_builds_root_lists_the_releases_names_within_the_whole_list(release):
    names = listed("--package-build", release)
    assert set(releases.value(release, "systemd-pc").split()) <= set(names)
    assert not [name for name in names if name.startswith("release:") or name == "systemd-pc"]
    # The whole list's roots build the packages too.
    whole = listed("--all", release)
    assert set(names) < set(whole), set(names) - set(whole)


def test_setup_refuses_a_release_it_does_not_list():
    result = setup("--list", "sid")
    assert result.returncode == 1
    assert result.stderr == ("tools/setup: tarnvale builds on the Debian releases of tools/releases.txt (%s), "
                             "not on 'sid'\n" % " ".join(releases.NAMES))
