# SPDX-License-Identifier: Apache-2.0
"""An upgrade as a fleet takes it: the running board upgraded with apt-get,
unattended, from the fleet's signed apt repository (tools/repo) on a USB
disk plugged in and mounted, which holds a newer version of the package with
a changed sample parameter file. The package restarts the service on the
new files by itself, the admin's parameter file is kept (the new sample
beside it as .dpkg-dist), and the record keeps every line it had. apt-get
runs with --force-confdef --force-confold, as an unattended upgrade does."""

import os
import re
import shutil
import subprocess
import tempfile

import pytest

import releases
from boardsession import (
    KEEP_CHANGED_CONFFILE, KEYRING, PARAMS, RELEASE, REPO_LABEL, REPO_MOUNT, SOURCE, TOOLS_DIR, UNIT, params,
    wait_until,
)
from simboard import texts

DAEMON = "/usr/sbin/tarnvale"
# The board has no network: apt reads the fleet's source only, not the
# Debian mirror its image was made from.
APT = "DEBIAN_FRONTEND=noninteractive apt-get -q -o Dir::Etc::SourceList=%s -o Dir::Etc::SourceParts=/dev/null" % SOURCE
# dpkg's options for a changed conffile, through apt-get, as an unattended
# upgrade passes them.
CONFFILE_OPTIONS = " ".join("-o Dpkg::Options::=" + option for option in KEEP_CHANGED_CONFFILE)
APT_TIMEOUT = 600


@pytest.fixture(scope="module")
def upgrade_package(package, tmp_path_factory):
    """The same package with a newer version and a changed sample parameter
    file, as an upgrade would bring: its upload (the .deb and a .changes
    addressed to the board's release) in a directory of its own. Returns
    (directory, installed version, newer version, new sample)."""
    work = tmp_path_factory.mktemp("upgrade")
    tree = work / "tree"
    subprocess.run(["dpkg-deb", "-R", package, str(tree)], check=True)
    control = (tree / "DEBIAN" / "control").read_text()
    version = re.search(r"^Version: (\S+)$", control, re.M).group(1)
    newer = version + "+1"
    (tree / "DEBIAN" / "control").write_text(control.replace("Version: " + version, "Version: " + newer))
    sample = (tree / PARAMS.lstrip("/")).read_text() + "# A comment of the newer version.\n"
    (tree / PARAMS.lstrip("/")).write_text(sample)
    upload = work / "upload"
    upload.mkdir()
    deb = "tarnvale_%s_arm64.deb" % newer
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(upload / deb)], check=True,
                   capture_output=True)
    shutil.rmtree(tree)
    changes = str(upload / ("tarnvale_%s_arm64.changes" % newer))
    subprocess.run(["changestool", "--create", changes, "adddeb", deb], cwd=upload, check=True)
    subprocess.run(["changestool", changes, "setdistribution", RELEASE], check=True)
    return str(upload), version, newer, sample


@pytest.fixture(scope="module")
def repository(package, upgrade_package, tmp_path_factory):
    """The fleet's repository, made by tools/repo from every upload beside
    the installed package and the newer one, signed with a throw-away key,
    on an ext4 disk image. Returns (the image, the public key)."""
    work = tmp_path_factory.mktemp("repository")
    uploads = work / "uploads"
    uploads.mkdir()
    upload, _, newer, _ = upgrade_package
    for directory in (os.path.dirname(package), upload):
        for name in os.listdir(directory):
            os.symlink(os.path.join(directory, name), uploads / name)
    # tools/repo makes a suite of every release, and tools/board builds the
    # board's release alone: a release without an upload gets the newer one
    # addressed to it too, in a suite the board never reads.
    addressed = " ".join((uploads / name).read_text() for name in os.listdir(uploads) if name.endswith(".changes"))
    for other in releases.NAMES:
        if not re.search(r"^Distribution: %s$" % re.escape(other), addressed, re.M):
            changes = "tarnvale_%s_arm64.%s.changes" % (newer, other)
            subprocess.run(["changestool", "--create", changes, "adddeb", "tarnvale_%s_arm64.deb" % newer],
                           cwd=uploads, check=True)
            subprocess.run(["changestool", changes, "setdistribution", other], cwd=uploads, check=True)
    # gpg-agent's socket lives in GNUPGHOME, whose path must stay short.
    keys = tempfile.mkdtemp(prefix="tarnvale-keys-")
    gnupg = dict(os.environ, GNUPGHOME=os.path.join(keys, "gnupg"))
    try:
        key = subprocess.run([os.path.join(TOOLS_DIR, "repo"), "--make-test-key", gnupg["GNUPGHOME"]],
                             check=True, capture_output=True, text=True).stdout.strip()
        subprocess.run([os.path.join(TOOLS_DIR, "repo"), "--key", key, str(work / "repo"), str(uploads)],
                       env=gnupg, check=True)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=gnupg, check=False)
        shutil.rmtree(keys)
    # What a board is served: dists/ and pool/, readable by apt's own user.
    served = work / "served"
    served.mkdir()
    for name in ("dists", "pool"):
        os.rename(work / "repo" / name, served / name)
    subprocess.run(["chmod", "-R", "a+rX", str(served)], check=True)
    image = work / "repo.img"
    subprocess.run(["mke2fs", "-q", "-t", "ext4", "-L", REPO_LABEL, "-d", str(served), str(image), "16M"],
                   check=True)
    return str(image), (work / "repo" / "tarnvale-archive-keyring.gpg").read_bytes()


