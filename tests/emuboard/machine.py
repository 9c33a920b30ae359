# SPDX-License-Identifier: Apache-2.0
"""The emulated board: qemu-system-aarch64 (TCG) booting the base image's
kernel and initramfs, systemd as PID 1, the root and a data disk on virtio,
the modem behind QEMU's USB serial adapter and a control port for the host.

The Hardware keeps the board's disks across power-ups; each power-up is a
fresh QEMU, a Machine (a reboot inside the same QEMU makes the next boot many
times slower), which exits when the guest shuts down or reboots
(-no-reboot). Every wait has a hard limit; when one passes, the error ends
with the console's last lines.

    hardware = Hardware(image, work_dir)
    with hardware.power_on() as machine:    # returns once the control port answers
        modem.connect(machine.modem_socket) # QEMU attaches the adapter only then
        machine.wait_until_up()
        print(machine.run("systemctl is-system-running"))
        machine.reboot()                    # returns once this QEMU has exited
    print(hardware.data_file("tarnvale-record"))

Kept hardware (kept=True) outlives the process that powers it on: its QEMU
runs in a session of its own, what a later process needs to reach it is in
machine.json of the work directory, and attach() takes it over.

The host's scripts run on the board through board-agent (guest/) on a virtio
serial port, one at a time, as root."""

import base64
import ctypes
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

QEMU = "qemu-system-aarch64"
BOOT_TIMEOUT = 600
COMMAND_TIMEOUT = 120
SHUTDOWN_TIMEOUT = 180
CONSOLE_TAIL = 40
DATA_SIZE = 64 << 20
CONTROL_PORT = "org.tarnvale.control"
# The devices that plug() and unplug() take out and put back, as QEMU's
# monitor names them. The data disk on virtio is /dev/vdb at boot; plugged
# later it comes on the USB bus (the virt machine's PCI root has no hot
# plug), as a USB disk would: /dev/sda, found by its label.
MODEM_DEVICE = "usb-serial,id=modem-adapter,chardev=modem"
DATA_DISK_DEVICE = "virtio-blk-pci,id=data-disk,drive=data"
DATA_DISK_HOTPLUG_DEVICE = "usb-storage,id=data-disk,drive=data"
# The network adapter of plug_network(), on the USB bus too, behind QEMU's
# user networking, restricted: the board reaches neither the host nor
# anything beyond it, and the host reaches the board only through the
# forwarded port. NETWORK_ADDRESS is the address the forward goes to.
NETWORK_MAC = "52:54:00:74:76:01"
NETWORK_DEVICE = "usb-net,id=network-adapter,netdev=network,mac=%s" % NETWORK_MAC
NETWORK_ADDRESS = "10.0.2.15"
# Tries at a free port of the host's, each of which another process may take
# between its probe and QEMU's bind.
_PORT_TRIES = 5

_PR_SET_PDEATHSIG = 1
# systemd's colours and the terminal's carriage returns, left out of the console's tail.
_ESCAPES = re.compile(r"\x1b\[[0-9;]*[A-Za-z]|\r")


class BoardError(AssertionError):
    """The board did not do what was asked in time; the message says what and
    ends with the console's last lines."""


def _die_with_parent():
    # QEMU must not outlive the suite or tool that started it, however that ends.
    ctypes.CDLL(None).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class Hardware:
    def __init__(self, image, work_dir, kept=False):
        self.image = image
        self.work_dir = str(work_dir)
        self.kept = kept
        os.makedirs(self.work_dir, exist_ok=True)
        self.root_disk = os.path.join(self.work_dir, "root.img")
        self.data_disk = os.path.join(self.work_dir, "data.img")
        self.console_log = os.path.join(self.work_dir, "console.log")
        self.state_file = os.path.join(self.work_dir, "machine.json")
        self.power_ups = 0
        if kept and os.path.exists(self.data_disk):
            return  # the disks as the last power-up left them
        subprocess.run(["cp", "--sparse=always", image.root, self.root_disk], check=True)
        with open(self.data_disk, "wb") as disk:
            disk.truncate(DATA_SIZE)
        # 4 KiB blocks, as any card a board has gets (mke2fs gives a disk this
        # small 1 KiB ones): a full disk tears a record line where the
        # record's last block ends, as on the board.
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-b", "4096", "-L", "board-data", self.data_disk], check=True)

    def power_on(self, *, interactive=False, data_disk=True, modem=True):
        """A fresh QEMU. Without data_disk or modem the board starts with that
        device unplugged; plug() adds it later."""
        self.power_ups += 1
        return Machine(self, interactive, data_disk, modem)

    def attach(self):
        """The kept hardware's running power-up, or None when it is off."""
        try:
            with open(self.state_file) as state:
                saved = json.load(state)
        except FileNotFoundError:
            return None
        machine = Machine.attached(self, saved)
        if machine.running():
            return machine
        os.remove(self.state_file)
        return None

    def data_file(self, path):
        """A file of the data disk read with debugfs (the board must be off), or
        None when it does not exist."""
        result = subprocess.run(["debugfs", "-R", "cat /%s" % path.lstrip("/"), self.data_disk],
                                capture_output=True)
        if b"File not found" in result.stderr:
            return None
        if result.returncode != 0:
            raise BoardError("debugfs cannot read %s from %s: %s"
                             % (path, self.data_disk, result.stderr.decode(errors="replace")))
        return result.stdout


