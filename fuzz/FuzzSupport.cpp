// SPDX-License-Identifier: Apache-2.0
#include "FuzzSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

namespace {

// Tallies log messages by severity in one static array, which callers clear before a run and read
// after it.
int g_counts[LOG_DEBUG + 1];

}  // namespace

extern "C" void __wrap_syslog(int priority, const char*, ...) {
    // LOG_PRI masks off the facility bits and leaves 0 to 7, so the index stays inside the array.
    ++g_counts[LOG_PRI(priority)];
}

// What syslog becomes under _FORTIFY_SOURCE.
extern "C" void __wrap___syslog_chk(int priority, int, const char*, ...) {
    ++g_counts[LOG_PRI(priority)];
}

int LoggedCount(int priority) {
    return g_counts[priority];
}

void ResetLogCounts() {
    for (int& count : g_counts) {
        count = 0;
    }
}

void FuzzCheck(bool condition, const char* text, const char* file, int line) {
    if (!condition) {
        fprintf(stderr, "%s:%d: check failed: %s\n", file, line, text);
        abort();
    }
}
