"""The Debian package of this build, built with cpack into a temporary
directory and inspected with dpkg-deb, and the install tree staged with
DESTDIR. Nothing is installed on the machine: the unit is verified with
systemd-analyze --root= on the staged tree, the maintainer scripts run in a
bubblewrap sandbox against a stub systemctl, and the packaged daemon runs on
the simulated board."""

import configparser
import glob
import os
import re
import shutil
import subprocess

import pytest
import simboard
from simboard.texts import ENTER, VALUES_FROM_INI

BUILD_DIR = os.environ["TARNVALE_BUILD_DIR"]
VERSION = os.environ["TARNVALE_VERSION"]
CMAKE = os.environ.get("TARNVALE_CMAKE", "cmake")
CPACK = os.environ.get("TARNVALE_CPACK", "cpack")
STATIC_CXX_RUNTIME = os.environ.get("TARNVALE_STATIC_CXX_RUNTIME", "ON") == "ON"

PARAMS = "/etc/tarn-vale/tarn-vale-params.ini"
UNIT = "/usr/lib/systemd/system/tarnvale.service"
DAEMON = "/usr/sbin/tarnvale"
EXAMPLES = "/usr/share/doc/tarnvale/examples"
TMPFILES = EXAMPLES + "/tarnvale.tmpfiles.example"
UDEV_RULE = EXAMPLES + "/61-tarnvale-modem.rules.example"

# Debian architecture by ELF e_machine.
ARCH_BY_MACHINE = {62: "amd64", 183: "arm64"}
FILE_MACHINE = {"amd64": "x86-64", "arm64": "ARM aarch64"}


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def build_arch():
    with open(os.environ["TARNVALE_BIN"], "rb") as binary:
        header = binary.read(20)
    return ARCH_BY_MACHINE[int.from_bytes(header[18:20], "little")]


