// SPDX-License-Identifier: Apache-2.0
// The AP and CP compensation handlers: the AP handler's one line, and the CP
// handler's sends, retries, lines and log against a mocked AT channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "APEventHandler.h"
#include "CPEventHandler.h"
#include "Capture.h"
#include "Filled.h"
#include "Lines.h"
#include "MockSendAT.h"
#include "NamedCase.h"

namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::StrictMock;

using Logs = std::vector<LogEntry>;

// ---- AP ----

TEST(APCompensation, WritesItsLineOnTheFirstCallOnly) {
    // The line is tied to the handler object, so one handler serves for all four calls: the first
    // must write it and the next three must stay silent.
    APEventHandler handler;
    ClearLogs();
    StdoutCapture first;
    handler.APAgingCompensateHandler();
    EXPECT_EQ(first.Lines(), Lines{TEXT_AP_COMPENSATION});
    StdoutCapture later;
    for (int i = 0; i < 3; ++i) {
        handler.APAgingCompensateHandler();
    }
    // Comparing the whole text, not the split lines, also catches a stray newline.
    EXPECT_EQ(later.Finish(), "");
    // The log was cleared before the first call, so this covers all four.
    EXPECT_TRUE(CapturedLogs().empty());
}

// ---- CP ----

class FakeChannel : public MockSendAT {
public:
    // The response is a non-const reference, so an action can fill it in place. With override, a
    // changed signature in the base breaks the build instead of leaving a mock that is not called.
    MOCK_METHOD(int, SendATCmd, (std::string cmd, std::string& response), (override));
};

// The first entry of every expected log, whether or not a send follows.
const LogEntry kEnter = {LOG_INFO, LOG_USER, Filled(TEXT_ENTER, "CPAgingCompensateHandler")};
// Expected once per failing call, however many retries fail after it: ThirdRetryGivesSeven has
// three failed sends and one such entry.
const LogEntry kFirstFailed = {LOG_ERR, LOG_USER, TEXT_AT_SEND_FAILED};

// The two lines of one send whose channel answered "<ret>" with `ret`.
Lines Sent(int ret) {
    // Sent(5) expects the send line, then the response line filled with "<5>" and 5, so text and
    // number must come from the same send.
    const std::string answer = "<" + std::to_string(ret) + ">";
    return {TEXT_AT_SEND, Filled(TEXT_AT_RESPONSE, answer.c_str(), ret)};
}

// The line of a retry that succeeded.
Lines Retried(int retry) {
    // The number counts retries from 0 and leaves out the first send: success on the second send
    // gives 0, on the sixth gives 4.
    return {Filled(TEXT_AT_RETRY_SUCCESS, retry)};
}

class CPCompensation : public ::testing::Test {
protected:
    void SetUp() override {
        m_handler.SetATChannel(&m_channel);
        ClearLogs();
    }

    // The channel returns `results` in turn and leaves "<result>" as the
    // response; each call must come with the command and an empty response.
    void Answer(const std::vector<int>& results) {
        // Restarts the sequence, so a test can call Answer a second time after clearing the
        // expectations.
        m_next = 0;
        // The size of the list is the exact number of sends demanded; an empty list means that
        // none may come. The list is captured by value because the action runs after Answer has
        // returned and its argument may be a temporary.
        EXPECT_CALL(m_channel, SendATCmd(Eq(TEXT_AT_COMPENSATE_COMMAND), _))
            .Times(static_cast<int>(results.size()))
            .WillRepeatedly([this, results](std::string, std::string& response) {
                // Holds for retries too: an answer left over from the previous attempt would show
                // up here.
                EXPECT_EQ(response, "");
                int ret = results.at(m_next++);
                response = "<" + std::to_string(ret) + ">";
                return ret;
            });
    }

    // Runs one call of the handler; returns its standard output lines.
    Lines Call() {
        StdoutCapture out;
        m_handler.CPAgingCompensateHandler();
        return out.Lines();
    }

    // Strict, so a send without an expectation fails the test. Declared before the handler and
    // thus destroyed after it, which keeps the handler's pointer to the channel valid for the
    // handler's whole life.
    StrictMock<FakeChannel> m_channel;
    CPEventHandler m_handler;
    size_t m_next = 0;
};

struct SendCase : NamedCase {
    // One return value per send, in order.
    std::vector<int> results;
    Lines out;
    Logs logs;
    bool done;  // no send may follow
};

class CPSendSequence : public CPCompensation, public ::testing::WithParamInterface<SendCase> {};

TEST_P(CPSendSequence, SendsWritesAndLogs) {
    const SendCase& c = GetParam();
    Answer(c.results);
    EXPECT_EQ(Call(), c.out);
    EXPECT_EQ(CapturedLogs(), c.logs);
    ::testing::Mock::VerifyAndClearExpectations(&m_channel);

    // The next qualifying tick: a done handler only logs its entry, a
    // pending one starts again from its first send.
    ClearLogs();
    // An empty list forbids sends to a done handler; a pending one gets a single 0, which is
    // enough to finish.
    Answer(c.done ? std::vector<int>{} : std::vector<int>{0});
    // No retry line is expected after the earlier six failures: the new call counts its sends from
    // the start.
    EXPECT_EQ(Call(), c.done ? Lines{} : Join({{TEXT_CP_COMPENSATION}, Sent(0)}));
    EXPECT_EQ(CapturedLogs(), Logs{kEnter});
}

