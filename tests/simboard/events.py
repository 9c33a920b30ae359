# SPDX-License-Identifier: Apache-2.0
"""Events gathered by reader threads, with waiting for one of them."""

import threading
import time


def matcher(what):
    """A predicate of a text: what itself when callable, else equality with
    what, with or without a trailing newline."""
    if callable(what):
        return what
    return lambda text: text == what or text.rstrip("\n") == what


class Waitable:
    """A list of events filled by a reader thread, with waiting."""

    def __init__(self):
        self._items = []
        self._cond = threading.Condition()

    def _add(self, item):
        with self._cond:
            self._items.append(item)
            self._cond.notify_all()

    def _snapshot(self):
        with self._cond:
            return list(self._items)

    def clear(self):
        with self._cond:
            self._items.clear()

    def _wait(self, predicate, timeout, count, done=lambda: False):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [item for item in self._items if predicate(item)]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or done():
                    return None
                self._cond.wait(min(left, 0.1))
