# SPDX-License-Identifier: Apache-2.0
"""The emulated board's base image: a Debian arm64 root file system made with
mmdebstrap from Debian's archive, as an ext4 image, with the kernel and
initramfs it boots. Built once per release and kept in the user's cache under
a hash of everything that goes into it, so a clean clone reuses it and a change
of its inputs builds it anew.

The arm64 maintainer scripts run under qemu-user through binfmt_misc. Where
the machine has no arm64 handler, the build runs in a private user namespace
that mounts its own binfmt_misc (Linux 6.7 and later) and registers the
emulator there; the host's registrations are never touched."""

import collections
import ctypes
import fcntl
import glob
import hashlib
import os
import secrets
import shutil
import subprocess
import tempfile
import time

import releases

GUEST_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest")
# mmdebstrap as the other bootstraps run it: without the descriptors this
# process inherited, with apt's retries, its output shown when it fails.
BOOTSTRAP = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools",
                         "bootstrap")
MIRROR = "http://deb.debian.org/debian"
BUILD_TIMEOUT = 3600
ROOT_SIZE = "2G"
# Images of other inputs kept beside the newest, per release.
KEPT_IMAGES = 2

Release = collections.namedtuple("Release", "name suite packages")

# A board of each Debian release tarnvale supports; of the image only the
# iniparser library differs between them (tools/releases.txt).
# e2fsprogs as on any board with ext4 disks: its chattr makes the data disk's
# bare mount point immutable, one of the board's wiring steps.
_COMMON_PACKAGES = ("systemd", "systemd-sysv", "udev", "kmod", "e2fsprogs", "initramfs-tools", "linux-image-arm64")
RELEASES = {name: Release(name, name, _COMMON_PACKAGES + (releases.value(name, "iniparser"),))
            for name in releases.NAMES}
# What a stage installs on the board (with dpkg -i, the board having no
# network to the archive): the release's packages and those of their
# dependencies that the image lacks, downloaded with the image, not installed.
# node_exporter scrapes the daemon's metrics; iproute2 sets up the network
# adapter that the host reaches it through.
STAGE_PACKAGES = ("prometheus-node-exporter", "iproute2")
STAGE_PACKAGES_DIR = "/var/cache/board-packages"
# unattended-upgrades (and the Python it runs on), for the rollout stage
# alone, in a directory of their own below.
ROLLOUT_PACKAGES = ("unattended-upgrades",)
ROLLOUT_PACKAGES_DIR = STAGE_PACKAGES_DIR + "/rollout"

# Units of a general-purpose system that would only add noise (and CPU load)
# to a test board, and the first-boot prompt that would wait on the console.
_MASKED_UNITS = (
    "systemd-firstboot.service",
    "apt-daily.timer",
    "apt-daily-upgrade.timer",
    "e2scrub_all.timer",
    "e2scrub_reap.service",
    "fstrim.timer",
)
_ENABLED_UNITS = ("board-agent.service", "board-sensors.service")

# The kernel's binfmt_misc register string for AArch64 ELF executables, with
# the escapes written out: binfmt_misc decodes them, and raw NUL bytes would
# end the string early. F opens the emulator now, so it runs inside chroots.
_BINFMT_AARCH64 = (
    r":qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00"
    r":\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    r":%s:F"
)

_CLONE_NEWUSER = 0x10000000

BaseImage = collections.namedtuple("BaseImage", "release directory root kernel initrd")


class BuildError(RuntimeError):
    """The base image could not be built; the message says why."""


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tarnvale", "board")


def release(name):
    try:
        return RELEASES[name]
    except KeyError:
        raise BuildError("unknown release %r; known: %s" % (name, ", ".join(sorted(RELEASES)))) from None


