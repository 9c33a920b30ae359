# SPDX-License-Identifier: Apache-2.0
"""The Debian packages that tools/package built from this tree for the
release this suite runs on (natively, or in the release's build root): the
source package, the amd64 and arm64 binary packages and their .changes,
inspected with that release's dpkg-deb, lintian, man, logrotate and
systemd-analyze, their dependencies against its packages. Nothing is
installed on the machine: the maintainer scripts run in a bubblewrap sandbox
with the board's systemd directories in a temporary directory, and the
packaged daemon runs on the simulated board."""

import configparser
import contextlib
import datetime
import email.utils
import glob
import gzip
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile

import pytest
import releases
import simboard
from simboard.texts import AGING_RECORD_MESSAGE, AGING_RECORD_RE, ENTER, NOMINAL_LINE, RECORD_PATH, VALUES_FROM_INI

PACKAGE_DIR = os.environ["TARNVALE_PACKAGE_DIR"]
SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]
PROJECT_VERSION = os.environ["TARNVALE_VERSION"]
AARCH64_EMULATOR = shlex.split(os.environ["TARNVALE_AARCH64_EMULATOR"])
# A clean base system of this release (tools/testbed), unpacked afresh by
# each tool that installs the packages into it.
TESTBED = os.environ["TARNVALE_TESTBED"]
# Where this release's systemd takes units, as the package build asks it.
UNIT_DIR = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"], check=True,
                          capture_output=True, text=True).stdout.strip()

PARAMS = "/etc/tarn-vale/tarn-vale-params.ini"
LOGROTATE = "/etc/logrotate.d/tarnvale"
UNIT = UNIT_DIR + "/tarnvale.service"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/tarnvale.service"
DAEMON = "/usr/sbin/tarnvale"
MANPAGE = "/usr/share/man/man8/tarnvale.8.gz"
DOC = "/usr/share/doc/tarnvale"
TMPFILES = DOC + "/examples/tarnvale.tmpfiles.example"
UDEV_RULE = DOC + "/examples/61-tarnvale-modem.rules.example"
ALERT_RULES = DOC + "/examples/tarnvale.rules.yml"
# node_exporter's textfile directory, prometheus-node-exporter's: the
# maintainer scripts link the metrics files into it while it exists.
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
METRICS_FILE = "/run/tarnvale/tarnvale.prom"
PACKAGE_FACT = "/usr/share/tarnvale/tarnvale-package.prom"
METRICS_TMPFILES = "/usr/lib/tmpfiles.d/tarnvale-metrics.conf"
# The board directory the packaged daemon is built for: debian/rules sets
# none, so the daemon's default, which the package's tmpfiles example wires.
# This build's own may be another.
BOARD_DIR = "/run/tarn-vale"

ARCHES = ["amd64", "arm64"]
# What file(1) says of each architecture's binaries, and how they run here.
FILE_MACHINE = {"amd64": "x86-64", "arm64": "ARM aarch64"}
EMULATOR = {"amd64": [], "arm64": AARCH64_EMULATOR}


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def os_release():
    with open("/etc/os-release") as handle:
        return dict(shlex.split(line)[0].split("=", 1) for line in handle if "=" in line)


RELEASE = os_release()["VERSION_CODENAME"]
RELEASE_NUMBER = os_release()["VERSION_ID"]
OTHER_RELEASES = set(releases.NAMES) - {RELEASE}


def changelog(field):
    return run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE_DIR, "debian", "changelog"), "-S", field]).strip()


NAME = changelog("Source")
# The checkout's version (its release, or the snapshot of its commit) with
# the suffix of this release's build.
VERSION = "%s~deb%su1" % (run([os.path.join(SOURCE_DIR, "tools", "changelog"), "--version"]).strip(), RELEASE_NUMBER)


def product(template, arch=None):
    """A file tools/package writes, named by a template of {name},
    {version} and {arch}."""
    return os.path.join(PACKAGE_DIR, template.format(name=NAME, version=VERSION, arch=arch))


DEB = "{name}_{version}_{arch}.deb"
DBGSYM = "{name}-dbgsym_{version}_{arch}.deb"
DSC = "{name}_{version}.dsc"
TARBALL = "{name}_{version}.tar.xz"
BUILDINFO = "{name}_{version}_{arch}.buildinfo"
CHANGES = "{name}_{version}_{arch}.changes"


def control_fields(text):
    """The fields of a control paragraph (deb822), continuation lines kept."""
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and key:
            fields[key] += "\n" + line.strip()
        elif ":" in line:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def listed_files(fields):
    """{name: sha256} from the Checksums-Sha256 field of a .dsc or .changes."""
    return {name: digest for digest, _size, name in
            (line.split() for line in fields["Checksums-Sha256"].splitlines() if line.strip())}


