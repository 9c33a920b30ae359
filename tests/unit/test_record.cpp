// SPDX-License-Identifier: Apache-2.0
// Record of TarnValeRecord.cpp: the line and its tag, the echo command and
// its escaping, the checks of the record path, the length limit and the
// time stamp.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Capture.h"
#include "NamedCase.h"
#include "OddFiles.h"
#include "TarnValeRecord.h"
#include "TempDir.h"

namespace {

// Taken from the record header, so the commands are compared with the very path that Record
// appends to.
const std::string kPath = TARNVALE_RECORD_PATH;
// The tail that a command of Record must end in. The hook checks it before anything runs, so no
// test appends to the real record.
const std::string kRedirect = " >> " + kPath;

// Returns the raw wait status, the form in which system() reports it: exit code 2 comes back as
// 0x200. It is -1 when the fork or the wait fails.
int RunShell(const std::string& cmd) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. 127 is the shell's own code for a command that cannot be
        // run, and _exit keeps the child from flushing stdio buffers copied from the test program.
        _exit(127);
    }
    int status;
    // `status` is set only once waitpid has returned this child, so the order of the conditions
    // keeps an unset value from being read.
    return pid > 0 && waitpid(pid, &status, 0) == pid ? status : -1;
}

// Local time as 19 characters, such as "2026-12-25 04:50:45". IsLine compares this text with the
// stamp in the line, so both depend on the same zone.
std::string Stamp(time_t t) {
    struct tm local_time;
    localtime_r(&t, &local_time);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local_time);
    return text;
}

// Every command that Record hands to system() is kept, and run by the real
// /bin/sh with the record path swapped for a file in a temporary directory.
class RecordTest : public ::testing::Test {
protected:
    // The hook has to be in place before the first Record. The start time is taken last, still
    // before any record of the test, and is the earliest stamp that IsLine accepts.
    void SetUp() override {
        SetSystemHook([this](const char* cmd) {
            std::string run = cmd;
            // Kept before the path is swapped, so the tests see the command just as Record built
            // it, with the real path.
            m_commands.push_back(run);
            // The length is checked first: for a shorter command the subtraction would wrap round
            // and compare() would throw.
            if (run.size() < kRedirect.size() ||
                run.compare(run.size() - kRedirect.size(), kRedirect.size(), kRedirect) != 0) {
                // An ASSERT macro cannot be used here, because it returns nothing and the hook
                // must return a status. -1 is what system() gives when it cannot start a child.
                ADD_FAILURE() << "not an append to the record file: " << run;
                return -1;
            }
            // Only the path at the very end is replaced; the same text inside a message would
            // stay. m_target is read at each call, so a test may point it elsewhere before calling
            // Record.
            run.replace(run.size() - kPath.size(), kPath.size(), m_target);
            return RunShell(run);
        });
        ClearLogs();
        m_before = time(nullptr);
    }
    // The hook holds `this`, so it has to go before the fixture is destroyed.
    void TearDown() override { SetSystemHook(nullptr); }

    std::string Target() { return ReadFile(m_target); }

