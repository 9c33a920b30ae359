// SPDX-License-Identifier: Apache-2.0
// LibIni_GetInt over arbitrary file bytes. The first line of the input is
// the lookup string, the rest the file; an input without a newline is all
// file, looked up with "params:init_step".
#include <iniparser.h>
#include <stdio.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "FuzzSupport.h"
#include "TarnValeMain.h"

namespace {

int g_fd = -1;
char g_path[64];

int Quiet(const char*, ...) {
    return 0;
}

}  // namespace

extern "C" int __real_fputs(const char* text, FILE* stream);
extern "C" int __wrap_fputs(const char* text, FILE* stream) {
    return stream == stderr ? 0 : __real_fputs(text, stream);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // iniparser reports syntax errors on stderr (through this callback, or
    // through the lookup's own, which fputs is wrapped for); thousands of
    // runs a second would drown the fuzzer's own report.
    iniparser_set_error_callback(Quiet);
    g_fd = memfd_create("fuzz_ini", MFD_CLOEXEC);
    FUZZ_CHECK(g_fd >= 0);
    snprintf(g_path, sizeof(g_path), "/proc/self/fd/%d", g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string key = "params:init_step";
    std::string file = input;
    size_t newline = input.find('\n');
    if (newline != std::string::npos) {
        key = input.substr(0, newline);
        file = input.substr(newline + 1);
    }
    // A lookup string is text: iniparser never sees one with a NUL inside.
    key = key.c_str();

    FUZZ_CHECK(ftruncate(g_fd, 0) == 0);
    FUZZ_CHECK(pwrite(g_fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));

    ResetLogCounts();
    int first = LibIni_GetInt(g_path, key.c_str());
    int second = LibIni_GetInt(g_path, key.c_str());
    // Every lookup loads the file afresh and keeps nothing.
    FUZZ_CHECK(first == second);
    // A file that does not load is reported and reads as -1: by iniparser
    // (a syntax error) with one message a lookup, refused before it (too
    // large) with two.
    const int errors = LoggedCount(LOG_ERR);
    FUZZ_CHECK(errors == 0 || ((errors == 2 || errors == 4) && first == -1));
    // A value found is the one iniparser reads, never one wrapped into the
    // int range.
    dictionary* ini = iniparser_load(g_path);
    if (ini != nullptr) {
        FUZZ_CHECK(first == -1 || iniparser_getlongint(ini, key.c_str(), -1) == first);
        iniparser_freedict(ini);
    }
    return 0;
}