def inputs_hash(rel):
    """A hash of the release's parameters, this builder and every file it
    copies into the image."""
    digest = hashlib.sha256()
    digest.update(repr(tuple(rel)).encode())
    with open(os.path.abspath(__file__), "rb") as source:
        digest.update(source.read())
    for top, dirs, files in sorted(os.walk(GUEST_DIR)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(top, name)
            digest.update(os.path.relpath(path, GUEST_DIR).encode() + b"\0")
            digest.update(b"%o\0" % (os.stat(path).st_mode & 0o7777))
            with open(path, "rb") as content:
                digest.update(content.read())
    return digest.hexdigest()[:16]


def _image(rel, directory):
    return BaseImage(rel, directory, os.path.join(directory, "root.img"), os.path.join(directory, "vmlinuz"),
                     os.path.join(directory, "initrd.img"))


def cached(rel):
    """The release's base image if it is built for today's inputs, else None."""
    image = _image(rel, os.path.join(cache_dir(), "%s-%s" % (rel.name, inputs_hash(rel))))
    return image if os.path.exists(os.path.join(image.directory, "complete")) else None


def ensure(rel, log=print):
    """The release's base image, built first if the cache has none for
    today's inputs. Concurrent callers wait for one build."""
    image = cached(rel)
    if image is not None:
        # Last used, for the pruning after a build.
        os.utime(image.directory)
        return image
    os.makedirs(cache_dir(), exist_ok=True)
    with open(os.path.join(cache_dir(), "%s.lock" % rel.name), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        image = cached(rel)
        if image is None:
            image = _build(rel, log)
    return image


def _host_runs_arm64():
    return subprocess.run(["arch-test", "arm64"], capture_output=True).returncode == 0


def _emulator(log):
    """qemu-aarch64-static unpacked from Debian's package into the cache, not
    installed: installing it would register it in the host's binfmt_misc."""
    target = os.path.join(cache_dir(), "qemu-aarch64-static")
    if os.path.exists(target):
        return target
    log("fetching qemu-user-static to unpack its emulator")
    with tempfile.TemporaryDirectory(dir=cache_dir()) as work:
        subprocess.run(["apt-get", "-q", "-o", "APT::Sandbox::User=root", "download", "qemu-user-static"],
                       cwd=work, check=True, capture_output=True)
        (deb,) = glob.glob(os.path.join(work, "qemu-user-static_*.deb"))
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", work, "./usr/bin/qemu-aarch64-static"], stdin=tar.stdout, check=True)
        if tar.wait() != 0:
            raise BuildError("cannot unpack %s" % deb)
        os.rename(os.path.join(work, "usr/bin/qemu-aarch64-static"), target)
    return target


def _in_private_namespace(command, env, log_file, timeout):
    """Runs command as root of a new user namespace mapping every id to itself,
    with its own mount and pid namespaces; returns the exit status."""
    ready_read, ready_write = os.pipe()
    mapped_read, mapped_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_read)
            os.close(mapped_write)
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.unshare(_CLONE_NEWUSER) != 0:
                os.write(2, b"unshare(CLONE_NEWUSER): %s\n" % os.strerror(ctypes.get_errno()).encode())
                os._exit(126)
            os.write(ready_write, b"u")
            os.read(mapped_read, 1)
            os.dup2(log_file.fileno(), 1)
            os.dup2(log_file.fileno(), 2)
            os.execvpe("unshare", ["unshare", "--mount", "--pid", "--fork", "--mount-proc",
                                   "--propagation", "private"] + command, env)
        finally:
            os._exit(127)
    os.close(ready_write)
    os.close(mapped_read)
    try:
        if os.read(ready_read, 1) == b"u":
            # Only a process of the parent namespace may map more than its own id.
            for name in ("uid_map", "gid_map"):
                with open("/proc/%d/%s" % (pid, name), "w") as mapping:
                    mapping.write("0 0 4294967295\n")
        os.write(mapped_write, b"m")
    finally:
        os.close(ready_read)
        os.close(mapped_write)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.5)


def _tail(path, lines=30):
    with open(path, errors="replace") as text:
        return "".join(text.readlines()[-lines:])


