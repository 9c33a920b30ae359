// SPDX-License-Identifier: Apache-2.0
// The serial AT channel: the answer parser fed directly, then whole sends
// against a pseudo-terminal playing the modem, with the result, response and
// log of each kind of answer, unusable devices and the deadline.
#include <gtest/gtest.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "Capture.h"
#include "NamedCase.h"
#include "PtyModem.h"
#include "SerialATChannel.h"

using namespace std::string_literals;

namespace {

// Without the ending carriage return, which the channel adds when it sends. The parser gets the
// same text so that it can tell the modem's echo from an answer.
const std::string kCommand = "AT+QRAGING=1";

// What a send may cost at most here: the 2 s deadline with room for an
// emulator or a sanitizer build.
constexpr unsigned int kSlowestSend = 10;

// ---- The answer parser, fed directly ----

const std::string kFullAnswer = "AT+QRAGING=1\r\r\n+QRAGING: 1\r\n\r\nOK\r\n";

TEST(ATAnswer, AnswerSplitAnywhereGivesTheSameResult) {
    // Both ends are included, so the first or the second piece is empty once.
    for (size_t split = 0; split <= kFullAnswer.size(); ++split) {
        SCOPED_TRACE(split);
        ATAnswer answer(kCommand);
        // The result of the first piece is not looked at, since it depends on the split. When this
        // piece holds the whole answer, the empty second Feed must still return kOk.
        answer.Feed(kFullAnswer.data(), split);
        EXPECT_EQ(answer.Feed(kFullAnswer.data() + split, kFullAnswer.size() - split),
                  ATAnswer::kOk);
        // The echo and the empty lines are gone, and the remaining lines are joined by one blank.
        EXPECT_EQ(answer.GetResponse(), "+QRAGING: 1 OK");
        EXPECT_EQ(answer.GetFinalLine(), "OK");
    }
}

TEST(ATAnswer, StaysPendingUntilTheFinalLineEnds) {
    ATAnswer answer(kCommand);
    // The carriage return after OK, byte 32 of 34 counted from 0. It ends the line by itself, so
    // the state is kOk from there on and the line feed after it changes nothing.
    const size_t end_of_ok = kFullAnswer.rfind('\r');
    for (size_t i = 0; i < kFullAnswer.size(); ++i) {
        EXPECT_EQ(answer.Feed(&kFullAnswer[i], 1),
                  i < end_of_ok ? ATAnswer::kPending : ATAnswer::kOk)
            << "after byte " << i;
    }
}

struct LineCase {
    const char* line;
    ATAnswer::State state;
};

class ATAnswerLine : public ::testing::TestWithParam<LineCase> {};

// Each line is fed alone to a fresh parser, so the state comes from this line and nothing before
// it.
TEST_P(ATAnswerLine, IsClassifiedByTheWholeLine) {
    const LineCase& c = GetParam();
    ATAnswer answer(kCommand);
    std::string bytes = c.line + "\r\n"s;
    EXPECT_EQ(answer.Feed(bytes.data(), bytes.size()), c.state);
    // Final and information lines alike go into the response.
    EXPECT_EQ(answer.GetResponse(), c.line);
    // The final line stays empty until a code has ended the answer, so an information line never
    // shows up there.
    EXPECT_EQ(answer.GetFinalLine(), c.state == ATAnswer::kPending ? "" : c.line);
}

// Case and the full length of the line count: "ok", "OK then" and "ERRORS" are information and
// leave the answer pending, as does an unasked RING.
INSTANTIATE_TEST_SUITE_P(
    FinalAndInformationLines, ATAnswerLine,
    ::testing::Values(
        LineCase{"OK", ATAnswer::kOk}, LineCase{"ERROR", ATAnswer::kFailed},
        LineCase{"+CME ERROR: 100", ATAnswer::kFailed},
        LineCase{"+CMS ERROR: 500", ATAnswer::kFailed}, LineCase{"NO CARRIER", ATAnswer::kFailed},
        LineCase{"BUSY", ATAnswer::kFailed}, LineCase{"NO ANSWER", ATAnswer::kFailed},
        LineCase{"NO DIALTONE", ATAnswer::kFailed}, LineCase{"+QRAGING: 1", ATAnswer::kPending},
        LineCase{"RING", ATAnswer::kPending}, LineCase{"ok", ATAnswer::kPending},
        LineCase{"OK then", ATAnswer::kPending}, LineCase{"ERRORS", ATAnswer::kPending}));

// A whole-line code ends the answer only as the whole line; the two error
// codes also with their number after them, or none.
INSTANTIATE_TEST_SUITE_P(CodesAndWhatFollowsThem, ATAnswerLine,
                         ::testing::Values(LineCase{"+CME ERROR:", ATAnswer::kFailed},
                                           LineCase{"+CMS ERROR:", ATAnswer::kFailed},
                                           LineCase{"+CME ERROR: 100 extra", ATAnswer::kFailed},
                                           LineCase{"OK 100", ATAnswer::kPending},
                                           LineCase{"ERROR 100", ATAnswer::kPending},
                                           LineCase{"NO CARRIER 100", ATAnswer::kPending},
                                           LineCase{"BUSY 100", ATAnswer::kPending},
                                           LineCase{"NO ANSWER 100", ATAnswer::kPending},
                                           LineCase{"NO DIALTONE 100", ATAnswer::kPending},
                                           LineCase{"+CME ERRO", ATAnswer::kPending},
                                           LineCase{" OK", ATAnswer::kPending}));

struct AnswerCase : NamedCase {
    // A std::string rather than a C string, because some answers hold NUL bytes.
    std::string bytes;
    ATAnswer::State state;
    std::string response;
};

class ATAnswerBytes : public ::testing::TestWithParam<AnswerCase> {};

// Everything is fed in one call, so bytes after the final line reach the parser together with it.
TEST_P(ATAnswerBytes, GiveStateAndResponse) {
    const AnswerCase& c = GetParam();
    ATAnswer answer(kCommand);
    EXPECT_EQ(answer.Feed(c.bytes.data(), c.bytes.size()), c.state);
    EXPECT_EQ(answer.GetResponse(), c.response);
}

// The response holds 255 characters: 200 + 1 blank + 54 fill it. After 254 letters a blank would
// leave no room for a character, so neither it nor OK is added, yet the state is still kOk. The
// limit cuts the response, not the recognition of the final line. For the bound, 4091 + 2 + 3
// bytes make 4096; with 4092 letters the closing carriage return is byte 4097 and comes too late.
INSTANTIATE_TEST_SUITE_P(
    Answers, ATAnswerBytes,
    ::testing::Values(
        AnswerCase{"CrOnly", "OK\r", ATAnswer::kOk, "OK"},
        AnswerCase{"LfOnly", "\n\nOK\n", ATAnswer::kOk, "OK"},
        AnswerCase{"UnendedLine", "OK", ATAnswer::kPending, ""},
        AnswerCase{"EchoAndEmptyLinesSkipped", "AT+QRAGING=1\r\r\n\r\n\n\rOK\r\n", ATAnswer::kOk,
                   "OK"},
        AnswerCase{"NoiseDropped", "\x00\x01\x7f\xff\r\n+QRA\x00GING: 1\x07\r\nO\xfeK\r\n"s,
                   ATAnswer::kOk, "+QRAGING: 1 OK"},
        AnswerCase{"AfterOkIgnored", "OK\r\nERROR\r\n", ATAnswer::kOk, "OK"},
        AnswerCase{"AfterErrorIgnored", "ERROR\r\nOK\r\n", ATAnswer::kFailed, "ERROR"},
        AnswerCase{"CutAt255",
                   std::string(200, 'a') + "\r\n" + std::string(100, 'b') + "\r\nOK\r\n",
                   ATAnswer::kOk, std::string(200, 'a') + " " + std::string(54, 'b')},
        AnswerCase{"NoBlankWithoutRoomAfterIt", std::string(254, 'a') + "\r\nOK\r\n", ATAnswer::kOk,
                   std::string(254, 'a')},
        AnswerCase{"OverlongLine", std::string(300, 'c') + "\r\nOK\r\n", ATAnswer::kOk,
                   std::string(255, 'c')},
        // 4096 bytes at most: the byte that ends the final line is the last
        // one taken, and nothing after the bound is looked at.
        AnswerCase{"FinalLineEndsAtTheBound", std::string(4091, 'd') + "\r\nOK\r", ATAnswer::kOk,
                   std::string(255, 'd')},
        AnswerCase{"FinalLinePastTheBound", std::string(4092, 'd') + "\r\nOK\r", ATAnswer::kTooLong,
                   std::string(255, 'd')},
        AnswerCase{"UnendedLineUpToTheBound", std::string(4096, 'e'), ATAnswer::kTooLong, ""},
        AnswerCase{"EmptyLinesCountToo", std::string(4096, '\n') + "OK\r\n", ATAnswer::kTooLong,
                   ""}),
    CaseName());

// ---- The channel against a pseudo-terminal playing the modem ----

std::vector<std::string> Bytewise(const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text) {
        pieces.emplace_back(1, c);
    }
    return pieces;
}

