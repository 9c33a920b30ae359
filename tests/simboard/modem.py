# SPDX-License-Identifier: Apache-2.0
"""The board's modem: a pseudo-terminal whose master answers each command
with the next scripted action, or, given socket_path, the client of a stream
socket that carries the serial line (QEMU's usb-serial chardev on the
emulated board; slave_path is then None).

Each send is the bytes up to and including a carriage return; it is
answered by the next scripted action, or by `default` once the script is
used up. Actions:
    "OK", "ERROR", "+CME ERROR: 100", any str   answer CRLF line CRLF
    ("lines", ["+QRAGING: 1", "OK"])            several answer lines
    ("echo", "OK")                              echo the command first
    "silent"                                    answer nothing
    ("noise", b"...")                           these bytes, no result code
    ("bytes", b"...", delay_s)                  raw bytes, one per delay
    ("flood", b"...")                           these bytes over and over, as
                                                fast as the port takes them,
                                                until the modem is closed
                                                (its writes no longer wait)
    "hangup"                                    close the master for good:
                                                later opens of the port fail
    ("hangup", b"...")                          these bytes first, then hang up
                                                (a modem lost mid-answer)
"""

import collections
import os
import select
import socket
import threading
import time
import tty

from simboard.events import Waitable

Send = collections.namedtuple("Send", "time data action")


class Modem(Waitable):
    def __init__(self, script=(), default="OK", socket_path=None):
        super().__init__()
        self.default = default
        self._pending = collections.deque(script)
        if socket_path is None:
            self._master, self._slave = os.openpty()
            # Held open so that the port keeps working between the daemon's opens
            # (with no slave open, reads on the master fail with EIO).
            tty.setraw(self._slave)
            self.slave_path = os.ttyname(self._slave)
        else:
            # The far end of a serial line that a stream socket carries, such
            # as QEMU's USB serial adapter on a socket chardev.
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.connect(socket_path)
            self._master, self._slave = connection.detach(), None
            self.slave_path = None
        self._received = bytearray()
        self._closing = False
        self._lock = threading.Lock()
        self._flood = None
        self._thread = threading.Thread(target=self._run, name="modem", daemon=True)
        self._thread.start()

    def script(self, actions):
        with self._lock:
            self._pending = collections.deque(actions)

    def sends(self):
        return self._snapshot()

    def received(self):
        with self._lock:
            return bytes(self._received)

    def wait_for_sends(self, count, timeout):
        if self._wait(lambda s: True, timeout, count) is None:
            raise AssertionError(
                "the modem got %d sends within %s s, expected %d: %r"
                % (len(self.sends()), timeout, count, self.sends())
            )
        return self.sends()

    def _next_action(self):
        with self._lock:
            return self._pending.popleft() if self._pending else self.default

    def _run(self):
        line = bytearray()
        while not self._closing and self._master is not None:
            ready, _, _ = select.select([self._master], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError:
                continue
            if not data:
                # The far end of a socket went away: nothing more will come.
                return
            with self._lock:
                self._received += data
            for byte in data:
                line.append(byte)
                if byte == 0x0D:
                    action = self._next_action()
                    self._add(Send(time.monotonic(), bytes(line), action))
                    self._answer(bytes(line), action)
                    line.clear()
                    if self._master is None:
                        return

    def _write(self, data):
        try:
            os.write(self._master, data)
        except OSError:
            pass

    def _answer(self, command, action):
        if action == "silent":
            return
        if action == "hangup" or (isinstance(action, tuple) and action[0] == "hangup"):
            if isinstance(action, tuple):
                self._write(action[1])
            self._hang_up()
            return
        if isinstance(action, str):
            self._write(b"\r\n" + action.encode() + b"\r\n")
            return
        kind = action[0]
        if kind == "lines":
            self._write(b"".join(b"\r\n" + text.encode() + b"\r\n" for text in action[1]))
        elif kind == "echo":
            self._write(command + b"\r\n" + action[1].encode() + b"\r\n")
        elif kind == "noise":
            self._write(action[1])
        elif kind == "bytes":
            for i in range(len(action[1])):
                self._write(action[1][i : i + 1])
                time.sleep(action[2])
        elif kind == "flood":
            # On a thread of its own, so that the commands sent meanwhile are
            # still read and counted.
            if self._flood is None:
                self._flood = threading.Thread(target=self._run_flood, args=(action[1],), name="flood", daemon=True)
                self._flood.start()
        else:
            raise ValueError("unknown modem action %r" % (action,))

    def _run_flood(self, data):
        master = self._master
        # A write that does not fit whole must not hold the flood, and its
        # end, while nobody reads the port; later answers are written the
        # same way.
        os.set_blocking(master, False)
        while not self._closing:
            # Waits while the port's input is full, so the flood costs this
            # side nothing while nobody reads.
            _, ready, _ = select.select([], [master], [], 0.1)
            if ready:
                self._write(data)

    def _hang_up(self):
        os.close(self._master)
        if self._slave is not None:
            os.close(self._slave)
        self._master = self._slave = None

    def close(self):
        self._closing = True
        if threading.current_thread() is not self._thread:
            self._thread.join()
        if self._flood is not None:
            self._flood.join()
        if self._master is not None:
            self._hang_up()