def sha256(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


class Package:
    def __init__(self, deb, root):
        self.deb = deb
        self.data = os.path.join(root, "data")
        self.control = os.path.join(root, "control")
        run(["dpkg-deb", "-x", deb, self.data])
        run(["dpkg-deb", "-e", deb, self.control])

    def fields(self):
        return control_fields(run(["dpkg-deb", "--field", self.deb]))

    def entries(self):
        """{path: (mode string, owner)} of the files, from dpkg-deb --contents."""
        listing = {}
        for line in run(["dpkg-deb", "--contents", self.deb]).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            if not mode.startswith("d"):
                listing[path[1:]] = (mode, owner)
        return listing

    def file(self, path):
        return os.path.join(self.data, path.lstrip("/"))

    def text(self, path):
        with open(self.file(path)) as handle:
            return handle.read()

    def script(self, name):
        with open(os.path.join(self.control, name)) as handle:
            return handle.read()


@pytest.fixture(autouse=True)
def packaged_board_dir(monkeypatch):
    # What the simulated board serves the packaged daemon, whatever this
    # build's own board directory is.
    monkeypatch.setenv("TARNVALE_BOARD_DIR", BOARD_DIR)


@pytest.fixture(scope="module", params=ARCHES)
def arch(request):
    return request.param


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    return {arch: Package(product(DEB, arch), str(tmp_path_factory.mktemp("deb-" + arch))) for arch in ARCHES}


@pytest.fixture(scope="module")
def package(packages, arch):
    return packages[arch]


# What each upload lists: the source upload carries the amd64 packages; the
# arm64 one, built from the .dsc as a build daemon would, only its own.
UPLOADS = {
    "amd64": [DSC, TARBALL, BUILDINFO, DEB, DBGSYM],
    "arm64": [BUILDINFO, DEB, DBGSYM],
}


def test_builds_the_source_package_and_both_binary_uploads():
    ours = {path for pattern in ("{name}_{version}*", "{name}-dbgsym_{version}*")
            for path in glob.glob(product(pattern))}
    expected = {product(template, arch) for arch, listed in UPLOADS.items() for template in listed + [CHANGES]}
    assert ours == expected


@pytest.mark.parametrize("listing, arch, listed", [
    (DSC, None, [TARBALL]),
    (CHANGES, "amd64", UPLOADS["amd64"]),
    (CHANGES, "arm64", UPLOADS["arm64"]),
], ids=["dsc", "amd64-changes", "arm64-changes"])
def test_dsc_and_changes_list_their_files_with_the_right_checksums(listing, arch, listed):
    with open(product(listing, arch)) as handle:
        files = listed_files(control_fields(handle.read()))
    assert set(files) == {os.path.basename(product(template, arch)) for template in listed}
    for name, digest in files.items():
        assert sha256(os.path.join(PACKAGE_DIR, name)) == digest, name


def tree_files():
    listed = run(["git", "-C", SOURCE_DIR, "ls-tree", "-r", "-z", "--name-only", "HEAD"])
    return {path for path in listed.split("\0") if path}


def test_source_package_holds_the_commits_files():
    with open(product(DSC)) as handle:
        dsc = control_fields(handle.read())
    assert dsc["Format"] == "3.0 (native)"
    assert "debhelper-compat (= 13)" in dsc["Build-Depends"]
    top = "%s-%s/" % (NAME, VERSION.rsplit("-", 1)[0])
    members = run(["tar", "-tJf", product(TARBALL)]).splitlines()
    assert all(member.startswith(top) for member in members)
    files = {member[len(top):] for member in members if not member.endswith("/")}
    # dpkg-source leaves out git's own files (.gitignore).
    assert files == {path for path in tree_files() if not os.path.basename(path).startswith(".git")}


def test_building_leaves_the_checkout_untouched():
    debian = os.path.join(SOURCE_DIR, "debian")
    leftovers = [path for pattern in ("files", ".debhelper", NAME, "debhelper-build-stamp", "*.substvars",
                                      "*.debhelper.log")
                 for path in glob.glob(os.path.join(debian, pattern))]
    leftovers += glob.glob(os.path.join(SOURCE_DIR, "obj-*"))
    leftovers += glob.glob(os.path.join(os.path.dirname(SOURCE_DIR), NAME + "_*"))
    assert leftovers == []


def test_control_names_the_package_its_version_and_architecture(package, arch):
    fields = package.fields()
    assert fields["Package"] == NAME
    assert fields["Version"] == VERSION
    # The version a release gives the package starts with the project's own.
    assert re.fullmatch(re.escape(PROJECT_VERSION) + r"([~+-].*)?", fields["Version"]), fields["Version"]
    assert fields["Architecture"] == arch
    assert fields["Maintainer"] == changelog("Maintainer")
    assert (fields["Section"], fields["Priority"]) == ("admin", "optional")
    summary, _, long_description = fields["Description"].partition("\n")
    assert summary and long_description.strip()
    # Without logrotate the record grows for as long as the board lives;
    # the keyring package keeps the board's repository keys current
    # (README.Debian).
    assert fields["Recommends"] == "logrotate, tarnvale-archive-keyring"


# What the daemon links shared, by library name without the soname's version
# (each release's iniparser has its own): libc and iniparser. The
# package is built with the shipped defaults, which link the C++ runtime into
# the daemon; the loader is in libc6 too, and libm, which the daemon does not
# use, must not be needed.
NEEDED = {"libc", "libiniparser"}


def needed_libraries(package):
    dynamic = run(["readelf", "--dynamic", package.file(DAEMON)])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)


def test_daemon_needs_no_shared_library_it_does_not_use(package):
    needed = {soname.split(".so", 1)[0] for soname in needed_libraries(package)}
    assert needed - {"ld-linux-x86-64", "ld-linux-aarch64"} == NEEDED


def owning_package(soname, arch):
    multiarch = run(["dpkg-architecture", "-a", arch, "-qDEB_HOST_MULTIARCH"]).strip()
    for directory in ("/lib/", "/usr/lib/"):
        found = subprocess.run(["dpkg-query", "-S", directory + multiarch + "/" + soname],
                               capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    raise AssertionError("no %s package holds %s" % (arch, soname))


def test_depends_on_the_packages_of_exactly_the_libraries_the_daemon_needs(package, arch):
    needed = needed_libraries(package)
    depends = {}
    for item in package.fields()["Depends"].split(","):
        name, _, version = item.strip().partition(" ")
        depends[name] = version
    assert set(depends) == {owning_package(soname, arch) for soname in needed}
    assert all(version.startswith("(>= ") for version in depends.values()), depends


def test_packages_are_built_in_a_clean_root(arch):
    # dpkg-genbuildinfo names what of the build machine could have leaked
    # into the packages (files in /usr/local, a merged /usr half-done...).
    with open(product(BUILDINFO, arch)) as handle:
        fields = control_fields(handle.read())
    assert "Build-Tainted-By" not in fields, fields["Build-Tainted-By"]


def test_uploads_are_addressed_to_this_release(arch):
    with open(product(CHANGES, arch)) as handle:
        fields = control_fields(handle.read())
    assert (fields["Distribution"], fields["Version"]) == (RELEASE, VERSION)


def release_debs(release, arch):
    """The packages of the release's uploads for the architecture."""
    debs = []
    for path in glob.glob(product("{name}_*_{arch}.changes", arch)):
        with open(path) as handle:
            fields = control_fields(handle.read())
        if fields["Distribution"] == release:
            debs += [os.path.join(PACKAGE_DIR, name) for name in listed_files(fields)
                     if name.startswith(NAME + "_") and name.endswith(".deb")]
    return debs


def unmet_dependencies(deb, arch):
    """The dependencies of a package that what is installed here does not
    meet."""
    unmet = []
    for item in control_fields(run(["dpkg-deb", "--field", deb]))["Depends"].split(","):
        name, version = re.fullmatch(r"\s*([\w.+-]+)(?: \((.+)\))?\s*", item).groups()
        installed = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}${Version}", name + ":" + arch],
                                   capture_output=True, text=True).stdout
        met = installed.startswith("ii ")
        if met and version:
            relation, wanted = version.split()
            met = subprocess.run(["dpkg", "--compare-versions", installed[3:], relation, wanted]).returncode == 0
        if not met:
            unmet.append(item.strip())
    return unmet


def test_dependencies_are_met_on_this_release_and_on_no_other(package, arch):
    assert unmet_dependencies(package.deb, arch) == []
    # Why each release has its own build: another's does not install here.
    for release in OTHER_RELEASES:
        debs = release_debs(release, arch)
        assert debs, release
        for deb in debs:
            assert unmet_dependencies(deb, arch), deb


def test_contents_are_the_daemon_its_configuration_unit_manual_and_examples(package):
    data = ("-rw-r--r--", "root/root")
    assert package.entries() == {
        DAEMON: ("-rwxr-xr-x", "root/root"),
        PARAMS: data,
        LOGROTATE: data,
        UNIT: data,
        MANPAGE: data,
        DOC + "/README.Debian.gz": data,
        DOC + "/changelog.gz": data,
        DOC + "/copyright": data,
        TMPFILES: data,
        UDEV_RULE: data,
        ALERT_RULES: data,
        METRICS_TMPFILES: data,
        PACKAGE_FACT: data,
        "/usr/share/lintian/overrides/tarnvale": data,
    }


def test_configuration_files_are_conffiles(package):
    with open(os.path.join(package.control, "conffiles")) as handle:
        assert sorted(handle.read().split()) == sorted([PARAMS, LOGROTATE])


def build_id(path):
    return re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", path])).group(1)


def test_daemon_is_stripped_and_its_debug_symbols_are_in_the_dbgsym_package(package, arch, tmp_path):
    description = run(["file", "-b", package.file(DAEMON)])
    assert FILE_MACHINE[arch] in description
    assert "not stripped" not in description and "stripped" in description
    run(["dpkg-deb", "-x", product(DBGSYM, arch), str(tmp_path)])
    identity = build_id(package.file(DAEMON))
    symbols = tmp_path / "usr/lib/debug/.build-id" / identity[:2] / (identity[2:] + ".debug")
    assert "with debug_info" in run(["file", "-b", str(symbols)])


