// SPDX-License-Identifier: Apache-2.0
// The board's aging sensor against a temporary board directory: what each
// file content reads as, how failures and recoveries are logged, and that no
// reading makes the tick do aging work it should not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "BoardAgingSensor.h"
#include "Capture.h"
#include "Fakes.h"
#include "Filled.h"
#include "Lines.h"
#include "NamedCase.h"
#include "OddFiles.h"
#include "TempDir.h"
#include "TimeHandler.h"

namespace {

// Gives a test its own temporary board directory and an empty log. The parameterized fixtures
// below add WithParamInterface to it instead of using TestWithParam, which would bring in
// testing::Test a second time.
class BoardDir : public testing::Test {
protected:
    // The captured log belongs to the process and outlives a test. Several tests compare it whole,
    // so messages from an earlier one would make them fail.
    void SetUp() override { ClearLogs(); }

    std::string Path(const std::string& entry) const { return m_tmp.Path(entry); }
    // What a failed and a recovered read of an entry log, as Describe shows it.
    std::string ReadFailed(const std::string& entry, const char* reason) const {
        // The prefix is the one Describe gives LOG_ERR, so the result compares directly with a
        // described entry. The full path is filled in, which also ties the message to this test's
        // directory.
        return "err:" + Filled(TEXT_SENSOR_READ_FAILED, Path(entry).c_str(), reason);
    }
    std::string Recovered(const std::string& entry) const {
        return "info:" + Filled(TEXT_SENSOR_RECOVERED, Path(entry).c_str());
    }
    void Write(const std::string& entry, const std::string& content) {
        WriteFile(Path(entry), content);
    }
    void Remove(const std::string& entry) { ASSERT_EQ(unlink(Path(entry).c_str()), 0); }

    // Must stay declared before m_dir, which is initialized from it. Its destructor removes the
    // directory, with whatever a test left there.
    TempDir m_tmp{"tarnvale-board"};
    const std::string m_dir = m_tmp.Path();
};

struct ParseCase : NamedCase {
    std::string text;
    // When false, the value field is not looked at; those rows hold 0 as filler.
    bool ok;
    int value;
};

class ParseSensorValueTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSensorValueTest, AcceptsOnlyOneWholeNumber) {
    const ParseCase& c = GetParam();
    // No row expects 12345, so a parse that reports success without storing a number is caught.
    int value = 12345;
    // The length is passed separately because one text contains a NUL; taken as a C string it
    // would end there and read as a plain 1.
    EXPECT_EQ(ParseSensorValue(c.text.data(), c.text.size(), &value), c.ok);
    if (c.ok) {
        EXPECT_EQ(value, c.value);
    }
}

// The limits come in pairs: 2147483647 is accepted and 2147483648 refused, and likewise on the
// negative side. The EmbeddedNul literal is split after \0 because "\02" would be a single octal
// escape; the explicit length 3 keeps the bytes after the NUL in the string.
const ParseCase kParseCases[] = {
    {"Zero", "0", true, 0},
    {"TrailingNewline", "750000\n", true, 750000},
    {"SurroundingBlanks", " \t-7 \r\n", true, -7},
    {"PlusSign", "+5", true, 5},
    {"LeadingZeros", "007", true, 7},
    {"Largest", "2147483647", true, INT_MAX},
    {"Smallest", "-2147483648", true, INT_MIN},
    {"JustTooLarge", "2147483648", false, 0},
    {"JustTooSmall", "-2147483649", false, 0},
    {"FarTooLarge", "99999999999999999999999", false, 0},
    {"Empty", "", false, 0},
    {"OnlyBlanks", " \n", false, 0},
    {"OnlySign", "-", false, 0},
    {"SignAfterBlankOnly", "- 5", false, 0},
    {"TwoSigns", "+-5", false, 0},
    {"Letters", "abc", false, 0},
    {"TrailingLetters", "12abc", false, 0},
    {"Fraction", "1.5", false, 0},
    {"Hexadecimal", "0x10", false, 0},
    {"TwoNumbers", "1 2", false, 0},
    {"EmbeddedNul",
     std::string("1\0"
                 "2",
                 3),
     false, 0},
};

// CaseName puts the row's name into the test name, so names within a table must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Texts, ParseSensorValueTest, testing::ValuesIn(kParseCases), CaseName());

// A file content, or none for a missing file, and the reason a failed read
// logs; an empty reason means the read succeeds.
struct ReadCase : NamedCase {
    // nullopt and "" are different cases: the first leaves no file, the second creates one of zero
    // length, and they fail for different reasons.
    std::optional<std::string> content;
    int degree;
    // Dereferenced by the test, so it must not be null even in rows that succeed.
    const char* reason;
};

