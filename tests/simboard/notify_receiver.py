# SPDX-License-Identifier: Apache-2.0
"""systemd's notification socket as the service manager listens on it: each
datagram the daemon sends (WATCHDOG_USEC=..., WATCHDOG=1) with its arrival
time."""

import collections
import os
import socket
import threading
import time

from simboard.events import Waitable, matcher

Notification = collections.namedtuple("Notification", "text time")


class NotifyReceiver(Waitable):
    """A datagram socket at path, or at the abstract name after "@" of
    name; address is what NOTIFY_SOCKET names."""

    def __init__(self, path=None, name=None):
        super().__init__()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if name is not None:
            self.address = "@" + name
            self._sock.bind("\0" + name)
        else:
            self.address = path
            # As the syslog receiver: through the directory's descriptor, for
            # a temporary directory deeper than a socket address holds.
            dir_fd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
            try:
                self._sock.bind("/proc/self/fd/%d/%s" % (dir_fd, os.path.basename(path)))
            finally:
                os.close(dir_fd)
        self._sock.settimeout(0.2)
        self._closing = False
        self._thread = threading.Thread(target=self._run, name="notify", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._closing:
            try:
                data = self._sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self._add(Notification(data.decode(errors="replace"), time.monotonic()))

    def notifications(self):
        return self._snapshot()

    def texts(self):
        return [n.text for n in self._snapshot()]

    def wait_for(self, what, timeout, count=1):
        found = self._wait(lambda n: matcher(what)(n.text), timeout, count)
        if found is None:
            raise AssertionError("no %r (x%d) on the notification socket within %ss; received: %r"
                                 % (what, count, timeout, self.texts()))
        return found

    def close(self):
        self._closing = True
        self._thread.join(2)
        self._sock.close()
