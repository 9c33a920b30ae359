// SPDX-License-Identifier: Apache-2.0
// The echo model of the fuzz targets against the real /bin/sh, and the
// record escaping through the real shell for a few lines that need it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ShellModel.h"
#include "TarnValeRecord.h"
#include "TarnValeTexts.h"

namespace {

// What /bin/sh writes for `echo "<quoted>"`, the record command without its
// redirection.
std::string RealEcho(const std::string& quoted) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return "<no pipe>";
    }
    // The head already holds the opening quote, so only the closing one is added here.
    const std::string command = TEXT_RECORD_COMMAND_HEAD + quoted + "\"";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. Using _exit keeps the forked copy from running exit
        // handlers or flushing stdio buffers inherited from the test process. The status is not
        // examined, so a failed exec shows up as missing output.
        _exit(127);
    }
    // The parent must drop its own write end first, otherwise read would never report end of file
    // and the loop would hang.
    close(pipe_fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// Closes the word as RealEcho does, then requires the parser to stop exactly at that added quote.
// A bare quote inside, as in a"b, would close at 1 instead of 3 and give the marker text.
std::string ModelEcho(const std::string& quoted) {
    std::string word;
    size_t close = 0;
    if (!ShellDoubleQuoted(quoted + '"', &word, &close) || close != quoted.size()) {
        return "<not one word>";
    }
    return ShellEcho(word);
}

class ShellModelMatchesShell : public ::testing::TestWithParam<std::string> {};

TEST_P(ShellModelMatchesShell, Echo) {
    EXPECT_EQ(ModelEcho(GetParam()), RealEcho(GetParam()));
}

// The inputs pass through two layers, quote removal and then echo. Four backslashes become two
// inside double quotes before echo sees them, and a backslash before a newline vanishes together
// with it.
INSTANTIATE_TEST_SUITE_P(Sequences, ShellModelMatchesShell,
                         ::testing::Values("plain text", "100%; done.", "a\\b", "tab\\there",
                                           "\\a\\f\\v\\r", "\\n", "\\101 and \\0101", "\\08", "\\0",
                                           "\\777", "\\7x", "\\x\\y\\z", "stop\\c here", "\\\\",
                                           "\\\\\\\\", "\\\\\\\\n", "\\$HOME", "\\`id\\`",
                                           "say \\\"hi\\\"", "line\\\nbreak", "two\nlines", "-n",
                                           "-e", "\\e[0m"));

class RecordEscapingThroughShell : public ::testing::TestWithParam<std::string> {};

TEST_P(RecordEscapingThroughShell, LineArrivesUnchanged) {
    const std::string& line = GetParam();
    char escaped[1024];
    ASSERT_LT(EscapeForEcho(line.c_str(), escaped, sizeof(escaped)), sizeof(escaped));
    EXPECT_EQ(RealEcho(escaped), line + "\n");
}

// A trailing backslash matters because, left unescaped, it would turn the command's closing quote
// into text.
INSTANTIATE_TEST_SUITE_P(
    Lines, RecordEscapingThroughShell,
    ::testing::Values("[2024-01-01 00:00:00][Info]: AP Aging Degree is: 100%; CP Aging Degree is: "
                      "100%. AP compensate voltage is 0.500000mv.",
                      "$HOME $(id) ${x} `id`", "quote \" and \\\" and \\\\\"",
                      "backslashes \\ \\\\ \\\\\\ \\n \\c \\0101", "trailing \\", "new\nline",
                      "[-n", "\\"));

}  // namespace
