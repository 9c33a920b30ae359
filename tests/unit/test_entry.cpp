// SPDX-License-Identifier: Apache-2.0
// The entry unit in-process: the INI lookup, the value conversion, the
// option scan, the validation and what main does with their results.
// read is wrapped (-Wl,--wrap) so that a case can act between the lookup's
// check of the file and its reading.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <iniparser.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Capture.h"
#include "Fakes.h"
#include "Lines.h"
#include "NamedCase.h"
#include "OddFiles.h"
#include "TarnValeMain.h"
#include "TempDir.h"

// main() of the daemon, renamed for the tests.
int TarnValeMain(int argc, char* argv[]);

namespace {

// Runs once, right before the next read(), once set.
std::function<void()> g_before_read;

// The hook stays set until a read takes it, so it has to be set right before the lookup it is
// meant for.
void BeforeNextRead(std::function<void()> hook) {
    g_before_read = std::move(hook);
}

}  // namespace

// read, wrapped at link time for this suite.
extern "C" ssize_t __real_read(int fd, void* buffer, size_t count);
// With --wrap=read the linker directs the linked objects' calls of read to this function and
// resolves __real_read to the C library's own.
extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    if (g_before_read) {
        // The hook is taken out and the global reset before it runs, so a read made by the hook
        // itself does not start it again. The explicit reset is needed because a moved-from
        // std::function has an unspecified value.
        std::function<void()> hook = std::move(g_before_read);
        g_before_read = nullptr;
        hook();
    }
    return __real_read(fd, buffer, count);
}

namespace {

// A writable argv: the program name, the arguments, then the terminating
// null.
class Argv {
public:
    // The words are copied because the scan takes char* and the literals must not be written to.
    // Pointers are taken only after the insert, which moves the strings and would leave earlier
    // pointers dangling. They point into this object, so it has to outlive their use.
    explicit Argv(const Lines& args) : m_words(args) {
        m_words.insert(m_words.begin(), "tarnvale");
        for (std::string& word : m_words) {
            // Works for an empty word too: the pointer then leads to the terminating null, which
            // is an empty argument.
            m_pointers.push_back(&word[0]);
        }
        m_pointers.push_back(nullptr);
    }
    // Counts the program name but not the closing null: {"-i", "5"} gives 3, and no arguments give
    // 1.
    int argc() const { return static_cast<int>(m_words.size()); }
    char** argv() { return m_pointers.data(); }

private:
    Lines m_words;
    std::vector<char*> m_pointers;
};

std::string CmdlineReport(int init, int trigger, int ap, int cp) {
    return "info:Read init value from cmdline, init_timestep=" + std::to_string(init) +
           ", trigger_timestep=" + std::to_string(trigger) +
           ", ap_aging_threshold=" + std::to_string(ap) +
           ", cp_aging_threshold=" + std::to_string(cp);
}

// Logged before the arguments are scanned, so it appears in help runs as well, where no report of
// the values follows.
const char kFromCmd[] = "info:Tarnvale read params from cmd.";

class IniFile : public testing::Test {
protected:
    void SetUp() override { ClearLogs(); }
    // The file does not exist until a test writes it; the missing-file test relies on that.
    void Write(const std::string& content) { WriteFile(m_path, content); }

