# SPDX-License-Identifier: Apache-2.0
"""A phased rollout through the fleet's own repository and Prometheus, on
the emulated board and on further boards: apt roots on the host, each with
a machine-id of its own, whose metrics a small server publishes as their
node_exporter would, by the version apt installed there. The board is
booted, so its apt and unattended-upgrades weigh the phase as a fleet's
board does (apt in a chroot or a container would take every phased
update); the apt roots live on the host, outside any chroot, and their apt
weighs the phase by their own machine-ids.

A good build is published to the first share and widened by tools/rollout,
gated by the host's Prometheus on the package's alert rules, to every board;
the board, outside the first share, stays, and takes it once inside. A bad
build (its unit starts the daemon on a period of 0: exit status 255) goes
to a first share the board is inside: the board upgrades, its daemon fails,
its NotTicking alert fires, tools/rollout halts, and no other board takes
it afterwards, while the board keeps it. The way back, a pin with
--allow-downgrades, puts the board on the good build with its parameters
and enablement, and its release leaves it there."""

import hashlib
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import pytest
import yaml

import fleet
import releases
from boardsession import (
    KEEP_CHANGED_CONFFILE, KEYRING, PARAMS, RELEASE, REPO_LABEL, REPO_MOUNT, SOURCE, TOOLS_DIR, UNIT, params,
)
from emuboard import image
from simboard import texts

pytestmark = pytest.mark.rollout

# unattended-upgrades as README.Debian sets it up on a board of the fleet.
UNATTENDED = "/etc/apt/apt.conf.d/52unattended-upgrades-local"
PHASE_POLICY = 'APT::Get::Phase-Policy "true";\n'
UNATTENDED_CONFIG = ('Unattended-Upgrade::Origins-Pattern { "origin=tarnvale,codename=${distro_codename}"; };\n'
                     'Dpkg::Options { "--force-confdef"; "--force-confold"; };\n' + PHASE_POLICY)
PIN = "/etc/apt/preferences.d/tarnvale-rollback"
# The board has no network: apt reads the fleet's source only.
APT_UPDATE = ("apt-get -q -o Dir::Etc::SourceList=%s -o Dir::Etc::SourceParts=/dev/null update" % SOURCE)
APT_TIMEOUT = 600
EXPORTER_PORT = 9100
# The shares tools/rollout widens through, and the first one.
STEPS = (10, 50, 100)
FIRST = STEPS[0]
# Further boards, apt roots on the host.
APT_BOARDS = 6
SHORT_FOR = "3s"
SAMPLE_WAIT = 90
RULES = "usr/share/doc/tarnvale/examples/tarnvale.rules.yml"
NODE_TIME = "node_time_seconds"


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        pytest.fail("%s: exit status %d\n%s%s" % (" ".join(command), done.returncode, done.stdout, done.stderr),
                    pytrace=False)
    return done.stdout


def control_version(deb):
    return run(["dpkg-deb", "-f", deb, "Version"]).strip()


def repack(package, version, directory, unit_edit=None):
    """The package under another version, its unit edited by unit_edit, with
    an upload (.changes) addressed to every release; the .deb's path."""
    tree = os.path.join(directory, "tree-" + version)
    run(["dpkg-deb", "-R", package, tree])
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as text:
        fields = text.read()
    with open(control, "w") as text:
        text.write(re.sub(r"^Version: .*$", "Version: " + version, fields, flags=re.M))
    if unit_edit:
        (unit,) = [os.path.join(root, name) for root, _, names in os.walk(tree) for name in names
                   if name == UNIT and "systemd/system" in root]
        with open(unit) as text:
            edited = unit_edit(text.read())
        with open(unit, "w") as text:
            text.write(edited)
    deb = "tarnvale_%s_arm64.deb" % version
    run(["dpkg-deb", "--root-owner-group", "-b", tree, os.path.join(directory, deb)])
    shutil.rmtree(tree)
    for release in releases.NAMES:
        changes = "tarnvale_%s_arm64.%s.changes" % (version, release)
        run(["changestool", "--create", changes, "adddeb", deb], cwd=directory)
        run(["changestool", changes, "setdistribution", release], cwd=directory)
    return os.path.join(directory, deb)