class DegreeReadTest : public BoardDir, public testing::WithParamInterface<ReadCase> {};

TEST_P(DegreeReadTest, BothDegreesReadTheirOwnFile) {
    const ReadCase& c = GetParam();
    if (c.content) {
        Write("ap_aging_degree", *c.content);
        Write("cp_aging_degree", *c.content);
    }
    BoardAgingSensor sensor(m_dir);
    EXPECT_EQ(sensor.GetAPAgingDegree(), c.degree);
    EXPECT_EQ(sensor.GetCPAgingDegree(), c.degree);
    // One message per entry, in the order of the two calls above. For a readable content the list
    // stays empty, which also proves that a first successful read logs nothing, not even a
    // recovery.
    Lines expected;
    if (*c.reason != '\0') {
        for (const char* entry : {"ap_aging_degree", "cp_aging_degree"}) {
            expected.push_back(ReadFailed(entry, c.reason));
        }
    }
    EXPECT_EQ(Describe(CapturedLogs()), expected);
}

// A failed read shows as INT_MIN. The padded row is 402 bytes long and still reads as 42, so
// blanks must not use up the room for the number; the 10000 digits must be refused, not cut to a
// number that fits.
const ReadCase kReadCases[] = {
    {"Positive", "42\n", 42, ""},
    {"Negative", "-7", -7, ""},
    {"Largest", "2147483647\n", INT_MAX, ""},
    {"Missing", std::nullopt, INT_MIN, "No such file or directory"},
    {"Empty", "", INT_MIN, TEXT_NOT_WHOLE_NUMBER},
    {"Letters", "abc\n", INT_MIN, TEXT_NOT_WHOLE_NUMBER},
    {"TrailingLetters", "12abc\n", INT_MIN, TEXT_NOT_WHOLE_NUMBER},
    {"Fraction", "1.5\n", INT_MIN, TEXT_NOT_WHOLE_NUMBER},
    {"OutOfRange", "2147483648\n", INT_MIN, TEXT_NOT_WHOLE_NUMBER},
    {"PaddedWithBlanks", std::string(200, ' ') + "42" + std::string(200, '\n'), 42, ""},
    {"LongJunk", std::string(10000, '7'), INT_MIN, TEXT_NOT_WHOLE_NUMBER},
};

INSTANTIATE_TEST_SUITE_P(Contents, DegreeReadTest, testing::ValuesIn(kReadCases), CaseName());

struct VoltageCase : NamedCase {
    std::optional<std::string> content;
    float volts;  // NAN for a failed read
};

class VoltageReadTest : public BoardDir, public testing::WithParamInterface<VoltageCase> {};

TEST_P(VoltageReadTest, MicrovoltsBecomeVolts) {
    const VoltageCase& c = GetParam();
    if (c.content) {
        Write("pmic_microvolts", *c.content);
    }
    BoardAgingSensor sensor(m_dir);
    float volts = sensor.GetPMICVoltage();
    // NAN compares unequal even to itself, so a failed read needs its own branch.
    if (isnan(c.volts)) {
        EXPECT_TRUE(isnan(volts)) << volts;
        EXPECT_EQ(CapturedLogs().size(), 1u);
    } else {
        // An exact comparison on purpose: 0.75 has an exact float form, and 750000 microvolts must
        // give that value without a rounding error.
        EXPECT_EQ(volts, c.volts);
        EXPECT_TRUE(CapturedLogs().empty());
    }
}

const VoltageCase kVoltageCases[] = {
    {"NominalIsExactly075", "750000\n", 0.75f},
    {"OneMicrovoltAbove", "750001\n", 0.750001f},
    {"OneMicrovoltBelow", "749999\n", 0.749999f},
    {"Zero", "0\n", 0.0f},
    {"Negative", "-750000\n", -0.75f},
    {"Missing", std::nullopt, NAN},
    {"WrittenInVolts", "0.75\n", NAN},
    {"Letters", "abc\n", NAN},
    {"Empty", "", NAN},
};

INSTANTIATE_TEST_SUITE_P(Contents, VoltageReadTest, testing::ValuesIn(kVoltageCases), CaseName());

// Floats just above 0.75 lie about 0.00000006 apart, so one microvolt is some 17 steps and must
// survive the conversion.
TEST_F(BoardDir, OneMicrovoltOffIsNotNominal) {
    Write("pmic_microvolts", "750001\n");
    BoardAgingSensor sensor(m_dir);
    EXPECT_NE(sensor.GetPMICVoltage(), 0.75f);
}

