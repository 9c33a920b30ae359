// SPDX-License-Identifier: Apache-2.0
// The AT command channel to the modem.
#ifndef TARNVALE_MOCK_SEND_AT_H
#define TARNVALE_MOCK_SEND_AT_H

#include <string>

// The results of SendATCmd. A caller needs only the sign; the values name
// the cause.
enum SendATResult : int {
    kSendATOk = 0,
    // No channel, or the device cannot be opened or configured.
    kSendATNoDevice = -1,
    // The command could not be written whole.
    kSendATWriteFailed = -2,
    // No final result code before the deadline, or within the answer's
    // bound.
    kSendATNoFinalResult = -3,
    // The modem answered with a failure result code.
    kSendATFailureCode = -4,
};

class MockSendAT {
public:
    // Sends `cmd` (no line terminator) and fills `response` with the modem's
    // answer. A result of 0 or more is success, a negative one failure: one
    // of SendATResult.
    virtual int SendATCmd(std::string cmd, std::string& response) = 0;
    virtual ~MockSendAT() = default;
};

#endif