    // Declared before m_path, whose initializer asks it for the path.
    TempDir m_tmp{"tarnvale-ini"};
    const std::string m_path = m_tmp.Path("params.ini");
};

// The key is in iniparser's "section:key" form. A value of -1 may mean a missing entry or a stored
// -1; the lookup does not tell them apart.
struct IniCase : NamedCase {
    const char* content;
    const char* key;
    int value;
};

class LibIniGetIntTest : public IniFile, public testing::WithParamInterface<IniCase> {};

TEST_P(LibIniGetIntTest, ReadsTheKeyOrGivesMinusOne) {
    const IniCase& c = GetParam();
    Write(c.content);
    EXPECT_EQ(LibIni_GetInt(m_path.c_str(), c.key), c.value);
    // Only a file that cannot be loaded is logged; a missing or out-of-range value gives -1
    // silently.
    EXPECT_TRUE(CapturedLogs().empty());
}

// 90 bytes long; the size test uses it as the start of its padded files, and the growth test as
// the small file that passes the first check.
const char kFullParams[] =
    "[params]\n"
    "init_step = 60\n"
    "trigger_step = 10\n"
    "ap_aging_threshold = 80\n"
    "cp_aging_threshold = 90\n";

// Numbers follow C notation here, so "010" is 8, while the same text on the command line is 10.
// The wrap cases hold values that would look valid if cut to 32 bits: 4294967297 is 2^32 + 1 and
// would become 1, so it must read as -1 instead.
const IniCase kIniCases[] = {
    {"InitStep", kFullParams, "params:init_step", 60},
    {"TriggerStep", kFullParams, "params:trigger_step", 10},
    {"ApThreshold", kFullParams, "params:ap_aging_threshold", 80},
    {"CpThreshold", kFullParams, "params:cp_aging_threshold", 90},
    {"MissingKey", "[params]\ninit_step = 60\n", "params:cp_aging_threshold", -1},
    {"OtherSection", "[other]\ninit_step = 60\n", "params:init_step", -1},
    {"EmptyFile", "", "params:init_step", -1},
    {"ExtraKeysAndSectionsIgnored",
     "[before]\ninit_step = 1\n[params]\nnoise = 7\ninit_step = 42\n[after]\ninit_step = 2\n",
     "params:init_step", 42},
    {"Zero", "[params]\ninit_step = 0\n", "params:init_step", 0},
    {"StoredMinusOne", "[params]\ninit_step = -1\n", "params:init_step", -1},
    {"OctalAsIniparserReadsIt", "[params]\ninit_step = 010\n", "params:init_step", 8},
    {"HexadecimalAsIniparserReadsIt", "[params]\ninit_step = 0x10\n", "params:init_step", 16},
    {"NotANumber", "[params]\ninit_step = abc\n", "params:init_step", 0},
    // A section of that name is stored without a value: it reads as missing.
    {"SectionNamedLikeTheKey", "[params:init_step]\n", "params:init_step", -1},
    {"SectionNamedLikeTheKeyAfterTheKeys", "[params]\ninit_step = 5\n[params:init_step]\n",
     "params:init_step", -1},
    // Beyond the int range a value reads as missing, never wrapped into a
    // valid one.
    {"Largest", "[params]\ninit_step = 2147483647\n", "params:init_step", INT_MAX},
    {"Smallest", "[params]\ninit_step = -2147483648\n", "params:init_step", INT_MIN},
    {"JustTooLarge", "[params]\ninit_step = 2147483648\n", "params:init_step", -1},
    {"JustTooSmall", "[params]\ninit_step = -2147483649\n", "params:init_step", -1},
    {"WrapsToOne", "[params]\ninit_step = 4294967297\n", "params:init_step", -1},
    {"NegativeWrapsToOne", "[params]\nap_aging_threshold = -4294967295\n",
     "params:ap_aging_threshold", -1},
    {"HexadecimalLargest", "[params]\ninit_step = 0x7fffffff\n", "params:init_step", INT_MAX},
    {"HexadecimalWrapsToOne", "[params]\ninit_step = 0x100000001\n", "params:init_step", -1},
    {"BeyondSixtyFourBits", "[params]\ninit_step = 99999999999999999999\n", "params:init_step", -1},
};

INSTANTIATE_TEST_SUITE_P(Files, LibIniGetIntTest, testing::ValuesIn(kIniCases), CaseName());

// The cause of a refusal, as logged before "iniparser_load fail".
std::string NotLoaded(const std::string& path, const std::string& cause) {
    return "err:Params file " + path + " not loaded: " + cause + ".";
}

TEST_F(IniFile, MissingFileLogsAndGivesMinusOne) {
    EXPECT_EQ(LibIni_GetInt(m_path.c_str(), "params:init_step"), -1);
    // Two entries per failed load: the cause with the path, then the general message, which
    // carries its own newline.
    EXPECT_EQ(Describe(CapturedLogs()),
              (Lines{NotLoaded(m_path, "No such file or directory"), "err:iniparser_load fail\n"}));
}

// Loading a FIFO would wait for a writer, /dev/zero would never end: the
// child is killed when the lookup does not finish.
class IniNotARegularFileTest : public IniFile, public testing::WithParamInterface<OddFileCase> {};

TEST_P(IniNotARegularFileTest, CannotBeLoaded) {
    // Kept in a variable until the test ends, so that what it holds is still there while the child
    // does its lookup.
    HeldFd held = GetParam().make(m_path);
    // The child's return value cannot be read from here, so it is printed and compared as text.
    ChildResult child =
        RunInChild([this] { printf("%d\n", LibIni_GetInt(m_path.c_str(), "params:init_step")); });
    // A child that was killed has not exited normally, so a hanging lookup stops the test here,
    // before the output is compared.
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.out, Lines{"-1"});
    EXPECT_EQ(Describe(child.logs),
              (Lines{NotLoaded(m_path, "not a regular file"), "err:iniparser_load fail\n"}));
}