def test_maintainer_scripts_are_debhelpers_and_the_metrics_links(packages):
    scripts = {}
    for arch, package in packages.items():
        names = sorted(name for name in os.listdir(package.control) if name not in ("control", "md5sums", "conffiles"))
        assert names == ["postinst", "postrm", "prerm", "triggers"], arch
        scripts[arch] = {name: package.script(name) for name in names}
    assert scripts["amd64"] == scripts["arm64"]
    for name, text in scripts["amd64"].items():
        if name == "triggers":
            assert [line for line in text.splitlines() if line and not line.startswith("#")] == [
                "interest-noawait " + TEXTFILE_DIR]
            continue
        assert os.stat(os.path.join(packages["amd64"].control, name)).st_mode & 0o777 == 0o755
        # Nothing outside debhelper's sections but the shell's head lines,
        # and the metrics links of debian/'s own scripts.
        outside = re.sub(r"# Automatically added by dh_\w+/[\d.]+\n.*?# End automatically added section\n", "",
                         text, flags=re.S)
        source = os.path.join(SOURCE_DIR, "debian", "tarnvale." + name)
        if os.path.exists(source):
            with open(source) as handle:
                own = [line for line in handle.read().splitlines() if line and line != "#DEBHELPER#"]
            assert [line for line in outside.splitlines() if line] == own, name
        else:
            assert outside == "#!/bin/sh\nset -e\n", (name, outside)


class DpkgSteps:
    """The systemd state of a board that is not running systemd (an image
    being built), kept in a temporary directory: /etc/systemd, /var/lib/systemd
    and the unit directory. dpkg's steps run the package's maintainer scripts
    in a sandbox on it."""

    def __init__(self, root, package, systemd_running=False, systemctl_stub=None):
        self.package = package
        self.etc = root / "etc-systemd"
        self.state = root / "var-lib-systemd"
        self.units = root / "units"
        # /var/lib/prometheus, which node_exporter's textfile directory is made in and deleted from.
        self.prometheus = root / "prometheus"
        for path in (self.etc, self.state, self.units, self.prometheus):
            path.mkdir()
        self.systemd_running = systemd_running
        self.stub = systemctl_stub

    def sandbox(self):
        command = [
            "bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
            "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
            "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", "/run",
            # No policy-rc.d: a board has none (a container image may, denying every start).
            "--tmpfs", "/usr/sbin",
            "--bind", str(self.etc), "/etc/systemd",
            "--bind", str(self.state), "/var/lib/systemd",
            "--bind", str(self.units), UNIT_DIR,
            "--bind", str(self.prometheus), os.path.dirname(TEXTFILE_DIR),
            "--ro-bind", self.package.control, "/control",
            "--setenv", "DPKG_MAINTSCRIPT_PACKAGE", NAME,
        ]
        if self.systemd_running:
            command += ["--dir", "/run/systemd/system"]
        if self.stub:
            command += ["--bind", str(self.stub), "/stub", "--setenv", "PATH", "/stub:/usr/bin"]
        return command

    def run_script(self, name, *args):
        result = subprocess.run(self.sandbox() + ["/bin/sh", "/control/" + name] + list(args),
                                capture_output=True, text=True)
        assert result.returncode == 0, (name, args, result.stderr)

    # What dpkg does, step by step, around the package's files.
    def install(self, old_version=None):
        shutil.copy(self.package.file(UNIT), self.units / "tarnvale.service")
        self.run_script("postinst", "configure", *([old_version] if old_version else []))

    def upgrade(self):
        self.run_script("prerm", "upgrade", VERSION)
        self.install(old_version=VERSION)

    def remove(self):
        self.run_script("prerm", "remove")
        (self.units / "tarnvale.service").unlink()
        self.run_script("postrm", "remove")

    def purge(self):
        self.run_script("postrm", "purge")

    # prometheus-node-exporter's install and purge: its textfile directory
    # made or deleted, and the trigger that dpkg then runs.
    def exporter_install(self):
        (self.prometheus / os.path.basename(TEXTFILE_DIR)).mkdir()
        self.run_script("postinst", "triggered", TEXTFILE_DIR)

    def exporter_purge(self):
        shutil.rmtree(str(self.prometheus / os.path.basename(TEXTFILE_DIR)))
        self.run_script("postinst", "triggered", TEXTFILE_DIR)

    def textfiles(self):
        """{name: link target or None} of what node_exporter's textfile
        directory holds, or None without it."""
        directory = self.prometheus / os.path.basename(TEXTFILE_DIR)
        if not directory.is_dir():
            return None
        return {path.name: os.readlink(str(path)) if path.is_symlink() else None for path in directory.iterdir()}

    def enable(self):
        """What the integrator does: systemctl, offline, as in an image."""
        result = subprocess.run(self.sandbox() + ["/usr/bin/systemctl", "enable", "tarnvale.service"],
                                capture_output=True, text=True)
        assert result.returncode == 0, result.stderr

    def links(self):
        return sorted("/etc/systemd/" + str(path.relative_to(self.etc)) for path in self.etc.rglob("*")
                      if path.is_symlink())

    def state_files(self):
        return sorted(str(path.relative_to(self.state)) for path in self.state.rglob("*") if path.is_file())


@pytest.mark.parametrize("steps, links", [
    # Installing leaves the service disabled: see debian/README.Debian.
    ("install", []),
    ("install enable", [WANTS_LINK]),
    ("install enable upgrade", [WANTS_LINK]),
    # Removal keeps the enablement, like all configuration, for a reinstall.
    ("install enable remove", [WANTS_LINK]),
    ("install enable remove install", [WANTS_LINK]),
    ("install enable remove purge", []),
    ("install enable upgrade remove purge", []),
    ("install remove purge", []),
], ids=lambda value: value if isinstance(value, str) else ("enabled" if value else "disabled"))
def test_enablement_follows_the_integrator_and_purge_removes_it(packages, tmp_path, steps, links):
    board = DpkgSteps(tmp_path, packages["amd64"])
    for step in steps.split():
        getattr(board, step)()
    assert board.links() == links
    if steps.endswith("purge"):
        assert board.state_files() == []


LINKS = {"tarnvale.prom": METRICS_FILE, "tarnvale-package.prom": PACKAGE_FACT}


@pytest.mark.parametrize("steps, textfiles", [
    # Either package first, the links go in once the directory is there...
    ("exporter_install install", LINKS),
    ("install exporter_install", LINKS),
    # ...and come back when a purge of node_exporter took them with its directory.
    ("install exporter_install exporter_purge", None),
    ("install exporter_install exporter_purge exporter_install", LINKS),
    ("install exporter_install upgrade", LINKS),
    # Without node_exporter, the package makes none of its directories.
    ("install", None),
    ("install remove purge", None),
    # Removal takes the links away and leaves node_exporter's directory to it.
    ("exporter_install install remove", {}),
    ("exporter_install install remove purge", {}),
    ("exporter_install install remove purge install", LINKS),
], ids=lambda value: value if isinstance(value, str) else None)
def test_metrics_links_are_in_node_exporters_directory_while_both_packages_are(packages, tmp_path, steps, textfiles):
    board = DpkgSteps(tmp_path, packages["amd64"])
    for step in steps.split():
        getattr(board, step)()
    assert board.textfiles() == textfiles


