// SPDX-License-Identifier: Apache-2.0
// Record of TarnValeRecord.cpp: the line and its tag, the echo command and
// its escaping, the checks of the record path, the length limit and the
// time stamp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Capture.h"
#include "NamedCase.h"
#include "OddFiles.h"
#include "ShellLogs.h"
#include "TarnValeRecord.h"
#include "TempDir.h"

namespace {

// A command is kHead, then the escaped line, then kRedirect, which ends in this path. kPath has to
// stay above kRedirect, since constants of one file are initialized from top to bottom and
// kRedirect copies it.
const std::string kPath = TARNVALE_RECORD_PATH;
const std::string kHead = TEXT_RECORD_COMMAND_HEAD;
const std::string kRedirect = TEXT_RECORD_COMMAND_TAIL + kPath;

// Returns the raw wait status, as system() does, so a shell that exits with 2 gives 0x200 and not
// 2. A failed fork or wait gives -1, and status is not read then.
int RunShell(const std::string& cmd) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        // Reached when the exec fails. _exit keeps the forked copy of the test program from
        // running its exit handlers and flushing the parent's buffered output a second time; 127
        // is what system() reports for a shell that could not be run.
        _exit(127);
    }
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid ? status : -1;
}

// Uses the zone of the process at the time of the call, so a stamp can be compared with a recorded
// one only while the zone is the one the line was written in.
std::string Stamp(time_t t) {
    struct tm local_time;
    localtime_r(&t, &local_time);
    char text[32];
    strftime(text, sizeof(text), TEXT_RECORD_TIME, &local_time);
    return text;
}

// Every command that Record hands to system() is kept, and run by the real
// /bin/sh with the record path swapped for a file in a temporary directory.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSystemHook([this](const char* cmd) {
            std::string run = cmd;
            // Kept before the path is swapped, so the tests compare the command exactly as Record
            // built it.
            m_commands.push_back(run);
            // The size is compared first, because the subtraction would wrap around for a command
            // shorter than the redirect. A command that does not end in the redirect fails the
            // test and is not run, so no shell writes to a place the test did not choose.
            if (run.size() < kRedirect.size() ||
                run.compare(run.size() - kRedirect.size(), kRedirect.size(), kRedirect) != 0) {
                ADD_FAILURE() << "not an append to the record file: " << run;
                return -1;
            }
            // Replaces just the path at the end; the escaped text before it reaches the shell
            // unchanged. m_target is read when the command runs, so a test may point it elsewhere
            // between two calls.
            run.replace(run.size() - kPath.size(), kPath.size(), m_target);
            return RunShell(run);
        });
        ClearLogs();
        // The lower bound for the stamps that IsLine accepts, so it has to be taken before the
        // test body records anything.
        m_before = time(nullptr);
    }
    // The hook holds a pointer to this fixture, so it has to go before the fixture is destroyed.
    void TearDown() override { SetSystemHook(nullptr); }

    std::string Target() { return ReadFile(m_target); }

    // Checks that `line` is the head with a time stamp of the test's own run
    // and `tag`, then `message`.
    ::testing::AssertionResult IsLine(const std::string& line, const std::string& tag,
                                      const std::string& message) {
        // The second in which the line was stamped is not known, so each one from SetUp to now is
        // tried. With SetUp at second 100 and the check at 102, the stamps of 100, 101 and 102 are
        // accepted.
        for (time_t t = m_before; t <= time(nullptr); ++t) {
            if (line == Filled(TEXT_RECORD_HEAD, Stamp(t).c_str(), tag.c_str()) + message) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure()
               << "\"" << line << "\" is not "
               << Filled(TEXT_RECORD_HEAD, "<a time of this run>", tag.c_str()) << message;
    }

    // The logs of a record that was appended.
    std::vector<LogEntry> AppendedLogs(const std::string& command) {
        // The command is expected at LOG_INFO whatever the priority of the record: that priority
        // shows in the tag of the line, not in the level of the log.
        return {{LOG_INFO, LOG_USER, command}, StatusValueLog(0), ScriptSucceededLog()};
    }

    std::string NotWritten(const std::string& line) {
        return Filled(TEXT_RECORD_NOT_WRITTEN, kPath.c_str(), line.c_str());
    }

    // Declared before m_dir and m_target because both are initialized from it, and members are
    // initialized in the order of their declaration.
    TempDir m_tmp{"tarnvale-record"};
    const std::string m_dir = m_tmp.Path();
    // Not const: a test may move it, and both the hook and Target() follow.
    std::string m_target = m_tmp.Path("tarnvale-record");
    std::vector<std::string> m_commands;
    time_t m_before;
};