class Package:
    def __init__(self, deb, root):
        self.deb = deb
        self.data = os.path.join(root, "data")
        self.control = os.path.join(root, "control")
        run(["dpkg-deb", "-x", deb, self.data])
        run(["dpkg-deb", "-e", deb, self.control])

    def info(self, member=None):
        return run(["dpkg-deb", "--info", self.deb] + ([member] if member else []))

    def fields(self):
        fields, key = {}, None
        for line in self.info("control").splitlines():
            if line.startswith(" ") and key:
                fields[key] += "\n" + line
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        return fields

    def entries(self):
        """{path: (mode string, owner)} from dpkg-deb --contents."""
        listing = {}
        for line in run(["dpkg-deb", "--contents", self.deb]).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            listing[path[1:].rstrip("/") or "/"] = (mode, owner)
        return listing

    def file(self, path):
        return os.path.join(self.data, path.lstrip("/"))

    def text(self, path):
        with open(self.file(path)) as handle:
            return handle.read()


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("cpack")
    run([CPACK, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", str(out)])
    debs = glob.glob(str(out / "*.deb"))
    assert len(debs) == 1, debs
    return Package(debs[0], str(tmp_path_factory.mktemp("deb")))


@pytest.fixture(scope="module")
def staged_root(tmp_path_factory):
    """The install tree under DESTDIR, with the systemd units a board's
    systemd package brings, so that the unit's dependencies resolve."""
    root = tmp_path_factory.mktemp("root")
    run([CMAKE, "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=str(root)))
    shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True,
                    dirs_exist_ok=True)
    return root


def test_control_names_the_package_its_version_and_architecture(package):
    fields = package.fields()
    assert fields["Package"] == "tarnvale"
    assert fields["Version"] == VERSION
    assert fields["Architecture"] == build_arch()
    assert fields["Maintainer"]
    summary, _, long_description = fields["Description"].partition("\n")
    assert summary and long_description.strip()


# What the daemon links shared, by library and by package name without the
# soname's version (libiniparser1 on Debian 12, libiniparser4 on 13): libc
# and iniparser always, the C++ runtime unless it is linked in. The loader is
# in libc6 too; libm, which the daemon does not use, must not be needed.
NEEDED = {"libc": "libc", "libiniparser": "libiniparser"}
if not STATIC_CXX_RUNTIME:
    NEEDED.update({"libstdc++": "libstdc++", "libgcc_s": "libgcc-s"})


def test_daemon_needs_no_shared_library_it_does_not_use(package):
    dynamic = run(["readelf", "--dynamic", package.file(DAEMON)])
    needed = {line.split("[", 1)[1].split(".so", 1)[0] for line in dynamic.splitlines() if "(NEEDED)" in line}
    assert needed - {"ld-linux-x86-64", "ld-linux-aarch64"} == set(NEEDED)


def test_depends_on_exactly_the_libraries_the_binary_needs(package):
    depends = {}
    for item in package.fields()["Depends"].split(","):
        name, _, version = item.strip().partition(" ")
        depends[name] = version
    assert {name.rstrip("0123456789") for name in depends} == set(NEEDED.values())
    assert all(version.startswith("(>= ") for version in depends.values()), depends


def test_contents_are_the_daemon_unit_parameters_and_examples(package):
    files = {path: entry for path, entry in package.entries().items() if not entry[0].startswith("d")}
    assert files == {
        DAEMON: ("-rwxr-xr-x", "root/root"),
        PARAMS: ("-rw-r--r--", "root/root"),
        UNIT: ("-rw-r--r--", "root/root"),
        TMPFILES: ("-rw-r--r--", "root/root"),
        UDEV_RULE: ("-rw-r--r--", "root/root"),
    }


def test_parameter_file_is_a_conffile(package):
    assert package.info("conffiles").splitlines() == [PARAMS]


def test_daemon_is_stripped_and_built_for_the_architecture(package):
    description = run(["file", "-b", package.file(DAEMON)])
    assert FILE_MACHINE[build_arch()] in description
    assert "not stripped" not in description and "stripped" in description


def test_staged_install_holds_what_the_package_holds(package, staged_root):
    packaged = {path for path, entry in package.entries().items() if not entry[0].startswith("d")}
    for path in packaged:
        assert os.path.isfile(os.path.join(staged_root, path.lstrip("/"))), path
    assert os.access(os.path.join(staged_root, DAEMON.lstrip("/")), os.X_OK)


def test_unit_verifies_in_the_staged_root(staged_root):
    result = subprocess.run(["systemd-analyze", "verify", "--root=%s" % staged_root, "tarnvale.service"],
                            capture_output=True, text=True)
    ours = [line for line in (result.stdout + result.stderr).splitlines() if "tarnvale" in line]
    assert result.returncode == 0 and ours == [], result.stdout + result.stderr


def test_unit_is_rated_safe_by_systemd_analyze(staged_root):
    result = subprocess.run(
        ["systemd-analyze", "security", "--offline=yes", "--root=%s" % staged_root, "tarnvale.service"],
        capture_output=True, text=True,
    )  # fmt: skip
    match = re.search(r"Overall exposure level for tarnvale\.service: (\d+\.\d+)", result.stdout)
    assert match, result.stdout + result.stderr
    assert float(match.group(1)) <= 2.0, result.stdout


def test_unit_runs_the_packaged_daemon_in_the_foreground(package):
    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.optionxform = str
    unit.read_string(package.text(UNIT))
    assert unit["Unit"]["RequiresMountsFor"] == "/mnt/data"
    service = unit["Service"]
    # No arguments: the parameters come from the conffile.
    assert service["ExecStart"] == DAEMON
    assert service["Type"] == "simple"
    # A stray SIGHUP or SIGTERM must not end the watch; rejected parameters do.
    assert service["Restart"] == "always"
    assert service["RestartPreventExitStatus"] == "255"
    assert service["StandardOutput"] == "journal"
    assert unit["Install"]["WantedBy"] == "multi-user.target"


STUB_SYSTEMCTL = """#!/bin/sh
echo "$*" >> /calls/log
exit %d
"""


@pytest.mark.parametrize(
    "script, args, systemd_running, systemctl_status, expected",
    [
        ("postinst", ["configure", "1.0.0"], True, 0, ["daemon-reload", "try-restart tarnvale.service"]),
        ("postinst", ["configure", "1.0.0"], True, 1, ["daemon-reload", "try-restart tarnvale.service"]),
        # An image being built in a chroot: no systemd to talk to.
        ("postinst", ["configure", "1.0.0"], False, 0, []),
        ("postinst", ["abort-upgrade", "1.0.0"], True, 0, []),
        ("prerm", ["remove"], True, 0, ["stop tarnvale.service"]),
        ("prerm", ["remove"], True, 1, ["stop tarnvale.service"]),
        ("prerm", ["upgrade", "1.0.1"], True, 0, []),
        ("postrm", ["remove"], True, 0, ["daemon-reload"]),
        ("postrm", ["purge"], False, 0, []),
    ],
)
def test_maintainer_script_talks_to_systemd_only_when_it_runs(
    package, tmp_path, script, args, systemd_running, systemctl_status, expected
):
    path = os.path.join(package.control, script)
    assert os.stat(path).st_mode & 0o777 == 0o755
    stub = tmp_path / "stub"
    stub.mkdir()
    (stub / "systemctl").write_text(STUB_SYSTEMCTL % systemctl_status)
    (stub / "systemctl").chmod(0o755)
    calls = tmp_path / "calls"
    calls.mkdir()
    sandbox = [
        "bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
        "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
        "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/run",
        "--ro-bind", str(stub), "/stub", "--bind", str(calls), "/calls",
        "--ro-bind", path, "/script",
    ]  # fmt: skip
    if systemd_running:
        sandbox += ["--dir", "/run/systemd/system"]
    result = subprocess.run(sandbox + ["/usr/bin/env", "PATH=/stub:/usr/bin", "/script"] + args,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    log = calls / "log"
    assert (log.read_text().splitlines() if log.exists() else []) == expected


def test_sample_parameters_start_the_packaged_daemon(package, tmp_path):
    with simboard.Board(tmp_path, binary=package.file(DAEMON), ini_text=package.text(PARAMS)) as board:
        daemon = board.start()
        board.syslog.wait_for(VALUES_FROM_INI % (60, 10, 80, 90), timeout=20)
        board.syslog.wait_for(ENTER % "StartWork", timeout=10)
        assert daemon.running()
        assert [m.text for m in board.syslog.messages() if m.level == "err"] == []


def test_sample_parameters_explain_every_key(package):
    lines = package.text(PARAMS).splitlines()
    keys = ["init_step", "trigger_step", "ap_aging_threshold", "cp_aging_threshold"]
    for key in keys:
        (index,) = [i for i, line in enumerate(lines) if line.split("=")[0].strip() == key]
        comment = lines[index - 1]
        assert comment.startswith("#") and "1 to 2147483647" in comment, (key, comment)
    assert "[params]" in lines


def test_tmpfiles_example_wires_the_board_directory(package, tmp_path):
    run(["systemd-tmpfiles", "--root=%s" % tmp_path, "--create", package.file(TMPFILES)])
    board = tmp_path / "run" / "tarn-vale"
    assert sorted(os.listdir(board)) == ["ap_aging_degree", "cp_aging_degree", "modem-at", "pmic_microvolts"]
    assert all(os.path.islink(board / name) for name in os.listdir(board))
    assert os.readlink(board / "modem-at") == "/dev/tarnvale-modem-at"


def test_udev_example_hides_the_port_and_names_it_for_tmpfiles(package):
    rule = package.text(UDEV_RULE).replace("\\\n", " ")
    (line,) = [line for line in rule.splitlines() if line.strip() and not line.startswith("#")]
    assert 'SUBSYSTEM=="tty"' in line
    assert 'ENV{ID_MM_PORT_IGNORE}="1"' in line
    assert 'SYMLINK+="tarnvale-modem-at"' in line