// The two devices are reached through links, so the check has to judge what the path leads to and
// not the link itself.
const OddFileCase kIniNotRegularCases[] = {
    {"Fifo", MakeFifo},
    {"FifoWithIdleWriter", MakeFifoWithIdleWriter},
    {"Directory", MakeDirectory},
    {"ZeroDevice", [](const std::string& path) { return MakeLink("/dev/zero", path); }},
    {"NullDevice", [](const std::string& path) { return MakeLink("/dev/null", path); }},
};

INSTANTIATE_TEST_SUITE_P(Entries, IniNotARegularFileTest, testing::ValuesIn(kIniNotRegularCases),
                         CaseName());

// A configuration tool may well keep the file elsewhere and link it.
TEST_F(IniFile, LinkToARegularFileIsRead) {
    WriteFile(m_path + "-real", kFullParams);
    HeldFd link = MakeLink(m_path + "-real", m_path);
    // The counterpart of the linked devices: a link is no reason for refusal when its target is a
    // regular file.
    EXPECT_EQ(LibIni_GetInt(m_path.c_str(), "params:trigger_step"), 10);
    EXPECT_TRUE(CapturedLogs().empty());
}

// Loading 4 MB of keys took iniparser over a minute: past 64 KiB a file is
// one that cannot be loaded.
struct IniSizeCase : NamedCase {
    // Size of the whole file in bytes, the keys included.
    size_t size;
    int value;
};

class IniSizeTest : public IniFile, public testing::WithParamInterface<IniSizeCase> {};

TEST_P(IniSizeTest, OnlyUpTo64KiBIsLoaded) {
    const IniSizeCase& c = GetParam();
    // Comment lines of 64 bytes (iniparser takes lines of up to 1 KiB).
    std::string content = kFullParams;
    // Each full line is a semicolon, 62 letters and a newline, 64 bytes in all. For 65536 bytes,
    // 1022 such lines follow the 90 bytes of keys and leave 38, filled by 37 semicolons and a
    // newline. The loop condition keeps room at 1 or more, so room - 1 cannot wrap around.
    while (content.size() < c.size) {
        const size_t room = c.size - content.size();
        content +=
            room < 64 ? std::string(room - 1, ';') + "\n" : ";" + std::string(62, 'x') + "\n";
    }
    // The limit is tested to the byte, so a padding error has to stop the test before it misleads.
    ASSERT_EQ(content.size(), c.size);
    Write(content);
    EXPECT_EQ(LibIni_GetInt(m_path.c_str(), "params:init_step"), c.value);
    const Lines refused = {NotLoaded(m_path, "larger than 65536 bytes"),
                           "err:iniparser_load fail\n"};
    // The keys stand at the top of the file, so a refusal must give -1 and the log entries, not a
    // value from the part within the limit.
    EXPECT_EQ(Describe(CapturedLogs()), c.value == -1 ? refused : Lines{});
}

// The limit is inclusive: 65536 bytes load, 65537 do not.
INSTANTIATE_TEST_SUITE_P(Sizes, IniSizeTest,
                         testing::Values(IniSizeCase{"Largest", 65536, 60},
                                         IniSizeCase{"OneByteTooMany", 65537, -1},
                                         IniSizeCase{"Megabyte", 1 << 20, -1}),
                         CaseName());

// The path is opened once: a file put in its place between the check and
// the reading (here, by read's wrapper) is not read. The same swap with a
// FIFO held the start for ever.
TEST_F(IniFile, FileSwappedInAfterTheCheckIsNotRead) {
    Write("[params]\ninit_step = 5\n");
    WriteFile(m_path + "-other", "[params]\ninit_step = 6\n");
    const std::string other = m_path + "-other";
    // The rename gives the path to the other file, while a descriptor that is already open still
    // refers to the old one.
    BeforeNextRead([&] { ASSERT_EQ(rename(other.c_str(), m_path.c_str()), 0); });
    EXPECT_EQ(LibIni_GetInt(m_path.c_str(), "params:init_step"), 5);
    // The hook was used up by the first lookup. Reading 6 now proves that the swap did take place
    // and that the 5 came from the file opened before it.
    EXPECT_EQ(LibIni_GetInt(m_path.c_str(), "params:init_step"), 6);
    EXPECT_TRUE(CapturedLogs().empty());
}

