# SPDX-License-Identifier: Apache-2.0
"""The board's /dev/log: a datagram socket whose messages are parsed as
glibc's syslog sends them."""

import collections
import os
import re
import select
import socket
import struct
import threading
import time

from simboard.events import Waitable, matcher

LEVELS = {0: "emerg", 1: "alert", 2: "crit", 3: "err", 4: "warning", 5: "notice", 6: "info", 7: "debug"}
FACILITY_USER = 1
# SO_TIMESTAMPNS, which Python's socket module does not name: the kernel
# stamps each datagram as it is queued, with a struct timespec.
_SO_TIMESTAMPNS = 35
_TIMESPEC = struct.Struct("qq")

Message = collections.namedtuple("Message", "facility severity tag text time sent")
Message.level = property(lambda self: LEVELS.get(self.severity, str(self.severity)))
Message.__repr__ = lambda self: "%s %s: %r" % (self.level, self.tag, self.text)

# glibc's syslog sends "<PRI>Mmm dd hh:mm:ss tag: message"; the tag carries
# "[pid]" only with LOG_PID.
_SYSLOG_RE = re.compile(rb"<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) ([^:\[]*)(?:\[\d+\])?: (.*)", re.S)


class SyslogReceiver(Waitable):
    def __init__(self, path):
        super().__init__()
        self.path = path
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        # A socket path holds at most 107 bytes, which a deep temporary
        # directory (pytest's under a build tree) exceeds: bind through a
        # descriptor of the directory instead.
        self._with_address(self._sock.bind)
        os.chmod(path, 0o666)
        self._sock.setsockopt(socket.SOL_SOCKET, _SO_TIMESTAMPNS, 1)
        self._closing = False
        self._hold = threading.Event()
        self._held = threading.Event()
        self._discard = 0
        self._thread = threading.Thread(target=self._run, name="syslog", daemon=True)
        self._thread.start()

    def _with_address(self, action):
        """action(address) with an address of the socket that fits in a
        socket address, however deep its directory."""
        dir_fd = os.open(os.path.dirname(self.path), os.O_RDONLY | os.O_DIRECTORY)
        try:
            return action("/proc/self/fd/%d/%s" % (dir_fd, os.path.basename(self.path)))
        finally:
            os.close(dir_fd)

    def hold(self):
        """Stops reading and fills the socket's queue with empty datagrams:
        the next sender blocks in its send until release()."""
        self._hold.set()
        if not self._held.wait(5):
            raise AssertionError("the syslog receiver did not stop reading")
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        filler.setblocking(False)
        sent = 0
        try:
            while True:
                try:
                    self._with_address(lambda address: filler.sendto(b"", address))
                except BlockingIOError:
                    break
                sent += 1
        finally:
            filler.close()
        self._discard = sent

    def release(self):
        """Reads on after hold(), dropping the empty datagrams it queued."""
        self._held.clear()
        self._hold.clear()

    def _run(self):
        while not self._closing:
            if self._hold.is_set():
                self._held.set()
                time.sleep(0.01)
                continue
            ready, _, _ = select.select([self._sock], [], [], 0.1)
            if not ready:
                continue
            data, ancillary, _, _ = self._sock.recvmsg(65536, socket.CMSG_SPACE(_TIMESPEC.size))
            if self._discard > 0:
                self._discard -= 1
                continue
            arrived = time.monotonic()
            sent = None
            for level, kind, stamp in ancillary:
                if level == socket.SOL_SOCKET and kind == _SO_TIMESTAMPNS:
                    seconds, nanoseconds = _TIMESPEC.unpack(stamp)
                    sent = seconds * 1000000000 + nanoseconds
            match = _SYSLOG_RE.match(data)
            if match is None:
                self._add(Message(None, None, None, data.decode(errors="replace"), arrived, sent))
                continue
            pri = int(match.group(1))
            self._add(
                Message(
                    pri >> 3,
                    pri & 7,
                    match.group(3).decode(errors="replace"),
                    match.group(4).decode(errors="replace"),
                    arrived,
                    sent,
                )
            )

    def messages(self):
        return self._snapshot()

    def wait_for(self, what, timeout, count=1):
        match = matcher(what)
        found = self._wait(lambda m: match(m.text), timeout, count)
        if found is None:
            raise AssertionError(
                "no syslog message %r (occurrence %d) within %s s; received:\n%s"
                % (what, count, timeout, "\n".join(map(repr, self.messages())))
            )
        return found

    def close(self):
        self._closing = True
        self._thread.join()
        self._sock.close()
