# SPDX-License-Identifier: Apache-2.0
"""The Debian releases tarnvale supports, oldest first, and what differs
between them, as tools/releases.txt lists them for the shell scripts too:
NAMES, and value(release, key), the lines of a key joined by newlines."""

import os

PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "releases.txt")


def _read():
    facts = {}
    with open(PATH) as listing:
        for line in listing:
            if line.strip() and not line.startswith("#"):
                release, key, value = line.rstrip("\n").split(None, 2)
                facts.setdefault(release, {}).setdefault(key, []).append(value)
    return {release: {key: "\n".join(lines) for key, lines in keys.items()} for release, keys in facts.items()}


_FACTS = _read()
# Every release has its number.
NAMES = [release for release, keys in _FACTS.items() if "number" in keys]


def value(release, key):
    return _FACTS[release][key]
