# SPDX-License-Identifier: Apache-2.0
"""The simulated board: the sandbox's files in a temporary directory, its
syslog receiver and its modem, and the daemons started on it."""

import os
import shutil
import tempfile

from simboard.daemon import Daemon
from simboard.modem import Modem
from simboard.notify_receiver import NotifyReceiver
from simboard.sandbox import SANDBOX_BINARY, built_board_dir, default_binary, default_emulator, sandbox_base
from simboard.syslog_receiver import SyslogReceiver
from simboard.texts import INI_PATH, METRICS_DIR, METRICS_NAME, RECORD_DIR, RECORD_NAME

INI_NAME = os.path.basename(INI_PATH)
# Where the sandbox has systemd's notification socket (NOTIFY_SOCKET).
_SANDBOX_NOTIFY_PATH = "/run/systemd/notify"
# What systemd gives with the unit's WatchdogSec=30s.
WATCHDOG_USEC = 30000000
# A tmpfs of one page holding a file of one page takes no more data.
_PAGE = os.sysconf("SC_PAGE_SIZE")


class Board:
    def __init__(
        self,
        tmp_dir=None,
        *,
        binary=None,
        emulator=None,
        record_dir="present",
        ini_text=None,
        pmic_uv=750000,
        ap=100,
        cp=100,
        with_modem=True,
        modem_script=(),
        modem_default="OK",
        env=None,
        localtime=None,
        shell=None,
        unshare_pid=False,
        binds=(),
        record_text=None,
        proc=True,
        tmp="tmpfs",
        metrics_dir=None,
        notify=None,
        watchdog_usec=WATCHDOG_USEC,
        capabilities=True,
    ):
        if record_dir not in ("present", "missing", "readonly", "full", "mnt"):
            raise ValueError("record_dir must be present, missing, readonly, full or mnt")
        if metrics_dir not in (None, "present", "link", "group-writable", "tmpfs"):
            raise ValueError("metrics_dir must be None, present, link, group-writable or tmpfs")
        if notify not in (None, "path", "abstract"):
            raise ValueError("notify must be None, path or abstract")
        self.binary = os.path.abspath(binary or default_binary())
        # The board directory as the daemon sees it.
        self.sandbox_board_dir = built_board_dir(self.binary)
        self.emulator = list(default_emulator() if emulator is None else emulator)
        self.record_dir = record_dir
        self.env = dict(env or {})
        self.shell = shell
        self.unshare_pid = unshare_pid
        self.binds = list(binds)
        self.record_text = record_text.encode() if isinstance(record_text, str) else record_text
        if tmp not in ("tmpfs", "missing", "readonly", "kept"):
            raise ValueError("tmp must be tmpfs, missing, readonly or kept")
        self.proc = proc
        self.tmp = tmp
        self.capabilities = capabilities
        self._own_dir = tmp_dir is None
        self.root = tempfile.mkdtemp(prefix="simboard-") if tmp_dir is None else str(tmp_dir)
        self.etc_dir = os.path.join(self.root, "etc")
        # With record_dir="mnt", $T/mnt is the sandbox's /mnt, and the
        # record directory is its entry data, which a case may make a link.
        self.mnt_dir = os.path.join(self.root, "mnt")
        self.data_dir = os.path.join(self.mnt_dir if record_dir == "mnt" else self.root, "data")
        self.board_dir = os.path.join(self.root, "board")
        self.record_path = os.path.join(self.data_dir, RECORD_NAME)
        self.metrics_dir = metrics_dir
        self.metrics_host_dir = os.path.join(self.root, "metrics")
        self.metrics_path = os.path.join(self.metrics_host_dir, METRICS_NAME)
        self.zone_dir = os.path.join(self.root, "zone") if localtime is not None else None
        self.tmp_dir = os.path.join(self.root, "tmp")
        for path in (self.etc_dir, self.data_dir, self.board_dir, self.zone_dir, self.tmp_dir):
            if path is not None:
                os.makedirs(path, exist_ok=True)
        if metrics_dir not in (None, "tmpfs"):
            os.mkdir(self.metrics_host_dir)
            os.chmod(self.metrics_host_dir, 0o775 if metrics_dir == "group-writable" else 0o755)
        if localtime is not None:
            self.set_localtime(localtime)
        if ini_text is not None:
            with open(os.path.join(self.etc_dir, INI_NAME), "w") as ini:
                ini.write(ini_text)
        for name, value in (("pmic_microvolts", pmic_uv), ("ap_aging_degree", ap), ("cp_aging_degree", cp)):
            if value is not None:
                self.write_board_file(name, "%d\n" % value)
        self._daemons = []
        self.syslog = SyslogReceiver(os.path.join(self.root, "log.sock"))
        self.modem = Modem(modem_script, modem_default) if with_modem else None
        self.notify = None
        if notify == "path":
            self.notify = NotifyReceiver(path=os.path.join(self.root, "notify.sock"))
            self.env["NOTIFY_SOCKET"] = _SANDBOX_NOTIFY_PATH
        elif notify == "abstract":
            self.notify = NotifyReceiver(name="tarnvale-simboard-%d-%d" % (os.getpid(), id(self)))
            self.env["NOTIFY_SOCKET"] = self.notify.address
        if self.notify is not None and watchdog_usec is not None:
            self.env["WATCHDOG_USEC"] = str(watchdog_usec)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for daemon in self._daemons:
            daemon.stop()
        if self.modem is not None:
            self.modem.close()
        if self.notify is not None:
            self.notify.close()
        self.syslog.close()
        if self._own_dir:
            shutil.rmtree(self.root, ignore_errors=True)

    def daemons(self):
        """Every daemon started on the board, in order."""
        return list(self._daemons)

    def write_board_file(self, name, content):
        data = content.encode() if isinstance(content, str) else content
        # Replaced by a rename, so the daemon never reads a half-written value.
        path = os.path.join(self.board_dir, name)
        with open(path + ".new", "wb") as out:
            out.write(data)
        os.replace(path + ".new", path)

    def remove_board_file(self, name):
        os.remove(os.path.join(self.board_dir, name))

    def chmod_board_file(self, name, mode):
        os.chmod(os.path.join(self.board_dir, name), mode)

    def set_pmic(self, microvolts):
        self.write_board_file("pmic_microvolts", "%d\n" % microvolts)

    def set_degree(self, which, value):
        if which not in ("ap", "cp"):
            raise ValueError("which must be 'ap' or 'cp'")
        self.write_board_file("%s_aging_degree" % which, "%d\n" % value)

    def set_localtime(self, zone):
        """Points the sandbox's /etc/localtime at another zone of
        /usr/share/zoneinfo, as timedatectl does: a new link renamed over the
        old one. Only for a board made with localtime=."""
        link = os.path.join(self.zone_dir, "localtime")
        os.symlink("/usr/share/zoneinfo/" + zone, link + ".new")
        os.replace(link + ".new", link)

    def metrics_text(self):
        """The metrics file as it stands, or None when there is none."""
        try:
            with open(self.metrics_path) as metrics:
                return metrics.read()
        except FileNotFoundError:
            return None

    def record_lines(self):
        path = self.record_path
        if self.record_dir == "full":
            # The filled tmpfs exists only inside the sandbox.
            running = [d for d in self._daemons if d.running()]
            if not running:
                return []
            path = "/proc/%d/root%s/%s" % (running[-1].pid, RECORD_DIR, RECORD_NAME)
        try:
            with open(path, "rb") as record:
                return record.read().decode(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def _full_disk_files(self):
        """What the full tmpfs holds, {name: bytes}: the record as given,
        whose last page keeps what room it has, and a filler that takes every
        page left."""
        files = {"filler": b"\0" * _PAGE}
        if self.record_text is not None:
            files[RECORD_NAME] = self.record_text
        return files

    def _full_disk_size(self):
        return sum(-(-len(data) // _PAGE) for data in self._full_disk_files().values()) * _PAGE

    def sandbox_command(self, args, file_fds=()):
        command = sandbox_base() + ["--die-with-parent"]
        if not self.proc:
            command.remove("--proc")
            command.remove("/proc")
        if self.tmp != "tmpfs":
            at = command.index("--tmpfs")
            del command[at:at + 2]
            if self.tmp == "readonly":
                command += ["--ro-bind", self.tmp_dir, "/tmp"]
            elif self.tmp == "kept":
                command += ["--bind", self.tmp_dir, "/tmp"]
        if not self.capabilities:
            # As the unit runs it: root with no capability.
            command += ["--cap-drop", "ALL"]
        if self.unshare_pid:
            # A shell left blocked in the sandbox ends with it.
            command += ["--unshare-pid"]
        if self.zone_dir is None:
            command += ["--ro-bind", "/etc/localtime", "/etc/localtime"]
        else:
            command += ["--ro-bind", self.zone_dir, "/etc/zone", "--symlink", "zone/localtime", "/etc/localtime"]
        if self.shell is not None:
            # Over what /bin/sh leads to (/usr/bin/dash): bwrap of Debian 13
            # refuses to mount on a symlink.
            command += ["--ro-bind", self.shell, os.path.realpath("/usr/bin/sh")]
        command += ["--ro-bind", self.etc_dir, os.path.dirname(INI_PATH)]
        if self.record_dir == "present":
            command += ["--bind", self.data_dir, RECORD_DIR]
        elif self.record_dir == "readonly":
            command += ["--ro-bind", self.data_dir, RECORD_DIR]
        elif self.record_dir == "mnt":
            command += ["--bind", self.mnt_dir, os.path.dirname(RECORD_DIR)]
        elif self.record_dir == "full":
            command += ["--size", str(self._full_disk_size()), "--tmpfs", RECORD_DIR]
            # As the shell creates the record under root's umask: bwrap's
            # own mode for a file, 0666, is a place the daemon refuses.
            for name, fd in file_fds:
                command += ["--perms", "0644", "--file", str(fd), RECORD_DIR + "/" + name]
        command += [
            "--bind", self.board_dir, self.sandbox_board_dir,
            "--bind", self.syslog.path, "/dev/log",
        ]
        if self.modem is not None:
            command += ["--dev-bind", self.modem.slave_path, self.sandbox_board_dir + "/modem-at"]
        if self.metrics_dir == "link":
            # A link at the directory's place, to a directory the daemon
            # would accept.
            command += ["--bind", self.metrics_host_dir, METRICS_DIR + ".real",
                        "--symlink", os.path.basename(METRICS_DIR) + ".real", METRICS_DIR]
        elif self.metrics_dir == "tmpfs":
            command += ["--tmpfs", METRICS_DIR]
        elif self.metrics_dir is not None:
            command += ["--bind", self.metrics_host_dir, METRICS_DIR]
        if self.notify is not None and self.notify.address.startswith("/"):
            command += ["--bind", self.notify.address, _SANDBOX_NOTIFY_PATH]
        for source, target in self.binds:
            command += ["--ro-bind", source, target]
        command += ["--ro-bind", self.binary, SANDBOX_BINARY]
        command += self.emulator + [SANDBOX_BINARY] + [str(arg) for arg in args]
        return command

    def start(self, args=(), *, stdout_file=None, stdout_reader=True):
        """Starts the daemon; stdout_file, if given, is called with each line.
        stdout_reader=False gives it a standard output whose reader has gone."""
        env = dict(os.environ)
        env.update(self.env)
        if self.zone_dir is not None:
            # TZ would take the place of the board's /etc/localtime.
            env.pop("TZ", None)
        options = dict(reaper=self.unshare_pid, stdout_reader=stdout_reader)
        if self.record_dir != "full":
            daemon = Daemon(self.sandbox_command(args), env, stdout_file, **options)
        else:
            # bwrap copies each file from its pipe into the tmpfs.
            file_fds = []
            try:
                for name, data in self._full_disk_files().items():
                    read_end, write_end = os.pipe()
                    file_fds.append((name, read_end))
                    os.write(write_end, data)
                    os.close(write_end)
                command = self.sandbox_command(args, file_fds)
                daemon = Daemon(command, env, stdout_file, tuple(fd for _, fd in file_fds), **options)
            finally:
                for _, fd in file_fds:
                    os.close(fd)
        self._daemons.append(daemon)
        return daemon