// The line that the one command of the test wrote, taken from the file.
std::string OnlyLine(const std::string& file) {
    // Without a newline, end is npos and the whole text is returned; the failure is noted and the
    // caller's own checks still run. A second line or an empty file fails here too.
    const size_t end = file.find('\n');
    EXPECT_TRUE(end != std::string::npos && end + 1 == file.size())
        << "not exactly one line: \"" << file << "\"";
    return file.substr(0, end);
}

struct TagCase {
    unsigned int priority;
    const char* tag;
};

// The fixture is already a ::testing::Test through RecordTest, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class RecordTag : public RecordTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(RecordTag, LineCommandAndLogs) {
    const TagCase& c = GetParam();
    Record(c.priority, "tag check %d", 7);
    const std::string line = OnlyLine(Target());
    EXPECT_TRUE(IsLine(line, c.tag, "tag check 7"));
    ASSERT_EQ(m_commands.size(), 1u);
    // Holds without escaping because "tag check 7" and the head contain nothing special to the
    // shell. Texts that do are checked by what lands in the file.
    EXPECT_EQ(m_commands[0], kHead + line + kRedirect);
    EXPECT_EQ(CapturedLogs(), AppendedLogs(m_commands[0]));
}

// Besides the three named priorities, 3, 1000 and the largest unsigned value have to give the
// unknown tag, so a lookup by priority has to be bounded at the top.
INSTANTIATE_TEST_SUITE_P(
    Priorities, RecordTag,
    ::testing::Values(TagCase{INFO, TEXT_RECORD_TAG_INFO}, TagCase{DEBUG, TEXT_RECORD_TAG_DEBUG},
                      TagCase{ERROR, TEXT_RECORD_TAG_ERROR}, TagCase{3, TEXT_RECORD_TAG_UNKNOWN},
                      TagCase{1000, TEXT_RECORD_TAG_UNKNOWN},
                      TagCase{static_cast<unsigned int>(-1), TEXT_RECORD_TAG_UNKNOWN}));

class RecordText : public RecordTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RecordText, LandsInTheFileAsFormatted) {
    // The text goes in as an argument, not as the format, so its percent signs have to come out as
    // they are. "%n" in a format would make the formatter write through an argument that is not
    // there.
    Record(INFO, "%s", GetParam());
    EXPECT_TRUE(IsLine(OnlyLine(Target()), TEXT_RECORD_TAG_INFO, GetParam()));
    ASSERT_EQ(m_commands.size(), 1u);
    EXPECT_EQ(CapturedLogs(), AppendedLogs(m_commands[0]));
}

// Each text has to pass two readers unchanged: the shell, which expands $, backquotes and
// backslashes within double quotes, and the echo of /bin/sh, which in some shells expands \n and
// ends its output at \c.
INSTANTIATE_TEST_SUITE_P(ShellSpecial, RecordText,
                         ::testing::Values("$HOME ` \" \\c \\n", "$HOME", "`id`", "say \"hi\"",
                                           "\\c cut here?", "a\\nb", "two \\\\ backslashes",
                                           "ends in \\", "$(id) ${HOME:-x} $$ $1",
                                           "'single' !bang; & | < > * ? [a] # ~",
                                           "100% %d %s %n %%"));