// A result of zero or more ends the sequence, a negative one leads to the next send, up to one
// send and five retries. In ThirdRetryGivesSeven three sends fail and the fourth returns 7, which
// is retry 2 counted from 0. SixNegatives mixes the failure codes to show that they are treated
// alike.
INSTANTIATE_TEST_SUITE_P(
    Results, CPSendSequence,
    ::testing::Values(
        SendCase{"ZeroFirst", {0}, Join({{TEXT_CP_COMPENSATION}, Sent(0)}), {kEnter}, true},
        SendCase{"PositiveFirst", {5}, Join({{TEXT_CP_COMPENSATION}, Sent(5)}), {kEnter}, true},
        SendCase{"NoDeviceThenZero",
                 {kSendATNoDevice, 0},
                 Join({{TEXT_CP_COMPENSATION}, Sent(kSendATNoDevice), Sent(0), Retried(0)}),
                 {kEnter, kFirstFailed},
                 true},
        SendCase{"NoFinalResultThenZero",
                 {kSendATNoFinalResult, 0},
                 Join({{TEXT_CP_COMPENSATION}, Sent(kSendATNoFinalResult), Sent(0), Retried(0)}),
                 {kEnter, kFirstFailed},
                 true},
        SendCase{"ThirdRetryGivesSeven",
                 {kSendATNoDevice, kSendATWriteFailed, kSendATNoDevice, 7},
                 Join({{TEXT_CP_COMPENSATION},
                       Sent(kSendATNoDevice),
                       Sent(kSendATWriteFailed),
                       Sent(kSendATNoDevice),
                       Sent(7),
                       Retried(2)}),
                 {kEnter, kFirstFailed},
                 true},
        SendCase{"FifthRetrySucceeds",
                 {kSendATNoDevice, kSendATNoDevice, kSendATNoDevice, kSendATNoDevice,
                  kSendATNoDevice, 0},
                 Join({{TEXT_CP_COMPENSATION},
                       Sent(kSendATNoDevice),
                       Sent(kSendATNoDevice),
                       Sent(kSendATNoDevice),
                       Sent(kSendATNoDevice),
                       Sent(kSendATNoDevice),
                       Sent(0),
                       Retried(4)}),
                 {kEnter, kFirstFailed},
                 true},
        SendCase{"SixNegatives",
                 {kSendATNoDevice, kSendATWriteFailed, kSendATNoFinalResult, kSendATFailureCode,
                  kSendATNoDevice, kSendATNoDevice},
                 Join({{TEXT_CP_COMPENSATION},
                       Sent(kSendATNoDevice),
                       Sent(kSendATWriteFailed),
                       Sent(kSendATNoFinalResult),
                       Sent(kSendATFailureCode),
                       Sent(kSendATNoDevice),
                       Sent(kSendATNoDevice),
                       {TEXT_AT_ATTEMPT_FAILED}}),
                 {kEnter, kFirstFailed},
                 false}),
    CaseName());

TEST_F(CPCompensation, ChannelExceptionPassesOnAndLeavesTheHandlerPending) {
    EXPECT_CALL(m_channel, SendATCmd(_, _)).WillOnce([](std::string, std::string&) -> int {
        throw std::runtime_error("port gone");
    });
    {
        // The inner scope ends this capture before Call opens its own.
        StdoutCapture out;
        EXPECT_THROW(m_handler.CPAgingCompensateHandler(), std::runtime_error);
    }
    ::testing::Mock::VerifyAndClearExpectations(&m_channel);
    Answer({0});
    // The start line and a first send appear again, so the interrupted call did not count as done.
    EXPECT_EQ(Call(), Join({{TEXT_CP_COMPENSATION}, Sent(0)}));
}

TEST(CPCompensationWithoutChannel, EverySendFailsAndIsStillReported) {
    CPEventHandler handler;
    ClearLogs();
    StdoutCapture out;
    handler.CPAgingCompensateHandler();

    Lines expected = {TEXT_CP_COMPENSATION};
    const LogEntry no_channel = {LOG_ERR, LOG_USER, TEXT_AT_NO_CHANNEL};
    // The channel error of the first send comes before the handler's own failure entry; the five
    // retries then add only the channel error.
    Logs expected_logs = {kEnter, no_channel, kFirstFailed};
    // Each send still writes its two lines, with an empty response and -1, so 12 lines stand
    // between the opening and the closing one.
    for (int send = 0; send < 6; ++send) {
        expected.push_back(TEXT_AT_SEND);
        expected.push_back(Filled(TEXT_AT_RESPONSE, "", -1));
    }
    for (int retry = 0; retry < 5; ++retry) {
        expected_logs.push_back(no_channel);
    }
    expected.push_back(TEXT_AT_ATTEMPT_FAILED);
    EXPECT_EQ(out.Lines(), expected);
    EXPECT_EQ(CapturedLogs(), expected_logs);
}

}  // namespace