def free_port():
    """A port of the host's 127.0.0.1 that is free now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _start_time(pid):
    """The process's start time in clock ticks since boot, or None once it is
    gone or a zombie: a pid alone may name another process by now."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rpartition(")")[2].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None if fields[0] == "Z" else fields[19]


class Machine:
    """One power-up: the QEMU process and the host's end of its control port."""

    def __init__(self, hardware, interactive, data_disk=True, modem=True):
        self._set_up(hardware, tempfile.mkdtemp(prefix="tarnvale-board-"))
        self.interactive = interactive
        image = hardware.image
        console = ["-serial", "mon:stdio"] if interactive else [
            "-chardev", "file,id=console,path=%s,append=on" % hardware.console_log, "-serial", "chardev:console"]
        if not interactive:
            # Each power-up's console follows the earlier ones in the same file.
            with open(hardware.console_log, "a") as log:
                log.write("\n===== power-up %d =====\n" % hardware.power_ups)
        self.command = [
            QEMU, "-M", "virt", "-cpu", "cortex-a57", "-smp", "1", "-m", "1024",
            "-nodefaults", "-display", "none", "-no-reboot",
            "-kernel", image.kernel, "-initrd", image.initrd,
            "-append", "root=/dev/vda rw console=ttyAMA0 panic=-1 loglevel=4",
            "-drive", "if=none,id=root,format=raw,file=%s" % hardware.root_disk,
            "-device", "virtio-blk-pci,drive=root",
            "-drive", "if=none,id=data,format=raw,file=%s" % hardware.data_disk,
            "-device", "virtio-serial-pci",
            "-chardev", "socket,id=control,path=%s,server=on,wait=off" % self._control_path,
            "-device", "virtserialport,chardev=control,name=%s" % CONTROL_PORT,
            "-device", "qemu-xhci",
            "-chardev", "socket,id=modem,path=%s,server=on,wait=off" % self.modem_socket,
            "-monitor", "unix:%s,server=on,wait=off" % self._monitor_path,
        ] + (["-device", DATA_DISK_DEVICE] if data_disk else []) + (
            ["-device", MODEM_DEVICE] if modem else []) + console
        with open(os.path.join(hardware.work_dir, "qemu.log"), "ab") as qemu_log:
            self._process = subprocess.Popen(
                self.command,
                stdin=None if interactive else subprocess.DEVNULL,
                stdout=None if interactive else qemu_log,
                stderr=qemu_log,
                start_new_session=hardware.kept,
                preexec_fn=None if hardware.kept else _die_with_parent,
            )
        self._pid = self._process.pid
        self._started = _start_time(self._pid)
        try:
            self._control = self._connect(self._control_path, 30)
        except BaseException:
            self.kill()
            raise
        if hardware.kept:
            with open(hardware.state_file + ".new", "w") as state:
                json.dump({"pid": self._pid, "started": self._started, "sockets": self._sockets,
                           "power_ups": hardware.power_ups}, state)
            os.rename(hardware.state_file + ".new", hardware.state_file)

    def _set_up(self, hardware, sockets):
        self.hardware = hardware
        self.interactive = False
        self._process = None
        self._sockets = sockets
        self.modem_socket = os.path.join(sockets, "modem")
        self._control_path = os.path.join(sockets, "control")
        self._monitor_path = os.path.join(sockets, "monitor")
        self._control = None
        self._monitor = None
        self._requests = 0
        self._buffer = b""

    @classmethod
    def attached(cls, hardware, saved):
        """The power-up of kept hardware that machine.json tells of."""
        machine = cls.__new__(cls)
        machine._set_up(hardware, saved["sockets"])
        machine._pid, machine._started = saved["pid"], saved["started"]
        hardware.power_ups = saved["power_ups"]
        if machine.running():
            machine._control = machine._connect(machine._control_path, 30)
        return machine

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    # -- the QEMU process

    def running(self):
        if self._process is not None:
            return self._process.poll() is None
        return _start_time(self._pid) == self._started

    def console_tail(self, lines=CONSOLE_TAIL):
        if self.interactive:
            return "(the console was the terminal)"
        try:
            with open(self.hardware.console_log, errors="replace") as log:
                text = _ESCAPES.sub("", log.read())
        except FileNotFoundError:
            return ""
        return "\n".join([line for line in text.splitlines() if line.strip()][-lines:])

    def _fail(self, what):
        note = "" if self.running() else " (QEMU exited%s)" % (
            "" if self._process is None else " with %s" % self._process.returncode)
        with open(os.path.join(self.hardware.work_dir, "qemu.log"), errors="replace") as log:
            qemu = log.read().strip()
        raise BoardError("%s%s\n%s--- last console lines of the board:\n%s" % (
            what, note, ("--- QEMU said:\n%s\n" % qemu) if qemu else "", self.console_tail()))

    def wait_for_exit(self, timeout=SHUTDOWN_TIMEOUT):
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            if self._process is not None:
                self._process.wait(timeout)
            while self.running():
                if deadline is not None and time.monotonic() > deadline:
                    raise subprocess.TimeoutExpired(QEMU, timeout)
                time.sleep(0.2)
        except subprocess.TimeoutExpired:
            self._fail("the board did not power off within %d s" % timeout)
        finally:
            self._close_control()
        self._forget()

    def kill(self):
        """Ends this power-up at once, like pulling the plug."""
        if self.running():
            os.kill(self._pid, signal.SIGKILL)
        if self._process is not None:
            self._process.wait()
        while self.running():
            time.sleep(0.05)
        self._close_control()
        self._forget()

    def detach(self):
        """Leaves kept hardware's power-up running for a later attach()."""
        self._close_control()

    def _forget(self):
        shutil.rmtree(self._sockets, ignore_errors=True)
        if self.hardware.kept and os.path.exists(self.hardware.state_file):
            os.remove(self.hardware.state_file)

    def _connect(self, path, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if not self.running():
                self._fail("QEMU did not start")
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(path)
                return sock
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
                if time.monotonic() > deadline:
                    self._fail("QEMU did not open %s within %d s" % (path, timeout))
                time.sleep(0.1)

    def _close_control(self):
        for sock in (self._control, self._monitor):
            if sock is not None:
                sock.close()
        self._control = self._monitor = None

    # -- QEMU's monitor: devices unplugged and plugged while the board runs

    def monitor(self, command, timeout=30):
        """Runs a command of QEMU's human monitor; returns its output."""
        prompt = b"(qemu) "
        if self._monitor is None:
            self._monitor = self._connect(self._monitor_path, timeout)
            self._monitor_read(prompt, timeout, "the monitor's first prompt")
        self._monitor.sendall(command.encode() + b"\n")
        output = self._monitor_read(prompt, timeout, "the monitor's answer to %r" % command)
        # The monitor echoes the command line (with terminal escapes) first.
        return _ESCAPES.sub("", output.decode(errors="replace")).split("\n", 1)[-1].strip()

    def _monitor_read(self, prompt, timeout, what):
        data = b""
        deadline = time.monotonic() + timeout
        while not data.endswith(prompt):
            data += self._receive(self._monitor, deadline, "no %s within %d s" % (what, timeout),
                                  what + " (the monitor closed)")
        return data[: -len(prompt)]

    def plug(self, device):
        """device_add of MODEM_DEVICE or DATA_DISK_HOTPLUG_DEVICE."""
        output = self.monitor("device_add " + device)
        if output:
            self._fail("device_add %s: %s" % (device, output))

    def plug_disk(self, name, image):
        """A disk image plugged in read-only on the USB bus, as a USB stick
        would be: drive name, device name-disk. Returns the device, for
        unplug(), which takes the drive away with it."""
        output = self.monitor("drive_add 0 if=none,id=%s,format=raw,readonly=on,file=%s" % (name, image))
        if output != "OK":
            self._fail("drive_add %s: %s" % (image, output))
        device = "usb-storage,id=%s-disk,drive=%s" % (name, name)
        self.plug(device)
        return device

    def unplug(self, device):
        """device_del of a device plugged at power-up or by plug(): the
        cable pulled out. Returns once QEMU has taken it away."""
        name = re.search(r"\bid=([\w-]+)", device).group(1)
        output = self.monitor("device_del " + name)
        if output:
            self._fail("device_del %s: %s" % (name, output))
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while name in self.monitor("info qtree"):
            if time.monotonic() > deadline:
                self._fail("%s still plugged %d s after device_del" % (name, COMMAND_TIMEOUT))
            time.sleep(0.5)

    def plug_network(self, board_port):
        """The network adapter plugged in, with a free port of the host's
        127.0.0.1 forwarded to board_port at NETWORK_ADDRESS; returns the
        host's port. One left by a run that ended early goes first."""
        self.unplug_network()
        for _ in range(_PORT_TRIES):
            port = free_port()
            output = self.monitor("netdev_add user,id=network,restrict=on,hostfwd=tcp:127.0.0.1:%d-%s:%d"
                                  % (port, NETWORK_ADDRESS, board_port))
            if not output:
                break
        else:
            self._fail("netdev_add of a forward to the board's port %d: %s" % (board_port, output))
        self.plug(NETWORK_DEVICE)
        return port

    def unplug_network(self):
        """The network adapter and its forward taken away, if there."""
        if "network-adapter" in self.monitor("info qtree"):
            self.unplug(NETWORK_DEVICE)
        if "network:" in self.monitor("info network"):
            self.monitor("netdev_del network")

    # -- the control port

    def _read_until(self, predicate, deadline, what):
        while (got := predicate(self._buffer)) is None:
            self._buffer += self._receive(self._control, deadline, what, what + " (the control port closed)")
        return got

    def _receive(self, sock, deadline, late, closed):
        """The bytes that came on one of QEMU's sockets within a second, or
        none; fails with `late` past the deadline or once QEMU has ended, with
        `closed` when QEMU closed the socket."""
        left = deadline - time.monotonic()
        if left <= 0 or not self.running():
            self._fail(late)
        sock.settimeout(min(left, 1.0))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return b""
        if not chunk:
            self._fail(closed)
        return chunk

    def status(self, script, timeout=COMMAND_TIMEOUT):
        """Runs a shell script on the board; returns (exit status, output)."""
        if self._control is None:
            self._fail("the board is off")
        self._requests += 1
        request = self._requests
        data = script.encode()
        self._control.sendall(b"%d %d\n" % (request, len(data)) + data)
        deadline = time.monotonic() + timeout
        what = "no answer from the board within %d s to:\n%s\n" % (timeout, script)

        def header(buffer):
            line, newline, _ = buffer.partition(b"\n")
            return line.split() if newline else None

        while True:
            answer, status, length = self._read_until(header, deadline, what)
            self._buffer = self._buffer.partition(b"\n")[2]
            length = int(length)
            output = self._read_until(lambda b: b[:length] if len(b) >= length else None, deadline, what)
            self._buffer = self._buffer[length:]
            # An answer to an earlier request that timed out is of no use now.
            if int(answer) == request:
                return int(status), output.decode(errors="replace")

    def run(self, script, timeout=COMMAND_TIMEOUT):
        """Runs a shell script on the board; returns its output, or raises
        BoardError naming the script, its status and its output."""
        status, output = self.status(script, timeout)
        if status != 0:
            raise BoardError("on the board, exit status %d of:\n%s\n--- output:\n%s" % (status, script, output))
        return output

    def put(self, path, data, mode=0o644):
        """Writes a file on the board (atomically: written aside, then renamed)."""
        data = data.encode() if isinstance(data, str) else data
        quoted = shlex.quote(path)
        self.run("mkdir -p \"$(dirname %s)\" && base64 -d >%s.new <<'EOF'\n%s\nEOF\nchmod %o %s.new && mv %s.new %s"
                 % (quoted, quoted, base64.encodebytes(data).decode().rstrip("\n"), mode, quoted, quoted, quoted))

    def wait_until_up(self, timeout=BOOT_TIMEOUT):
        """Waits for the control port, then for systemd to finish the boot and
        udev its queue (a slow boot may load the USB controller's driver only
        after multi-user is reached); returns systemd's verdict ("running" or
        "degraded")."""
        deadline = time.monotonic() + timeout
        self.status("true", timeout)
        state = self.run("systemctl is-system-running --wait; udevadm settle --timeout=%d || true"
                         % timeout, max(1, deadline - time.monotonic())).strip()
        if state not in ("running", "degraded"):
            self._fail("the board's boot ended %r" % state)
        return state

    def power_off(self, timeout=SHUTDOWN_TIMEOUT):
        self._request_shutdown("poweroff", timeout)

    def reboot(self, timeout=SHUTDOWN_TIMEOUT):
        """A reboot ends this QEMU (-no-reboot); power the board on again for
        the next boot."""
        self._request_shutdown("reboot", timeout)

    def _request_shutdown(self, verb, timeout):
        # No answer to wait for: the agent may be stopped before it sends one.
        script = b"systemctl --no-block %s" % verb.encode()
        self._requests += 1
        self._control.sendall(b"%d %d\n" % (self._requests, len(script)) + script)
        self.wait_for_exit(timeout)