TEST_F(RecordTest, PercentInTheFormatGivesOnePercentSign) {
    Record(INFO, "%d%% done", 50);
    EXPECT_TRUE(IsLine(OnlyLine(Target()), TEXT_RECORD_TAG_INFO, "50% done"));
}

TEST_F(RecordTest, TwoCallsAppendInOrderAfterEarlierContent) {
    std::ofstream(m_target) << "earlier run\n";
    Record(INFO, "first");
    Record(ERROR, "second");
    const std::string file = Target();
    ASSERT_EQ(file.compare(0, 12, "earlier run\n"), 0) << file;
    // "earlier run\n" is 12 characters long, so this is what the two calls appended.
    const std::string lines = file.substr(12);
    const size_t end_first = lines.find('\n');
    ASSERT_NE(end_first, std::string::npos) << file;
    EXPECT_TRUE(IsLine(lines.substr(0, end_first), TEXT_RECORD_TAG_INFO, "first"));
    EXPECT_TRUE(IsLine(OnlyLine(lines.substr(end_first + 1)), TEXT_RECORD_TAG_ERROR, "second"));
}

TEST_F(RecordTest, MissingDirectoryCreatesNothingAndTheNextCallTriesAgain) {
    const std::string dir = m_dir + "/data";
    m_target = dir + "/tarnvale-record";
    Record(INFO, "lost");

    ASSERT_EQ(m_commands.size(), 1u);
    const std::string command = m_commands[0];
    // Cuts the line out from between the head and the redirect. This gives the line itself only
    // because "lost" needs no escaping; an escaped text would come out with its backslashes.
    const std::string line =
        command.substr(kHead.size(), command.size() - kHead.size() - kRedirect.size());
    EXPECT_TRUE(IsLine(line, TEXT_RECORD_TAG_INFO, "lost"));
    EXPECT_FALSE(std::filesystem::exists(dir));
    // The shell cannot open the file and exits with 2, which is the wait status 0x200. The line is
    // then put into the error log, so its text is not lost with the failed append.
    EXPECT_EQ(CapturedLogs(), (std::vector<LogEntry>{{LOG_INFO, LOG_USER, command},
                                                     StatusValueLog(0x200),
                                                     ScriptFailedLog(2),
                                                     {LOG_ERR, LOG_USER, NotWritten(line)}}));

    // The refused line is not retried: once the directory is there, the file holds "kept" alone,
    // as OnlyLine checks.
    ClearLogs();
    std::filesystem::create_directory(dir);
    Record(INFO, "kept");
    EXPECT_TRUE(IsLine(OnlyLine(Target()), TEXT_RECORD_TAG_INFO, "kept"));
    ASSERT_EQ(m_commands.size(), 2u);
    EXPECT_EQ(CapturedLogs(), AppendedLogs(m_commands[1]));
}

// The record path as the shell would find it: only what it can append to
// without following a link or waiting goes on to the shell.
struct RecordFileCase : OddFileCase {
    bool accepted;
};

class RecordFileTest : public RecordTest, public ::testing::WithParamInterface<RecordFileCase> {};

TEST_P(RecordFileTest, OnlyAMissingOrRegularFileOrADirectoryGoesOn) {
    const RecordFileCase& c = GetParam();
    const std::string path = m_tmp.Path("entry");
    // Held until the test ends, so a descriptor that the entry depends on stays open during the
    // check.
    HeldFd held = c.make(path);
    EXPECT_EQ(CheckRecordFile(path.c_str()), c.accepted ? 0 : -1);
    if (c.accepted) {
        EXPECT_TRUE(CapturedLogs().empty());
    } else {
        EXPECT_EQ(CapturedLogs(),
                  (std::vector<LogEntry>{
                      {LOG_ERR, LOG_USER, Filled(TEXT_RECORD_NOT_REGULAR, path.c_str())}}));
    }
}

// The suffixes "-target" and "-absent" are also used by RepairTouchesOnlyTheRegularFileAtThePath,
// which looks for files of these names; change them in both places. A directory is accepted but a
// link to one is not, so the entry itself is judged and not what it leads to.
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

