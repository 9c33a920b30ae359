// SPDX-License-Identifier: Apache-2.0
// What ecode_check logs for the shell's wait status, message by message.
#ifndef TARNVALE_TEST_SHELL_LOGS_H
#define TARNVALE_TEST_SHELL_LOGS_H

#include <syslog.h>

#include "Capture.h"
#include "Filled.h"

inline LogEntry StatusValueLog(unsigned int status) {
    return {LOG_DEBUG, LOG_USER, Filled(TEXT_EXIT_STATUS_VALUE, status)};
}

// A status that is not an exit: the bits ecode_check reads as an exit code.
inline LogEntry NoExitLog(int code) {
    return {LOG_DEBUG, LOG_USER, Filled(TEXT_EXIT_STATUS, code)};
}

inline LogEntry ScriptFailedLog(int code) {
    return {LOG_ERR, LOG_USER, Filled(TEXT_SCRIPT_FAILED, code)};
}

inline LogEntry ScriptSucceededLog() {
    return {LOG_DEBUG, LOG_USER, TEXT_SCRIPT_SUCCEEDED};
}

#endif
