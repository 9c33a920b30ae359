// SPDX-License-Identifier: Apache-2.0
// PrintProgress of ProgressLine.cpp: a standard output that does not take a
// line at once costs the line, never the caller, and the cause is logged
// once.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Capture.h"
#include "Filled.h"
#include "ProgressLine.h"
#include "TarnValeTexts.h"

namespace {

// A pipe as a launcher leaves it: blocking, its reader holding it open and
// reading nothing, already full.
void FillPipe(int write_end) {
    (void)fcntl(write_end, F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    while (write(write_end, filler.data(), filler.size()) > 0) {
    }
    while (write(write_end, "f", 1) == 1) {
    }
    (void)fcntl(write_end, F_SETFL, 0);
}

void Drain(int read_end) {
    (void)fcntl(read_end, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    while (read(read_end, chunk, sizeof(chunk)) > 0) {
    }
}

TEST(ProgressLine, AFullPipeDropsLinesUntilItIsReadAgain) {
    const ChildResult child = RunInChild(
        [] {
            const int captured = dup(STDOUT_FILENO);
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            FillPipe(ends[1]);
            ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
            PrintProgress(TEXT_VOLTAGE, 0.75);
            PrintProgress(TEXT_AP_DEGREE, 1);
            Drain(ends[0]);
            PrintProgress(TEXT_CP_DEGREE, 2);
            char taken[64];
            const ssize_t n = read(ends[0], taken, sizeof(taken));
            FillPipe(ends[1]);
            PrintProgress(TEXT_BACK_TO_NORMAL);
            (void)dup2(captured, STDOUT_FILENO);
            ASSERT_GT(n, 0);
            (void)write(STDOUT_FILENO, taken, static_cast<size_t>(n));
        },
        10);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, std::vector<std::string>{Filled(TEXT_CP_DEGREE, 2)});
    const LogEntry dropped{LOG_ERR, LOG_USER, Filled(TEXT_PROGRESS_DROPPED, strerror(EAGAIN))};
    EXPECT_EQ(child.logs, (std::vector<LogEntry>{dropped, dropped}));
}

TEST(ProgressLine, AReaderGoneIsLoggedOnce) {
    const ChildResult child = RunInChild([] {
        (void)signal(SIGPIPE, SIG_IGN);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        (void)close(ends[0]);
        ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
        PrintProgress(TEXT_VOLTAGE, 0.75);
        PrintProgress(TEXT_AP_DEGREE, 1);
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.logs,
              (std::vector<LogEntry>{
                  {LOG_ERR, LOG_USER, Filled(TEXT_PROGRESS_DROPPED, strerror(EPIPE))}}));
}

// A terminal whose reader stopped: poll finds room while a line longer than
// what is left would wait for it for ever.
TEST(ProgressLine, ATerminalWhoseReaderStoppedCostsLinesOnly) {
    const ChildResult child = RunInChild(
        [] {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(master, 0);
            ASSERT_EQ(grantpt(master), 0);
            ASSERT_EQ(unlockpt(master), 0);
            const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
            ASSERT_GE(slave, 0);
            // Full, through a descriptor of the test's own, then a little
            // read back.
            const int filler = open(ptsname(master), O_WRONLY | O_NONBLOCK | O_NOCTTY);
            ASSERT_GE(filler, 0);
            while (write(filler, "x", 1) == 1) {
            }
            (void)close(filler);
            (void)fcntl(master, F_SETFL, O_NONBLOCK);
            char taken[1024];
            ASSERT_GT(read(master, taken, sizeof(taken)), 0);
            ASSERT_EQ(dup2(slave, STDOUT_FILENO), STDOUT_FILENO);
            const std::string answer(250, '7');
            for (int line = 0; line < 40; ++line) {
                PrintProgress(TEXT_AT_RESPONSE, answer.c_str(), -4);
            }
        },
        10);
    EXPECT_EQ(child.status, 0);
    ASSERT_FALSE(child.logs.empty());
    EXPECT_EQ(child.logs[0],
              (LogEntry{LOG_ERR, LOG_USER, Filled(TEXT_PROGRESS_DROPPED, strerror(EAGAIN))}));
}

}  // namespace
