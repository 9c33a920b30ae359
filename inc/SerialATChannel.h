// SPDX-License-Identifier: Apache-2.0
// The AT command channel over the modem's serial AT port: one open, one
// command and one answer per send, never longer than the answer deadline.
#ifndef TARNVALE_SERIAL_AT_CHANNEL_H
#define TARNVALE_SERIAL_AT_CHANNEL_H

#include <stddef.h>

#include <string>

#include "MockSendAT.h"

// A final result code: it ends the answer as success or failure. A line is
// that code when it equals `text`, or when it starts with it if `is_prefix`
// (the code carries its error number). Every other line is information.
struct ATFinalCode {
    const char* text;
    bool is_prefix;
    bool success;
};

inline constexpr ATFinalCode kATFinalCodes[] = {
    {"OK", false, true},          {"ERROR", false, false},       {"+CME ERROR:", true, false},
    {"+CMS ERROR:", true, false}, {"NO CARRIER", false, false},  {"BUSY", false, false},
    {"NO ANSWER", false, false},  {"NO DIALTONE", false, false},
};

// Splits the modem's bytes into lines and watches for the final result code.
// Bytes outside printable ASCII are dropped; CR and LF end a line; empty
// lines and the echo of the command are skipped. An answer that reaches
// kMaxAnswer bytes without a final result code ends there as kTooLong: a
// modem that floods its port costs a bounded amount of reading.
class ATAnswer {
public:
    enum State { kPending, kOk, kFailed, kTooLong };

    explicit ATAnswer(const std::string& cmd);

    // Takes the next bytes, split anywhere. Returns the state after them;
    // bytes after a final result code or past the bound are ignored.
    State Feed(const char* data, size_t length);

    State GetState() const { return m_state; }
    // The answer lines after the echo, joined by single blanks, at most
    // kMaxResponse characters.
    const std::string& GetResponse() const { return m_response; }
    // The final result line, once there is one.
    const std::string& GetFinalLine() const { return m_final_line; }

    static constexpr size_t kMaxResponse = 255;
    // Far more than any answer to a command of the daemon's takes.
    static constexpr size_t kMaxAnswer = 4096;

private:
    void EndLine();

    std::string m_cmd;
    size_t m_taken;
    std::string m_line;
    std::string m_response;
    std::string m_final_line;
    State m_state;
};

class SerialATChannel : public MockSendAT {
public:
    // Opens nothing until the first send.
    explicit SerialATChannel(const std::string& device_path = TARNVALE_BOARD_DIR "/modem-at");

    // One of SendATResult; the response holds what the modem answered.
    int SendATCmd(std::string cmd, std::string& response) override;

    static constexpr int kDeadlineMs = 2000;

private:
    int Exchange(int fd, const std::string& cmd, std::string& response);

    std::string m_device_path;
};

#endif
