# SPDX-License-Identifier: Apache-2.0
"""What the daemon prints, appends to its record file, logs and sends, for the
suites, the soak, the benchmark and the demo: read from the daemon's own
definitions in inc/, so that each text exists once.

Every TEXT_<NAME> of inc/TarnValeTexts.h is NAME here (TEXT_VOLTAGE is
VOLTAGE), and TEXTS holds them all by name. A text with conversions is the
daemon's own format, its C length modifiers dropped: fill it with %, as the
daemon's printf does (AT_RESPONSE % ("OK", 0) is "AT response is: OK,ret =
0."). Texts logged with a trailing newline carry it, as the messages do.
RECORD_PATH and INI_PATH are the daemon's fixed paths, and METRICS_DIR and
METRICS_NAME its metrics file's, from the same headers.

METRICS holds every metric of inc/TarnValeMetricTexts.h in the file's order:
{name: Metric(type, help)}, e.g. METRICS["tarnvale_ticks_total"].type is
"counter"."""

import collections
import os
import re

INC_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "inc")

_DEFINE = re.compile(r"\s*#\s*define\s+(\w+)(.*)")
_LITERAL = re.compile(r'\s*"((?:[^"\\]|\\.)*)"')
_ESCAPES = {"n": "\n", '"': '"', "\\": "\\"}


def _unescape(body, name):
    def one(match):
        if match.group(1) not in _ESCAPES:
            raise ValueError("%s: escape \\%s is not read here" % (name, match.group(1)))
        return _ESCAPES[match.group(1)]

    return re.sub(r"\\(.)", one, body)


def defines(source):
    """{name: definition} of every #define of a header's source, lines
    continued by a backslash joined."""
    return dict(m.groups() for m in map(_DEFINE.match, source.replace("\\\n", " ").splitlines()) if m)


def header_defines(header):
    """defines() of a header of inc/."""
    with open(os.path.join(INC_DIR, header)) as source:
        return defines(source.read())


def string_literals(name, definition):
    """The string that a definition of string literals only stands for,
    adjacent ones joined; ValueError for any other definition."""
    pieces, at = [], 0
    for literal in _LITERAL.finditer(definition):
        if literal.start() != at:
            break
        pieces.append(_unescape(literal.group(1), name))
        at = literal.end()
    if not pieces or definition[at:].strip():
        raise ValueError("%s is not string literals only: %s" % (name, definition.strip()))
    return "".join(pieces)


def printf_format(text):
    """A C format as Python's % takes it: its length modifiers dropped, %u
    written %d."""
    return re.sub(
        r"%([-+ #0]*\d*(?:\.\d+)?)(?:hh|h|ll|l|z|j|t)?([diouxX])",
        lambda m: "%" + m.group(1) + ("d" if m.group(2) == "u" else m.group(2)),
        text,
    )


TEXTS = {
    name[len("TEXT_"):]: printf_format(string_literals(name, definition))
    for name, definition in header_defines("TarnValeTexts.h").items()
    if name.startswith("TEXT_")
}
globals().update(TEXTS)
RECORD_PATH = string_literals("TARNVALE_RECORD_PATH", header_defines("TarnValeRecord.h")["TARNVALE_RECORD_PATH"])
INI_PATH = string_literals("TARNVALE_PARAMS_PATH", header_defines("TarnValeMain.h")["TARNVALE_PARAMS_PATH"])
METRICS_DIR, METRICS_NAME = (string_literals(name, header_defines("TarnValeMetrics.h")[name])
                             for name in ("TARNVALE_METRICS_DIR", "TARNVALE_METRICS_NAME"))

Metric = collections.namedtuple("Metric", "type help")


def metric_definitions(defined):
    """{name: Metric} of the METRIC_<X>, METRIC_<X>_TYPE and METRIC_<X>_HELP
    definitions of a header's defines(); ValueError for a metric without its
    type or HELP text, or a type or HELP text of no metric."""
    literals = {key: string_literals(key, value) for key, value in defined.items() if key.startswith("METRIC_")}
    keys = [key for key in literals if not key.endswith(("_TYPE", "_HELP"))]
    stray = set(literals) - {key + suffix for key in keys for suffix in ("", "_TYPE", "_HELP")}
    missing = [key + suffix for key in keys for suffix in ("_TYPE", "_HELP") if key + suffix not in literals]
    if stray or missing:
        raise ValueError("metric definitions not whole: %s" % sorted(stray | set(missing)))
    return {literals[key]: Metric(literals[key + "_TYPE"], literals[key + "_HELP"]) for key in keys}


METRICS = metric_definitions(header_defines("TarnValeMetricTexts.h"))


def head(text):
    """The fixed start of a format, before its first conversion: what every
    line of that format starts with."""
    return text.split("%", 1)[0]


_CONVERSIONS = {"%s": "(.*)", "%d": r"(-?\d+)", "%f": r"(-?nan|-?inf|-?\d+\.\d+)", "%x": "([0-9a-f]+)", "%%": "%"}


def pattern(text):
    """A pattern of the lines of a format, a group for each conversion:
    pattern(AT_RESPONSE).fullmatch(line).group(2) is the result an AT line
    reports."""
    parts = re.split(r"(%[sdfx%])", text)
    return re.compile("".join(_CONVERSIONS[part] if i % 2 else re.escape(part) for i, part in enumerate(parts)))


# Standard output: the line of a tick at exactly 0.75 V.
NOMINAL_LINE = TEXTS["VOLTAGE"] % 0.75


def is_voltage_line(line):
    """Whether a line is a tick's first, its voltage line."""
    return line.startswith(head(TEXTS["VOLTAGE"]))


# The record file, the line the aging check appends to it (the time stamp
# is group 1 of the pattern) and the command that appends a line
# (RECORD_COMMAND % (escaped line, RECORD_PATH)).
RECORD_DIR, RECORD_NAME = os.path.split(RECORD_PATH)
AGING_RECORD_MESSAGE = TEXTS["AGING_RECORD"] % (100, 100, 0.5)
_STAMP = re.sub(r"%[YmdHMS]", lambda m: r"\d{4}" if m.group() == "%Y" else r"\d\d", re.escape(TEXTS["RECORD_TIME"]))
AGING_RECORD_RE = re.compile(
    re.escape(TEXTS["RECORD_HEAD"] % ("\0", TEXTS["RECORD_TAG_INFO"])).replace("\0", "(" + _STAMP + ")")
    + re.escape(AGING_RECORD_MESSAGE)
)
RECORD_COMMAND = TEXTS["RECORD_COMMAND_HEAD"] + "%s" + TEXTS["RECORD_COMMAND_TAIL"] + "%s"

# What the CP compensation sends to the modem.
AT_COMMAND = (TEXTS["AT_COMPENSATE_COMMAND"] + "\r").encode()

# The system log: a tick's entry trace, and the parameters as read from
# each source.
TICK = TEXTS["ENTER"] % "MainCtlHandler"
VALUES_FROM_INI = TEXTS["VALUES"].replace("%s", TEXTS["VALUES_SOURCE_INI"], 1)
VALUES_FROM_CMDLINE = TEXTS["VALUES"].replace("%s", TEXTS["VALUES_SOURCE_CMDLINE"], 1)