TEST_F(BoardDir, ConstructorTouchesNoFile) {
    // The directory does not exist, so an attempt to read an entry while constructing would leave
    // an error in the log.
    BoardAgingSensor sensor(m_dir + "/absent");
    EXPECT_TRUE(CapturedLogs().empty());
}

// A reading that could wait would hold the tick for ever: the child is
// killed when it does not finish.
class NotARegularFileTest : public BoardDir, public testing::WithParamInterface<OddFileCase> {};

TEST_P(NotARegularFileTest, FailsAtOnceAndIsLoggedOnce) {
    // Kept until the test ends: closing the idle writer or the terminal's master early would turn
    // a read that waits into one that returns at once, and the case would no longer test waiting.
    HeldFd held = GetParam().make(Path("ap_aging_degree"));
    // Both reads use one sensor, so the second failure must stay silent. The child's messages come
    // back in its result; CapturedLogs here in the parent does not see them.
    ChildResult child = RunInChild([this] {
        BoardAgingSensor sensor(m_dir);
        printf("%d\n", sensor.GetAPAgingDegree());
        printf("%d\n", sensor.GetAPAgingDegree());
    });
    // A child killed after the timeout has status -1, which does not count as a normal exit, so a
    // blocking read fails here.
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.out, (Lines{"-2147483648", "-2147483648"}));
    EXPECT_EQ(Describe(child.logs), Lines{ReadFailed("ap_aging_degree", TEXT_NOT_REGULAR_FILE)});
}

// The make field is a plain function pointer, so the lambda must not capture anything. The link to
// /dev/zero must be judged by its target, whose data never ends.
const OddFileCase kNotRegularCases[] = {
    {"Directory", MakeDirectory},
    {"Fifo", MakeFifo},
    {"FifoWithIdleWriter", MakeFifoWithIdleWriter},
    {"Tty", MakeTtyLink},
    {"ZeroDevice", [](const std::string& path) { return MakeLink("/dev/zero", path); }},
};

INSTANTIATE_TEST_SUITE_P(Entries, NotARegularFileTest, testing::ValuesIn(kNotRegularCases),
                         CaseName());

// Run as a session leader, as under systemd: a tty opened without O_NOCTTY
// would become the daemon's terminal, and its hangup a SIGHUP to the daemon.
TEST_F(BoardDir, TtyDoesNotBecomeTheControllingTerminal) {
    HeldFd master = MakeTtyLink(Path("cp_aging_degree"));
    ChildResult child = RunInChild([this] {
        // Only a session leader without a terminal can gain one by opening it, so without this
        // step the test would pass whatever flags the sensor used. Exit code 3 tells a failed
        // setsid from other faults.
        if (setsid() < 0) {
            _exit(3);
        }
        BoardAgingSensor sensor(m_dir);
        (void)sensor.GetCPAgingDegree();
        // /dev/tty opens only in a process that has a controlling terminal, which makes it the
        // probe. It has to come after the reading.
        puts(open("/dev/tty", O_RDONLY | O_NOCTTY) < 0 ? "no terminal" : "terminal");
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.out, Lines{"no terminal"});
}

TEST_F(BoardDir, FailureAndRecoveryAreLoggedOnceEach) {
    BoardAgingSensor sensor(m_dir);
    // Three failures in a row must give one message.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sensor.GetAPAgingDegree(), INT_MIN);
    }
    Write("ap_aging_degree", "5\n");
    EXPECT_EQ(sensor.GetAPAgingDegree(), 5);
    EXPECT_EQ(sensor.GetAPAgingDegree(), 5);
    // Another kind of fault while still failing is the same failure.
    Write("ap_aging_degree", "abc\n");
    // A new failure after a good read, so it is logged again, now with the other reason.
    EXPECT_EQ(sensor.GetAPAgingDegree(), INT_MIN);
    Remove("ap_aging_degree");
    EXPECT_EQ(sensor.GetAPAgingDegree(), INT_MIN);
    Write("ap_aging_degree", "6\n");
    // Ends the second failure. The eight reads in this test leave four messages: failed,
    // recovered, failed, recovered.
    EXPECT_EQ(sensor.GetAPAgingDegree(), 6);
    EXPECT_EQ(Describe(CapturedLogs()),
              (Lines{
                  ReadFailed("ap_aging_degree", "No such file or directory"),
                  Recovered("ap_aging_degree"),
                  ReadFailed("ap_aging_degree", TEXT_NOT_WHOLE_NUMBER),
                  Recovered("ap_aging_degree"),
              }));
}