// The bound holds for what is read, not for the size seen at the open: a
// file that grows while it is read is refused, not parsed to its end.
TEST_F(IniFile, FileThatGrowsPastTheBoundWhileItIsReadIsRefused) {
    Write(kFullParams);
    // Appends 1 MiB to a file of 90 bytes. The stream is a temporary, so it is flushed and closed
    // at the end of the statement, before the real read starts.
    BeforeNextRead(
        [&] { std::ofstream(m_path, std::ios::app) << std::string(1 << 20, ';') << "\n"; });
    EXPECT_EQ(LibIni_GetInt(m_path.c_str(), "params:init_step"), -1);
    EXPECT_EQ(Describe(CapturedLogs()),
              (Lines{NotLoaded(m_path, "larger than 65536 bytes"), "err:iniparser_load fail\n"}));
}

TEST_F(IniFile, EveryLookupReadsTheFileAfresh) {
    Write("[params]\ninit_step = 5\n");
    EXPECT_EQ(LibIni_GetInt(m_path.c_str(), "params:init_step"), 5);
    Write("[params]\ninit_step = 6\n");
    // The second value shows that nothing is kept from the first lookup, neither the contents nor
    // the parsed result.
    EXPECT_EQ(LibIni_GetInt(m_path.c_str(), "params:init_step"), 6);
}

struct ConversionCase {
    const char* text;
    int value;
};

class ParseParamValueTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ParseParamValueTest, ReadsLikeAtoiInSixtyFourBitsThenCuts) {
    // The text is read as a decimal 64-bit number up to the first character that does not fit,
    // then cut to its low 32 bits. 4294967301 is 2^32 + 5 and gives 5; 2147483648 sets only the
    // top bit of the 32 and gives INT_MIN.
    EXPECT_EQ(ParseParamValue(GetParam().text), GetParam().value);
}

// Past 64 bits the clamp decides the result: the largest value has its low 32 bits all set and
// gives -1, the smallest has them all clear and gives 0. That is why twenty nines give -1 and the
// same with a minus sign gives 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseParamValueTest,
    testing::Values(ConversionCase{"10", 10}, ConversionCase{"12abc", 12}, ConversionCase{"abc", 0},
                    ConversionCase{"", 0}, ConversionCase{"+7", 7}, ConversionCase{"   7", 7},
                    ConversionCase{"\t\n 7", 7}, ConversionCase{"-5", -5}, ConversionCase{"7 8", 7},
                    ConversionCase{"010", 10}, ConversionCase{"0x10", 0}, ConversionCase{"- 5", 0},
                    ConversionCase{"+-7", 0}, ConversionCase{"2147483647", INT_MAX},
                    ConversionCase{"2147483648", INT_MIN}, ConversionCase{"-2147483649", INT_MAX},
                    ConversionCase{"4294967295", -1}, ConversionCase{"4294967301", 5},
                    ConversionCase{"-4294967297", -1},
                    // Beyond 64 bits the value is clamped before it is cut.
                    ConversionCase{"9223372036854775807", -1},
                    ConversionCase{"99999999999999999999", -1},
                    ConversionCase{"-9223372036854775808", 0},
                    ConversionCase{"-99999999999999999999", 0}));

struct ScanCase : NamedCase {
    Lines args;
    StartParams params;
};

class OptionScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(OptionScanTest, GathersAndReportsTheValues) {
    const ScanCase& c = GetParam();
    Argv args(c.args);
    // Sevens instead of -1, so a field that the scan leaves untouched is noticed: options not
    // given must be set to -1.
    StartParams params = {7, 7, 7, 7};
    ClearLogs();
    StdoutCapture out;
    EXPECT_EQ(ReadStartParams(args.argc(), args.argv(), &params), 0);
    // The usage line belongs to --help alone; a normal scan reports through the log.
    EXPECT_EQ(out.Finish(), "");
    const StartParams& e = c.params;
    EXPECT_EQ(params.init_timestep, e.init_timestep);
    EXPECT_EQ(params.trigger_timestep, e.trigger_timestep);
    EXPECT_EQ(params.ap_aging_threshold, e.ap_aging_threshold);
    EXPECT_EQ(params.cp_aging_threshold, e.cp_aging_threshold);
    EXPECT_EQ(Describe(CapturedLogs()),
              (Lines{kFromCmd, CmdlineReport(e.init_timestep, e.trigger_timestep,
                                             e.ap_aging_threshold, e.cp_aging_threshold)}));
}

