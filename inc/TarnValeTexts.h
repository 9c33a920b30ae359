// SPDX-License-Identifier: Apache-2.0
// What the daemon prints, logs, records and sends, each text once. Log
// readers and peers match on these bytes, misspellings included: a change
// here changes what they see. Macros, so that GCC checks each printf and
// syslog format against its arguments. Every definition is a string literal
// or literals only: tests/simboard/texts.py reads them from this file, and
// the manual page must tell each of them (tests/texts/test_texts.py).
// Standard output has no newline here, since puts and printf add the line's;
// a system-log text that ends in a newline is logged with it.
#ifndef TARNVALE_TEXTS_H
#define TARNVALE_TEXTS_H

// Standard output, in the order a tick prints it.
#define TEXT_VOLTAGE "Get PMIC Voltage is %f."
#define TEXT_AP_DEGREE "APAgingDegree:%d"
#define TEXT_CP_DEGREE "CPAgingDegree:%d"
#define TEXT_AP_COMPENSATION "Ap aging compensate handle"
#define TEXT_CP_COMPENSATION "CP aging compensate handle"
#define TEXT_AT_SEND "AT response TEST"
#define TEXT_AT_RESPONSE "AT response is: %s,ret = %d."
#define TEXT_AT_RETRY_SUCCESS "Send AT count %dst success."
#define TEXT_AT_ATTEMPT_FAILED "Try repeat send AT cmd five times faild."
#define TEXT_BACK_TO_NORMAL "last pmicV != 0.75"
// A progress line that standard output did not take at once (%s: why).
#define TEXT_PROGRESS_DROPPED "Progress line dropped: %s."
// Its cause where the daemon runs in the background of a terminal that stops
// the output of background processes.
#define TEXT_PROGRESS_BACKGROUND "the terminal stops output from the background (TOSTOP)"
// The answer to --help.
#define TEXT_USAGE "-i, initTime; -t, triggerStep"

// The record file's line: its head (time stamp, then tag), the tag of each
// priority, and the one message the aging check records.
#define TEXT_RECORD_HEAD "[%s][%s]: "
#define TEXT_RECORD_TIME "%Y-%m-%d %H:%M:%S"
#define TEXT_RECORD_TAG_INFO "Info"
#define TEXT_RECORD_TAG_DEBUG "Debug"
#define TEXT_RECORD_TAG_ERROR "Error"
#define TEXT_RECORD_TAG_UNKNOWN "Unknow priority!"
#define TEXT_AGING_RECORD \
    "AP Aging Degree is: %d%%; CP Aging Degree is: %d%%. AP compensate voltage is %fmv."
// The shell command that appends the line, logged as it is run: the head,
// the escaped line, the tail and the record path.
#define TEXT_RECORD_COMMAND_HEAD "echo \""
#define TEXT_RECORD_COMMAND_TAIL "\" >> "

// What the CP compensation sends to the modem, before its carriage return.
#define TEXT_AT_COMPENSATE_COMMAND "AT+QRAGING=1"

// The system log: the entry trace of an operation (%s is its name).
#define TEXT_ENTER "Enter %s."

// The start-up parameters and the file they come from. VALUES names its
// source (%s): VALUES_SOURCE_INI or VALUES_SOURCE_CMDLINE.
#define TEXT_PARAMS_FROM_INI "Tarnvale read params from ini file."
#define TEXT_PARAMS_FROM_CMDLINE "Tarnvale read params from cmd."
#define TEXT_VALUES                                                    \
    "Read init value from %s, init_timestep=%d, trigger_timestep=%d, " \
    "ap_aging_threshold=%d, cp_aging_threshold=%d"
#define TEXT_VALUES_SOURCE_INI "ini"
#define TEXT_VALUES_SOURCE_CMDLINE "cmdline"
#define TEXT_TIME_VALUE_FAILED "Init time value fail!"
#define TEXT_THRESHOLD_FAILED "Init aging threshold value fail!"
#define TEXT_INI_LOAD_FAILED "iniparser_load fail\n"
// Why the parameter file was not loaded: the error of its open or read, or
// one of the causes after it.
#define TEXT_INI_NOT_LOADED "Params file %s not loaded: %s."
#define TEXT_INI_TOO_LARGE "larger than 65536 bytes"
#define TEXT_INI_NO_COPY "no copy for iniparser: %s"
// A cause of the parameter file's and of a board value's.
#define TEXT_NOT_REGULAR_FILE "not a regular file"

