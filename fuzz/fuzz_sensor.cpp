// SPDX-License-Identifier: Apache-2.0
// The board sensor's value parsing over arbitrary file contents, against a
// reading with the C library's strtoll.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "BoardAgingSensor.h"
#include "FuzzSupport.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool Expected(std::string text, int* value) {
    while (!text.empty() && IsSpace(text.back())) {
        text.pop_back();
    }
    size_t begin = 0;
    while (begin < text.size() && IsSpace(text[begin])) {
        ++begin;
    }
    text.erase(0, begin);
    // strtoll would take "0x1f" as 0 and stop; only digits after the sign
    // make a number here.
    size_t digits = text.find_first_of("+-") == 0 ? 1 : 0;
    if (digits == text.size() || text[digits] < '0' || text[digits] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size() || parsed < INT_MIN ||
        parsed > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    int want = 0;
    bool want_ok = Expected(std::string(text, size), &want);
    int got = 0;
    bool got_ok = ParseSensorValue(text, size, &got);
    FUZZ_CHECK(got_ok == want_ok);
    if (want_ok) {
        FUZZ_CHECK(got == want);
    }
    return 0;
}