_BUILD_SCRIPT = r"""
set -eu
if [ -n "$BOARD_EMULATOR" ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    printf '%s' "$BOARD_BINFMT" >/proc/sys/fs/binfmt_misc/register
fi
arch-test arm64
"$BOARD_BOOTSTRAP" --mode=root --variant=minbase --arch=arm64 --components=main \
    --include="$BOARD_PACKAGES" \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools" &&
        cp -a "$BOARD_GUEST/etc/initramfs-tools/." "$1/etc/initramfs-tools/"' \
    --customize-hook='cp -a "$BOARD_GUEST/." "$1/"' \
    --customize-hook='mkdir -p "$1/mnt/data"' \
    --customize-hook='systemctl --root="$1" enable $BOARD_ENABLE' \
    --customize-hook='systemctl --root="$1" mask $BOARD_MASK' \
    --customize-hook='mkdir -p "$1$BOARD_STAGE_DIR/partial" &&
        APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" apt-get -q -y --download-only --no-install-recommends \
            -o Dir::Cache::Archives="$1$BOARD_STAGE_DIR/" install $BOARD_STAGE_PACKAGES &&
        rm -rf "$1$BOARD_STAGE_DIR/partial" "$1$BOARD_STAGE_DIR/lock"' \
    --customize-hook='mkdir -p "$1$BOARD_ROLLOUT_DIR/partial" &&
        APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" apt-get -q -y --download-only --no-install-recommends \
            -o Dir::Cache::Archives="$1$BOARD_ROLLOUT_DIR/" install $BOARD_ROLLOUT_PACKAGES &&
        rm -rf "$1$BOARD_ROLLOUT_DIR/partial" "$1$BOARD_ROLLOUT_DIR/lock"' \
    --customize-hook='cp -L "$1"/boot/vmlinuz-* "$BOARD_OUT/vmlinuz" &&
        cp -L "$1"/boot/initrd.img-* "$BOARD_OUT/initrd.img"' \
    "$BOARD_SUITE" "$BOARD_OUT/rootfs" "$BOARD_MIRROR"
# One board, always the same: no first boot, no new machine id per power-up.
echo "$BOARD_MACHINE_ID" >"$BOARD_OUT/rootfs/etc/machine-id"
mke2fs -q -t ext4 -L board-root -d "$BOARD_OUT/rootfs" "$BOARD_OUT/root.img" "$BOARD_ROOT_SIZE"
rm -rf "$BOARD_OUT/rootfs"
"""


def _build(rel, log):
    if os.geteuid() != 0:
        # The root file system holds files of several users, which only root
        # can map into the namespace that makes them.
        raise BuildError("building the %s board image needs root: run 'tools/board --image --release %s' "
                         "once as root" % (rel.name, rel.name))
    key = inputs_hash(rel)
    final = os.path.join(cache_dir(), "%s-%s" % (rel.name, key))
    partial = final + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    emulator = "" if _host_runs_arm64() else _emulator(log)
    log("building the %s board image in %s (a few minutes, once per change of its inputs)" % (rel.name, final))
    env = {
        "BOARD_EMULATOR": emulator,
        "BOARD_BINFMT": _BINFMT_AARCH64 % emulator,
        "BOARD_BOOTSTRAP": BOOTSTRAP,
        "BOARD_PACKAGES": ",".join(rel.packages),
        "BOARD_GUEST": GUEST_DIR,
        "BOARD_ENABLE": " ".join(_ENABLED_UNITS),
        "BOARD_MASK": " ".join(_MASKED_UNITS),
        "BOARD_STAGE_PACKAGES": " ".join(STAGE_PACKAGES),
        "BOARD_STAGE_DIR": STAGE_PACKAGES_DIR,
        "BOARD_ROLLOUT_PACKAGES": " ".join(ROLLOUT_PACKAGES),
        "BOARD_ROLLOUT_DIR": ROLLOUT_PACKAGES_DIR,
        "BOARD_SUITE": rel.suite,
        "BOARD_MIRROR": MIRROR,
        "BOARD_OUT": partial,
        "BOARD_MACHINE_ID": secrets.token_hex(16),
        "BOARD_ROOT_SIZE": ROOT_SIZE,
    }
    log_path = os.path.join(partial, "build.log")
    started = time.monotonic()
    with open(log_path, "w") as log_file:
        status = _in_private_namespace(["sh", "-c", _BUILD_SCRIPT], dict(os.environ, **env), log_file,
                                       BUILD_TIMEOUT)
    if status != 0:
        what = "timed out after %d s" % BUILD_TIMEOUT if status is None else "failed with status %d" % status
        raise BuildError("the %s board image build %s; the end of %s:\n%s"
                         % (rel.name, what, log_path, _tail(log_path)))
    with open(os.path.join(partial, "complete"), "w") as marker:
        marker.write("%s built in %.0f s\n" % (rel.name, time.monotonic() - started))
    os.rename(partial, final)
    # Images of earlier inputs go, but for the last used few: checkouts of
    # other inputs, or a suite still running on one, keep theirs.
    others = [path for path in glob.glob(os.path.join(cache_dir(), "%s-*" % rel.name))
              if path != final and not path.endswith(".partial")]
    for stale in sorted(others, key=os.path.getmtime)[:-KEPT_IMAGES]:
        shutil.rmtree(stale, ignore_errors=True)
    log("built the %s board image in %.0f s" % (rel.name, time.monotonic() - started))
    return _image(rel, final)