// With one flag shared by the three sources, the good AP reading would log a recovery of the
// voltage, or the CP failure would be swallowed as already reported.
TEST_F(BoardDir, EachSourceKeepsItsOwnFailureState) {
    Write("ap_aging_degree", "3\n");
    BoardAgingSensor sensor(m_dir);
    EXPECT_TRUE(isnan(sensor.GetPMICVoltage()));
    EXPECT_EQ(sensor.GetAPAgingDegree(), 3);
    EXPECT_EQ(sensor.GetCPAgingDegree(), INT_MIN);
    EXPECT_TRUE(isnan(sensor.GetPMICVoltage()));
    EXPECT_EQ(sensor.GetCPAgingDegree(), INT_MIN);
    const char missing[] = "No such file or directory";
    EXPECT_EQ(Describe(CapturedLogs()), (Lines{ReadFailed("pmic_microvolts", missing),
                                               ReadFailed("cp_aging_degree", missing)}));
}

// The same sensor object reads before and after the change, so a value kept from the first read
// would show.
TEST_F(BoardDir, ChangedValueIsSeenAtTheNextRead) {
    Write("pmic_microvolts", "750000\n");
    Write("cp_aging_degree", "10\n");
    BoardAgingSensor sensor(m_dir);
    EXPECT_EQ(sensor.GetPMICVoltage(), 0.75f);
    EXPECT_EQ(sensor.GetCPAgingDegree(), 10);
    Write("pmic_microvolts", "740000\n");
    Write("cp_aging_degree", "20\n");
    EXPECT_EQ(sensor.GetPMICVoltage(), 0.74f);
    EXPECT_EQ(sensor.GetCPAgingDegree(), 20);
}

// The sensor in the tick: whatever the files hold, no aging work off 0.75 V,
// no compensation on an unreadable degree, one message per lasting fault.
TEST_F(BoardDir, BadReadingsKeepTheTickSafe) {
    Write("pmic_microvolts", "0.75\n");
    Write("ap_aging_degree", "abc\n");
    ChildResult child = RunInChild([this] {
        // Static because the TimeHandler instance is given its address and uses it in later ticks;
        // it must outlive this function.
        static BoardAgingSensor sensor(m_dir);
        // Keeps commands of the tick away from the real shell and reports success for them.
        SetSystemHook([](const char*) { return 0; });
        TimeHandler* time_obj = TimeHandler::GetInstance();
        time_obj->SetAgingSensorHandler(&sensor);
        time_obj->InitTimerStep(1000, 500);
        time_obj->InitAgingThreshold(1, 1);
        // The handler is called directly, so the four ticks run without waiting for the timer: two
        // with an unreadable voltage, two at 0.75 V.
        TimeHandler::MainCtlHandler(SIGALRM);
        TimeHandler::MainCtlHandler(SIGALRM);
        Write("pmic_microvolts", "750000\n");
        TimeHandler::MainCtlHandler(SIGALRM);
        TimeHandler::MainCtlHandler(SIGALRM);
        // A zero it_value disarms the timer, so that no real SIGALRM adds a tick's output before
        // the child ends.
        struct itimerval off = {};
        (void)setitimer(ITIMER_REAL, &off, nullptr);
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    const Lines nominal = {Filled(TEXT_VOLTAGE, 0.75), Filled(TEXT_AP_DEGREE, INT_MIN),
                           Filled(TEXT_CP_DEGREE, INT_MIN)};
    // The first two ticks print just the voltage, as degrees are not read off nominal. Then come
    // two nominal groups of three lines with the back-to-normal line between them, nine lines in
    // total.
    Lines expected = {Filled(TEXT_VOLTAGE, NAN), Filled(TEXT_VOLTAGE, NAN)};
    expected.insert(expected.end(), nominal.begin(), nominal.end());
    expected.push_back(TEXT_BACK_TO_NORMAL);
    expected.insert(expected.end(), nominal.begin(), nominal.end());
    EXPECT_EQ(child.out, expected);
    Lines sensor_logs;
    for (const std::string& line : Describe(child.logs)) {
        // The tick logs messages of its own; those about the board's files are picked out by the
        // directory's unique path.
        if (line.find(m_dir) != std::string::npos) {
            sensor_logs.push_back(line);
        }
    }
    // The degree failures come after the voltage's recovery because the degrees are first read in
    // the third tick; the fourth repeats both failures without a message.
    EXPECT_EQ(sensor_logs, (Lines{ReadFailed("pmic_microvolts", TEXT_NOT_WHOLE_NUMBER),
                                  Recovered("pmic_microvolts"),
                                  ReadFailed("ap_aging_degree", TEXT_NOT_WHOLE_NUMBER),
                                  ReadFailed("cp_aging_degree", "No such file or directory")}));
}

}  // namespace