std::string WithPort(std::string text, const std::string& port) {
    // Replaces the first "PORT" only. A text without it comes back unchanged, as with the messages
    // that quote the modem's answer.
    size_t at = text.find("PORT");
    if (at != std::string::npos) {
        text.replace(at, 4, port);
    }
    return text;
}

class SerialChannel : public ::testing::Test {
protected:
    // The log capture is shared between tests, so entries of an earlier one have to go first.
    void SetUp() override { ClearLogs(); }

    // Sends the compensation command and returns its result; `seconds`
    // takes how long the send took. A send that never returns ends the
    // whole test program by SIGALRM rather than hanging the suite.
    int Send(SerialATChannel& channel, std::string& response, double& seconds) {
        // The steady clock is used because a change of the system time must not distort the
        // measured duration.
        auto start = std::chrono::steady_clock::now();
        alarm(kSlowestSend);
        int ret = channel.SendATCmd(kCommand, response);
        // Cancels the alarm. Left running, it would end the program during some later test.
        alarm(0);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return ret;
    }

    // The path of the pseudo-terminal is known only at run time, so the tables write PORT and it
    // is filled in here.
    std::vector<LogEntry> ErrLog(const std::string& text) {
        return {{LOG_ERR, LOG_USER, WithPort(text, m_modem.SlavePath())}};
    }

