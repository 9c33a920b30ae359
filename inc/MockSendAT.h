// SPDX-License-Identifier: Apache-2.0
// The AT command channel to the modem.
#ifndef TARNVALE_MOCK_SEND_AT_H
#define TARNVALE_MOCK_SEND_AT_H

#include <string>

class MockSendAT {
public:
    // Sends `cmd` (no line terminator) and fills `response` with the modem's
    // answer. A result of 0 or more is success, a negative one failure.
    virtual int SendATCmd(std::string cmd, std::string& response) = 0;
    virtual ~MockSendAT() = default;
};

#endif
