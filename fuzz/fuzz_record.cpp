// SPDX-License-Identifier: Apache-2.0
// The record line and its escaping. The first input byte picks the
// priority, the rest (up to a NUL) is the message. Record must hand the
// shell exactly one command, `echo "..." >> <record file>`, whose output is
// the formatted line; system() is wrapped so that nothing runs. The same
// message is also escaped directly into buffers of every small size.
#include <stdint.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ShellModel.h"
#include "TarnValeRecord.h"
#include "TarnValeTexts.h"

namespace {

std::vector<std::string> g_commands;

const unsigned int kPriorities[] = {INFO, DEBUG, ERROR, 3, static_cast<unsigned int>(-1)};
const char* const kTags[] = {TEXT_RECORD_TAG_INFO, TEXT_RECORD_TAG_DEBUG, TEXT_RECORD_TAG_ERROR,
                             TEXT_RECORD_TAG_UNKNOWN, TEXT_RECORD_TAG_UNKNOWN};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "[YYYY-MM-DD hh:mm:ss][tag]: "
bool IsPrefix(const std::string& line, const std::string& tag) {
    static const char shape[] = "[dddd-dd-dd dd:dd:dd][";
    const size_t stamp = sizeof(shape) - 1;
    if (line.size() < stamp + tag.size() + 3) {
        return false;
    }
    for (size_t i = 0; i < stamp; ++i) {
        if (shape[i] == 'd' ? !IsDigit(line[i]) : line[i] != shape[i]) {
            return false;
        }
    }
    return line.compare(stamp, tag.size() + 3, tag + "]: ") == 0;
}

// A record line starts with its bracket, so it is never an option of echo.
void CheckEscapeInto(const std::string& line) {
    std::vector<char> full(line.size() * 4 + 1);
    size_t length = EscapeForEcho(line.c_str(), full.data(), full.size());
    FUZZ_CHECK(length < full.size() && full[length] == '\0');
    std::string escaped(full.data(), length);
    std::string word;
    size_t close = 0;
    FUZZ_CHECK(ShellDoubleQuoted(escaped + '"', &word, &close));
    FUZZ_CHECK(close == escaped.size());
    FUZZ_CHECK(ShellEcho(word) == line + '\n');

    // A short buffer gets the start of the escaped text, always terminated,
    // and the result still tells the whole length.
    for (size_t out_size = 0; out_size <= 8; ++out_size) {
        char small[8 + 1];
        memset(small, 'x', sizeof(small));
        FUZZ_CHECK(EscapeForEcho(line.c_str(), small, out_size) == length);
        if (out_size > 0) {
            size_t kept = std::min(length, out_size - 1);
            FUZZ_CHECK(escaped.compare(0, kept, small, kept) == 0 && small[kept] == '\0');
        }
        FUZZ_CHECK(small[out_size] == 'x');
    }
}

}  // namespace

extern "C" int __wrap_system(const char* command) {
    g_commands.push_back(command);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t which = data[0] % (sizeof(kPriorities) / sizeof(kPriorities[0]));
    const std::string message(reinterpret_cast<const char*>(data) + 1,
                              strnlen(reinterpret_cast<const char*>(data) + 1, size - 1));
    CheckEscapeInto("[" + message);

    g_commands.clear();
    ResetLogCounts();
    Record(kPriorities[which], "%s", message.c_str());

    const std::string tag = kTags[which];
    const size_t prefix = sizeof("[YYYY-MM-DD hh:mm:ss][") - 1 + tag.size() + sizeof("]: ") - 1;
    const std::string head = TEXT_RECORD_COMMAND_HEAD;
    const std::string tail = TEXT_RECORD_COMMAND_TAIL TARNVALE_RECORD_PATH;
    if (g_commands.empty()) {
        // Refused: only when the whole command would not fit its 255
        // characters, and then with both err messages.
        std::string line = std::string(prefix, 'x') + message.substr(0, 255 - prefix);
        size_t escaped = EscapeForEcho(line.c_str(), nullptr, 0);
        FUZZ_CHECK(head.size() + escaped + tail.size() > 255);
        FUZZ_CHECK(LoggedCount(LOG_ERR) == 2);
        return 0;
    }
    FUZZ_CHECK(g_commands.size() == 1);
    const std::string& command = g_commands[0];
    FUZZ_CHECK(command.size() <= 255);
    FUZZ_CHECK(command.compare(0, head.size(), head) == 0);
    std::string word;
    size_t close = 0;
    FUZZ_CHECK(ShellDoubleQuoted(command.substr(head.size()), &word, &close));
    FUZZ_CHECK(command.substr(head.size() + close) == tail);

    std::string echoed = ShellEcho(word);
    FUZZ_CHECK(!echoed.empty() && echoed.back() == '\n');
    echoed.pop_back();
    FUZZ_CHECK(IsPrefix(echoed, tag));
    FUZZ_CHECK(echoed.substr(prefix) == message.substr(0, 255 - prefix));
    FUZZ_CHECK(LoggedCount(LOG_ERR) == 0);
    return 0;
}
