// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: the daemon's syslog calls go to a counter
// (linked with -Wl,--wrap=syslog) instead of the system log, which would
// slow every run down to the speed of the log socket.
#ifndef TARNVALE_FUZZ_SUPPORT_H
#define TARNVALE_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

// Messages logged at `priority` since the last ResetLogCounts().
int LoggedCount(int priority);
void ResetLogCounts();

// Stops the run with a message when `condition` is false; libFuzzer then
// keeps the input as a crash.
#define FUZZ_CHECK(condition) FuzzCheck((condition), #condition, __FILE__, __LINE__)
void FuzzCheck(bool condition, const char* text, const char* file, int line);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#endif