class AptBoard:
    """A further board: an apt root on the host with its own machine-id and
    dpkg status, its source the repository's directory, and its metrics
    served as node_exporter's textfile collector would serve a ticking
    daemon's of the version installed (serve())."""

    def __init__(self, root, machine_id, installed, control, dependencies):
        self.root = root
        self.machine_id = machine_id
        self.installed = installed
        # The package's own fields (its Recommends among them, or apt takes
        # them for new ones) and the packages it depends on, as installed:
        # without them apt keeps the upgrade back for them, not its phase.
        self._control = control
        self._dependencies = dependencies
        self._server = None
        for path in ("etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                     "var/lib/apt/lists/partial", "var/lib/dpkg", "var/cache/apt/archives/partial"):
            os.makedirs(os.path.join(root, path))
        with open(os.path.join(root, "etc/machine-id"), "w") as out:
            out.write(machine_id + "\n")
        self._write_status()

    def use(self, source):
        with open(os.path.join(self.root, "etc/apt/sources.list.d/tarnvale.sources"), "w") as out:
            out.write(source)

    def serve(self):
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return "127.0.0.1:%d" % self._server.server_address[1]

    def _write_status(self):
        with open(os.path.join(self.root, "var/lib/dpkg/status"), "w") as out:
            out.write(re.sub(r"^Version: .*$", "Version: " + self.installed, self._control, flags=re.M)
                      .replace("Package: tarnvale\n", "Package: tarnvale\nStatus: install ok installed\n", 1)
                      .rstrip("\n") + "\n\n")
            for name, version in [(name, "9999") for name in self._dependencies]:
                out.write("Package: %s\nStatus: install ok installed\nPriority: optional\nSection: admin\n"
                          "Maintainer: x <x@example.invalid>\nArchitecture: arm64\nVersion: %s\n"
                          "Description: d\n d\n\n" % (name, version))

    def _handler(self):
        board = self

        class Metrics(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                now = time.time()
                body = ('tarnvale_info{version="%s"} 1\ntarnvale_last_tick_timestamp_seconds %f\n'
                        'tarnvale_period_seconds{period="normal"} 4\ntarnvale_period_seconds{period="trigger"} 1\n'
                        '%s %f\n' % (board.installed, now, NODE_TIME, now)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; version=0.0.4")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        return Metrics

    def apt(self, *arguments):
        # Not SOURCE_DATE_EPOCH: with it set, apt takes every phased update.
        env = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
        return run(["apt-get", "-q", "-o", "Dir=" + self.root, "-o", "Dir::State::status=" + self.root +
                    "/var/lib/dpkg/status", "-o", "APT::Architecture=arm64", "-o", "Debug::NoLocking=1",
                    *arguments], env=env)

    def chosen(self, *options):
        """The version apt-get upgrade installs, or None."""
        chosen = re.search(r"^Inst tarnvale \[\S+\] \((\S+) ", self.apt(*options, "-s", "upgrade"), re.M)
        return chosen.group(1) if chosen else None

    def upgrade(self):
        """apt-get update and upgrade, as the board's timer runs them: what
        apt chose is installed (into the dpkg status). Returns the version."""
        self.apt("update")
        chosen = self.chosen()
        if chosen:
            self.installed = chosen
            self._write_status()
        return self.installed

    def close(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()


class Repository:
    """The fleet's repository made by tools/repo with a throw-away key, and
    the disk image the board is served it on."""

    def __init__(self, work):
        self.work = work
        self.dir = os.path.join(work, "repo")
        self._keys = tempfile.mkdtemp(prefix="tarnvale-keys-")
        self.env = dict(os.environ, GNUPGHOME=os.path.join(self._keys, "gnupg"))
        self.key = run([os.path.join(TOOLS_DIR, "repo"), "--make-test-key", self.env["GNUPGHOME"]]).strip()
        self.keyring = os.path.join(self.dir, "tarnvale-archive-keyring.gpg")

    def repo(self, *arguments):
        run([os.path.join(TOOLS_DIR, "repo"), "--key", self.key, *arguments], env=self.env)
        run(["chmod", "-R", "a+rX", self.dir])

    def rollout(self, prometheus, soak="0s"):
        return run([os.path.join(TOOLS_DIR, "rollout"), "--prometheus", prometheus, "--key", self.key, "--steps",
                    ",".join(map(str, STEPS)), "--soak", soak, self.dir], env=self.env).strip()

    def phases(self):
        with open(os.path.join(self.dir, "state", "phases")) as text:
            return {line.split()[0]: line.split()[1:3] for line in text}

    def disk(self, number):
        served = os.path.join(self.work, "served")
        shutil.rmtree(served, ignore_errors=True)
        os.makedirs(served)
        for name in ("dists", "pool"):
            shutil.copytree(os.path.join(self.dir, name), os.path.join(served, name))
        disk = os.path.join(self.work, "repo-%d.img" % number)
        run(["mke2fs", "-q", "-t", "ext4", "-L", REPO_LABEL, "-d", served, disk, "32M"])
        return disk

    def close(self):
        subprocess.run(["gpgconf", "--kill", "all"], env=self.env, check=False)
        shutil.rmtree(self._keys)


class Oracle:
    """apt itself, on an apt root, telling whether a machine-id takes a
    version phased at a percentage."""

    def __init__(self, root, installed, control, dependencies):
        self._root = AptBoard(root, "0" * 32, installed, control, dependencies)
        self._flat = os.path.join(root, "flat")
        os.makedirs(self._flat)
        self._root.use("Types: deb\nURIs: file:%s\nSuites: ./\nTrusted: yes\n" % self._flat)

    def takes(self, machine_ids, version, percent):
        """The machine-ids apt upgrades to version at percent."""
        with open(os.path.join(self._flat, "Packages"), "w") as out:
            out.write("Package: tarnvale\nVersion: %s\nArchitecture: arm64\nMaintainer: x <x@example.invalid>\n"
                      "Filename: ./tarnvale.deb\nSize: 1\nPhased-Update-Percentage: %d\nDescription: d\n d\n\n"
                      % (version, percent))
        run(["sh", "-c", "cd %s && apt-ftparchive release . >Release" % self._flat])
        self._root.apt("update")
        return {machine_id for machine_id in machine_ids
                if self._root.chosen("-o", "APT::Machine-ID=" + machine_id) == version}


def phased_version(oracle, base, wanted):
    """The first version above base (base+1, base+2, ...) whose shares
    wanted(taken at the first step, taken at the second) accepts."""
    for suffix in range(1, 200):
        version = "%s+%d" % (base, suffix)
        if wanted(lambda ids, percent: oracle.takes(ids, version, percent)):
            return version
    pytest.fail("no version above %s falls in the shares the stage needs" % base, pytrace=False)


@pytest.fixture(scope="module")
def rules(package, tmp_path_factory):
    tree = str(tmp_path_factory.mktemp("package"))
    run(["dpkg-deb", "-x", package, tree])
    with open(os.path.join(tree, RULES)) as text:
        groups = yaml.safe_load(text)
    for group in groups["groups"]:
        for rule in group["rules"]:
            if "for" in rule:
                rule["for"] = SHORT_FOR
    return yaml.safe_dump(groups)


@pytest.fixture(scope="module")
def exporter(board):
    """node_exporter and unattended-upgrades on the running board, and the
    host's port forwarded to node_exporter's; taken away afterwards with
    what they brought."""
    board.bring_up()
    # apt orders the pre-dependencies (Python's) that dpkg -i of them all
    # would not; it reads no source, the board having no network.
    board.run("DEBIAN_FRONTEND=noninteractive apt-get -q -y --no-install-recommends -o Dir::Etc::SourceList=/dev/null "
              "-o Dir::Etc::SourceParts=/dev/null install %s/*.deb %s/*.deb"
              % (image.STAGE_PACKAGES_DIR, image.ROLLOUT_PACKAGES_DIR), 900)
    try:
        with board.network(EXPORTER_PORT) as port:
            yield port
    finally:
        board.run("dpkg -r $(for deb in %s/*.deb; do dpkg-deb -f $deb Package; done) %s"
                  % (image.ROLLOUT_PACKAGES_DIR, " ".join(image.STAGE_PACKAGES)), 900)


@pytest.fixture
def fleet_source(board):
    """The fleet's source, key and unattended-upgrades settings on the
    board, taken away afterwards with the package under test put back."""
    board.run("rm -f %s.dpkg-*" % PARAMS)
    board.put(UNATTENDED, UNATTENDED_CONFIG)
    yield
    board.run("! mountpoint -q {0} || umount {0}".format(REPO_MOUNT))
    board.run("dpkg --purge tarnvale-archive-keyring; rm -f %s %s %s %s %s.dpkg-*"
              % (SOURCE, KEYRING, UNATTENDED, PIN, PARAMS))
    board.install(" ".join(KEEP_CHANGED_CONFFILE))
    board.run("rm -f %s.dpkg-* && systemctl reset-failed %s; systemctl restart %s" % (PARAMS, UNIT, UNIT))


class Served:
    """The repository's disk on the board's USB port, plugged in again
    after each publish: a stick of its own each time, as QEMU may still
    hold the drive of the one before."""

    def __init__(self, board, repository):
        self.board = board
        self.repository = repository
        self.stick = None
        self.count = 0

    def publish(self):
        if self.stick is not None:
            self.board.run("! mountpoint -q {0} || umount {0}".format(REPO_MOUNT))
            self.board.unplug(self.stick)
        self.count += 1
        self.stick = self.board.plug_disk("repo%d" % self.count, self.repository.disk(self.count))
        self.board.mount_by_label(REPO_LABEL, REPO_MOUNT, "ro")

    def close(self):
        if self.stick is not None:
            self.board.run("! mountpoint -q {0} || umount {0}".format(REPO_MOUNT))
            self.board.unplug(self.stick)


def board_version(board):
    return board.run("dpkg-query -W -f '${Version}' tarnvale").strip()


def unattended_upgrade(board):
    """The board's apt lists updated and unattended-upgrades run as its
    timer runs it; the version installed afterwards."""
    board.run(APT_UPDATE, APT_TIMEOUT)
    board.run("unattended-upgrade -v", APT_TIMEOUT)
    return board_version(board)


@pytest.mark.usefixtures("running", "fleet_source")
def test_a_rollout_widens_a_good_build_halts_a_bad_one_and_a_pin_takes_a_board_back(
        board, package, exporter, rules, tmp_path):
    installed = control_version(package)
    repository = Repository(str(tmp_path))
    boards = []
    served = Served(board, repository)
    try:
        uploads = os.path.join(str(tmp_path), "uploads")
        os.makedirs(uploads)
        for name in os.listdir(os.path.dirname(package)):
            os.symlink(os.path.join(os.path.dirname(package), name), os.path.join(uploads, name))
        board_id = board.run("cat /etc/machine-id").strip()
        ids = [hashlib.sha256(b"board-%d" % n).hexdigest()[:32] for n in range(APT_BOARDS)]
        # What a board of the fleet has installed with tarnvale: its
        # dependencies and the keyring package (README.Debian).
        dependencies = re.findall(r"(?:^|, )([a-z0-9][a-z0-9.+-]*)", run(["dpkg-deb", "-f", package, "Depends"]))
        dependencies.append("tarnvale-archive-keyring")
        control = run(["dpkg-deb", "-f", package])
        oracle = Oracle(os.path.join(str(tmp_path), "oracle"), installed, control, dependencies)
        # The good build: the board outside the first share and inside the
        # second, some further board inside the first, so that the gate has
        # boards on it to look at; the bad one: the board inside the first.
        good = phased_version(oracle, installed, lambda takes: (
            bool(takes(ids, FIRST)) and takes([board_id], FIRST) == set() and takes([board_id], STEPS[1])))
        bad = phased_version(oracle, good, lambda takes: bool(takes([board_id], FIRST)))
        repack(package, good, uploads)
        # The installed build and the good one first, then the bad one.
        bad_uploads = os.path.join(str(tmp_path), "bad-uploads")
        shutil.copytree(uploads, bad_uploads, symlinks=True)
        repack(package, bad, bad_uploads,
               lambda unit: re.sub(r"^ExecStart=(\S+)$", r"ExecStart=\1 -i 0 -t 1 -ap 80 -cp 90", unit, flags=re.M))

        # Every board on the installed build, from a repository of it alone;
        # tools/board builds the board's release alone, and the other suites
        # get that build too, which the board never reads.
        only_installed = os.path.join(str(tmp_path), "installed")
        os.makedirs(only_installed)
        for name in os.listdir(uploads):
            if re.search(r"_%s[_.]" % re.escape(installed), name):
                os.symlink(os.path.join(uploads, name), os.path.join(only_installed, name))
        for release in releases.NAMES:
            if release != RELEASE:
                changes = "tarnvale_%s_arm64.%s.changes" % (installed, release)
                run(["changestool", "--create", changes, "adddeb", os.path.basename(package)], cwd=only_installed)
                run(["changestool", changes, "setdistribution", release], cwd=only_installed)
        repository.repo(repository.dir, only_installed)
        with open(repository.keyring, "rb") as key:
            board.put(KEYRING, key.read())
        board.put(SOURCE, "Types: deb\nURIs: file:%s\nSuites: %s\nComponents: main\nSigned-By: %s\n"
                  % (REPO_MOUNT, RELEASE, KEYRING))
        served.publish()
        board.run(APT_UPDATE, APT_TIMEOUT)
        board.run("DEBIAN_FRONTEND=noninteractive apt-get -q -y install tarnvale-archive-keyring", APT_TIMEOUT)
        source = ("Types: deb\nURIs: file:%s\nSuites: %s\nComponents: main\nSigned-By: %s\n"
                  % (repository.dir, RELEASE, repository.keyring))
        for n, machine_id in enumerate(ids):
            boards.append(AptBoard(os.path.join(str(tmp_path), "board-%d" % n), machine_id, installed, control,
                                   dependencies))
            boards[-1].use(source)
        targets = ["127.0.0.1:%d" % exporter] + [apt_board.serve() for apt_board in boards]

        (tmp_path / "prometheus").mkdir()
        with fleet.Server(tmp_path / "prometheus", targets, rules) as server:
            def on(version):
                return server.value('count(tarnvale_info{version="%s"})' % version) or 0

            server.wait_for(lambda: on(installed) == APT_BOARDS + 1, SAMPLE_WAIT, "every board on " + installed)

            # The good build, widened step by step to every board.
            repository.repo("--phase", str(FIRST), repository.dir, uploads)
            served.publish()
            # As shipped, unattended-upgrades would take it all the same: it
            # takes apt's candidate, which only the phase policy weighs.
            board.put(UNATTENDED, UNATTENDED_CONFIG.replace(PHASE_POLICY, ""))
            board.run(APT_UPDATE, APT_TIMEOUT)
            would = board.run("unattended-upgrade --dry-run -v 2>&1", APT_TIMEOUT)
            assert re.search(r"Packages that will be upgraded: .*\btarnvale\b", would), would
            board.put(UNATTENDED, UNATTENDED_CONFIG)
            assert unattended_upgrade(board) == installed, "the board outside the first share upgraded"
            decisions = []
            taken = {}
            for share in STEPS:
                assert {phase for _, phase in repository.phases().values()} == {str(share)}
                for apt_board in boards:
                    if apt_board.upgrade() == good:
                        taken.setdefault(apt_board.machine_id, share)
                if share == STEPS[1]:
                    served.publish()
                    assert unattended_upgrade(board) == good, "the board inside the share did not upgrade"
                    run_ = board.service_run()
                    run_.wait_for_line(texts.NOMINAL_LINE)
                # The board's daemon, a repacked build's, names the version
                # it was built as: the further boards show the gate the
                # good build.
                server.wait_for(lambda: on(good) == len(taken), SAMPLE_WAIT, "the boards on " + good)
                if share != 100:
                    decisions.append(repository.rollout(server.url))
                    assert decisions[-1].endswith("widened to %d%%" % STEPS[STEPS.index(share) + 1]), decisions
            assert len(taken) == APT_BOARDS, taken
            assert server.value("count(ALERTS)") is None
            print("\n".join(decisions))

            # The bad build: the board inside its first share takes it, and
            # its daemon fails.
            repository.repo("--phase", str(FIRST), repository.dir, bad_uploads)
            served.publish()
            first = {apt_board.machine_id for apt_board in boards if apt_board.upgrade() == bad}
            # Within the soak, nothing widens before an alert had its time.
            held = repository.rollout(server.url, soak="1h")
            assert "; held " in held, held
            assert unattended_upgrade(board) == bad
            board.wait_for_unit(lambda unit: unit["ActiveState"] == "failed" and unit["ExecMainStatus"] == "255",
                                60, "the bad build's daemon failed")
            server.wait_for(lambda: server.value('count(ALERTS{alertstate="firing"})'), SAMPLE_WAIT,
                            "the board's alert firing")
            halted = repository.rollout(server.url)
            assert "halted, firing on 127.0.0.1:%d (board)" % exporter in halted, halted
            assert re.search(r"1 boards firing since the phase began", halted), halted
            print(halted)
            assert repository.phases()[RELEASE] == [bad, "halted"]

            # No further board takes it; those that did keep it.
            served.publish()
            assert unattended_upgrade(board) == bad
            for apt_board in boards:
                assert apt_board.upgrade() == (bad if apt_board.machine_id in first else good)
            assert bad not in board.run("apt-cache madison tarnvale")

            # The way back: a pin above 1000 with --allow-downgrades, its
            # parameters and enablement kept; released, the board stays.
            board.put(PIN, "Package: tarnvale\nPin: version %s\nPin-Priority: 1001\n" % good)
            board.run("DEBIAN_FRONTEND=noninteractive apt-get -q -y --allow-downgrades %s install tarnvale"
                      % " ".join("-o Dpkg::Options::=" + option for option in KEEP_CHANGED_CONFFILE), APT_TIMEOUT)
            assert board_version(board) == good
            assert board.run("systemctl is-enabled %s" % UNIT).strip() == "enabled"
            assert board.run("cat %s" % PARAMS) == params()
            board.wait_for_unit(lambda unit: unit["ActiveState"] == "active", 60, "the good build running again")
            board.service_run().wait_for_line(texts.NOMINAL_LINE)
            assert unattended_upgrade(board) == good
            board.run("rm %s" % PIN)
            assert unattended_upgrade(board) == good
            assert "Inst tarnvale" not in board.run("apt-get -s upgrade")
    finally:
        served.close()
        for apt_board in boards:
            apt_board.close()
        repository.close()