// What a full or failing disk or a power cut leaves after the last newline,
// a torn record line and zeros, goes before the next append; anything else
// there is another's and stays, ended with a newline so that no line is
// glued to it. Whole lines stay byte for byte.
enum class Repair { kNone, kDropped, kKept };

struct TailCase : NamedCase {
    std::string before;
    std::string after;
    Repair repair;
};

class RecordTailTest : public RecordTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(RecordTailTest, OnlyATornLineIsDroppedAndAnyOtherTailEndedWithANewline) {
    const TailCase& c = GetParam();
    WriteFile(m_target, c.before);
    EXPECT_EQ(DropTornTail(m_target.c_str()), 0);
    // EXPECT_TRUE instead of EXPECT_EQ, so that a failure prints a size and not the content, which
    // is a megabyte in one case.
    EXPECT_TRUE(Target() == c.after) << "not as expected, " << Target().size() << " bytes";
    std::vector<LogEntry> logs;
    // The log gives the number of bytes cut off: for TornLineAndZeros, the 32 characters of kTorn
    // and 300 zeros make 332. A file that needs no repair logs nothing.
    if (c.repair == Repair::kDropped) {
        logs = {{LOG_INFO, LOG_USER,
                 Filled(TEXT_RECORD_TAIL_DROPPED, m_target.c_str(),
                        static_cast<long long>(c.before.size() - c.after.size()))}};
    } else if (c.repair == Repair::kKept) {
        logs = {{LOG_INFO, LOG_USER, Filled(TEXT_RECORD_TAIL_KEPT, m_target.c_str())}};
    }
    EXPECT_EQ(CapturedLogs(), logs);
}

const std::string kTwoLines =
    "[2026-12-25 04:50:45][Info]: first\n[2026-12-25 04:50:47][Info]: second\n";
const std::string kTorn = "[2026-12-25 04:50:49][Info]: AP ";
// A torn line takes less than a line's 255 bytes with its newline.
const std::string kLongestTorn = "[" + std::string(253, 'a');

TailCase Kept(const char* name, const std::string& before) {
    return TailCase{name, before, before + "\n", Repair::kKept};
}

// The cases stand in pairs around each limit. A tail of 254 characters is dropped and one of 255
// is kept; 10000 zeros are dropped and 70000 are kept. A tail that looks like a torn line is still
// kept when no newline comes before it, when it holds carriage returns, or when a zero is followed
// by more text.
INSTANTIATE_TEST_SUITE_P(
    Tails, RecordTailTest,
    ::testing::Values(TailCase{"WholeLines", kTwoLines, kTwoLines, Repair::kNone},
                      TailCase{"Empty", "", "", Repair::kNone},
                      TailCase{"OnlyANewline", "\n", "\n", Repair::kNone},
                      TailCase{"TornLine", kTwoLines + kTorn, kTwoLines, Repair::kDropped},
                      TailCase{"LongestTornLine", kTwoLines + kLongestTorn, kTwoLines,
                               Repair::kDropped},
                      TailCase{"ZerosAfterTheLastNewline", kTwoLines + std::string(10000, '\0'),
                               kTwoLines, Repair::kDropped},
                      TailCase{"TornLineAndZeros", kTwoLines + kTorn + std::string(300, '\0'),
                               kTwoLines, Repair::kDropped},
                      Kept("NoNewlineAtAll", kTorn),
                      Kept("MegabyteWithoutNewline", std::string(1 << 20, 'x')),
                      Kept("TailLongerThanALine", kTwoLines + kLongestTorn + "a"),
                      Kept("CarriageReturnLines", kTwoLines + "[one\r[two\r"),
                      Kept("NotALineStart", kTwoLines + "\x1f\x8b\x08"),
                      Kept("ZeroWithinTheTail", kTwoLines + "[a" + std::string(1, '\0') + "b"),
                      Kept("ZerosBeyondWhatIsRead", kTwoLines + std::string(70000, '\0'))),
    CaseName());

