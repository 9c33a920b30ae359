# SPDX-License-Identifier: Apache-2.0
"""The daemon's texts, defined once in inc/TarnValeTexts.h: how the suites
read that header, that no source writes a text out again, that GCC still
checks each format against its arguments, and that the manual page tells
every text as defined and no other."""

import os
import re
import subprocess

import pytest
from simboard import TREE_DIR, texts

HEADER = os.path.join(texts.INC_DIR, "TarnValeTexts.h")
MANUAL_PAGE = os.path.join(TREE_DIR, "packaging", "tarnvale.8.scd.in")
# The files a failure names, as a developer finds them from the top of the tree.
HEADER_FILE = os.path.relpath(HEADER, TREE_DIR)
PAGE_FILE = os.path.relpath(MANUAL_PAGE, TREE_DIR)


# ---------------------------------------------------------------- the header as read


@pytest.mark.parametrize(
    "source, expected",
    [
        ('#define TEXT_A "plain"', {"TEXT_A": "plain"}),
        ('#define TEXT_A "one, " "two"', {"TEXT_A": "one, two"}),
        ('#define TEXT_A \\\n    "one, " \\\n    "two"', {"TEXT_A": "one, two"}),
        (r'#define TEXT_A "say \"hi\"\n"', {"TEXT_A": 'say "hi"\n'}),
        (r'#define TEXT_A "a\\b"', {"TEXT_A": "a\\b"}),
        ('#  define TEXT_A "spaced"', {"TEXT_A": "spaced"}),
    ],
    ids=["plain", "adjacent", "continued", "quote-and-newline", "backslash", "spaced-directive"],
)
def test_definition_of_string_literals_is_read(source, expected):
    assert {name: texts.string_literals(name, definition) for name, definition in texts.defines(source).items()} == (
        expected
    )


@pytest.mark.parametrize(
    "definition",
    ["TEXT_B", 'TEXT_B " more"', '"x" TEXT_B', '"x" // a note', r'"tab\t"', '"unterminated', ""],
    ids=["macro", "macro-first", "macro-after", "comment", "other-escape", "unterminated", "empty"],
)
def test_any_other_definition_is_refused(definition):
    with pytest.raises(ValueError):
        texts.string_literals("TEXT_A", definition)


@pytest.mark.parametrize(
    "c_format, python_format",
    [
        ("%d %s %f %x %%", "%d %s %f %x %%"),
        ("%zu bytes", "%d bytes"),
        ("%lld bytes", "%d bytes"),
        ("[0x%lx]", "[0x%x]"),
        ("%5.2f", "%5.2f"),
        ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S"),
    ],
)
def test_c_format_becomes_what_python_fills_alike(c_format, python_format):
    assert texts.printf_format(c_format) == python_format


def test_every_text_of_the_header_is_read():
    with open(HEADER) as header:
        names = re.findall(r"^\s*#\s*define\s+TEXT_(\w+)", header.read(), re.MULTILINE)
    assert sorted(names) == sorted(texts.TEXTS)
    assert all(getattr(texts, name) == text for name, text in texts.TEXTS.items())


# ---------------------------------------------------------------- written once

# The sources that print, log or check the daemon's texts: the C++ ones, and
# the Python ones that take them from simboard.texts.
CXX_DIRS = ("src", "inc", "fuzz", "bench", "tests/unit", "tests/support")
PYTHON_DIRS = ("tests/simboard", "tests/e2e", "bench", "tools")
# Short texts that are also ordinary words of other code.
COMMON_WORDS = {"VALUES_SOURCE_INI", "VALUES_SOURCE_CMDLINE", "RECORD_TAG_INFO", "RECORD_TAG_DEBUG", "RECORD_TAG_ERROR"}


def sources():
    """The C++ and Python sources of CXX_DIRS and PYTHON_DIRS, relative to the
    tree, the header and this file's fixtures left out."""
    found = ["main.cpp"]
    for tops, suffixes in ((CXX_DIRS, (".cpp", ".h")), (PYTHON_DIRS, (".py",))):
        for top in tops:
            for directory, _, files in os.walk(os.path.join(TREE_DIR, top)):
                found += [os.path.relpath(os.path.join(directory, name), TREE_DIR)
                          for name in files if name.endswith(suffixes)]
    return [path for path in found if os.path.join(TREE_DIR, path) not in (HEADER, os.path.abspath(__file__))]