def test_removal_leaves_what_others_put_in_node_exporters_directory(packages, tmp_path):
    board = DpkgSteps(tmp_path, packages["amd64"])
    board.exporter_install()
    board.install()
    directory = board.prometheus / os.path.basename(TEXTFILE_DIR)
    (directory / "tarnvale.prom").unlink()
    (directory / "tarnvale.prom").symlink_to("/elsewhere/tarnvale.prom")
    (directory / "apt.prom").write_text("apt_upgrades_pending 0\n")
    board.remove()
    board.purge()
    assert board.textfiles() == {"tarnvale.prom": "/elsewhere/tarnvale.prom", "apt.prom": None}


STUB_SYSTEMCTL = """#!/bin/sh
echo "$*" >> /stub/calls
case "$*" in
    *is-enabled*) echo %(enabled)s ;;
    *is-active*) exit %(active_status)d ;;
esac
"""


@pytest.mark.parametrize("script, args, enabled, active, expected", [
    # A fresh installation does not start a disabled service...
    ("postinst", ["configure"], "disabled", False, ["daemon-reload"]),
    # ...and an image being built has no systemd to talk to.
    ("postinst", ["configure"], None, False, []),
    # An upgrade restarts the daemon that runs, enabled or started by hand.
    ("postinst", ["configure", "0.9.0"], "enabled", True, ["daemon-reload", "restart tarnvale.service"]),
    ("postinst", ["configure", "0.9.0"], "disabled", True, ["daemon-reload", "restart tarnvale.service"]),
    ("postinst", ["configure", "0.9.0"], "disabled", False, ["daemon-reload"]),
    ("prerm", ["upgrade", "1.0.1"], "enabled", True, []),
    ("prerm", ["remove"], "enabled", True, ["stop tarnvale.service"]),
    ("postrm", ["remove"], "enabled", False, ["daemon-reload"]),
    ("postrm", ["purge"], "enabled", False, []),
], ids=lambda value: " ".join(value) or "nothing" if isinstance(value, list) else
       {None: "no-systemd", True: "active", False: "inactive"}.get(value, value))
def test_maintainer_scripts_drive_a_running_systemd(packages, tmp_path, script, args, enabled, active, expected):
    stub = tmp_path / "stub"
    stub.mkdir()
    (stub / "systemctl").write_text(STUB_SYSTEMCTL % {"enabled": enabled, "active_status": 0 if active else 3})
    (stub / "systemctl").chmod(0o755)
    (stub / "calls").touch()
    board = DpkgSteps(tmp_path, packages["amd64"], systemd_running=enabled is not None, systemctl_stub=stub)
    shutil.copy(board.package.file(UNIT), board.units / "tarnvale.service")
    board.run_script(script, *args)
    # What changes the manager's state; queries and options left out.
    calls = [" ".join(word for word in line.split() if not word.startswith("-"))
             for line in (stub / "calls").read_text().splitlines()]
    assert [call for call in calls if not call.startswith("is-")] == expected


def render_manpage(path, *options):
    return subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", *options, path],
                          capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_DISABLE_SECCOMP="1"))


def test_manpage_renders_without_warnings(packages):
    with open(packages["amd64"].file(MANPAGE), "rb") as one, open(packages["arm64"].file(MANPAGE), "rb") as other:
        assert one.read() == other.read()
    rendered = render_manpage(packages["amd64"].file(MANPAGE))
    assert rendered.returncode == 0 and rendered.stderr == "", rendered.stderr


def manpage_text(package):
    result = subprocess.run(["man", "-l", package.file(MANPAGE)], capture_output=True, text=True,
                            env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat"))
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_manpage_covers_what_an_operator_needs(packages):
    text = manpage_text(packages["amd64"])
    sections = re.findall(r"^([A-Z][A-Z ]+)$", text, flags=re.M)
    assert sections == ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION FILE", "BOARD DIRECTORY",
                        "RECORD FILE", "MESSAGES", "METRICS", "EXIT STATUS", "ENVIRONMENT", "SYSTEMD UNIT",
                        "FILES", "SEE ALSO"]
    words = set(re.findall(r"[\w./:+=-]+", text))
    for word in ["-i", "-t", "-ap", "-cp", "--help", "init_step", "trigger_step", "ap_aging_threshold",
                 "cp_aging_threshold", "pmic_microvolts", "ap_aging_degree", "cp_aging_degree", "modem-at",
                 PARAMS, RECORD_PATH, LOGROTATE, DAEMON, UNIT, "255", "AT+QRAGING=1",
                 "/run/tarnvale/tarnvale.prom", "tarnvale_ticks_total", "WatchdogSec="]:
        assert word in words, word