// Where truncating is refused (an append-only file), the torn line stays as
// a line of its own.
TEST_F(RecordTest, TornLineThatCannotBeDroppedIsEndedWithANewline) {
    WriteFile(m_target, kTwoLines + kTorn);
    int fd = open(m_target.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The flags are read first so that the file's other attributes survive the change. Setting
    // this one takes a privilege and a file system that knows it; where either is missing, the
    // test is skipped.
    const bool append_only = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                             (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!append_only) {
        (void)close(fd);
        GTEST_SKIP() << "no append-only attribute here: " << strerror(errno);
    }
    const int result = DropTornTail(m_target.c_str());
    // Taken off before the checks, whatever their outcome: an append-only file cannot be unlinked,
    // so the temporary directory could not be cleared.
    flags &= ~FS_APPEND_FL;
    (void)ioctl(fd, FS_IOC_SETFLAGS, &flags);
    (void)close(fd);
    EXPECT_EQ(result, 0);
    // Truncating fails with EPERM while appending still works, so the newline goes in and the
    // repair counts as done: the result is 0, with the failed cut in the log.
    EXPECT_EQ(Target(), kTwoLines + kTorn + "\n");
    EXPECT_EQ(CapturedLogs(), (std::vector<LogEntry>{{LOG_ERR, LOG_USER,
                                                      Filled(TEXT_RECORD_TAIL_STUCK,
                                                             m_target.c_str(), strerror(EPERM))}}));
}

// The record's directory and the record itself as an integrator or an
// attacker may leave them: a line goes only where nobody but root can
// change what the record path names.
struct PlaceCase : NamedCase {
    std::function<void(const std::string& dir, const std::string& record)> make;
    // Relative to the temporary directory; empty stands for that directory itself. Not looked at
    // when cause is nullptr.
    const char* where;  // where the cause lies, in the temporary directory
    const char* cause;  // nullptr when the line may go
};

class RecordPlaceTest : public RecordTest, public ::testing::WithParamInterface<PlaceCase> {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        ASSERT_EQ(mkdir(m_place.c_str(), 0755), 0);
        WriteFile(m_record, "whole\n");
        // Sets the mode outright, since the one WriteFile leaves may depend on the umask.
        ASSERT_EQ(chmod(m_record.c_str(), 0644), 0);
        // The last call's cause is not logged again: start from a good place.
        ASSERT_EQ(CheckRecordPlace(m_place.c_str(), m_record.c_str()), 0);
    }

    const std::string m_place = m_tmp.Path("data");
    const std::string m_record = m_place + "/tarnvale-record";
};

TEST_P(RecordPlaceTest, OnlyAPlaceNobodyButRootCanChangeIsWritten) {
    const PlaceCase& c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give a file away";
    }
    c.make(m_place, m_record);
    EXPECT_EQ(CheckRecordPlace(m_place.c_str(), m_record.c_str()), c.cause == nullptr ? 0 : -1);
    std::vector<LogEntry> logs;
    if (c.cause != nullptr) {
        // The log names the record path as it was asked for, then the entry at fault after links
        // are followed. For where "data-real" that is the temporary directory, a slash and
        // "data-real"; for an empty where no slash is added.
        logs = {
            {LOG_ERR, LOG_USER,
             Filled(TEXT_RECORD_PLACE_OPEN, m_record.c_str(),
                    (m_tmp.Path() + (*c.where != '\0' ? "/" : "") + c.where).c_str(), c.cause)}};
    }
    EXPECT_EQ(CapturedLogs(), logs);
    // The check may only look, so the content has to be as SetUp wrote it. NoRecordYet has removed
    // the file, hence the condition.
    if (std::filesystem::exists(m_record)) {
        EXPECT_EQ(ReadFile(m_record), "whole\n");
    }
}