// The scan moves on by one argument even after an option has taken a value. In {"-i", "-i", "7"}
// the first -i reads "-i" as 0, then the second -i reads 7 and wins. An option in last place has
// no value to take and changes nothing, so an earlier value stays.
const ScanCase kScanCases[] = {
    {"AllFour", {"-i", "10", "-t", "5", "-ap", "80", "-cp", "90"}, {10, 5, 80, 90}},
    {"AnyOrder", {"-cp", "3", "-ap", "2", "-t", "1", "-i", "4"}, {4, 1, 2, 3}},
    {"OneStrayArgument", {"stray"}, {-1, -1, -1, -1}},
    {"OneEmptyArgument", {""}, {-1, -1, -1, -1}},
    {"ValueOptionAlone", {"-i"}, {-1, -1, -1, -1}},
    {"OptionTakesTheNextOptionAsValue", {"-i", "-t", "5", "-ap", "1", "-cp", "1"}, {0, 5, 1, 1}},
    {"ConsumedValueIsScannedToo",
     {"-i", "-i", "7", "-t", "5", "-ap", "1", "-cp", "1"},
     {7, 5, 1, 1}},
    {"LaterOccurrenceWins", {"-i", "5", "-t", "1", "-i", "9"}, {9, 1, -1, -1}},
    {"ValueOptionLastIsIgnored", {"-i", "5", "-t", "1", "-i"}, {5, 1, -1, -1}},
    {"NoOptionInOtherForms",
     {"-I", "5", "-i5", "--i", "5", "-i=5", "-help", "-AP", "5"},
     {-1, -1, -1, -1}},
    {"UnknownArgumentsBetweenOptions", {"-x", "-i", "3", "y", "-cp", "4"}, {3, -1, -1, 4}},
    {"ValuesConverted",
     {"-i", "12abc", "-t", " +7", "-ap", "4294967301", "-cp", "2147483648"},
     {12, 7, 5, INT_MIN}},
    {"EmptyValueIsZero", {"-i", "", "-t", "2"}, {0, 2, -1, -1}},
    {"NonNumericAndNegativeValues",
     {"-i", "abc", "-t", "-5", "-ap", "99999999999999999999"},
     {0, -5, -1, -1}},
};

INSTANTIATE_TEST_SUITE_P(Arguments, OptionScanTest, testing::ValuesIn(kScanCases), CaseName());

TEST(OptionScan, EmptyArgumentVectorTakesTheCommandLine) {
    // With an argument count of 0 there is not even a program name. This counts as the command
    // line; the file is read only when the program name stands alone.
    char* argv[] = {nullptr};
    StartParams params = {7, 7, 7, 7};
    ClearLogs();
    EXPECT_EQ(ReadStartParams(0, argv, &params), 0);
    EXPECT_EQ(params.init_timestep, -1);
    EXPECT_EQ(params.trigger_timestep, -1);
    EXPECT_EQ(params.ap_aging_threshold, -1);
    EXPECT_EQ(params.cp_aging_threshold, -1);
    EXPECT_EQ(Describe(CapturedLogs()), (Lines{kFromCmd, CmdlineReport(-1, -1, -1, -1)}));
}

class HelpTest : public testing::TestWithParam<Lines> {};

TEST_P(HelpTest, PrintsUsageAndStopsTheScan) {
    Argv args(GetParam());
    StartParams params;
    ClearLogs();
    StdoutCapture out;
    // 1 tells the caller to stop without an error, as opposed to 0 for values that were gathered.
    // The fields of params are not looked at after it.
    EXPECT_EQ(ReadStartParams(args.argc(), args.argv(), &params), 1);
    EXPECT_EQ(out.Finish(), "-i, initTime; -t, triggerStep\n");
    // No report of the values follows, even when options came before --help.
    EXPECT_EQ(Describe(CapturedLogs()), Lines{kFromCmd});
}