// The zone file of TZ or /etc/localtime (%s), which is one a read would
// wait on: the zone in use stays.
#define TEXT_ZONE_NOT_REGULAR "Time zone file %s is not a regular file, not loaded."

// The board's values.
#define TEXT_SENSOR_READ_FAILED "Read %s failed: %s."
#define TEXT_SENSOR_RECOVERED "Read %s recovered."
#define TEXT_NOT_WHOLE_NUMBER "not a whole number"

// The modem's AT port and its answer.
#define TEXT_AT_NO_CHANNEL "No AT command channel."
#define TEXT_AT_OPEN_FAILED "Open %s failed: %s."
#define TEXT_AT_CONFIGURE_FAILED "Configure %s failed: %s."
#define TEXT_AT_WRITE_FAILED "Write to %s failed: %s."
#define TEXT_AT_FAILURE_ANSWER "Modem answered: %s."
#define TEXT_AT_ANSWER_TOO_LONG "No final result from %s within %zu bytes."
#define TEXT_AT_NO_FINAL_RESULT "No final result from %s within 2 s."
#define TEXT_AT_SEND_FAILED "Send AT cmd faild.\n"

// The record file and the shell that appends to it.
#define TEXT_RECORD_NOT_WRITTEN "Not write to file: %s. AgingEvent: %s"
#define TEXT_RECORD_NOT_REGULAR "Record file %s is not a regular file, not written."
#define TEXT_RECORD_UNREADABLE "Record file %s cannot be read: %s."
#define TEXT_RECORD_TAIL_STUCK \
    "Record file %s ends in a torn line that cannot be dropped (%s), ended with a newline."
#define TEXT_RECORD_TAIL_DROPPED "Record file %s ended in a torn line, %lld bytes dropped."
#define TEXT_RECORD_TAIL_KEPT \
    "Record file %s ends in what is no torn line, kept and ended with a newline."
#define TEXT_RECORD_NOT_ENDED "Record file %s cannot be ended with a newline: %s."
// A record line goes only where nobody but root can change what the path
// names: the record file or its directory (%s), and why not (%s).
#define TEXT_RECORD_PLACE_OPEN "Record file %s not written: %s is %s."
#define TEXT_PLACE_NOT_ROOTS "not owned by root"
#define TEXT_PLACE_SHARED "writable by others than root"
#define TEXT_PLACE_LINKED "a file of more than one link"
#define TEXT_PLACE_NOT_DIRECTORY "not a directory"
#define TEXT_RECORD_COMMAND_TOO_LONG "Record command too long (%d characters), not run."
#define TEXT_COMMAND_TOO_LONG "Command too long (%d characters), not run."
#define TEXT_SYSTEM_ERROR "system error!"
#define TEXT_EXIT_STATUS_VALUE "exit status value = [0x%x]\n"
#define TEXT_EXIT_STATUS "exit status = [%d]\n"
#define TEXT_SCRIPT_FAILED "run shell script fail, script exit code: %d\n"
#define TEXT_SCRIPT_SUCCEEDED "run shell script successfully.\n"

// The metrics file: its directory, then the file's name.
#define TEXT_METRICS_DIR_REFUSED \
    "Metrics directory %s is not one only root can change, not written."
#define TEXT_METRICS_NOT_WRITTEN "Metrics file %s/%s not written: %s."
#define TEXT_METRICS_WRITTEN_AGAIN "Metrics file %s/%s written again."
// What stood at one of the file's names (%s/%s), and what it was (%s: not a
// regular file, or a file of more than one link).
#define TEXT_METRICS_NAME_TAKEN "Metrics file %s/%s was %s, replaced."

// systemd's watchdog: the datagrams to its socket, and a failed one (%s is
// the socket NOTIFY_SOCKET names).
#define TEXT_WATCHDOG_INTERVAL "WATCHDOG_USEC=%llu"
#define TEXT_WATCHDOG_KEEP_ALIVE "WATCHDOG=1"
#define TEXT_WATCHDOG_FAILED "Watchdog notification to %s failed: %s."

#endif