    // A new pseudo-terminal for each test, so no bytes or port settings carry over.
    PtyModem m_modem;
};

struct ExchangeCase : NamedCase {
    std::vector<std::string> pieces;
    // True when the modem closes its side after the last piece.
    bool hang_up;
    int result;
    std::string response;
    const char* log;  // the one err message, "PORT" standing for the device path
};

class SerialExchange : public SerialChannel, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(SerialExchange, GivesResultResponseAndLog) {
    const ExchangeCase& c = GetParam();
    // The modem gets its script before the send starts, so the answer is ready for the command.
    m_modem.Play({c.pieces, c.hang_up, false});
    SerialATChannel channel(m_modem.SlavePath());
    std::string response;
    double seconds;
    EXPECT_EQ(Send(channel, response, seconds), c.result);
    EXPECT_EQ(response, c.response);
    EXPECT_LT(seconds, kSlowestSend);
    // Checks what went over the line: the command once, ended by a carriage return alone.
    EXPECT_EQ(m_modem.Received(), "AT+QRAGING=1\r");
    // A null log means that the send must leave no message at all.
    EXPECT_EQ(CapturedLogs(), c.log == nullptr ? std::vector<LogEntry>{} : ErrLog(c.log));
}

// A refusal by the modem is logged with its final line, and the response still carries it. After
// the hangup the response keeps the finished line but not the "O" that never ended, and the result
// and message are those of a missed deadline.
INSTANTIATE_TEST_SUITE_P(
    Answers, SerialExchange,
    ::testing::Values(
        ExchangeCase{"PlainOk", {"\r\nOK\r\n"}, false, kSendATOk, "OK", nullptr},
        ExchangeCase{
            "EchoThenOk", {"AT+QRAGING=1\r", "\r\nOK\r\n"}, false, kSendATOk, "OK", nullptr},
        ExchangeCase{"InformationThenOk",
                     {"\r\n+QRAGING: 1\r\n", "\r\nOK\r\n"},
                     false,
                     kSendATOk,
                     "+QRAGING: 1 OK",
                     nullptr},
        ExchangeCase{"Error",
                     {"\r\nERROR\r\n"},
                     false,
                     kSendATFailureCode,
                     "ERROR",
                     "Modem answered: ERROR."},
        ExchangeCase{"CmeError",
                     {"\r\n+CME ERROR: 100\r\n"},
                     false,
                     kSendATFailureCode,
                     "+CME ERROR: 100",
                     "Modem answered: +CME ERROR: 100."},
        ExchangeCase{"ByteByByte", Bytewise("AT+QRAGING=1\r\r\n+QRAGING: 1\r\n\r\nOK\r\n"), false,
                     kSendATOk, "+QRAGING: 1 OK", nullptr},
        ExchangeCase{"SplitAcrossReads",
                     {"\r\n+QRA", "GING: 1\r", "\n\r\nO", "K\r\n"},
                     false,
                     kSendATOk,
                     "+QRAGING: 1 OK",
                     nullptr},
        ExchangeCase{"NoiseAndNulBeforeOk",
                     {"\x00\x00\x1b\x7f\xfe\xff\r\n"s, "\x00\r\nO\x00K\r\n"s},
                     false,
                     kSendATOk,
                     "OK",
                     nullptr},
        ExchangeCase{"HangupMidAnswer",
                     {"\r\n+QRAGING: 1\r\nO"},
                     true,
                     kSendATNoFinalResult,
                     "+QRAGING: 1",
                     "No final result from PORT within 2 s."}),
    CaseName());

