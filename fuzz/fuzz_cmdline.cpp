// SPDX-License-Identifier: Apache-2.0
// The command-line intake over arbitrary argument vectors: every NUL byte
// ends one argument, an empty input is an empty vector (argc 0). The scan
// must agree with a plain reading of the option rules.
#include <stdint.h>
#include <stdio.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "TarnValeMain.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi's reading done in 64 bits, clamped at their limits, cut to 32 bits.
int ExpectedValue(const std::string& text) {
    const uint64_t limit = uint64_t{1} << 63;
    size_t pos = 0;
    while (pos < text.size() && IsSpace(text[pos])) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    uint64_t magnitude = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    // Two's complement of the magnitude; at the clamp that is INT64_MIN.
    uint64_t bits = negative ? ~magnitude + 1 : (magnitude >= limit ? limit - 1 : magnitude);
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // --help answers on standard output; the fuzzer's own report is on stderr.
    (void)freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    if (size > 0) {
        args.emplace_back("tarnvale");
        args.emplace_back();
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\0') {
                args.emplace_back();
            } else {
                args.back().push_back(static_cast<char>(data[i]));
            }
        }
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    StartParams expected = {-1, -1, -1, -1};
    bool help = false;
    for (int i = 1; i < argc && !help; ++i) {
        const std::string& arg = args[i];
        int* target = nullptr;
        if (arg == "--help") {
            help = true;
        } else if (arg == "-i") {
            target = &expected.init_timestep;
        } else if (arg == "-t") {
            target = &expected.trigger_timestep;
        } else if (arg == "-ap") {
            target = &expected.ap_aging_threshold;
        } else if (arg == "-cp") {
            target = &expected.cp_aging_threshold;
        }
        if (target != nullptr && i + 1 < argc) {
            *target = ExpectedValue(args[i + 1]);
        }
    }

    ResetLogCounts();
    StartParams params;
    int ret = ReadStartParams(argc, argv.data(), &params);
    FUZZ_CHECK(ret == (help ? 1 : 0));
    if (!help) {
        FUZZ_CHECK(params.init_timestep == expected.init_timestep);
        FUZZ_CHECK(params.trigger_timestep == expected.trigger_timestep);
        FUZZ_CHECK(params.ap_aging_threshold == expected.ap_aging_threshold);
        FUZZ_CHECK(params.cp_aging_threshold == expected.cp_aging_threshold);
        // The source message and the value report.
        FUZZ_CHECK(LoggedCount(LOG_INFO) == 2);
    }
    return 0;
}