@pytest.fixture
def fleet_source(board):
    """What the upgrade adds to the board, taken away afterwards with the
    package under test put back."""
    board.run("rm -f %s.dpkg-*" % PARAMS)
    yield
    board.run("dpkg --purge tarnvale-archive-keyring && rm -f %s %s %s.dpkg-*" % (SOURCE, KEYRING, PARAMS))
    board.install(" ".join(KEEP_CHANGED_CONFFILE))
    board.run("rm -f %s.dpkg-*" % PARAMS)


@pytest.mark.usefixtures("running", "fleet_source")
def test_apt_upgrade_from_the_signed_repository_restarts_the_daemon_and_keeps_the_changed_conffile(
        board, upgrade_package, repository):
    _, _, newer, sample = upgrade_package
    image, keyring = repository
    assert board.run("cat %s" % PARAMS) == params(), "the running board has a changed parameter file"
    before = board.unit("ActiveState", "InvocationID")
    assert before["ActiveState"] == "active"
    record = board.record_lines()
    stick = board.plug_disk("repo", image)
    try:
        board.mount_by_label(REPO_LABEL, REPO_MOUNT, "ro")
        board.put(KEYRING, keyring)
        board.put(SOURCE, "Types: deb\nURIs: file:%s\nSuites: %s\nComponents: main\nSigned-By: %s\n"
                          % (REPO_MOUNT, RELEASE, KEYRING))
        # The checked key of the first install, then the package that brings
        # the keys from there on.
        output = board.run("%s update && %s -y install tarnvale-archive-keyring && %s -y %s upgrade"
                           % (APT, APT, APT, CONFFILE_OPTIONS), APT_TIMEOUT)
    finally:
        board.run("! mountpoint -q {0} || umount {0}".format(REPO_MOUNT))
        board.unplug(stick)
    # A source whose signature apt could not check, or files it could not
    # read as its own user, are only warned about (apt 3 spells the words out).
    assert [line for line in output.splitlines() if line.startswith(("W:", "E:", "Warning:", "Error:"))] == [], output
    assert board.run("dpkg-query -W -f '${Version} ${db:Status-Abbrev}' tarnvale") == newer + " ii "
    assert board.run("dpkg -S %s" % KEYRING).startswith("tarnvale-archive-keyring: ")
    after = board.wait_for_unit(
        lambda now: now["ActiveState"] == "active" and now["InvocationID"] != before["InvocationID"],
        60, "the daemon restarted by the upgrade")
    # The run started on the upgrade's files: the one before still runs the
    # binary that the upgrade replaced.
    assert board.run("readlink /proc/%s/exe" % after["MainPID"]).strip() == DAEMON
    assert board.run("cat %s" % PARAMS) == params()
    assert board.run("cat %s.dpkg-dist" % PARAMS) == sample
    assert board.run("ls %s*" % PARAMS).split() == [PARAMS, PARAMS + ".dpkg-dist"]
    run = board.service_run()
    run.syslog.wait_for(texts.PARAMS_FROM_INI)
    run.wait_for_line(texts.NOMINAL_LINE)
    wait_until(lambda: len(board.record_lines()) > len(record), 60, "a record line of the new run")
    lines = board.record_lines()
    assert lines[: len(record)] == record
    assert all(texts.AGING_RECORD_RE.fullmatch(line) for line in lines[len(record):]), lines[len(record):]
    assert board.run("dpkg --audit") == ""
    assert board.unit("NRestarts")["NRestarts"] == "0", UNIT