void Mode(const std::string& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// lchown changes a link itself and not its target, which the case with another user's link needs.
// A case that means the target has to name it, as in dir + "-real". 4242 stands for an owner other
// than root.
void GiveAway(const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), 4242, 4242), 0) << path;
}

// `dir` becomes dir-real, reached as via/dir-real, where via links back to
// the directory above by its absolute path.
void LinkThroughAbsoluteLink(const std::string& dir) {
    const std::string above = dir.substr(0, dir.rfind('/'));
    const std::string name = dir.substr(above.size() + 1);
    ASSERT_EQ(rename(dir.c_str(), (dir + "-real").c_str()), 0);
    ASSERT_EQ(symlink(above.c_str(), (above + "/via").c_str()), 0);
    ASSERT_EQ(symlink(("via/" + name + "-real").c_str(), dir.c_str()), 0);
}

// A sticky directory is refused as the record's own directory, where others could still create
// entries, but accepted above it when the entry in it is root's, since the sticky bit keeps others
// from renaming or removing that entry. An entry of another user there is refused, and the log
// names the sticky directory and not the entry.
INSTANTIATE_TEST_SUITE_P(
    Places, RecordPlaceTest,
    ::testing::Values(
        PlaceCase{"RootOnly", [](const std::string&, const std::string&) {}, "", nullptr},
        PlaceCase{"NoRecordYet",
                  [](const std::string&, const std::string& record) { unlink(record.c_str()); }, "",
                  nullptr},
        PlaceCase{"RecordReadableByAll",
                  [](const std::string&, const std::string& record) { Mode(record, 0444); }, "",
                  nullptr},
        PlaceCase{"DirectoryWritableByAll",
                  [](const std::string& dir, const std::string&) { Mode(dir, 0777); }, "data",
                  TEXT_PLACE_SHARED},
        PlaceCase{"DirectoryWritableByItsGroup",
                  [](const std::string& dir, const std::string&) { Mode(dir, 0775); }, "data",
                  TEXT_PLACE_SHARED},
        PlaceCase{"StickyDirectoryWritableByAll",
                  [](const std::string& dir, const std::string&) { Mode(dir, 01777); }, "data",
                  TEXT_PLACE_SHARED},
        PlaceCase{"DirectoryOfAnotherUser",
                  [](const std::string& dir, const std::string&) { GiveAway(dir); }, "data",
                  TEXT_PLACE_NOT_ROOTS},
        // A link is followed as the shell follows it, to a place of root's.
        PlaceCase{"DirectoryALink",
                  [](const std::string& dir, const std::string&) {
                      ASSERT_EQ(rename(dir.c_str(), (dir + "-real").c_str()), 0);
                      ASSERT_EQ(symlink("data-real", dir.c_str()), 0);
                  },
                  "", nullptr},
        PlaceCase{"DirectoryALinkToAPlaceOfAnotherUser",
                  [](const std::string& dir, const std::string&) {
                      ASSERT_EQ(rename(dir.c_str(), (dir + "-real").c_str()), 0);
                      ASSERT_EQ(symlink("data-real", dir.c_str()), 0);
                      GiveAway(dir + "-real");
                  },
                  "data-real", TEXT_PLACE_NOT_ROOTS},
        // A link met on the way to another link's target: what follows it
        // is walked after its own target, here an absolute one.
        PlaceCase{"DirectoryALinkThroughAnAbsoluteLink",
                  [](const std::string& dir, const std::string&) { LinkThroughAbsoluteLink(dir); },
                  "", nullptr},
        PlaceCase{"DirectoryALinkThroughAnAbsoluteLinkToAPlaceOfAnotherUser",
                  [](const std::string& dir, const std::string&) {
                      LinkThroughAbsoluteLink(dir);
                      GiveAway(dir + "-real");
                  },
                  "data-real", TEXT_PLACE_NOT_ROOTS},
        PlaceCase{"DirectoryInADirectoryWritableByAll",
                  [](const std::string& dir, const std::string&) {
                      Mode(dir.substr(0, dir.rfind('/')), 0777);
                  },
                  "", TEXT_PLACE_SHARED},
        PlaceCase{"DirectoryOfRootsInAStickyDirectoryWritableByAll",
                  [](const std::string& dir, const std::string&) {
                      Mode(dir.substr(0, dir.rfind('/')), 01777);
                  },
                  "", nullptr},
        PlaceCase{"DirectoryALinkOfAnotherUserInAStickyDirectory",
                  [](const std::string& dir, const std::string&) {
                      Mode(dir.substr(0, dir.rfind('/')), 01777);
                      ASSERT_EQ(rename(dir.c_str(), (dir + "-real").c_str()), 0);
                      ASSERT_EQ(symlink("data-real", dir.c_str()), 0);
                      GiveAway(dir);
                  },
                  "", TEXT_PLACE_SHARED},
        PlaceCase{"RecordRefusedInTheLinksTarget",
                  [](const std::string& dir, const std::string& record) {
                      // Has to come before the rename or after the link is made: in between, the
                      // record path leads nowhere and chmod would fail.
                      Mode(record, 0666);
                      ASSERT_EQ(rename(dir.c_str(), (dir + "-real").c_str()), 0);
                      ASSERT_EQ(symlink("data-real", dir.c_str()), 0);
                  },
                  "data-real/tarnvale-record", TEXT_PLACE_SHARED},
        PlaceCase{"RecordWritableByAll",
                  [](const std::string&, const std::string& record) { Mode(record, 0666); },
                  "data/tarnvale-record", TEXT_PLACE_SHARED},
        PlaceCase{"RecordOfAnotherUser",
                  [](const std::string&, const std::string& record) { GiveAway(record); },
                  "data/tarnvale-record", TEXT_PLACE_NOT_ROOTS},
        PlaceCase{
            "RecordHardLinked",
            [](const std::string& dir,
               const std::string&
                   record) { ASSERT_EQ(link(record.c_str(), (dir + "/elsewhere").c_str()), 0); },
            "data/tarnvale-record", TEXT_PLACE_LINKED}),
    CaseName());