// In {"-i", "--help"} the word stands where a value would, and is still recognized as the help
// option.
INSTANTIATE_TEST_SUITE_P(Arguments, HelpTest,
                         testing::Values(Lines{"--help"}, Lines{"-i", "--help"},
                                         Lines{"-i", "0", "-t", "-5", "--help", "-ap", "1"},
                                         Lines{"stray", "--help", "--help"}));

// The file source reads the fixed path, which the host does not have.
TEST(FileSource, MissingFileGivesFourMinusOnes) {
    // The path is fixed and cannot be pointed at a temporary directory, so on a host that has the
    // file the expected result would not hold.
    if (access(TARNVALE_PARAMS_PATH, F_OK) == 0) {
        GTEST_SKIP() << TARNVALE_PARAMS_PATH << " exists on this host";
    }
    // No arguments beyond the program name: the count of 1 selects the file as the source.
    Argv args({});
    StartParams params = {7, 7, 7, 7};
    ClearLogs();
    EXPECT_EQ(ReadStartParams(args.argc(), args.argv(), &params), 0);
    EXPECT_EQ(params.init_timestep, -1);
    EXPECT_EQ(params.cp_aging_threshold, -1);
    const std::string missing = NotLoaded(TARNVALE_PARAMS_PATH, "No such file or directory");
    const char fail[] = "err:iniparser_load fail\n";
    // Each of the four values is looked up by a load of its own, so the pair of error entries
    // comes four times between the source line and the report, ten entries in all. The report also
    // covers the two fields not compared above.
    EXPECT_EQ(Describe(CapturedLogs()),
              (Lines{"info:Tarnvale read params from ini file.", missing, fail, missing, fail,
                     missing, fail, missing, fail,
                     "info:Read init value from ini, init_timestep=-1, trigger_timestep=-1, "
                     "ap_aging_threshold=-1, cp_aging_threshold=-1"}));
}

struct ValidateCase : NamedCase {
    StartParams params;
    int result;
    Lines logs;
};

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

// One message at most: when a period and a threshold are both bad, only the period is named,
// because its check ends the validation.
TEST_P(ValidateTest, JudgesPeriodsFirst) {
    const ValidateCase& c = GetParam();
    ClearLogs();
    EXPECT_EQ(ValidateStartParams(c.params), c.result);
    EXPECT_EQ(Describe(CapturedLogs()), c.logs);
}

const char kTimeFail[] = "err:Init time value fail!";
const char kThresholdFail[] = "err:Init aging threshold value fail!";