def literals(path):
    """The strings of a C++ or Python file's double-quoted literals."""
    with open(os.path.join(TREE_DIR, path)) as source:
        text = source.read()
    found = []
    for body in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text):
        try:
            found.append(texts.string_literals("literal", '"%s"' % body))
        except ValueError:
            pass
    return found


def test_no_source_writes_a_text_out_again():
    wanted = {text: name for each in (C_TEXTS, texts.TEXTS) for name, text in each.items() if name not in COMMON_WORDS}
    copies = [(path, wanted[text]) for path in sources() for text in literals(path) if text in wanted]
    assert copies == [], "in each file, write the text as TEXT_<name> of %s (simboard.texts.<name> in Python)" % (
        HEADER_FILE)


# ---------------------------------------------------------------- format checking

FORMAT_CALLS = """
#include <stddef.h>
#include <stdio.h>
#include <syslog.h>
#include "TarnValeRecord.h"
#include "TarnValeTexts.h"
void Calls(const char* text, int number, size_t size, double value) {
%s
}
"""


@pytest.mark.parametrize(
    "call, warned",
    [
        ('syslog(LOG_ERR, TEXT_AT_ANSWER_TOO_LONG, text, size);', False),
        ('syslog(LOG_ERR, TEXT_AT_ANSWER_TOO_LONG, text, number);', True),
        ('printf(TEXT_VOLTAGE "\\n", value);', False),
        ('printf(TEXT_VOLTAGE "\\n", text);', True),
        ('Record(INFO, TEXT_AGING_RECORD, number, number, value);', False),
        ('Record(INFO, TEXT_AGING_RECORD, number, number, number);', True),
        ('syslog(LOG_ERR, TEXT_SENSOR_READ_FAILED, text);', True),
    ],
    ids=["syslog", "syslog-wrong-type", "printf", "printf-wrong-type", "record", "record-wrong-type",
         "missing-argument"],
)
def test_compiler_checks_a_text_against_its_arguments(tmp_path, call, warned):
    source = tmp_path / "calls.cpp"
    source.write_text(FORMAT_CALLS % call)
    compiler = os.environ.get("TARNVALE_CXX", "c++")
    result = subprocess.run([compiler, "-std=c++17", "-fsyntax-only", "-Wformat", "-I", texts.INC_DIR, str(source)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert ("-Wformat" in result.stderr) == warned, result.stderr


# ---------------------------------------------------------------- the manual page

PLACEHOLDER = "\0"
# A bold span, or an underlined word (a placeholder) that no letter or digit
# touches, as scdoc reads them.
_SPAN = re.compile(r"\*([^*]*)\*|(?<![A-Za-z0-9])_[^_\s]+_(?![A-Za-z0-9])")
# What a conversion of a text may stand as in the page: a placeholder or an
# example value.
_TOLD_AS = {"s": "[^\0]+", "d": r"-?\d+", "u": r"\d+", "x": "[0-9a-f]+", "f": r"-?\d+\.\d{6}|nan"}


def sections():
    """{title: text} of the manual page, comments dropped, its lines joined
    by blanks as a paragraph's are."""
    with open(MANUAL_PAGE) as page:
        lines = [line for line in page.read().splitlines() if not line.startswith(";")]
    found, title = {}, None
    for line in lines:
        if line.startswith("# "):
            title = line[2:]
            found[title] = []
        elif title is not None:
            found[title].append(line.strip())
    return {title: " ".join(body) for title, body in found.items()}


def runs(text):
    """Each run of adjacent spans of bold text and placeholders, as the
    text it stands for (a placeholder as PLACEHOLDER); a run holds bold
    text."""
    found, run, end = [], None, None
    for span in _SPAN.finditer(text):
        piece = span.group(1) if span.group(1) is not None else PLACEHOLDER
        if run is not None and span.start() == end:
            run.append(piece)
        else:
            run = [piece]
            found.append(run)
        end = span.end()
    return ["".join(run) for run in found if any(piece != PLACEHOLDER for piece in run)]


def told(text):
    """A pattern of how the page tells a text: each conversion a
    placeholder or an example value, a logged newline left out."""
    parts = re.split(r"%(?:ll|l|z)?([sduxf%])", text.rstrip("\n"))
    return re.compile("".join(
        re.escape(part) if i % 2 == 0 else "%" if part == "%" else "(?:%s|%s)" % (PLACEHOLDER, _TOLD_AS[part])
        for i, part in enumerate(parts)
    ))


# The daemon's texts as the header defines them, C formats and all.
C_TEXTS = {name[len("TEXT_"):]: texts.string_literals(name, definition)
           for name, definition in texts.header_defines("TarnValeTexts.h").items() if name.startswith("TEXT_")}
# Texts that MESSAGES tells as part of one it lists.
PARTS = {
    "RECORD_COMMAND_HEAD": "RECORD_COMMAND",
    "RECORD_COMMAND_TAIL": "RECORD_COMMAND",
}
# Texts the page tells in another section, by the check of that section.
ELSEWHERE = {
    "USAGE": "OPTIONS",
    "AT_COMPENSATE_COMMAND": "DESCRIPTION",
    "RECORD_HEAD": "RECORD FILE",
    "RECORD_TIME": "RECORD FILE",
    "RECORD_TAG_INFO": "RECORD FILE",
    "AGING_RECORD": "RECORD FILE",
    "WATCHDOG_INTERVAL": "SYSTEMD UNIT",
    "WATCHDOG_KEEP_ALIVE": "SYSTEMD UNIT",
}
# Texts of code the daemon never runs that way, so the page does not tell
# them.
NEVER_SHOWN = {
    "RECORD_TAG_DEBUG": "the daemon records at info priority only",
    "RECORD_TAG_ERROR": "the daemon records at info priority only",
    "RECORD_TAG_UNKNOWN": "the daemon records at info priority only",
    "AT_NO_CHANNEL": "the daemon always gives the CP compensation its channel",
    "COMMAND_TOO_LONG": "Record refuses a command that long before it reaches exec_cmd",
}


def messages():
    """{name: C text} of what MESSAGES must list: the texts of the header, a
    text whole that the page tells in parts."""
    listed = {name: text for name, text in C_TEXTS.items() if name not in {**PARTS, **ELSEWHERE, **NEVER_SHOWN}}
    listed["RECORD_COMMAND"] = C_TEXTS["RECORD_COMMAND_HEAD"] + "%s" + C_TEXTS["RECORD_COMMAND_TAIL"] + "%s"
    return listed


def test_every_text_has_one_place_in_the_check():
    accounted = set(C_TEXTS) - set(PARTS) - set(ELSEWHERE) - set(NEVER_SHOWN)
    assert set(PARTS) | set(ELSEWHERE) | set(NEVER_SHOWN) <= set(C_TEXTS)
    assert set(messages()) == accounted | set(PARTS.values())


def test_manual_page_lists_every_message():
    listed = runs(sections()["MESSAGES"])
    missing = [name for name, text in messages().items() if not any(told(text).fullmatch(run) for run in listed)]
    assert missing == [], "tell these texts of %s under MESSAGES in %s" % (HEADER_FILE, PAGE_FILE)


def test_manual_page_lists_no_other_message():
    patterns = [told(text) for text in messages().values()]
    stale = [run.replace(PLACEHOLDER, "_") for run in runs(sections()["MESSAGES"])
             if not any(pattern.fullmatch(run) for pattern in patterns)]
    assert stale == [], "%s tells these under MESSAGES, which %s does not define: change the page" % (
        PAGE_FILE, HEADER_FILE)


def test_manual_page_tells_no_message_the_daemon_never_shows():
    listed = runs(sections()["MESSAGES"])
    shown = [name for name in NEVER_SHOWN if any(told(C_TEXTS[name]).fullmatch(run) for run in listed)]
    assert shown == [], "take these texts out of MESSAGES in %s: the daemon never shows them" % PAGE_FILE


def test_manual_page_tells_the_usage_and_the_command_to_the_modem():
    page = sections()
    for name in ("USAGE", "AT_COMPENSATE_COMMAND"):
        assert C_TEXTS[name] in runs(page[ELSEWHERE[name]]), "tell TEXT_%s of %s under %s in %s" % (
            name, HEADER_FILE, ELSEWHERE[name], PAGE_FILE)


def test_manual_page_tells_the_datagrams_to_the_watchdog():
    page = sections()
    for name in ("WATCHDOG_INTERVAL", "WATCHDOG_KEEP_ALIVE"):
        assert any(told(C_TEXTS[name]).fullmatch(run) for run in runs(page[ELSEWHERE[name]])), name


def test_manual_page_shows_a_record_line_as_the_daemon_writes_it():
    example = re.search(r"``` (.*?) ```", sections()["RECORD FILE"]).group(1)
    assert texts.AGING_RECORD_RE.fullmatch(example), "%s: RECORD FILE shows a line the daemon does not write: %s" % (
        PAGE_FILE, example)


# ---------------------------------------------------------------- the metrics

METRIC_HEADER_FILE = os.path.join(os.path.relpath(texts.INC_DIR, TREE_DIR), "TarnValeMetricTexts.h")
# An entry's first line: the name in bold, its labels, its type.
_METRIC_TERM = re.compile(r"\*(tarnvale_\w+)\*(\{[^}]*\})? \((\w+)\)")


def metric_entries():
    """[(name, type, description)] of the METRICS section's entries in their
    order: a line that starts with a metric's name in bold, and the indented
    lines after it joined by blanks; ValueError for such a line that is not
    an entry's."""
    with open(MANUAL_PAGE) as page:
        lines = page.read().split("\n# METRICS\n", 1)[1].split("\n# ", 1)[0].splitlines()
    found = []
    for i, line in enumerate(lines):
        if line.startswith("*tarnvale_"):
            term = _METRIC_TERM.fullmatch(line)
            if term is None:
                raise ValueError("%s: not a metric's entry: %s" % (PAGE_FILE, line))
            body = []
            for following in lines[i + 1:]:
                if not following.startswith("\t"):
                    break
                body.append(following.strip())
            found.append((term.group(1), term.group(3), " ".join(body)))
    return found


@pytest.mark.parametrize(
    "source, error",
    [
        ('#define METRIC_A "tarnvale_a"\n#define METRIC_A_TYPE "gauge"\n#define METRIC_A_HELP "A."', None),
        ('#define METRIC_A "tarnvale_a"\n#define METRIC_A_TYPE "gauge"', "METRIC_A_HELP"),
        ('#define METRIC_A_TYPE "gauge"\n#define METRIC_A_HELP "A."', "METRIC_A_TYPE"),
        ('#define METRIC_A "tarnvale_a"\n#define METRIC_A_TYPE "gauge"\n#define METRIC_A_HELP A_HELP', "literals"),
    ],
    ids=["whole", "no-help", "no-name", "not-literals"],
)
def test_metric_definitions_are_read_whole_or_refused(source, error):
    if error is None:
        assert texts.metric_definitions(texts.defines(source)) == {"tarnvale_a": texts.Metric("gauge", "A.")}
    else:
        with pytest.raises(ValueError, match=error):
            texts.metric_definitions(texts.defines(source))


def test_every_metric_is_defined_as_prometheus_takes_it():
    assert len(texts.METRICS) >= 21
    for name, metric in texts.METRICS.items():
        assert re.fullmatch(r"tarnvale_[a-z_]+", name), name
        assert metric.type in ("gauge", "counter"), name
        # A counter's name says it is one; no other's does.
        assert name.endswith("_total") == (metric.type == "counter"), name
        # Part of a printf format, and written unescaped.
        assert not set("%\\\n") & set(metric.help), name
        assert metric.help.endswith("."), name


def test_no_source_of_the_daemon_writes_a_metric_name_out_again():
    names = set(texts.METRICS)
    daemon = [path for path in sources() if (path == "main.cpp" or path.startswith(("src/", "inc/")))
              and path != METRIC_HEADER_FILE]
    copies = [(path, name) for path in daemon for text in literals(path)
              for name in re.findall(r"\btarnvale_\w+", text) if name in names]
    assert copies == [], "write the name as METRIC_<X> of %s" % METRIC_HEADER_FILE


def test_manual_page_tells_every_metric_as_defined_in_its_order():
    told_as = [(name, kind, description[:len(texts.METRICS[name].help)] if name in texts.METRICS else description)
               for name, kind, description in metric_entries()]
    defined = [(name, metric.type, metric.help) for name, metric in texts.METRICS.items()]
    assert told_as == defined, (
        "under METRICS in %s, give each metric of %s an entry in its order: its name in bold, its labels, its type "
        "in parentheses, then its HELP text" % (PAGE_FILE, METRIC_HEADER_FILE))


def test_manual_page_names_no_other_metric():
    named = set(re.findall(r"\*(tarnvale_\w+)\*", sections()["METRICS"]))
    assert named - set(texts.METRICS) == set(), "%s names these under METRICS, which %s does not define" % (
        PAGE_FILE, METRIC_HEADER_FILE)
