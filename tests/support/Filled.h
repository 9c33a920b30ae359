// SPDX-License-Identifier: Apache-2.0
// A text of TarnValeTexts.h as the daemon prints or logs it: its conversions
// filled by the same printf rules, checked against the arguments as the
// daemon's calls are.
#ifndef TARNVALE_TEST_FILLED_H
#define TARNVALE_TEST_FILLED_H

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "TarnValeTexts.h"

inline std::string Filled(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline std::string Filled(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    (void)vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

#endif
