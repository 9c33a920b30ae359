// SPDX-License-Identifier: Apache-2.0
// The shell runner of TarnValeRecord.cpp: exec_cmd's length limit and its
// one-argument format, and how ecode_check classifies and logs each wait
// status system() can return.
#include <gtest/gtest.h>
#include <stdio.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Capture.h"
#include "NamedCase.h"
#include "ShellLogs.h"
#include "TarnValeRecord.h"
#include "TempDir.h"

namespace {

const LogEntry kExitZero = StatusValueLog(0);
const LogEntry kSuccess = ScriptSucceededLog();
// Stands alone for status -1; no status value is logged with it.
const LogEntry kSystemError = {LOG_ERR, LOG_USER, TEXT_SYSTEM_ERROR};

class ShellRunner : public ::testing::Test {
protected:
    void SetUp() override { ClearLogs(); }
    // The hooks below capture locals of the test body by reference, so they must be gone before
    // another test can call them.
    void TearDown() override { SetSystemHook(nullptr); }

    TempDir m_tmp{"tarnvale-runner"};
    // Initialised from m_tmp, so it has to stay declared after it.
    const std::string m_dir = m_tmp.Path();
};

struct ShellCase : NamedCase {
    const char* command;
    int result;
    std::vector<LogEntry> logs;
};

class ShellOutcome : public ShellRunner, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(ShellOutcome, IsClassifiedAndLogged) {
    const ShellCase& c = GetParam();
    EXPECT_EQ(exec_cmd("%s", c.command), c.result);
    EXPECT_EQ(CapturedLogs(), c.logs);
}

// An exit code sits in the second byte of the wait status: 2 gives 0x200 and 127 gives 0x7f00. A
// killing signal sits in the low seven bits, which leaves the second byte zero, hence NoExitLog(0)
// for both kills. The $$ makes the shell kill itself, so that system() reports the signal rather
// than an exit code.
INSTANTIATE_TEST_SUITE_P(
    RealShell, ShellOutcome,
    ::testing::Values(
        ShellCase{"ExitZero", "true", 0, {kExitZero, kSuccess}},
        ShellCase{
            "LastStepExitsTwo", "true; exit 2", -1, {StatusValueLog(0x200), ScriptFailedLog(2)}},
        ShellCase{"CommandNotFound",
                  "exec 2>/dev/null; /nonexistent/tarnvale-command",
                  -1,
                  {StatusValueLog(0x7f00), ScriptFailedLog(127)}},
        ShellCase{"KilledBySignal9", "kill -9 $$", -1, {StatusValueLog(0x9), NoExitLog(0)}},
        ShellCase{"KilledBySignal15", "kill -TERM $$", -1, {StatusValueLog(0xf), NoExitLog(0)}}),
    CaseName());

TEST_F(ShellRunner, StatusMinusOneGivesOnlySystemError) {
    std::vector<std::string> commands;
    // Stands in for a system() call that could not start a child, and keeps the command to show
    // that it was formatted before the call.
    SetSystemHook([&](const char* cmd) {
        commands.push_back(cmd);
        return -1;
    });
    EXPECT_EQ(exec_cmd("%s", "true"), -1);
    EXPECT_EQ(commands, std::vector<std::string>{"true"});
    EXPECT_EQ(CapturedLogs(), (std::vector<LogEntry>{kSystemError}));
}

TEST_F(ShellRunner, PercentSignsInTheOneArgumentRunUnchanged) {
    // Passed as the argument of "%s", so these signs are data. A second formatting pass would
    // alter at least "%%".
    const std::string text = "100% %d %s %n %% %x";
    const std::string out = m_dir + "/out";
    const std::string command = "echo '" + text + "' > " + out;
    EXPECT_EQ(exec_cmd("%s", command.c_str()), 0);
    EXPECT_EQ(ReadFile(out), text + "\n");
}

// The command "echo <pad> > <file>", padded to `length` characters.
std::string EchoCommand(const std::string& out, size_t length, std::string& pad) {
    // The fixed part is 8 characters plus the path. With a 30-character path and length 255, the
    // pad gets 255 - 38 = 217 characters. The length must not be below the fixed part, or the
    // unsigned subtraction wraps.
    const size_t fixed = std::string("echo  > ").size() + out.size();
    pad.assign(length - fixed, 'x');
    return "echo " + pad + " > " + out;
}

TEST_F(ShellRunner, CommandOf255CharactersRunsWhole) {
    const std::string out = m_dir + "/out";
    std::string pad;
    // 255 is the longest command that still runs; the next test shows 256 refused.
    const std::string command = EchoCommand(out, 255, pad);
    ASSERT_EQ(command.size(), 255u);
    // Formatted from the pieces, so that the format's own arguments count.
    EXPECT_EQ(exec_cmd("echo %s > %s", pad.c_str(), out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), pad + "\n");
    EXPECT_EQ(CapturedLogs(), (std::vector<LogEntry>{kExitZero, kSuccess}));
}

TEST_F(ShellRunner, LongerCommandRunsNothing) {
    const std::string out = m_dir + "/out";
    std::string pad;
    const std::string command = EchoCommand(out, 256, pad);
    int runs = 0;
    // Counts runs instead of starting a shell, so a refused command is told apart from one that
    // ran and failed. The expected log entry carries the full length, 256, not a truncated one.
    SetSystemHook([&](const char*) {
        ++runs;
        return 0;
    });
    EXPECT_EQ(exec_cmd("%s", command.c_str()), -1);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(CapturedLogs(),
              (std::vector<LogEntry>{{LOG_ERR, LOG_USER, Filled(TEXT_COMMAND_TOO_LONG, 256)}}));
}

struct StatusCase {
    int status;
    int result;
    std::vector<LogEntry> logs;
};

class StatusBits : public ::testing::TestWithParam<StatusCase> {};

// Statuses that no shell of this test produces on demand, read bit by bit.
TEST_P(StatusBits, AreReadAsTheWaitStatusLayout) {
    const StatusCase& c = GetParam();
    // This suite does not derive from ShellRunner, so it has to clear the log itself.
    ClearLogs();
    EXPECT_EQ(ecode_check(c.status), c.result);
    EXPECT_EQ(CapturedLogs(), c.logs);
}

// The number in NoExitLog is the second byte even when the process did not exit: 0x137f has 0x7f
// in the low byte, meaning stopped, and 0x13 = 19 above it. In 0x86 the bit 0x80 flags the core
// dump and 6 is the signal. The largest exit code, 255, must stay distinct from the status -1.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusBits,
    ::testing::Values(StatusCase{-1, -1, {kSystemError}}, StatusCase{0, 0, {kExitZero, kSuccess}},
                      StatusCase{0x86,  // SIGABRT with a core dump
                                 -1,
                                 {StatusValueLog(0x86), NoExitLog(0)}},
                      StatusCase{0x137f,  // stopped by SIGSTOP
                                 -1,
                                 {StatusValueLog(0x137f), NoExitLog(19)}},
                      StatusCase{0xff00, -1, {StatusValueLog(0xff00), ScriptFailedLog(255)}}));

}  // namespace