// The refused lines are logged every tick; their cause only when it changes.
TEST_F(RecordPlaceTest, TheCauseIsLoggedOnceUntilItChanges) {
    const auto check = [this] { return CheckRecordPlace(m_place.c_str(), m_record.c_str()); };
    const LogEntry dir_shared{
        LOG_ERR, LOG_USER,
        Filled(TEXT_RECORD_PLACE_OPEN, m_record.c_str(), m_place.c_str(), TEXT_PLACE_SHARED)};
    const LogEntry record_shared{
        LOG_ERR, LOG_USER,
        Filled(TEXT_RECORD_PLACE_OPEN, m_record.c_str(), m_record.c_str(), TEXT_PLACE_SHARED)};
    // Four refusals give three logs. The second check repeats the cause of the first and adds
    // nothing; moving the fault from the directory to the record is a new cause. The accepted
    // check in between clears what was remembered, so the same record fault is logged again.
    Mode(m_place, 0777);
    EXPECT_EQ(check(), -1);
    EXPECT_EQ(check(), -1);
    Mode(m_place, 0755);
    Mode(m_record, 0666);
    EXPECT_EQ(check(), -1);
    Mode(m_record, 0644);
    EXPECT_EQ(check(), 0);
    Mode(m_record, 0666);
    EXPECT_EQ(check(), -1);
    EXPECT_EQ(CapturedLogs(), (std::vector<LogEntry>{dir_shared, record_shared, record_shared}));
}