TEST_F(SerialChannel, SetsThePortRaw8N1At115200) {
    // A plain OK is enough here, since the test is about the port settings that the send leaves
    // behind.
    m_modem.Play({{"\r\nOK\r\n"}, false, false});
    SerialATChannel channel(m_modem.SlavePath());
    std::string response;
    double seconds;
    ASSERT_EQ(Send(channel, response, seconds), kSendATOk);

    struct termios tio;
    // Read back after the send has returned, so the settings have to outlast it.
    ASSERT_EQ(tcgetattr(m_modem.Port(), &tio), 0);
    // Line mode would hold input back until a newline, and echo would send the modem's own answer
    // back to it as input.
    EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    // These flags would change or swallow carriage returns and line feeds, act on flow control
    // characters or strip the eighth bit.
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    // Output processing could rewrite the line ends of the command.
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // The mask covers size, parity and stop bits, so equality with CS8 alone means eight bits, no
    // parity and one stop bit.
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    // CLOCAL ignores the modem control lines, and without CREAD nothing would be received.
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // A pseudo-terminal stores the speed without using it, so reading it back is the way to check
    // it here.
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
}

TEST_F(SerialChannel, DiscardsAnAnswerLeftFromBefore) {
    // Waits in the input before the port is used. The real answer is ERROR, so a send that took
    // this old OK would return the wrong result and be noticed.
    m_modem.Preload("\r\nOK\r\n");
    m_modem.Play({{"\r\nERROR\r\n"}, false, false});
    SerialATChannel channel(m_modem.SlavePath());
    std::string response;
    double seconds;
    EXPECT_EQ(Send(channel, response, seconds), kSendATFailureCode);
    EXPECT_EQ(response, "ERROR");
    EXPECT_EQ(m_modem.Received(), "AT+QRAGING=1\r");
}

struct UnusableCase : NamedCase {
    std::string path;
    std::string log;
};

class UnusableDevice : public ::testing::TestWithParam<UnusableCase> {};

// No modem is needed, as the send ends before any command goes out. Both failures give the same
// result, and the log tells them apart.
TEST_P(UnusableDevice, FailsAtOnceWithPathAndReason) {
    const UnusableCase& c = GetParam();
    ClearLogs();
    SerialATChannel channel(c.path);
    std::string response;
    EXPECT_EQ(channel.SendATCmd(kCommand, response), kSendATNoDevice);
    EXPECT_EQ(response, "");
    EXPECT_EQ(CapturedLogs(), (std::vector<LogEntry>{{LOG_ERR, LOG_USER, c.log}}));
}