def logrotate(config, state, force=False):
    result = subprocess.run(["logrotate", "--state", str(state)] + (["--force"] if force else []) + [str(config)],
                            capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr


def snippet_for(package, record_path, tmp_path):
    """The shipped snippet with the record's path moved to a test's own."""
    snippet = package.text(LOGROTATE)
    assert snippet.count(RECORD_PATH) == 1
    config = tmp_path / "logrotate.conf"
    config.write_text(snippet.replace(RECORD_PATH, str(record_path)))
    config.chmod(0o644)
    return config


def rotated_lines(record_path, n=1):
    with gzip.open("%s.%d.gz" % (record_path, n), "rt") as rotated:
        return rotated.read().splitlines()


RECORD_LINE = "[2026-12-23 09:41:07][Info]: " + AGING_RECORD_MESSAGE + "\n"


@pytest.mark.parametrize("lines, runs, force, kept", [
    # A board before its first nominal tick has no record yet.
    (None, 1, True, 0),
    (0, 1, True, 0),
    # A daily run rotates by size only, from one MB on.
    (100, 1, False, 0),
    (12000, 1, False, 1),
    # A few compressed copies are kept, the oldest dropped.
    (100, 12, True, 5),
], ids=["no-record", "empty", "small-daily", "large-daily", "forced-twelve-times"])
def test_logrotate_rotates_the_record_by_size_keeping_a_few_compressed_copies(packages, tmp_path, lines, runs,
                                                                              force, kept):
    record = tmp_path / "data" / "tarnvale-record"
    record.parent.mkdir()
    config = snippet_for(packages["amd64"], record, tmp_path)
    for _ in range(runs):
        if lines is not None:
            record.write_text(RECORD_LINE * lines)
        logrotate(config, tmp_path / "state", force)
    copies = sorted(path.name for path in record.parent.iterdir() if path != record)
    assert copies == ["tarnvale-record.%d.gz" % n for n in range(1, kept + 1)]
    if kept:
        # Moved away, not copied: the daemon's next line starts a new file.
        assert not record.exists()
        assert rotated_lines(record) == [RECORD_LINE.rstrip("\n")] * lines


def test_record_rotation_needs_no_signal_the_next_tick_starts_a_new_file(packages, tmp_path):
    package = packages["amd64"]
    with simboard.Board(tmp_path / "board", binary=package.file(DAEMON)) as board:
        daemon = board.start(["-i", "1", "-t", "1", "-ap", "1000", "-cp", "1000"])
        # A tick prints its voltage line before it appends its record line:
        # the third voltage line means two record lines are in the file.
        daemon.wait_for_line(NOMINAL_LINE, timeout=20, count=3)
        config = snippet_for(package, board.record_path, tmp_path)
        logrotate(config, tmp_path / "state", force=True)
        old = rotated_lines(board.record_path)
        ticks = len([line for line in daemon.lines() if line == NOMINAL_LINE])
        daemon.wait_for_line(NOMINAL_LINE, timeout=20, count=ticks + 2)
        assert daemon.running()
        daemon.stop()
        new = board.record_lines()
        ticks = len([line for line in daemon.lines() if line == NOMINAL_LINE])
        assert len(old) >= 2 and new
        assert all(AGING_RECORD_RE.fullmatch(line) for line in old + new), (old, new)
        # Nothing went to the moved file, and no line was lost: the daemon may
        # have been stopped between a tick's voltage line and its record line.
        assert rotated_lines(board.record_path) == old
        assert len(old) + len(new) in (ticks - 1, ticks)
        assert [m.text for m in board.syslog.messages() if m.level == "err"] == []


def test_lintian_finds_nothing_at_any_level(tmp_path):
    uploads = [product(CHANGES, arch) for arch in ARCHES]
    # lintian leaves its ELF caches in TMPDIR: keep them in the test's own.
    result = subprocess.run(["lintian", "--info", "--pedantic", "--fail-on", "error,warning", product(DSC)] + uploads,
                            capture_output=True, text=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    assert result.returncode == 0 and tags == [], result.stdout + result.stderr


def test_lintian_finds_nothing_in_the_keyring_package_of_the_repository(tmp_path):
    (deb,) = glob.glob(os.path.join(os.environ["TARNVALE_REPO_DIR"], "pool", RELEASE, "tarnvale-archive-keyring_*.deb"))
    result = subprocess.run(["lintian", "--info", "--pedantic", "--fail-on", "error,warning", deb],
                            capture_output=True, text=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    assert result.returncode == 0 and tags == [], result.stdout + result.stderr


def test_each_release_gets_its_policy_version_and_its_systemd_pc_package():
    with open(product(DSC)) as handle:
        dsc = control_fields(handle.read())
    # The newest policy this release's lintian knows, as major.minor.patch.
    with open("/usr/share/lintian/data/debian-policy/releases.json") as handle:
        latest = json.load(handle)["releases"][0]["version"]
    assert dsc["Standards-Version"] == ".".join(latest.split(".")[:3])
    # One name, no alternative: a build daemon resolves only the first.
    build_depends = [name.strip() for name in dsc["Build-Depends"].split(",")]
    assert not [name for name in build_depends if "|" in name], build_depends
    (holder,) = {line.split(":")[0] for line in
                 run(["dpkg-query", "-S", "/usr/share/pkgconfig/systemd.pc"]).splitlines()}
    assert holder in build_depends, build_depends
    assert {"systemd", "systemd-dev"} & set(build_depends) == {holder}


def test_packages_are_dated_from_the_last_commit(arch):
    with open(product(CHANGES, arch)) as handle:
        date = control_fields(handle.read())["Date"]
    committed = int(run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"]))
    assert email.utils.parsedate_to_datetime(date).timestamp() == committed, date


# The compiler whose runtime the daemon links on this release.
GCC = releases.value(RELEASE, "gcc")


def test_static_built_using_names_the_linked_cxx_runtime(package, arch):
    # What dpkg says built the static libstdc++ of the release's compiler; a
    # cross compiler's library names it in its own Built-Using.
    major = GCC.split("-")[1]
    if arch == "amd64":
        linked = run(["dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})",
                      "libstdc++-%s-dev:amd64" % major])
    else:
        linked = run(["dpkg-query", "-W", "-f=${Built-Using}", "libstdc++-%s-dev-arm64-cross" % major])
    assert linked.startswith(GCC + " (= ")
    assert package.fields()["Static-Built-Using"] == linked


def in_mount_namespace(command, *, bind=()):
    """The command in a mount namespace of its own, with files bound over
    paths there ((file, path) pairs): whatever it mounts, and whatever is
    left mounted if it is killed, never shows on the machine."""
    binds = "".join('mount --bind "%s" "%s" && ' % pair for pair in bind)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", binds + 'exec "$@"', "sh"] + command


def test_autopkgtest_passes_in_a_testbed_of_its_own(tmp_path):
    # autopkgtest-virt-unshare maps the testbed's users to the caller's
    # subordinate ids: root gets a range in this namespace's /etc/subuid and
    # /etc/subgid alone.
    subids = tmp_path / "subids"
    subids.write_text("root:1000000:65536\n")
    summary = tmp_path / "summary"
    command = ["autopkgtest", "--apt-upgrade", "--output-dir", str(tmp_path / "out"), "--summary-file", str(summary),
               product(DEB, "amd64"), product(DSC), "--", "unshare", "--tarball", TESTBED]
    result = subprocess.run(in_mount_namespace(command, bind=[(subids, "/etc/subuid"), (subids, "/etc/subgid")]),
                            capture_output=True, text=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    results = dict(line.split()[:2] for line in summary.read_text().splitlines()) if summary.exists() else {}
    assert result.returncode == 0 and results == {"command1": "PASS", "command2": "PASS", "command3": "PASS"}, (
        result.stdout[-8000:] + result.stderr[-4000:])


def autopkgtest_tests():
    with open(os.path.join(SOURCE_DIR, "debian", "tests", "control")) as handle:
        return [control_fields(block) for block in handle.read().split("\n\n")]


@pytest.mark.parametrize("taken", ["/run/tarn-vale", "/mnt/data"])
@pytest.mark.parametrize("arguments", [[], ["--from-conffile"]], ids=["arguments", "conffile"])
def test_stand_in_board_skips_a_testbed_that_has_the_board_paths(taken, arguments):
    (test,) = [test for test in autopkgtest_tests()
               if test["Test-Command"].split()[1:] == ["debian/tests/stand-in-board"] + arguments]
    assert "skippable" in test["Restrictions"].replace(",", " ").split()
    # The board paths on tmpfs of a sandbox, one of them there already.
    result = subprocess.run(
        ["bwrap", "--dev-bind", "/", "/", "--tmpfs", "/run", "--tmpfs", "/mnt", "--dir", taken,
         "env", "PYTHONPATH=" + os.path.join(SOURCE_DIR, "tests"),
         os.path.join(SOURCE_DIR, "debian", "tests", "stand-in-board")] + arguments,
        capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (77, "%s exists already: this test needs a testbed of its own\n"
                                                  % taken)


def test_piuparts_installs_removes_and_purges_in_a_clean_chroot(tmp_path):
    # Recommends installed, as apt does on a board: logrotate among them, and
    # on Debian 13 systemd with it. What purging systemd leaves there comes
    # from its tmpfiles snippets, which that release's piuparts passes over
    # by itself: no path is ignored on either release.
    command = ["piuparts", "--basetgz", TESTBED, "--distribution", RELEASE, "--keep-sources-list",
               "--install-recommends", "--tmpdir", str(tmp_path), product(DEB, "amd64")]
    result = subprocess.run(in_mount_namespace(command), capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-12000:] + result.stderr[-4000:]


# The repository of package_repo (tools/repo) and its key.
REPO_DIR = os.environ["TARNVALE_REPO_DIR"]
REPO_KEYRING = os.path.join(REPO_DIR, "tarnvale-archive-keyring.gpg")


class Testbed:
    """A clean base system of this release, unpacked afresh from TESTBED,
    with this machine's name service, the repository at /srv/repo and files
    given at /srv/files. Its commands run as root, chrooted, in a mount and
    PID namespace of their own, so that nothing they mount or start outlives
    them."""

    def __init__(self, root, files=(), repo=REPO_DIR):
        self.root = root
        self.repo = repo
        (root / "srv" / "repo").mkdir(parents=True)
        (root / "srv" / "files").mkdir()
        run(["tar", "-xzf", TESTBED, "-C", str(root)])
        shutil.copy("/etc/resolv.conf", root / "etc" / "resolv.conf")
        for path in files:
            shutil.copy(path, root / "srv" / "files")

    def run(self, script, check=True):
        command = ["unshare", "--mount", "--pid", "--fork", "--propagation", "private", "sh", "-ec",
                   'mount --bind "$2" "$1/srv/repo"; mount --bind /dev "$1/dev"; mount -t proc proc "$1/proc"; '
                   'exec chroot "$1" /bin/sh -ec "$3"', "sh", str(self.root), str(self.repo), script]
        result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if check:
            assert result.returncode == 0, script + "\n" + result.stdout[-8000:] + result.stderr[-4000:]
        return result

    def read(self, path):
        return (self.root / path.lstrip("/")).read_text()


def readme_source():
    """The board's apt source that debian/README.Debian shows, indented
    under its "Types: deb" line."""
    with open(os.path.join(SOURCE_DIR, "debian", "README.Debian")) as handle:
        lines = handle.read().splitlines()
    start = lines.index("    Types: deb")
    block = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        block.append(line[4:])
    return dict(line.split(": ", 1) for line in block)


def take_readme_source(testbed, keyring):
    """The board's own source of README.Debian, with this release and the
    repository at /srv/repo, trusting the keyring file KEYRING there."""
    source = readme_source()
    source.update({"URIs": "file:/srv/repo", "Suites": RELEASE})
    (testbed.root / "etc/apt/sources.list.d/tarnvale.sources").write_text(
        "".join("%s: %s\n" % item for item in source.items()))
    testbed.run('mkdir -p "$(dirname %s)" && cp /srv/repo/%s %s' % (source["Signed-By"], keyring, source["Signed-By"]))


def test_installs_from_the_repository_with_only_its_signed_by_key(tmp_path):
    testbed = Testbed(tmp_path / "root")
    take_readme_source(testbed, os.path.basename(REPO_KEYRING))
    testbed.run("apt-get update && apt-get install -y tarnvale")
    installed = testbed.run("dpkg-query -W -f '${db:Status-Abbrev}${Version}' tarnvale").stdout
    assert installed == "ii %s" % VERSION


def signed_by_another_key(work, fields=()):
    """A copy of the repository whose Release of this release is signed by a
    key of its own, with FIELDS ({field: date}) changed, the copy holding
    that key as test-keyring.gpg and the repository's own beside it."""
    copy = work / "repo"
    shutil.copytree(REPO_DIR, copy, symlinks=True)
    dists = copy / "dists" / RELEASE
    release = (dists / "Release").read_text()
    for field, value in fields:
        release = re.sub(r"^%s: .*$" % field, "%s: %s" % (field, value.strftime("%a, %d %b %Y %H:%M:%S UTC")),
                         release, count=1, flags=re.M)
    (dists / "Release").write_text(release)
    with throwaway_key() as (home, key):
        gpg = ["gpg", "--batch", "--yes", "--homedir", home, "--local-user", key]
        run(gpg + ["--clearsign", "--output", str(dists / "InRelease"), str(dists / "Release")])
        run(gpg + ["--detach-sign", "--output", str(dists / "Release.gpg"), str(dists / "Release")])
        run(gpg + ["--output", str(copy / "test-keyring.gpg"), "--export", key])
    return copy


@contextlib.contextmanager
def throwaway_key():
    """A throw-away signing key of tools/repo: its GNUPGHOME and its
    fingerprint, outside the tree and on a short path, where gpg-agent's
    socket lives."""
    keys = tempfile.mkdtemp(prefix="tarnvale-keys-")
    home = os.path.join(keys, "gnupg")
    try:
        yield home, run([os.path.join(SOURCE_DIR, "tools", "repo"), "--make-test-key", home]).strip()
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)
        shutil.rmtree(keys)


DAY = datetime.timedelta(days=1)


OLD_KEY = os.path.basename(REPO_KEYRING)
NEW_KEY = "test-keyring.gpg"


@pytest.mark.parametrize("age, keys, refusal", [
    # Signed eight days ago, valid for seven: withheld from the board for a day.
    (8 * DAY, [OLD_KEY, NEW_KEY], "Release file for file:/srv/repo/dists/{release}/InRelease is expired"),
    # Signed yesterday by the new key, on a board that took the keyring of
    # README.Debian's rotation, the old and the new key.
    (DAY, [OLD_KEY, NEW_KEY], None),
    # The same on a board that kept the old key alone.
    (DAY, [OLD_KEY], "The repository 'file:/srv/repo {release} InRelease' is not signed."),
], ids=["expired", "rotated", "old-key-only"])
def test_board_takes_a_release_only_while_valid_and_signed_by_a_key_it_holds(tmp_path, age, keys, refusal):
    now = datetime.datetime.now(datetime.timezone.utc)
    repo = signed_by_another_key(tmp_path, [("Date", now - age), ("Valid-Until", now - age + 7 * DAY)])
    with open(repo / "board-keyring.gpg", "wb") as keyring:
        for name in keys:
            keyring.write((repo / name).read_bytes())
    testbed = Testbed(tmp_path / "root", repo=repo)
    take_readme_source(testbed, "board-keyring.gpg")
    update = testbed.run("apt-get update", check=False)
    installed = testbed.run("apt-get install -y tarnvale", check=False)
    if refusal:
        assert refusal.format(release=RELEASE) in update.stderr, update.stdout + update.stderr
        assert installed.returncode != 0
    else:
        assert update.returncode == 0, update.stdout + update.stderr
        assert installed.returncode == 0, installed.stdout + installed.stderr


def test_a_board_with_the_keyring_package_follows_a_key_rotation_and_one_without_is_refused(tmp_path):
    """README.Debian's steps of a key change, published by tools/repo, on a
    board that installed the keyring package and one that kept the file of
    its first install; both upgrade as a fleet does between the steps, and
    only the last step, the old key dropped, leaves the second behind."""
    repo = tmp_path / "repo"
    shutil.copytree(REPO_DIR, repo, symlinks=True)
    boards = {}
    with throwaway_key() as (home, old):
        run(["gpg", "--homedir", home, "--batch", "--passphrase", "", "--quick-generate-key",
             "tarnvale new archive <archive@tarnvale.invalid>", "ed25519", "sign", "1y"])
        (new,) = [line.split(":")[9] for line in run(["gpg", "--homedir", home, "--with-colons", "--list-keys"])
                  .splitlines() if line.startswith("fpr:") and line.split(":")[9] != old]

        def publish(*keys):
            run([os.path.join(SOURCE_DIR, "tools", "repo"), *keys, str(repo), PACKAGE_DIR],
                env=dict(os.environ, GNUPGHOME=home))

        publish("--key", old)
        for taken in ("tarnvale-archive-keyring", ""):
            boards[taken] = Testbed(tmp_path / ("root-" + (taken or "file")), repo=repo)
            take_readme_source(boards[taken], OLD_KEY)
            # tarnvale recommends the keyring package: the second board
            # declines it.
            boards[taken].run("apt-get update && apt-get install -y %s tarnvale"
                              % (taken or "--no-install-recommends"))
        # While both keys sign, a board holding either takes the repository.
        for keys in (("--key", old, "--also-key", new), ("--key", new, "--also-key", old)):
            publish(*keys)
            for board in boards.values():
                update = board.run("apt-get update && apt-get install -y --only-upgrade tarnvale-archive-keyring "
                                   "tarnvale")
                assert "W:" not in update.stderr, update.stderr
        publish("--key", new)
    following = boards["tarnvale-archive-keyring"].run("apt-get update", check=False)
    assert following.returncode == 0 and "W:" not in following.stderr, following.stdout + following.stderr
    owner = boards["tarnvale-archive-keyring"].run("dpkg -S /usr/share/keyrings/tarnvale-archive-keyring.gpg")
    assert owner.stdout.startswith("tarnvale-archive-keyring: ")
    # With lists of its own it keeps them, warned that they are not updated
    # and which key it lacks (its long ID on Debian 12, its fingerprint on 13).
    left = boards[""].run("apt-get update", check=False)
    assert ("The repository is not updated and the previous index files will be used" in left.stderr
            and new[-16:] in left.stderr), left.stderr


def test_the_refresh_unit_runs_on_a_minimal_host_as_the_repositorys_user(tmp_path):
    """The refresh service's command, as its unit runs it, on a clean system
    of this release that has gpg (with the agent that holds its secret
    keys) and apt-utils added and nothing that builds, as the unit's user,
    who owns the repository and the key's GNUPGHOME; its textfile beside."""
    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.optionxform = str
    unit.read(os.path.join(SOURCE_DIR, "tools", "tarnvale-repo-refresh.service"))
    service = unit["Service"]
    user, home = service["User"], service["Environment"].split("=", 1)[1]
    # A failed run starts the example beside it, and root runs none.
    assert os.path.isfile(os.path.join(SOURCE_DIR, "tools", unit["Unit"]["OnFailure"]))
    assert user != "root" and service["Group"] == user
    command = shlex.split(service["ExecStart"])
    checkout, repo = os.path.dirname(os.path.dirname(command[0])), command[-1]
    testbed = Testbed(tmp_path / "root")
    testbed.run("apt-get update && apt-get install -y --no-install-recommends gpg gpg-agent apt-utils && "
                "useradd --system --user-group --create-home --home-dir %s %s"
                % (os.path.dirname(home), user))
    files = run(["git", "-C", SOURCE_DIR, "ls-files", "tools"]).split()
    for name in files:
        os.makedirs(testbed.root / checkout.lstrip("/") / os.path.dirname(name), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE_DIR, name), testbed.root / checkout.lstrip("/") / name)
    with throwaway_key() as (gnupg, key):
        shutil.copytree(REPO_DIR, testbed.root / repo.lstrip("/"), symlinks=True)
        # Valid for a day: the unit's refresh makes it a week.
        run([os.path.join(SOURCE_DIR, "tools", "repo"), "--key", key, "--valid-for", "1d",
             str(testbed.root / repo.lstrip("/")), PACKAGE_DIR], env=dict(os.environ, GNUPGHOME=gnupg))
        shutil.copytree(gnupg, testbed.root / home.lstrip("/"),
                        ignore=lambda directory, names: [name for name in names if name.startswith("S.")])
    command[command.index("--key") + 1] = key
    metrics = command[command.index("--metrics") + 1]
    testbed.run("chown -R %s: %s %s && ! command -v cmake && ! command -v dpkg-buildpackage"
                % (user, os.path.dirname(home), repo))
    refresh = testbed.run("exec setpriv --reuid=%s --regid=%s --init-groups env -i PATH=/usr/bin:/bin %s=%s %s"
                          % (user, user, "GNUPGHOME", home, shlex.join(command)), check=False)
    assert refresh.returncode == 0, refresh.stdout + refresh.stderr
    dists = testbed.root / repo.lstrip("/") / "dists" / RELEASE
    fields = dict(line.split(": ", 1) for line in (dists / "InRelease").read_text().splitlines()
                  if line.startswith(("Date: ", "Valid-Until: ")))
    assert (email.utils.parsedate_to_datetime(fields["Valid-Until"])
            - email.utils.parsedate_to_datetime(fields["Date"])) == datetime.timedelta(days=7)
    verifying = tempfile.mkdtemp(prefix="tarnvale-verify-")
    try:
        gpg = ["gpg", "--batch", "--no-autostart", "--homedir", verifying]
        run(gpg + ["--import", str(testbed.root / repo.lstrip("/") / "tarnvale-archive-keyring.gpg")])
        assert "[GNUPG:] VALIDSIG %s " % key in run(gpg + ["--status-fd", "1", "--verify", str(dists / "InRelease")])
    finally:
        shutil.rmtree(verifying)
    assert "tarnvale_repo_refresh_success 1\n" in testbed.read(metrics)
    owners = testbed.run("find %s %s ! -user %s" % (repo, os.path.dirname(home), user)).stdout
    assert owners == ""


def older_package(deb, work):
    """The package as an older commit built it: a lower version, and a
    sample configuration that differs from today's."""
    tree = work / "older"
    run(["dpkg-deb", "-R", deb, str(tree)])
    params = tree / PARAMS.lstrip("/")
    params.write_text(params.read_text().replace("init_step = 60", "init_step = 120"))
    control = tree / "DEBIAN" / "control"
    control.write_text(control.read_text().replace("Version: %s\n" % VERSION, "Version: %s~older\n" % VERSION))
    sums = tree / "DEBIAN" / "md5sums"
    sums.write_text(re.sub(r"^\w+(  %s)$" % re.escape(PARAMS.lstrip("/")),
                           lambda match: hashlib.md5(params.read_bytes()).hexdigest() + match.group(1),
                           sums.read_text(), flags=re.M))
    older = work / ("%s_%s~older_amd64.deb" % (NAME, VERSION))
    run(["dpkg-deb", "-Zxz", "-b", str(tree), str(older)])
    return older


# What the admin made of the sample.
ADMIN_EDIT = "s/^ap_aging_threshold = .*/ap_aging_threshold = 85/"
UNATTENDED = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"


def test_board_rolls_back_to_the_version_before_that_the_repository_keeps(tmp_path):
    """As a fleet goes back from a faulty build: the version before it, left
    in the suite's pool by an earlier publish, is still in its indexes once
    tools/repo publishes today's, and apt installs it with the admin's
    parameters and the enablement kept."""
    repo = tmp_path / "repo"
    shutil.copytree(REPO_DIR, repo, symlinks=True)
    older = older_package(product(DEB, "amd64"), tmp_path)
    shutil.copy(older, repo / "pool" / RELEASE)
    with throwaway_key() as (home, key):
        run([os.path.join(SOURCE_DIR, "tools", "repo"), "--key", key, str(repo), PACKAGE_DIR],
            env=dict(os.environ, GNUPGHOME=home))
    testbed = Testbed(tmp_path / "root", repo=repo)
    take_readme_source(testbed, os.path.basename(REPO_KEYRING))
    testbed.run("apt-get update && apt-get install -y tarnvale && sed -i '%s' %s && mkdir -p %s && ln -s %s %s"
                % (ADMIN_EDIT, PARAMS, os.path.dirname(WANTS_LINK), UNIT, WANTS_LINK))
    admins = testbed.read(PARAMS)
    testbed.run("apt-get install -y --allow-downgrades %s tarnvale=%s~older" % (UNATTENDED, VERSION))
    installed = testbed.run("dpkg-query -W -f '${db:Status-Abbrev}${Version}' tarnvale").stdout
    assert installed == "ii %s~older" % VERSION
    assert testbed.read(PARAMS) == admins
    assert os.readlink(testbed.root / WANTS_LINK.lstrip("/")) == UNIT


@pytest.mark.parametrize("options, status", [
    # A conffile prompt, and nobody to answer it: the upgrade stops half-way.
    ("", "iU"),
    # What README.Debian tells a fleet to pass: the admin's file is kept and
    # today's sample put beside it.
    (UNATTENDED, "ii"),
], ids=["prompting", "unattended"])
def test_upgrade_keeps_the_admins_parameters_without_a_prompt(packages, tmp_path, options, status):
    today = product(DEB, "amd64")
    older = older_package(today, tmp_path)
    testbed = Testbed(tmp_path / "root", files=[older, today])
    testbed.run("apt-get update && apt-get install -y /srv/files/%s && sed -i '%s' %s"
                % (older.name, ADMIN_EDIT, PARAMS))
    admins = testbed.read(PARAMS)
    upgrade = testbed.run("apt-get install -y %s /srv/files/%s" % (options, os.path.basename(today)), check=False)
    installed = testbed.run("dpkg-query -W -f '${db:Status-Abbrev}${Version}' tarnvale").stdout
    assert installed == "%s %s" % (status, VERSION), upgrade.stdout[-8000:] + upgrade.stderr[-4000:]
    assert testbed.read(PARAMS) == admins
    if status == "ii":
        assert upgrade.returncode == 0
        assert testbed.read(PARAMS + ".dpkg-dist") == packages["amd64"].text(PARAMS)
        assert "conffile prompt" not in upgrade.stdout + upgrade.stderr
    else:
        assert upgrade.returncode != 0
        assert "end of file on stdin at conffile prompt" in upgrade.stdout + upgrade.stderr


@pytest.fixture(scope="module")
def unit_root(package, tmp_path_factory):
    """The package's files as a root, with the units a board's systemd
    package brings, so that the unit's dependencies resolve."""
    root = tmp_path_factory.mktemp("root")
    shutil.copytree(package.data, root, symlinks=True, dirs_exist_ok=True)
    shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True, dirs_exist_ok=True)
    return root


def test_unit_verifies_with_the_packaged_daemon_and_manual(unit_root):
    # verify looks up the unit's Documentation= pages with man.
    result = subprocess.run(["systemd-analyze", "verify", "--root=%s" % unit_root, "tarnvale.service"],
                            capture_output=True, text=True,
                            env=dict(os.environ, MANPATH=str(unit_root / "usr/share/man")))
    ours = [line for line in (result.stdout + result.stderr).splitlines() if "tarnvale" in line]
    assert result.returncode == 0 and ours == [], result.stdout + result.stderr


def test_unit_is_rated_safe_by_systemd_analyze(unit_root):
    result = subprocess.run(
        ["systemd-analyze", "security", "--offline=yes", "--root=%s" % unit_root, "tarnvale.service"],
        capture_output=True, text=True,
    )
    match = re.search(r"Overall exposure level for tarnvale\.service: (\d+\.\d+)", result.stdout)
    assert match, result.stdout + result.stderr
    assert float(match.group(1)) <= 2.0, result.stdout


def test_unit_runs_the_packaged_daemon_in_the_foreground(package):
    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.optionxform = str
    unit.read_string(package.text(UNIT))
    assert unit["Unit"]["Documentation"] == "man:tarnvale(8)"
    # Every After= line: the parser keeps only the last of a repeated key.
    after = [line.split("=", 1)[1] for line in package.text(UNIT).splitlines() if line.startswith("After=")]
    # The serial cores a USB modem's port needs, loaded before the device
    # policy is made, which admits only the tty groups registered by then.
    drivers = "modprobe@usbserial.service modprobe@cdc_acm.service"
    assert unit["Unit"]["Wants"] == drivers
    # The record disk may be missing: the watch starts after its mount but
    # never requires it.
    assert after == [drivers, "mnt-data.mount"], after
    ties = {key: value for key, value in unit["Unit"].items() if key != "After"}
    assert not any("Mount" in key or "mount" in value for key, value in ties.items()), ties
    service = unit["Service"]
    # No arguments: the parameters come from the conffile.
    assert service["ExecStart"] == DAEMON
    assert service["Type"] == "simple"
    # A stray SIGHUP or SIGTERM must not end the watch; rejected parameters do.
    assert service["Restart"] == "always"
    assert service["RestartPreventExitStatus"] == "255"
    assert service["StandardOutput"] == "journal"
    assert unit["Install"]["WantedBy"] == "multi-user.target"


def test_sample_parameters_start_the_packaged_daemon(package, arch, tmp_path):
    with simboard.Board(tmp_path, binary=package.file(DAEMON), emulator=EMULATOR[arch],
                        ini_text=package.text(PARAMS)) as board:
        daemon = board.start()
        board.syslog.wait_for(VALUES_FROM_INI % (60, 10, 80, 90), timeout=20)
        board.syslog.wait_for(ENTER % "StartWork", timeout=10)
        assert daemon.running()
        assert [m.text for m in board.syslog.messages() if m.level == "err"] == []


def test_sample_parameters_explain_every_key(packages):
    lines = packages["amd64"].text(PARAMS).splitlines()
    keys = ["init_step", "trigger_step", "ap_aging_threshold", "cp_aging_threshold"]
    for key in keys:
        (index,) = [i for i, line in enumerate(lines) if line.split("=")[0].strip() == key]
        comment = lines[index - 1]
        assert comment.startswith("#") and "1 to 2147483647" in comment, (key, comment)
    assert "[params]" in lines


def test_tmpfiles_example_wires_the_board_directory(packages, tmp_path):
    run(["systemd-tmpfiles", "--root=%s" % tmp_path, "--create", packages["amd64"].file(TMPFILES)])
    board = tmp_path / BOARD_DIR.lstrip("/")
    assert sorted(os.listdir(board)) == ["ap_aging_degree", "cp_aging_degree", "modem-at", "pmic_microvolts"]
    assert all(os.path.islink(board / name) for name in os.listdir(board))
    assert os.readlink(board / "modem-at") == "/dev/tarnvale-modem-at"


def test_udev_example_hides_the_port_and_names_it_for_tmpfiles(packages):
    rule = packages["amd64"].text(UDEV_RULE).replace("\\\n", " ")
    (line,) = [line for line in rule.splitlines() if line.strip() and not line.startswith("#")]
    assert 'SUBSYSTEM=="tty"' in line
    assert 'ENV{ID_MM_PORT_IGNORE}="1"' in line
    assert 'SYMLINK+="tarnvale-modem-at"' in line