TEST_F(RecordTest, MissingRecordIsNotCreatedByTheRepair) {
    // A missing record has nothing to repair and counts as success, so a first append is not held
    // back.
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
    // The tail does not start like a record line, so a repair that followed the link would not cut
    // it but add a newline; the comparison below would catch either change.
    const std::string torn = "whole\ntorn";
    if (std::filesystem::exists(path + "-target")) {
        WriteFile(path + "-target", torn);
    }
    EXPECT_EQ(DropTornTail(path.c_str()), c.accepted ? 0 : -1);
    if (std::filesystem::exists(path + "-target")) {
        EXPECT_EQ(ReadFile(path + "-target"), torn);
    }
    // Opening a dangling link with O_CREAT would create its target, so the absent file has to stay
    // absent.
    EXPECT_FALSE(std::filesystem::exists(path + "-absent"));
    if (!c.accepted) {
        EXPECT_EQ(CapturedLogs(),
                  (std::vector<LogEntry>{
                      {LOG_ERR, LOG_USER, Filled(TEXT_RECORD_NOT_REGULAR, path.c_str())}}));
    }
}

TEST_F(RecordTest, DeviceIsRefused) {
    EXPECT_EQ(CheckRecordFile("/dev/null"), -1);
    EXPECT_EQ(
        CapturedLogs(),
        (std::vector<LogEntry>{{LOG_ERR, LOG_USER, Filled(TEXT_RECORD_NOT_REGULAR, "/dev/null")}}));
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
    // In a POSIX TZ the sign is reversed: "XXX-5" is five hours ahead of UTC. There is no tzset()
    // after it on purpose of the check: localtime_r need not read TZ again, so Record has to see
    // to that itself.
    setenv("TZ", "XXX-5", 1);
    Record(INFO, "after");
    // Put back before the first ASSERT, which would leave the test at once and hand the changed
    // zone to the tests after it.
    if (saved != nullptr) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    std::istringstream file(Target());
    std::vector<time_t> stamps;
    for (std::string line; std::getline(file, line);) {
        struct tm fields = {};
        ASSERT_NE(strptime(line.c_str(), "[%Y-%m-%d %H:%M:%S]", &fields), nullptr) << line;
        // Both stamps are read as if they were UTC, so the difference of the zones stays in the
        // result: 5 * 3600 = 18000 seconds, plus the time between the calls.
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
    // Otherwise the length that the refused command would have had, as the log reports it. For 191
    // characters that is 36 + 29 + 191 = 256, one over the limit.
    int command_length;  // 0 when the command fits and runs
};

class RecordLength : public RecordTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(RecordLength, FitsWholeOrIsRefusedWithoutAShell) {
    const LengthCase& c = GetParam();
    Record(INFO, "%s", c.message.c_str());
    const std::string message = c.message.substr(0, c.kept);
    if (c.command_length == 0) {
        EXPECT_TRUE(IsLine(OnlyLine(Target()), TEXT_RECORD_TAG_INFO, message));
        ASSERT_EQ(m_commands.size(), 1u);
        // Holds because the cases that fit are chosen to fill the command exactly; a shorter
        // message needs another check here.
        EXPECT_EQ(m_commands[0].size(), 255u);
        return;
    }
    EXPECT_TRUE(m_commands.empty());
    EXPECT_FALSE(std::filesystem::exists(m_target));
    const std::vector<LogEntry>& logs = CapturedLogs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0], (LogEntry{LOG_ERR, LOG_USER,
                                 Filled(TEXT_RECORD_COMMAND_TOO_LONG, c.command_length)}));
    // Serves as a prefix only while the line stands last in TEXT_RECORD_NOT_WRITTEN. What follows
    // it in the log is the line before escaping, so it is compared with the plain message.
    const std::string prefix = NotWritten("");
    EXPECT_EQ(logs[1].priority, LOG_ERR);
    ASSERT_EQ(logs[1].message.compare(0, prefix.size(), prefix), 0) << logs[1].message;
    EXPECT_TRUE(IsLine(logs[1].message.substr(prefix.size()), TEXT_RECORD_TAG_INFO, message));
}

// The line is cut at 255 characters before it is escaped: of 300 characters 226 stay, 29 + 226 =
// 255, and the command would have 291. A dollar sign takes two characters in the command and a
// backslash four, once for the shell and once for echo, so 186 + 4 fills the same 190 as 188 + 2.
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