// The missing path already fails to open. /dev/null opens but is no terminal, so it fails when the
// port is configured.
INSTANTIATE_TEST_SUITE_P(
    Devices, UnusableDevice,
    ::testing::Values(UnusableCase{"Missing", "/dev/tarnvale-no-such-port",
                                   "Open /dev/tarnvale-no-such-port failed: No such file or "
                                   "directory."},
                      UnusableCase{"NotATty", "/dev/null",
                                   "Configure /dev/null failed: Inappropriate ioctl for device."}),
    CaseName());

// "+QRAGING: 1" lines joined as the response holds them, cut at 255.
const std::string kInformationResponse = [] {
    std::string joined;
    // Each round adds 12 characters. After 21 rounds there are 252, so a 22nd is added and the cut
    // leaves "+QR" at the end.
    while (joined.size() < 255) {
        joined += "+QRAGING: 1 ";
    }
    return joined.substr(0, 255);
}();

std::string Repeat(const std::string& text, size_t times) {
    std::string repeated;
    for (size_t i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

// An OK that comes after more than 4096 bytes of answer is not taken.
TEST_F(SerialChannel, FinalCodePastTheBoundIsNoFinalResult) {
    // One line is 13 bytes, so 400 of them make 5200 and the OK lies well past the 4096 bytes.
    m_modem.Play({{Repeat("+QRAGING: 1\r\n", 400), "\r\nOK\r\n"}, false, false});
    SerialATChannel channel(m_modem.SlavePath());
    std::string response;
    double seconds;
    EXPECT_EQ(Send(channel, response, seconds), kSendATNoFinalResult);
    // The response keeps what was read up to its own limit, even though the send failed.
    EXPECT_EQ(response, kInformationResponse);
    EXPECT_EQ(CapturedLogs(), ErrLog("No final result from PORT within 4096 bytes."));
}

TEST_F(SerialChannel, FloodWithoutFinalCodeEndsAtTheBound) {
    // 100 lines are only 1300 bytes, less than the bound. The last flag keeps the modem playing
    // them, so it is the byte count that ends the send.
    m_modem.Play({{Repeat("+QRAGING: 1\r\n", 100)}, false, true});
    SerialATChannel channel(m_modem.SlavePath());
    std::string response;
    double seconds;
    EXPECT_EQ(Send(channel, response, seconds), kSendATNoFinalResult);
    EXPECT_EQ(response, kInformationResponse);
    // The send must also end while data keeps coming, not just when the line falls silent.
    EXPECT_LT(seconds, kSlowestSend);
    EXPECT_EQ(CapturedLogs(), ErrLog("No final result from PORT within 4096 bytes."));
}

// The cases below each wait out the deadline.

TEST_F(SerialChannel, SilentModemEndsAtTheDeadline) {
    m_modem.Play({{}, false, false});
    SerialATChannel channel(m_modem.SlavePath());
    // Filled beforehand to show that the send empties the response even when no answer arrives.
    std::string response = "stale";
    double seconds;
    EXPECT_EQ(Send(channel, response, seconds), kSendATNoFinalResult);
    EXPECT_EQ(response, "");
    // A little under the 2 s deadline to leave room for rounding of timers, but enough to show
    // that the send did not give up early.
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, kSlowestSend);
    // The command did go out, so the missing result is due to the silent modem and not to the
    // write.
    EXPECT_EQ(m_modem.Received(), "AT+QRAGING=1\r");
    EXPECT_EQ(CapturedLogs(), ErrLog("No final result from PORT within 2 s."));
}

TEST_F(SerialChannel, PortThatTakesNoOutputFailsTheWrite) {
    // Done before the send, so the port has no room left for the command.
    m_modem.FillOutput();
    SerialATChannel channel(m_modem.SlavePath());
    std::string response;
    double seconds;
    EXPECT_EQ(Send(channel, response, seconds), kSendATWriteFailed);
    EXPECT_LT(seconds, kSlowestSend);
    // The reason is the system's text for ETIMEDOUT, so waiting for room to write has a limit too,
    // and the failure is told apart from a missing answer.
    EXPECT_EQ(CapturedLogs(), ErrLog("Write to PORT failed: Connection timed out."));
}

}  // namespace
