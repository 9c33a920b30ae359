# SPDX-License-Identifier: Apache-2.0
"""What the daemon prints, appends to its record file and logs, each text
once for the suites, the soak, the benchmark and the demo. A text with
conversions is the daemon's own format: fill it with %, as its printf does
(AT_RESPONSE % ("OK", 0) is "AT response is: OK,ret = 0."). Texts logged with a
trailing newline carry it, as the messages do."""

import re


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


# Standard output.
VOLTAGE = "Get PMIC Voltage is %f."
NOMINAL_LINE = VOLTAGE % 0.75
BACK_TO_NORMAL = "last pmicV != 0.75"
AP_DEGREE = "APAgingDegree:%d"
CP_DEGREE = "CPAgingDegree:%d"
AP_COMPENSATION = "Ap aging compensate handle"
CP_COMPENSATION = "CP aging compensate handle"
AT_SEND = "AT response TEST"
AT_RESPONSE = "AT response is: %s,ret = %d."
AT_RETRY_SUCCESS = "Send AT count %dst success."
AT_ATTEMPT_FAILED = "Try repeat send AT cmd five times faild."
USAGE = "-i, initTime; -t, triggerStep"


def is_voltage_line(line):
    """Whether a line is a tick's first, its voltage line."""
    return line.startswith(head(VOLTAGE))


# The record file and the line the aging check appends to it (the time
# stamp is group 1 of the pattern).
RECORD_NAME = "tarnvale-record"
RECORD_PATH = "/mnt/data/" + RECORD_NAME
AGING_RECORD_MESSAGE = "AP Aging Degree is: 100%; CP Aging Degree is: 100%. AP compensate voltage is 0.500000mv."
AGING_RECORD_RE = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]\[Info\]: " + re.escape(AGING_RECORD_MESSAGE))

# What the CP compensation sends to the modem.
AT_COMMAND = b"AT+QRAGING=1\r"

# The system log.
ENTER = "Enter %s."
TICK = ENTER % "MainCtlHandler"
PARAMS_FROM_INI = "Tarnvale read params from ini file."
PARAMS_FROM_CMDLINE = "Tarnvale read params from cmd."
VALUES_FROM_INI = (
    "Read init value from ini, init_timestep=%d, trigger_timestep=%d, ap_aging_threshold=%d, cp_aging_threshold=%d"
)
VALUES_FROM_CMDLINE = (
    "Read init value from cmdline, init_timestep=%d, trigger_timestep=%d, ap_aging_threshold=%d, cp_aging_threshold=%d"
)
INI_PATH = "/etc/tarn-vale/tarn-vale-params.ini"
INI_LOAD_FAILED = "iniparser_load fail\n"
INI_NOT_LOADED = "Params file %s not loaded: %s."
INI_TOO_LARGE = "larger than 65536 bytes"
TIME_VALUE_FAILED = "Init time value fail!"
THRESHOLD_FAILED = "Init aging threshold value fail!"
SENSOR_READ_FAILED = "Read %s failed: %s."
SENSOR_RECOVERED = "Read %s recovered."
NOT_REGULAR_FILE = "not a regular file"
RECORD_NOT_REGULAR = "Record file %s is not a regular file, not written."
RECORD_NOT_WRITTEN = "Not write to file: %s. AgingEvent: %s"
RECORD_TAIL_DROPPED = "Record file %s ended in a torn line, %d bytes dropped."
RECORD_COMMAND = 'echo "%s" >> %s'
EXIT_STATUS_VALUE = "exit status value = [0x%x]\n"
SCRIPT_FAILED = "run shell script fail, script exit code: %d\n"
SCRIPT_SUCCEEDED = "run shell script successfully.\n"
AT_OPEN_FAILED = "Open %s failed: %s."
AT_NO_FINAL_RESULT = "No final result from %s within 2 s."
AT_ANSWER_TOO_LONG = "No final result from %s within %d bytes."
AT_SEND_FAILED = "Send AT cmd faild.\n"