    // Checks that `line` is "[time][tag]: message" with a time stamp of the
    // test's own run.
    ::testing::AssertionResult IsLine(const std::string& line, const std::string& tag,
                                      const std::string& message) {
        // Starts with the bracket that closes the time stamp, so everything after the 19
        // characters of the stamp is compared in one piece.
        const std::string rest = "][" + tag + "]: " + message;
        // 20 is the opening bracket plus 19 characters of stamp. With the size checked first,
        // line[0] and substr(20) are within the line.
        if (line.size() != 20 + rest.size() || line[0] != '[' || line.substr(20) != rest) {
            return ::testing::AssertionFailure() << "\"" << line << "\" is not [time]" << rest;
        }
        const std::string stamp = line.substr(1, 19);
        // Tries each second from the start of the test up to now, because the clock may have moved
        // on between SetUp, the record and this check.
        for (time_t t = m_before; t <= time(nullptr); ++t) {
            if (stamp == Stamp(t)) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "time stamp " << stamp << " is not of this run";
    }

    // The logs of a record that was appended.
    std::vector<LogEntry> AppendedLogs(const std::string& command) {
        // The order matters, as the whole list is compared: first the command with the real path,
        // then the raw status, then the success message.
        return {{LOG_INFO, LOG_USER, command},
                {LOG_DEBUG, LOG_USER, "exit status value = [0x0]\n"},
                {LOG_DEBUG, LOG_USER, "run shell script successfully.\n"}};
    }

    // With an empty line this is just the prefix, which the length test uses to cut the line out
    // of the message.
    std::string NotWritten(const std::string& line) {
        return "Not write to file: " + kPath + ". AgingEvent: " + line;
    }

    // Has to stay above m_dir and m_target: members are initialised in the order of declaration,
    // and both take their paths from it.
    TempDir m_tmp{"tarnvale-record"};
    const std::string m_dir = m_tmp.Path();
    std::string m_target = m_tmp.Path("tarnvale-record");
    std::vector<std::string> m_commands;
    time_t m_before;
};

// The line that the one command of the test wrote, taken from the file.
std::string OnlyLine(const std::string& file) {
    // Without a newline the check fails but the function goes on, and substr with npos returns the
    // whole text. The caller's own check then shows what was in the file.
    const size_t end = file.find('\n');
    EXPECT_TRUE(end != std::string::npos && end + 1 == file.size())
        << "not exactly one line: \"" << file << "\"";
    return file.substr(0, end);
}

struct TagCase {
    // Unsigned, so the -1 in the table becomes the largest value and tests the upper end of the
    // range.
    unsigned int priority;
    const char* tag;
};

class RecordTag : public RecordTest, public ::testing::WithParamInterface<TagCase> {};

// Follows one record all the way: the line in the file, the command that wrote it and the logs
// around it.
TEST_P(RecordTag, LineCommandAndLogs) {
    const TagCase& c = GetParam();
    Record(c.priority, "tag check %d", 7);
    const std::string line = OnlyLine(Target());
    EXPECT_TRUE(IsLine(line, c.tag, "tag check 7"));
    ASSERT_EQ(m_commands.size(), 1u);
    // The expected command can be built from the line as it stands, because neither the tags nor
    // this message hold a character that needs escaping.
    EXPECT_EQ(m_commands[0], "echo \"" + line + "\"" + kRedirect);
    EXPECT_EQ(CapturedLogs(), AppendedLogs(m_commands[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Priorities, RecordTag,
    ::testing::Values(TagCase{INFO, "Info"}, TagCase{DEBUG, "Debug"}, TagCase{ERROR, "Error"},
                      TagCase{3, "Unknow priority!"}, TagCase{1000, "Unknow priority!"},
                      TagCase{static_cast<unsigned int>(-1), "Unknow priority!"}));

class RecordText : public RecordTest, public ::testing::WithParamInterface<const char*> {};

// A real shell reads the command, so a character left unescaped shows up as a changed, cut or
// split line in the file.
TEST_P(RecordText, LandsInTheFileAsFormatted) {
    // The text goes in as an argument, not as the format, so the percent signs of the last case
    // must come out untouched.
    Record(INFO, "%s", GetParam());
    EXPECT_TRUE(IsLine(OnlyLine(Target()), "Info", GetParam()));
    ASSERT_EQ(m_commands.size(), 1u);
    EXPECT_EQ(CapturedLogs(), AppendedLogs(m_commands[0]));
}

INSTANTIATE_TEST_SUITE_P(ShellSpecial, RecordText,
                         ::testing::Values("$HOME ` \" \\c \\n", "$HOME", "`id`", "say \"hi\"",
                                           "\\c cut here?", "a\\nb", "two \\\\ backslashes",
                                           "ends in \\", "$(id) ${HOME:-x} $$ $1",
                                           "'single' !bang; & | < > * ? [a] # ~",
                                           "100% %d %s %n %%"));

TEST_F(RecordTest, PercentInTheFormatGivesOnePercentSign) {
    Record(INFO, "%d%% done", 50);
    EXPECT_TRUE(IsLine(OnlyLine(Target()), "Info", "50% done"));
}

// The file already has content, so a redirect that truncates it would lose "earlier run".
TEST_F(RecordTest, TwoCallsAppendInOrderAfterEarlierContent) {
    std::ofstream(m_target) << "earlier run\n";
    Record(INFO, "first");
    Record(ERROR, "second");
    const std::string file = Target();
    ASSERT_EQ(file.compare(0, 12, "earlier run\n"), 0) << file;
    // "earlier run" and its newline are 12 characters; what follows must be the two new lines.
    const std::string lines = file.substr(12);
    const size_t end_first = lines.find('\n');
    ASSERT_NE(end_first, std::string::npos) << file;
    EXPECT_TRUE(IsLine(lines.substr(0, end_first), "Info", "first"));
    // OnlyLine also checks that nothing comes after the second line.
    EXPECT_TRUE(IsLine(OnlyLine(lines.substr(end_first + 1)), "Error", "second"));
}

TEST_F(RecordTest, MissingDirectoryCreatesNothingAndTheNextCallTriesAgain) {
    const std::string dir = m_dir + "/data";
    // One level below the temporary directory, in a directory that does not exist yet, so the
    // shell cannot open the file for the append.
    m_target = dir + "/tarnvale-record";
    Record(INFO, "lost");

    ASSERT_EQ(m_commands.size(), 1u);
    const std::string command = m_commands[0];
    // With no file to read, the line is cut out of the command: 6 characters of echo, blank and
    // quote go at the front, the closing quote and the redirect at the end. This works because
    // "lost" needs no escaping.
    const std::string line = command.substr(6, command.size() - 7 - kRedirect.size());
    EXPECT_TRUE(IsLine(line, "Info", "lost"));
    EXPECT_FALSE(std::filesystem::exists(dir));
    // Exit code 2 sits in the high byte of the wait status, so the log shows 0x200 and then 2. The
    // line itself is kept in the last message.
    EXPECT_EQ(
        CapturedLogs(),
        (std::vector<LogEntry>{{LOG_INFO, LOG_USER, command},
                               {LOG_DEBUG, LOG_USER, "exit status value = [0x200]\n"},
                               {LOG_ERR, LOG_USER, "run shell script fail, script exit code: 2\n"},
                               {LOG_ERR, LOG_USER, NotWritten(line)}}));

    // Leaves only the logs of the second call to compare. m_commands is not cleared, so that
    // call's command is at index 1.
    ClearLogs();
    std::filesystem::create_directory(dir);
    Record(INFO, "kept");
    EXPECT_TRUE(IsLine(OnlyLine(Target()), "Info", "kept"));
    ASSERT_EQ(m_commands.size(), 2u);
    EXPECT_EQ(CapturedLogs(), AppendedLogs(m_commands[1]));
}

// The record path as the shell would find it: only what it can append to
// without following a link or waiting goes on to the shell.
struct RecordFileCase : OddFileCase {
    // True when both CheckRecordFile and DropTornTail return 0 for the entry, false when both
    // return -1.
    bool accepted;
};

class RecordFileTest : public RecordTest, public ::testing::WithParamInterface<RecordFileCase> {};

TEST_P(RecordFileTest, OnlyAMissingOrRegularFileOrADirectoryGoesOn) {
    const RecordFileCase& c = GetParam();
    const std::string path = m_tmp.Path("entry");
    // Kept in a variable so that whatever the entry needs open lasts until the checks are done.
    HeldFd held = c.make(path);
    EXPECT_EQ(CheckRecordFile(path.c_str()), c.accepted ? 0 : -1);
    // An accepted entry is passed without a word; a refused one gives exactly one error that names
    // the path.
    if (c.accepted) {
        EXPECT_TRUE(CapturedLogs().empty());
    } else {
        EXPECT_EQ(CapturedLogs(),
                  (std::vector<LogEntry>{
                      {LOG_ERR, LOG_USER,
                       "Record file " + path + " is not a regular file, not written."}}));
    }
}

// Used by both RecordFileTest tests. The repair test looks for the suffixes "-target" and
// "-absent", so they must be changed in both places. A directory counts as accepted; the append to
// it is left to fail in the shell.
const RecordFileCase kRecordFileCases[] = {
    {{"Missing", [](const std::string&) { return HeldFd(); }}, true},
    {{"Regular",
      [](const std::string& path) {
          WriteFile(path, "x\n");
          return HeldFd();
      }},
     true},
    {{"Directory", MakeDirectory}, true},
    {{"LinkToAFile",
      [](const std::string& path) {
          WriteFile(path + "-target", "root only\n");
          return MakeLink(path + "-target", path);
      }},
     false},
    {{"LinkToNothing", [](const std::string& path) { return MakeLink(path + "-absent", path); }},
     false},
    {{"LinkToADirectory", [](const std::string& path) { return MakeLink("/tmp", path); }}, false},
    {{"Fifo", MakeFifo}, false},
    {{"Socket", MakeSocket}, false},
    {{"Tty", MakeTtyLink}, false},
};

INSTANTIATE_TEST_SUITE_P(Entries, RecordFileTest, ::testing::ValuesIn(kRecordFileCases),
                         CaseName());

// What a full or failing disk or a power cut leaves after the last newline
// goes before the next append; whole lines stay byte for byte.
struct TailCase : NamedCase {
    std::string before;
    std::string after;
};

class RecordTailTest : public RecordTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(RecordTailTest, WhateverFollowsTheLastNewlineIsDropped) {
    const TailCase& c = GetParam();
    WriteFile(m_target, c.before);
    EXPECT_EQ(DropTornTail(m_target.c_str()), 0);
    EXPECT_EQ(Target(), c.after);
    // Taken from the table, not from the file. The torn line of the table has 29 characters of
    // prefix and 3 of "AP ", so its log must say 32 bytes.
    const size_t dropped = c.before.size() - c.after.size();
    if (dropped == 0) {
        EXPECT_TRUE(CapturedLogs().empty());
    } else {
        EXPECT_EQ(CapturedLogs(),
                  (std::vector<LogEntry>{{LOG_INFO, LOG_USER,
                                          "Record file " + m_target + " ended in a torn line, " +
                                              std::to_string(dropped) + " bytes dropped."}}));
    }
}

const std::string kTwoLines =
    "[2026-12-25 04:50:45][Info]: first\n[2026-12-25 04:50:47][Info]: second\n";

INSTANTIATE_TEST_SUITE_P(
    Tails, RecordTailTest,
    ::testing::Values(
        TailCase{"WholeLines", kTwoLines, kTwoLines}, TailCase{"Empty", "", ""},
        TailCase{"TornLine", kTwoLines + "[2026-12-25 04:50:49][Info]: AP ", kTwoLines},
        // Beyond one read of the search backwards.
        TailCase{"ZerosAfterTheLastNewline", kTwoLines + std::string(10000, '\0'), kTwoLines},
        TailCase{"NoNewlineAtAll", "[2026-12-25 04:50:49][Info]: AP ", ""},
        TailCase{"OnlyANewline", "\n", "\n"}),
    CaseName());

// A missing file counts as nothing to repair: the result is 0, without a log and without a file.
TEST_F(RecordTest, MissingRecordIsNotCreatedByTheRepair) {
    EXPECT_EQ(DropTornTail(m_target.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(m_target));
    EXPECT_TRUE(CapturedLogs().empty());
}

// Nothing but the regular file at the path itself is touched: not the target
// of a link planted there, whatever it holds.
TEST_P(RecordFileTest, RepairTouchesOnlyTheRegularFileAtThePath) {
    const RecordFileCase& c = GetParam();
    const std::string path = m_tmp.Path("entry");
    HeldFd held = c.make(path);
    const std::string torn = "whole\ntorn";
    // Only the link to a file has such a target. It gets a torn tail, so a repair that followed
    // the link would cut it to "whole" and its newline.
    if (std::filesystem::exists(path + "-target")) {
        WriteFile(path + "-target", torn);
    }
    EXPECT_EQ(DropTornTail(path.c_str()), c.accepted ? 0 : -1);
    if (std::filesystem::exists(path + "-target")) {
        EXPECT_EQ(ReadFile(path + "-target"), torn);
    }
    // Opening the dangling link with a creating flag would make this file.
    EXPECT_FALSE(std::filesystem::exists(path + "-absent"));
    if (!c.accepted) {
        EXPECT_EQ(CapturedLogs(),
                  (std::vector<LogEntry>{
                      {LOG_ERR, LOG_USER,
                       "Record file " + path + " is not a regular file, not written."}}));
    }
}

// Making a device node needs privileges, so the one that every system has serves here instead of
// an entry in the temporary directory.
TEST_F(RecordTest, DeviceIsRefused) {
    EXPECT_EQ(CheckRecordFile("/dev/null"), -1);
    EXPECT_EQ(
        CapturedLogs(),
        (std::vector<LogEntry>{
            {LOG_ERR, LOG_USER, "Record file /dev/null is not a regular file, not written."}}));
}

// Within one process, as the daemon runs for months: a zone set after the
// first line counts from the next line on.
TEST_F(RecordTest, TimeStampFollowsAZoneChange) {
    const char* saved = getenv("TZ");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string saved_tz = saved != nullptr ? saved : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    Record(INFO, "before");
    // In TZ the sign is reversed: XXX-5 is five hours ahead of UTC. There is no tzset() before the
    // next Record, so the record has to pick up the new zone by itself.
    setenv("TZ", "XXX-5", 1);
    Record(INFO, "after");
    // Put back before the first ASSERT, which would leave the test early and hand the changed zone
    // on to later tests.
    if (saved != nullptr) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    std::istringstream file(Target());
    std::vector<time_t> stamps;
    for (std::string line; std::getline(file, line);) {
        // Zeroed first, because strptime fills in only the fields that its format names.
        struct tm fields = {};
        ASSERT_NE(strptime(line.c_str(), "[%Y-%m-%d %H:%M:%S]", &fields), nullptr) << line;
        // Both stamps are read as if they were UTC, so their difference is that of the wall
        // clocks: five hours although the calls are moments apart.
        stamps.push_back(timegm(&fields));
    }
    ASSERT_EQ(stamps.size(), 2u);
    // Five hours ahead, give or take the few seconds between the two lines.
    EXPECT_NEAR(static_cast<double>(stamps[1] - stamps[0]), 5 * 3600.0, 60.0);
}

// With the "Info" prefix of 29 characters and the 36 of "echo \"\" >> "
// and the path, a command fits its 255 characters while the escaped line has
// at most 219.
struct LengthCase : NamedCase {
    std::string message;
    size_t kept;         // characters of the message that stay in the line
    // Otherwise the full length that the refusal must report, escapes included.
    int command_length;  // 0 when the command fits and runs
};

class RecordLength : public RecordTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(RecordLength, FitsWholeOrIsRefusedWithoutAShell) {
    const LengthCase& c = GetParam();
    Record(INFO, "%s", c.message.c_str());
    // What is expected of the message once the line is cut. It is the unescaped text, as both the
    // file and the log show it.
    const std::string message = c.message.substr(0, c.kept);
    if (c.command_length == 0) {
        EXPECT_TRUE(IsLine(OnlyLine(Target()), "Info", message));
        ASSERT_EQ(m_commands.size(), 1u);
        // Holds because the table's fitting cases all fill the command to its last character.
        EXPECT_EQ(m_commands[0].size(), 255u);
        return;
    }
    EXPECT_TRUE(m_commands.empty());
    // No command was run, so no file may have appeared either.
    EXPECT_FALSE(std::filesystem::exists(m_target));
    const std::vector<LogEntry>& logs = CapturedLogs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0], (LogEntry{LOG_ERR, LOG_USER,
                                 "Record command too long (" + std::to_string(c.command_length) +
                                     " characters), not run."}));
    const std::string prefix = NotWritten("");
    EXPECT_EQ(logs[1].priority, LOG_ERR);
    ASSERT_EQ(logs[1].message.compare(0, prefix.size(), prefix), 0) << logs[1].message;
    EXPECT_TRUE(IsLine(logs[1].message.substr(prefix.size()), "Info", message));
}

// 190 letters give 29 + 190 = 219 and a command of 255; one more gives 256. The line is cut at 255
// characters, so 300 letters keep 226 and report 255 + 36 = 291. A dollar takes 2 characters once
// escaped and a backslash 4, as shell and echo each halve them: 29 + 187 + 4 = 220.
INSTANTIATE_TEST_SUITE_P(
    Limits, RecordLength,
    ::testing::Values(LengthCase{"Line219", std::string(190, 'a'), 190, 0},
                      LengthCase{"Line220", std::string(191, 'a'), 191, 256},
                      LengthCase{"Line255", std::string(226, 'a'), 226, 291},
                      LengthCase{"MessageCutAt255", std::string(300, 'a'), 226, 291},
                      LengthCase{"DollarEscapedTo219", std::string(188, 'a') + "$", 189, 0},
                      LengthCase{"DollarEscapedTo220", std::string(189, 'a') + "$", 190, 256},
                      LengthCase{"BackslashEscapedTo219", std::string(186, 'a') + "\\", 187, 0},
                      LengthCase{"BackslashEscapedTo220", std::string(187, 'a') + "\\", 188, 256}),
    CaseName());

}  // namespace
