// SPDX-License-Identifier: Apache-2.0
// The AT answer parser over arbitrary modem bytes. The first input byte
// gives the number of cut points (low four bits), the next two bytes per cut
// their offsets; the rest is what the modem sends. The answer is fed whole,
// cut at those points and one byte at a time, and each way must give what a
// plain line-by-line reading, which stops at the answer's bound, gives.
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "SerialATChannel.h"
#include "TarnValeTexts.h"

namespace {

const char kCommand[] = TEXT_AT_COMPENSATE_COMMAND;

struct Outcome {
    ATAnswer::State state;
    std::string response;
    std::string final_line;
};

bool IsFailure(const std::string& line) {
    static const char* const codes[] = {"ERROR", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE"};
    for (const char* code : codes) {
        if (line == code) {
            return true;
        }
    }
    return line.rfind("+CME ERROR:", 0) == 0 || line.rfind("+CMS ERROR:", 0) == 0;
}

Outcome Expected(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    Outcome outcome{ATAnswer::kPending, "", ""};
    for (size_t i = 0; i < bytes.size() && outcome.state == ATAnswer::kPending; ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n') {
            // Lines are kept to their first 256 printable characters.
            if (c >= 0x20 && c <= 0x7e && line.size() < 256) {
                line.push_back(c);
            }
        } else {
            if (!line.empty() && line != kCommand) {
                lines.push_back(line);
                if (line == "OK" || IsFailure(line)) {
                    outcome.state = line == "OK" ? ATAnswer::kOk : ATAnswer::kFailed;
                    outcome.final_line = line;
                }
            }
            line.clear();
        }
        // The byte that completes a final line still counts, even as the
        // last one within the bound.
        if (outcome.state == ATAnswer::kPending && i + 1 == ATAnswer::kMaxAnswer) {
            outcome.state = ATAnswer::kTooLong;
        }
    }
    // The lines joined by single blanks and cut to the limit; a cut right
    // after a joining blank drops that blank too.
    std::string joined;
    bool cut_after_blank = false;
    for (const std::string& l : lines) {
        if (!joined.empty()) {
            joined += ' ';
            cut_after_blank = cut_after_blank || joined.size() == ATAnswer::kMaxResponse;
        }
        joined += l;
    }
    outcome.response = joined.substr(0, ATAnswer::kMaxResponse - (cut_after_blank ? 1 : 0));
    return outcome;
}

Outcome Feed(const std::string& bytes, const std::vector<size_t>& cuts) {
    ATAnswer answer(kCommand);
    size_t start = 0;
    for (size_t cut : cuts) {
        ATAnswer::State state = answer.Feed(bytes.data() + start, cut - start);
        FUZZ_CHECK(state == answer.GetState());
        start = cut;
    }
    answer.Feed(bytes.data() + start, bytes.size() - start);
    return {answer.GetState(), answer.GetResponse(), answer.GetFinalLine()};
}

void CheckSame(const Outcome& got, const Outcome& want) {
    FUZZ_CHECK(got.state == want.state);
    FUZZ_CHECK(got.response == want.response);
    FUZZ_CHECK(got.final_line == want.final_line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t cut_count = std::min<size_t>(data[0] & 0x0f, (size - 1) / 2);
    size_t header = 1 + 2 * cut_count;
    std::string bytes(reinterpret_cast<const char*>(data) + header, size - header);
    std::vector<size_t> cuts;
    for (size_t i = 0; i < cut_count; ++i) {
        size_t offset = static_cast<size_t>(data[1 + 2 * i]) << 8 | data[2 + 2 * i];
        cuts.push_back(offset % (bytes.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());

    Outcome want = Expected(bytes);
    FUZZ_CHECK(want.response.size() <= ATAnswer::kMaxResponse);
    for (char c : want.response) {
        FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
    }

    CheckSame(Feed(bytes, {}), want);
    CheckSame(Feed(bytes, cuts), want);
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < bytes.size(); ++i) {
        every_byte.push_back(i);
    }
    CheckSame(Feed(bytes, every_byte), want);
    return 0;
}