// Valid values start at 1 and have no upper bound, as the case with INT_MAX shows. Zero, negative
// numbers and the -1 of a missing option are rejected by the same rule.
const ValidateCase kValidateCases[] = {
    {"AllOne", {1, 1, 1, 1}, 0, {}},
    {"Large", {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, 0, {}},
    {"NormalPeriodZero", {0, 1, 1, 1}, -1, {kTimeFail}},
    {"TriggerPeriodNegative", {1, -5, 1, 1}, -1, {kTimeFail}},
    {"ApThresholdZero", {1, 1, 0, 1}, -1, {kThresholdFail}},
    {"CpThresholdMissing", {1, 1, 1, -1}, -1, {kThresholdFail}},
    {"AllMissing", {-1, -1, -1, -1}, -1, {kTimeFail}},
    {"PeriodAndThresholdBad", {1, 0, 0, 1}, -1, {kTimeFail}},
    {"MostNegative", {INT_MIN, 1, 1, 1}, -1, {kTimeFail}},
};

INSTANTIATE_TEST_SUITE_P(Params, ValidateTest, testing::ValuesIn(kValidateCases), CaseName());

// What the shell could be handed by whoever started the daemon; none of it
// may reach the record command.
const char* const kHostileEnvironment[][2] = {
    {"BASH_FUNC_echo%%", "() { touch /tmp/owned; }"},
    {"ENV", "/tmp/owned.sh"},
    {"BASH_ENV", "/tmp/owned.sh"},
    {"SHELLOPTS", "xtrace"},
    {"IFS", "/"},
    {"LD_PRELOAD", "/tmp/owned.so"},
    {"PATH", "/tmp:/usr/bin"},
};

struct EnvironmentCase : NamedCase {
    const char* tz;  // nullptr: TZ not set
    // The complete environment expected afterwards, in order.
    Lines environment;
};

class GuardEnvironmentTest : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(GuardEnvironmentTest, OnlyAFixedPathAndTheZoneStay) {
    const EnvironmentCase& c = GetParam();
    // GuardProcess changes the environment and the signal handling of the whole process, so it
    // runs in a child and leaves the other tests unaffected.
    ChildResult child = RunInChild([&c] {
        for (const auto& variable : kHostileEnvironment) {
            (void)setenv(variable[0], variable[1], 1);
        }
        if (c.tz != nullptr) {
            (void)setenv("TZ", c.tz, 1);
        } else {
            (void)unsetenv("TZ");
        }
        GuardProcess();
        // Prints every variable that is left, so one inherited from the test runner fails the case
        // as much as one from the table. environ itself can be null once the environment has been
        // cleared, hence the first check.
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            puts(*entry);
        }
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.out, c.environment);
}

// Replaces the inherited PATH as a whole: the table's "/tmp:/usr/bin" must leave no trace.
const char kFixedPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// An empty TZ is not the same as an unset one: it has to come through as "TZ=".
const EnvironmentCase kEnvironmentCases[] = {
    {"WithoutZone", nullptr, {kFixedPath}},
    {"WithZone", "XXX-5", {kFixedPath, "TZ=XXX-5"}},
    {"WithEmptyZone", "", {kFixedPath, "TZ="}},
};

INSTANTIATE_TEST_SUITE_P(Zones, GuardEnvironmentTest, testing::ValuesIn(kEnvironmentCases),
                         CaseName());

// A reader of standard output that went away makes a write fail; the shell
// still gets SIGPIPE's default, as a handler is not inherited the way
// SIG_IGN would be.
TEST(GuardProcess, WriteWithoutReaderFailsAndTheShellKeepsTheDefault) {
    ChildResult child = RunInChild([] {
        GuardProcess();
        int ends[2];
        if (pipe(ends) != 0) {
            // Any exit status but 0 fails the assertion on the child, so a failed setup is not
            // taken for a result.
            _exit(3);
        }
        (void)close(ends[0]);
        // The read end is closed, so this write raises SIGPIPE. By default that would end the
        // child; with a handler in place write returns -1 and sets errno to EPIPE.
        bool failed = write(ends[1], "x", 1) < 0 && errno == EPIPE;
        puts(failed ? "write failed with EPIPE" : "write did not fail");
        // $$ is the shell's own process ID. A caught signal is reset to its default when the shell
        // is executed, so the kill ends it; an ignored one would stay ignored and the shell would
        // survive.
        int status = system("kill -PIPE $$");
        // 0 stands for a shell that was not ended by a signal; 13 is SIGPIPE on Linux.
        printf("shell ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.out, (Lines{"write failed with EPIPE", "shell ended by signal 13"}));
}

// What another launcher than systemd may leave: signals ignored and all
// blocked, a profiling and a virtual timer armed. The daemon starts from
// the defaults instead, with handlers only for SIGALRM and SIGPIPE.
TEST(GuardProcess, InheritedSignalStateAndTimersAreReset) {
    ChildResult child = RunInChild([] {
        // Ignored signals, the signal mask and interval timers all survive an exec, so this is a
        // state the daemon can really start with.
        for (int signo : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGALRM}) {
            (void)signal(signo, SIG_IGN);
        }
        sigset_t all;
        (void)sigfillset(&all);
        (void)sigprocmask(SIG_SETMASK, &all, nullptr);
        // A hundred seconds of process time, long enough that neither timer fires during the test
        // and ends the child.
        const struct itimerval armed = {{100, 0}, {100, 0}};
        (void)setitimer(ITIMER_PROF, &armed, nullptr);
        (void)setitimer(ITIMER_VIRTUAL, &armed, nullptr);

        GuardProcess();

        // SIGPIPE was not changed above; it is listed because GuardProcess must give it a handler,
        // as it must SIGALRM.
        for (int signo : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGALRM, SIGPIPE}) {
            struct sigaction now;
            (void)sigaction(signo, nullptr, &now);
            // sigabbrev_np gives the name without its prefix, such as "CHLD" for SIGCHLD.
            printf("%s:%s\n", sigabbrev_np(signo),
                   now.sa_handler == SIG_DFL   ? "default"
                   : now.sa_handler == SIG_IGN ? "ignored"
                                               : "handler");
        }
        sigset_t blocked;
        (void)sigprocmask(SIG_SETMASK, nullptr, &blocked);
        int count = 0;
        for (int signo = 1; signo < NSIG; ++signo) {
            // sigismember returns -1 for a number it does not accept, so only a result of 1 is
            // counted.
            count += sigismember(&blocked, signo) == 1 ? 1 : 0;
        }
        printf("blocked:%d\n", count);
        for (int which : {ITIMER_PROF, ITIMER_VIRTUAL}) {
            struct itimerval left;
            (void)getitimer(which, &left);
            // The interval is checked as well: a timer with a zero value but an interval left
            // would not be fully cleared.
            printf("timer:%s\n", left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0 &&
                                         left.it_interval.tv_sec == 0
                                     ? "off"
                                     : "armed");
        }
        // With SIGCHLD ignored, system() could not wait for the shell.
        const int status = system("exit 3");
        // The 3 proves that the shell ran and that its own status was collected; -1 would mean
        // that it did not exit normally.
        printf("shell:%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        (void)fflush(stdout);
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.out, (Lines{"CHLD:default", "TERM:default", "HUP:default", "INT:default",
                                "USR1:default", "ALRM:handler", "PIPE:handler", "blocked:0",
                                "timer:off", "timer:off", "shell:3"}));
}

// main in a child: its result becomes the child's exit status.
ChildResult RunMain(const Lines& words) {
    return RunInChild([&] {
        Argv args(words);
        // _exit does not flush stdio, so what a test expects on standard output must have left the
        // buffer before main returns. Only the low 8 bits of the result arrive: -1 becomes 255.
        _exit(TarnValeMain(args.argc(), args.argv()));
    });
}

TEST(Main, HelpReturnsZero) {
    // A threshold of 0 would be rejected, but --help ends the run before the values are validated,
    // so the result is 0 and no error is logged.
    ChildResult child = RunMain({"-ap", "0", "--help"});
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(child.out, Lines{"-i, initTime; -t, triggerStep"});
    EXPECT_EQ(Describe(child.logs), Lines{kFromCmd});
}

// A rejected run logs the intake's messages and nothing else, and hands
// nothing to the controller.
TEST(Main, RejectedParametersReturnMinusOne) {
    ChildResult child = RunMain({"-i", "10", "-t", "5", "-ap", "80", "-cp", "0"});
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 255);
    EXPECT_TRUE(child.out.empty());
    // None of the controller's "Enter" entries may follow the threshold error; their absence shows
    // that it was not called.
    EXPECT_EQ(Describe(child.logs), (Lines{kFromCmd, CmdlineReport(10, 5, 80, 0), kThresholdFail}));
}

// Accepted parameters reach the controller in order and StartWork arms the
// normal period; standard output has become line-buffered by then.
TEST(Main, AcceptedParametersStartWork) {
    ChildResult child = RunInChild([] {
        // An accepted run is not expected to return from main, so this callback inspects the
        // process while main is still running and then ends the child.
        CallAfter(300, [](union sigval) {
            struct itimerval now;
            (void)getitimer(ITIMER_REAL, &now);
            // The interval is the period at which the timer repeats, here the 1000 given with -i;
            // the time left until the next expiry would vary from run to run.
            printf("interval:%ld\n", static_cast<long>(now.it_interval.tv_sec));
            printf("linebuffered:%d\n", __flbf(stdout) != 0 ? 1 : 0);
            struct itimerval off = {};
            (void)setitimer(ITIMER_REAL, &off, nullptr);
            // Needed before _exit, which would drop text still in the buffer.
            fflush(stdout);
            _exit(0);
        });
        Argv args({"-i", "1000", "-t", "500", "-ap", "80", "-cp", "90"});
        (void)TarnValeMain(args.argc(), args.argv());
        // Reached only if main returns; the 3 then fails the check for exit status 0.
        _exit(3);
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(child.out, (Lines{"interval:1000", "linebuffered:1"}));
    // The order of the entries is part of the check: periods and thresholds are handed over before
    // StartWork, and the timer is registered after it has been entered.
    EXPECT_EQ(Describe(child.logs),
              (Lines{kFromCmd, CmdlineReport(1000, 500, 80, 90), "info:Enter InitTimerStep.",
                     "info:Enter InitAgingThreshold.", "info:Enter StartWork.",
                     "info:Enter RegisterSignalTimer."}));
}

}  // namespace
