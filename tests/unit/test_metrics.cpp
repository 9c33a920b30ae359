// SPDX-License-Identifier: Apache-2.0
// The metrics: the figures as the tick, the record and the CP compensation
// feed them, what is absent until it has been read or has happened, the
// times they are stamped with, and the file they are published as, into a
// temporary directory standing for /run/tarnvale. Each case has figures of
// its own; a case that changes the process (its umask) or publishes runs in
// a forked child.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Capture.h"
#include "Fakes.h"
#include "Filled.h"
#include "MockSendAT.h"
#include "NamedCase.h"
#include "TarnValeMetricTexts.h"
#include "TarnValeMetrics.h"
#include "TarnValeTexts.h"
#include "TarnValeWatchdog.h"
#include "TempDir.h"
#include "TimeHandler.h"

namespace {

using Samples = std::vector<std::pair<std::string, std::string>>;

// Renders the figures the way a publish would need them, in a buffer of the class's own size. A
// length equal to that size would leave no room for the terminating NUL, hence the strict
// comparison; it is an EXPECT because an ASSERT cannot be used in a function that returns a value.
std::string Text(const TarnValeMetrics& metrics) {
    char text[TarnValeMetrics::kTextSize];
    const size_t length = metrics.Format(text, sizeof(text));
    EXPECT_LT(length, sizeof(text));
    return text;
}

// {series: value} of the text's sample lines (no HELP or TYPE).
std::map<std::string, std::string> SamplesOf(const std::string& text) {
    std::map<std::string, std::string> samples;
    for (const std::string& line : SplitLines(text)) {
        if (!line.empty() && line[0] != '#') {
            // Splits at the last blank, so a label value that contains blanks stays part of the
            // series: "tarnvale_ap_aging_degree 85" gives the key "tarnvale_ap_aging_degree" and
            // the value "85". Values stay text, which lets the cases check the number of decimals
            // too.
            const size_t blank = line.rfind(' ');
            samples[line.substr(0, blank)] = line.substr(blank + 1);
        }
    }
    return samples;
}

// Wall-clock seconds, to be compared with the published time stamps. A double of this size still
// resolves less than a microsecond, far finer than the millisecond the comparisons allow for.
double Clock() {
    struct timespec now;
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Takes less than 1000 ms: the whole pause goes into the nanoseconds field, which nanosleep
// accepts only below one second, so 50 becomes 50000000.
void Sleep(long milliseconds) {
    const struct timespec pause = {0, milliseconds * 1000000L};
    (void)nanosleep(&pause, nullptr);
}

struct FigureCase : NamedCase {
    // A std::function rather than a plain pointer, because the feeds built by Attempt carry
    // captured values.
    std::function<void(TarnValeMetrics&)> feed;
    Samples present;
    // Prefixes, not full series: a bare family name here also rules out its labelled samples.
    std::vector<std::string> absent;
};

class MetricsFigures : public ::testing::TestWithParam<FigureCase> {};

// A row names just the series it is about; other samples in the text are not compared. The start
// values 3, 2, 80 and 90 are common to the rows and differ from one another, so that a mix-up of
// two of them shows in AtStart.
TEST_P(MetricsFigures, AreWhatWasFed) {
    const FigureCase& row = GetParam();
    // Drops what earlier tests in this process logged, so that the check at the end sees this
    // row's messages alone.
    ClearLogs();
    TarnValeMetrics metrics;
    metrics.SetStart(3, 2, 80, 90);
    row.feed(metrics);
    const std::map<std::string, std::string> samples = SamplesOf(Text(metrics));
    for (const auto& [series, value] : row.present) {
        // Looked up with find, since operator[] would insert an empty value and a missing series
        // could no longer be reported as absent.
        const auto found = samples.find(series);
        EXPECT_TRUE(found != samples.end() && found->second == value)
            << series << " " << value << " is "
            << (found != samples.end() ? found->second : "absent");
    }
    for (const std::string& name : row.absent) {
        for (const auto& sample : samples) {
            // rfind with position 0 can match at the very start only, so it gives 0 exactly when
            // the series begins with the name.
            EXPECT_NE(sample.first.rfind(name, 0), 0u) << sample.first;
        }
    }
    EXPECT_TRUE(CapturedLogs().empty());
}

// The figures right after SetStart(3, 2, 80, 90). Counters and flags are there from the beginning
// with 0, unlike the readings and time stamps of kNotYet, which have no honest value yet. The
// watchdog interval is 0 because this row sets none.
const Samples kAtStart = {
    {"tarnvale_info{version=\"" TARNVALE_VERSION
     "\",init_step=\"3\",trigger_step=\"2\",ap_aging_threshold=\"80\",cp_aging_threshold=\"90\"}",
     "1"},
    {"tarnvale_period_seconds{period=\"normal\"}", "3"},
    {"tarnvale_period_seconds{period=\"trigger\"}", "2"},
    {"tarnvale_aging_threshold{processor=\"ap\"}", "80"},
    {"tarnvale_aging_threshold{processor=\"cp\"}", "90"},
    {"tarnvale_watchdog_interval_seconds", "0.000000"},
    {"tarnvale_ticks_total{period=\"normal\"}", "0"},
    {"tarnvale_ticks_total{period=\"trigger\"}", "0"},
    {"tarnvale_sensor_read_errors_total{sensor=\"pmic\"}", "0"},
    {"tarnvale_sensor_read_errors_total{sensor=\"ap\"}", "0"},
    {"tarnvale_sensor_read_errors_total{sensor=\"cp\"}", "0"},
    {"tarnvale_ap_compensated", "0"},
    {"tarnvale_cp_compensated", "0"},
    {"tarnvale_cp_compensation_sends_total", "0"},
    {"tarnvale_cp_compensation_failures_total", "0"},
    {"tarnvale_cp_compensation_unsent_total{cause=\"no_port\"}", "0"},
    {"tarnvale_cp_compensation_unsent_total{cause=\"write_failed\"}", "0"},
    {"tarnvale_record_lines_total", "0"},
    {"tarnvale_record_failures_total", "0"},
};
// Nothing read, and nothing that these stamp has happened yet.
const std::vector<std::string> kNotYet = {"tarnvale_pmic_voltage_volts",
                                          "tarnvale_ap_aging_degree",
                                          "tarnvale_cp_aging_degree",
                                          "tarnvale_last_tick_timestamp_seconds",
                                          "tarnvale_last_tick_duration_seconds",
                                          "tarnvale_compensation_timestamp_seconds",
                                          "tarnvale_record_last_append_timestamp_seconds"};

// A CP compensation attempt of `sends` sends with one result.
std::function<void(TarnValeMetrics&)> Attempt(int sends, int result) {
    // Captures by value, since the feed runs long after the parameters of Attempt are gone. The
    // attempt is started once, however many sends follow, as retries belong to the same attempt.
    return [=](TarnValeMetrics& m) {
        m.StartCPCompensation();
        for (int send = 0; send < sends; ++send) {
            m.CountCPSend(result);
        }
    };
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, MetricsFigures,
    ::testing::Values(
        FigureCase{{"AtStart"}, [](TarnValeMetrics&) {}, kAtStart, kNotYet},
        FigureCase{{"NominalTickCompensatingBoth"},
                   [](TarnValeMetrics& m) {
                       // The same order of calls as a nominal tick in RunTick: voltage, record
                       // line, AP degree and compensation, then the CP side. CountTick(false)
                       // books it under the normal period.
                       m.BeginTick();
                       m.SetVoltage(0.75f);
                       m.CountRecordLine(true);
                       m.SetAPDegree(85);
                       m.SetAPCompensated();
                       m.SetCPDegree(95);
                       m.StartCPCompensation();
                       m.CountCPSend(kSendATOk);
                       m.CountTick(false);
                   },
                   {{"tarnvale_pmic_voltage_volts", "0.750000"},
                    {"tarnvale_ap_aging_degree", "85"},
                    {"tarnvale_cp_aging_degree", "95"},
                    {"tarnvale_ap_compensated", "1"},
                    {"tarnvale_cp_compensated", "1"},
                    {"tarnvale_cp_compensation_sends_total", "1"},
                    {"tarnvale_cp_compensation_failures_total", "0"},
                    {"tarnvale_record_lines_total", "1"},
                    {"tarnvale_ticks_total{period=\"normal\"}", "1"},
                    {"tarnvale_sensor_read_errors_total{sensor=\"pmic\"}", "0"}},
                   {}},
        // A modem that answers, with a failure code or not at all in time:
        // each command reached it.
        FigureCase{{"ModemRefusingSixSends"},
                   Attempt(6, kSendATFailureCode),
                   {{"tarnvale_cp_compensated", "0"},
                    {"tarnvale_cp_compensation_sends_total", "6"},
                    {"tarnvale_cp_compensation_failures_total", "6"},
                    {"tarnvale_cp_compensation_unsent_total{cause=\"no_port\"}", "0"}},
                   {}},
        FigureCase{{"ModemSilent"},
                   Attempt(6, kSendATNoFinalResult),
                   {{"tarnvale_cp_compensation_sends_total", "6"},
                    {"tarnvale_cp_compensation_failures_total", "6"}},
                   {}},
        FigureCase{{"ModemAnsweringTheSecondRetry"},
                   [](TarnValeMetrics& m) {
                       // Two failed sends and a good one: 3 sends, 2 failures, and the
                       // compensation counts as done, since one success is enough after earlier
                       // failures.
                       m.StartCPCompensation();
                       m.CountCPSend(kSendATFailureCode);
                       m.CountCPSend(kSendATNoFinalResult);
                       m.CountCPSend(kSendATOk);
                   },
                   {{"tarnvale_cp_compensated", "1"},
                    {"tarnvale_cp_compensation_sends_total", "3"},
                    {"tarnvale_cp_compensation_failures_total", "2"}},
                   {}},
        // No command reached a port: no send, counted apart by cause.
        FigureCase{{"NoPort"},
                   Attempt(6, kSendATNoDevice),
                   {{"tarnvale_cp_compensated", "0"},
                    {"tarnvale_cp_compensation_sends_total", "0"},
                    {"tarnvale_cp_compensation_failures_total", "0"},
                    {"tarnvale_cp_compensation_unsent_total{cause=\"no_port\"}", "6"},
                    {"tarnvale_cp_compensation_unsent_total{cause=\"write_failed\"}", "0"}},
                   {}},
        FigureCase{{"PortRefusingTheCommand"},
                   Attempt(6, kSendATWriteFailed),
                   {{"tarnvale_cp_compensation_sends_total", "0"},
                    {"tarnvale_cp_compensation_unsent_total{cause=\"no_port\"}", "0"},
                    {"tarnvale_cp_compensation_unsent_total{cause=\"write_failed\"}", "6"}},
                   {}},
        // Off nominal the degrees are not read: none is published.
        FigureCase{{"OffNominalTicks"},
                   [](TarnValeMetrics& m) {
                       // The tick that first sees 0.7 still counts as normal and the next as
                       // trigger, as MainCtlHandler takes the period before the tick can change
                       // it. Of the two voltages the later one, 0.8, is published.
                       m.BeginTick();
                       m.SetVoltage(0.7f);
                       m.CountTick(false);
                       m.BeginTick();
                       m.SetVoltage(0.8f);
                       m.CountTick(true);
                   },
                   {{"tarnvale_pmic_voltage_volts", "0.800000"},
                    {"tarnvale_ticks_total{period=\"normal\"}", "1"},
                    {"tarnvale_ticks_total{period=\"trigger\"}", "1"}},
                   {"tarnvale_ap_aging_degree", "tarnvale_cp_aging_degree",
                    "tarnvale_compensation_timestamp_seconds"}},
        // What the board's sensor gives for a value it could not read: no
        // NaN and no -2147483648, and no earlier reading left standing.
        FigureCase{{"VoltageUnreadable"},
                   [](TarnValeMetrics& m) {
                       // Starts with a good reading, so that the row shows it being withdrawn and
                       // not merely never set. Each NaN counts, giving 2 errors for the voltage,
                       // while the AP sensor's count stays at 0.
                       m.SetVoltage(0.75f);
                       m.SetVoltage(NAN);
                       m.SetVoltage(NAN);
                   },
                   {{"tarnvale_sensor_read_errors_total{sensor=\"pmic\"}", "2"},
                    {"tarnvale_sensor_read_errors_total{sensor=\"ap\"}", "0"}},
                   {"tarnvale_pmic_voltage_volts"}},
        FigureCase{{"DegreesUnreadable"},
                   [](TarnValeMetrics& m) {
                       // The same withdrawal for the degrees, where INT_MIN marks a value that
                       // could not be read. One failed reading per processor gives 1 error on each
                       // side.
                       m.SetAPDegree(85);
                       m.SetCPDegree(95);
                       m.SetAPDegree(INT_MIN);
                       m.SetCPDegree(INT_MIN);
                   },
                   {{"tarnvale_sensor_read_errors_total{sensor=\"pmic\"}", "0"},
                    {"tarnvale_sensor_read_errors_total{sensor=\"ap\"}", "1"},
                    {"tarnvale_sensor_read_errors_total{sensor=\"cp\"}", "1"}},
                   {"tarnvale_ap_aging_degree", "tarnvale_cp_aging_degree"}},
        FigureCase{{"ReadAgain"},
                   [](TarnValeMetrics& m) {
                       // A later good reading brings the series back but does not take back the
                       // error. Negative degrees such as -3 are ordinary readings; INT_MIN is the
                       // marker.
                       m.SetAPDegree(INT_MIN);
                       m.SetAPDegree(-3);
                   },
                   {{"tarnvale_ap_aging_degree", "-3"},
                    {"tarnvale_sensor_read_errors_total{sensor=\"ap\"}", "1"}},
                   {}},
        FigureCase{{"RecordRefused"},
                   [](TarnValeMetrics& m) {
                       m.CountRecordLine(false);
                       m.CountRecordLine(false);
                   },
                   {{"tarnvale_record_lines_total", "0"}, {"tarnvale_record_failures_total", "2"}},
                   {"tarnvale_record_last_append_timestamp_seconds"}},
        FigureCase{{"WatchdogInterval"},
                   [](TarnValeMetrics& m) { m.SetWatchdogInterval(92500001ULL); },
                   {{"tarnvale_watchdog_interval_seconds", "92.500001"}},
                   {}}),
    CaseName());

// The times, each between the clock's readings around what it stamps.
TEST(MetricsTimes, StampWhatHappenedAndWhenItLastDid) {
    TarnValeMetrics metrics;
    // Opens the window for the first round of events; the clock readings named first and after
    // close the first and second rounds.
    const double before = Clock();
    metrics.SetStart(1, 1, 1, 1);
    metrics.SetAPCompensated();
    metrics.StartCPCompensation();
    metrics.CountRecordLine(true);
    metrics.BeginTick();
    // Spent between BeginTick and CountTick, so the tick's duration must come out at 0.05 s or
    // more.
    Sleep(50);
    metrics.CountTick(false);
    const double first = Clock();
    // Keeps the two rounds apart by much more than the tolerance: a second AP stamp would lie at
    // least 0.02 s after first, well beyond the first + 0.001 allowed below.
    Sleep(20);
    // Only the first AP compensation acts; the CP one goes on being tried.
    metrics.SetAPCompensated();
    metrics.StartCPCompensation();
    metrics.CountRecordLine(false);
    const double after = Clock();

    std::map<std::string, std::string> samples = SamplesOf(Text(metrics));
    auto value = [&](const std::string& series) {
        // Names the missing series before std::stod throws on the empty text that operator[] then
        // yields.
        EXPECT_EQ(samples.count(series), 1u) << series;
        return std::stod(samples[series]);
    };
    // The file's times are to the millisecond.
    const double ms = 0.001;
    // Rounding to the millisecond can put a printed time slightly outside the window, so the
    // bounds on time stamps are widened by one millisecond.
    EXPECT_GE(value("tarnvale_start_time_seconds"), before - ms);
    EXPECT_LE(value("tarnvale_start_time_seconds"), first + ms);
    EXPECT_GE(value("tarnvale_last_tick_timestamp_seconds"), before - ms);
    EXPECT_LE(value("tarnvale_last_tick_timestamp_seconds"), first + ms);
    EXPECT_GE(value("tarnvale_last_tick_duration_seconds"), 0.05);
    EXPECT_LT(value("tarnvale_last_tick_duration_seconds"), first - before + ms);
    EXPECT_LE(value("tarnvale_compensation_timestamp_seconds{processor=\"ap\"}"), first + ms);
    // The lower bound is the end of the first round: the CP stamp must have moved with the second
    // attempt, whereas the AP stamp above must not have.
    EXPECT_GE(value("tarnvale_compensation_timestamp_seconds{processor=\"cp\"}"), first - ms);
    EXPECT_LE(value("tarnvale_compensation_timestamp_seconds{processor=\"cp\"}"), after + ms);
    // A line refused stamps nothing.
    EXPECT_LE(value("tarnvale_record_last_append_timestamp_seconds"), first + ms);
}

// Each family once, its HELP and TYPE lines as TarnValeMetricTexts.h
// defines them and before its samples.
TEST(MetricsFigures, EveryFamilyHasItsHelpAndTypeBeforeItsSamples) {
    // Feeds one of everything, because a family whose figure is not yet known is left out of the
    // text and would escape the check.
    TarnValeMetrics metrics;
    metrics.SetStart(1, 1, 1, 1);
    metrics.BeginTick();
    metrics.SetVoltage(0.75f);
    metrics.CountRecordLine(true);
    metrics.SetAPDegree(1);
    metrics.SetAPCompensated();
    metrics.SetCPDegree(1);
    metrics.StartCPCompensation();
    metrics.CountCPSend(kSendATOk);
    metrics.CountTick(false);
    const std::vector<std::string> lines = SplitLines(Text(metrics));
    std::vector<std::string> described;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("# HELP ", 0) == 0) {
            // 7 is the length of "# HELP ", so the name runs from there up to the next blank.
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(std::count(described.begin(), described.end(), name), 0) << name;
            described.push_back(name);
            // Stops the test if the HELP line is the last one, before lines[i + 1] is read past
            // the end.
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1].rfind("# TYPE " + name + " ", 0), 0u) << lines[i + 1];
        } else if (line.rfind("# TYPE ", 0) != 0) {
            // A sample ahead of any HELP line ends the test here, since back() on an empty vector
            // is undefined.
            ASSERT_FALSE(described.empty()) << line;
            // Compares with the family described last, so a sample that strayed into another
            // family's block fails.
            EXPECT_EQ(line.rfind(described.back(), 0), 0u) << line;
        }
    }
    // A few full lines, compared with the macros word for word; the loop above looks at names and
    // order but not at help texts or types.
    const std::vector<std::string> some = {
        "# HELP " METRIC_CP_UNSENT " " METRIC_CP_UNSENT_HELP,
        "# TYPE " METRIC_CP_UNSENT " " METRIC_CP_UNSENT_TYPE,
        "# HELP " METRIC_COMPENSATION_TIME " " METRIC_COMPENSATION_TIME_HELP,
    };
    for (const std::string& line : some) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    // The 13 families of kAtStart, the 7 of kNotYet and the start time. Adding or dropping a
    // family means changing this number.
    EXPECT_EQ(described.size(), 21u);
}

// The largest of every number still leaves the text room.
TEST(MetricsFigures, TheLongestTextFits) {
    TarnValeMetrics metrics;
    // INT_MIN has the longest decimal form of an int, 11 characters with its sign.
    metrics.SetStart(INT_MIN, INT_MIN, INT_MIN, INT_MIN);
    metrics.SetWatchdogInterval(~0ULL);
    metrics.BeginTick();
    // Close to the largest float: written out with six decimals it takes 39 digits before the
    // point.
    metrics.SetVoltage(-3.4e38f);
    // One above INT_MIN, which would be taken for a failed reading and leave the sample out; the
    // text is just as long.
    metrics.SetAPDegree(INT_MIN + 1);
    metrics.SetAPCompensated();
    metrics.SetCPDegree(INT_MIN + 1);
    metrics.StartCPCompensation();
    metrics.CountCPSend(kSendATOk);
    metrics.CountRecordLine(true);
    metrics.CountTick(false);
    char text[TarnValeMetrics::kTextSize];
    const size_t length = metrics.Format(text, sizeof(text));
    // Counters far beyond what years of ticks reach are 20 digits at most,
    // a few more than these.
    EXPECT_LT(length + 16 * 20, sizeof(text));
}

// ---------------------------------------------------------------- the tick's feeds

// The figures main sets on the controller, fed by the tick, the CP handler
// and the record alike: a nominal tick with no modem port, one whose voltage
// cannot be read, and one whose degrees cannot (which reach no threshold).
TEST(MetricsFedByTheTick, AsTheControllerHandsThemOut) {
    ChildResult child = RunInChild([] {
        // Static, because the controller keeps bare pointers to these objects and they must stay
        // valid for as long as the child runs.
        static FakeSensor sensor;
        static FakeChannel channel;
        static TarnValeMetrics metrics;
        channel.result = kSendATNoDevice;
        // Answers 0 for commands passed to system(), so that the record's shell command is not
        // really run.
        SetSystemHook([](const char*) { return 0; });
        TimeHandler* time_obj = TimeHandler::GetInstance();
        time_obj->SetAgingSensorHandler(&sensor);
        time_obj->SetATChannel(&channel);
        time_obj->SetMetrics(&metrics);
        time_obj->InitTimerStep(60, 10);
        time_obj->InitAgingThreshold(10, 20);
        // Above both thresholds, 10 and 20, so the first tick compensates both processors.
        sensor.ap_degree = 100;
        sensor.cp_degree = 100;
        // The handler is called directly, which spares the 60 s wait. This tick is nominal: the AP
        // compensation is done, and the CP handler's six tries find no port, hence the 6 under
        // no_port.
        TimeHandler::MainCtlHandler(SIGALRM);
        // NaN is not 0.75, so this tick reads no degrees and switches to the trigger period, yet
        // it is counted as normal because the period was normal when it began.
        sensor.voltage = NAN;
        TimeHandler::MainCtlHandler(SIGALRM);
        sensor.voltage = 0.75f;
        // INT_MIN lies below both thresholds, so the third tick compensates nothing and no_port
        // stays at 6. It began in the trigger period and accounts for the one trigger tick.
        sensor.ap_degree = INT_MIN;
        sensor.cp_degree = INT_MIN;
        TimeHandler::MainCtlHandler(SIGALRM);
        // The ticks above armed the real timer, for 10 s and then for 60 s. A zeroed value disarms
        // it, so no further tick can change the figures or mix its output into the text.
        struct itimerval disarmed = {};
        (void)setitimer(ITIMER_REAL, &disarmed, nullptr);
        // The figures live in the child's memory, so standard output is the way they reach the
        // parent.
        printf("%s", Text(metrics).c_str());
    });
    ASSERT_EQ(child.status, 0);
    std::string text;
    for (const std::string& line : child.out) {
        // Picks the metrics out of a stream that also carries the fakes' "call:" lines and the
        // progress lines. HELP and TYPE lines get through, and SamplesOf skips them.
        if (line.rfind("call:", 0) != 0 && line.find("tarnvale_") != std::string::npos) {
            text += line + "\n";
        }
    }
    std::map<std::string, std::string> samples = SamplesOf(text);
    const Samples expected = {
        {"tarnvale_ticks_total{period=\"normal\"}", "2"},
        {"tarnvale_ticks_total{period=\"trigger\"}", "1"},
        {"tarnvale_pmic_voltage_volts", "0.750000"},
        {"tarnvale_sensor_read_errors_total{sensor=\"pmic\"}", "1"},
        {"tarnvale_sensor_read_errors_total{sensor=\"ap\"}", "1"},
        {"tarnvale_sensor_read_errors_total{sensor=\"cp\"}", "1"},
        {"tarnvale_ap_compensated", "1"},
        {"tarnvale_cp_compensated", "0"},
        {"tarnvale_cp_compensation_sends_total", "0"},
        {"tarnvale_cp_compensation_unsent_total{cause=\"no_port\"}", "6"},
    };
    for (const auto& [series, value] : expected) {
        EXPECT_EQ(samples[series], value) << series;
    }
    for (const char* series : {"tarnvale_ap_aging_degree", "tarnvale_cp_aging_degree"}) {
        // The first tick read both degrees as 100, but the failed readings of the third one
        // withdrew them.
        EXPECT_EQ(samples.count(series), 0u) << series;
    }
    // Checked for presence alone, as their values depend on the clock. The CP stamp is there
    // although that compensation never succeeded: it marks the attempt.
    for (const char* series : {"tarnvale_compensation_timestamp_seconds{processor=\"ap\"}",
                               "tarnvale_compensation_timestamp_seconds{processor=\"cp\"}",
                               "tarnvale_last_tick_duration_seconds"}) {
        EXPECT_EQ(samples.count(series), 1u) << series;
    }
    // Each of the two nominal ticks' record lines, appended or not.
    EXPECT_EQ(std::stoi(samples["tarnvale_record_lines_total"]) +
                  std::stoi(samples["tarnvale_record_failures_total"]),
              2);
}

// ---------------------------------------------------------------- the file

std::vector<std::string> Entries(const std::string& dir) {
    // Gives bare names in whatever order the directory yields them, so comparing the whole list
    // suits a single entry or none.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class MetricsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // What the daemon accepts is a directory of root's.
        if (geteuid() != 0) {
            // Skipping in SetUp keeps the test body from running, so the cases can count on m_dir
            // being there.
            GTEST_SKIP() << "needs root, to own a directory as root";
        }
        // A subdirectory of the temporary one, so that a case can remove it, replace it or change
        // its owner while TempDir still clears up around it.
        m_dir = m_temp.Path("tarnvale");
        ASSERT_EQ(mkdir(m_dir.c_str(), 0755), 0);
        m_file = m_dir + "/" TARNVALE_METRICS_NAME;
    }

    // Two ticks' files, published into m_dir by a process of their own.
    ChildResult PublishTwice() {
        // Both publishes use the same object, which lets a case tell a message logged once from
        // one logged at each write. The child's messages come back in the result.
        return RunInChild([&] {
            TarnValeMetrics metrics;
            metrics.SetDirectory(m_dir.c_str());
            metrics.Publish();
            metrics.Publish();
        });
    }

    TempDir m_temp;
    std::string m_dir;
    std::string m_file;
};

TEST_F(MetricsFile, IsReplacedWholeReadableByAllWhateverTheUmask) {
    WriteFile(m_file, "old\n");
    // Under umask 0077 a file created with mode 0644 would end up as 0600, which other users could
    // not read; the mode check below therefore needs more than the creation mode.
    ChildResult child = RunInChild([&] {
        (void)umask(0077);
        TarnValeMetrics metrics;
        metrics.SetDirectory(m_dir.c_str());
        metrics.BeginTick();
        metrics.CountTick(false);
        metrics.Publish();
        // Nothing is fed between Publish and this call, so both render the same figures and the
        // file can be compared byte for byte.
        fputs(Text(metrics).c_str(), stdout);
    });
    ASSERT_EQ(child.status, 0);
    std::string text;
    for (const std::string& line : child.out) {
        // Puts back the newline that splitting the child's output took away.
        text += line + "\n";
    }
    EXPECT_EQ(ReadFile(m_file), text);
    struct stat st;
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The metrics file must be the sole entry: the file written under another name first has been
    // moved into place and not left behind.
    EXPECT_EQ(Entries(m_dir), std::vector<std::string>{TARNVALE_METRICS_NAME});
    EXPECT_TRUE(child.logs.empty());
}

// A missing directory is no error: two publishes neither create it nor log a message.
TEST_F(MetricsFile, NothingIsWrittenOrLoggedWithoutTheDirectory) {
    ASSERT_EQ(rmdir(m_dir.c_str()), 0);
    ChildResult child = PublishTwice();
    ASSERT_EQ(child.status, 0);
    EXPECT_FALSE(std::filesystem::exists(m_dir));
    EXPECT_TRUE(child.logs.empty());
}

// StartWork publishes the start, with the watchdog's interval in force, and
// arms the timer: the file is there long before the first tick.
TEST_F(MetricsFile, TheStartIsPublishedBeforeTheFirstTick) {
    // The leading @ stands for the NUL byte of an abstract socket name, so no file is made. The
    // process id keeps parallel runs apart.
    const std::string manager_name = "@tarnvale-metrics-test-" + std::to_string(getpid());
    const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Copies from the second character on, leaving the first byte at the zero it was initialized
    // with, which is what makes the name abstract.
    memcpy(address.sun_path + 1, manager_name.data() + 1, manager_name.size() - 1);
    // In an abstract name every byte within the given length counts, so the length passed to bind
    // must end with the name; the full structure size would add trailing zeros to it.
    ASSERT_EQ(
        bind(manager, reinterpret_cast<struct sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + manager_name.size())),
        0)
        << strerror(errno);
    ChildResult child = RunInChild([&] {
        static FakeSensor sensor;
        static TarnValeMetrics metrics;
        static TarnValeWatchdog watchdog;
        metrics.SetDirectory(m_dir.c_str());
        // The environment asks for 30000000 microseconds, or 30 s, less than the normal step of 60
        // s. The checks below expect 92 s instead, both in the file and in the message to the
        // manager.
        watchdog.SetEnvironment(manager_name.c_str(), "30000000", nullptr);
        TimeHandler* time_obj = TimeHandler::GetInstance();
        time_obj->SetAgingSensorHandler(&sensor);
        time_obj->SetMetrics(&metrics);
        time_obj->SetWatchdog(&watchdog);
        time_obj->InitTimerStep(60, 10);
        time_obj->InitAgingThreshold(80, 90);
        // StartWork does not return, so a second thread ends the child with status 0. At 300 ms
        // that is long before the first tick, due after 60 s.
        CallAfter(300, [](union sigval) { _exit(0); });
        time_obj->StartWork();
    });
    ASSERT_EQ(child.status, 0);
    std::map<std::string, std::string> samples = SamplesOf(ReadFile(m_file));
    EXPECT_EQ(samples["tarnvale_ticks_total{period=\"normal\"}"], "0");
    EXPECT_EQ(samples["tarnvale_aging_threshold{processor=\"cp\"}"], "90");
    EXPECT_EQ(samples["tarnvale_watchdog_interval_seconds"], "92.000000");
    EXPECT_EQ(samples.count("tarnvale_start_time_seconds"), 1u);
    EXPECT_EQ(samples.count("tarnvale_last_tick_timestamp_seconds"), 0u);
    char datagram[64];
    // The datagram waits in this socket although its sender has gone. MSG_DONTWAIT makes a missing
    // one show up as a failed comparison instead of a hang.
    const ssize_t n = recv(manager, datagram, sizeof(datagram), MSG_DONTWAIT);
    EXPECT_EQ(std::string(datagram, n > 0 ? static_cast<size_t>(n) : 0),
              Filled(TEXT_WATCHDOG_INTERVAL, 92000000ULL));
    (void)close(manager);
}

// What stands at the directory's place, made from the good directory.
struct PlaceCase : NamedCase {
    // Called in the parent before the child publishes. It gets the good directory's path and a
    // second, empty directory for a link to point to.
    std::function<void(const std::string& dir, const std::string& elsewhere)> plant;
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second Test base next
// to the one from MetricsFile.
class MetricsPlace : public MetricsFile, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(MetricsPlace, ThatOthersCouldChangeIsRefusedAndLoggedOnce) {
    const std::string elsewhere = m_temp.Path("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    GetParam().plant(m_dir, elsewhere);
    ChildResult child = PublishTwice();
    ASSERT_EQ(child.status, 0);
    // One message for two publishes: the refusal is logged the first time and not repeated.
    EXPECT_EQ(child.logs,
              (std::vector<LogEntry>{
                  {LOG_ERR, LOG_USER, Filled(TEXT_METRICS_DIR_REFUSED, m_dir.c_str())}}));
    // Shows that a planted link was not followed, as the file would otherwise turn up in its
    // target.
    EXPECT_TRUE(Entries(elsewhere).empty());
    // symlink_status looks at the entry itself, so a link is not taken for the directory it points
    // to; the link and regular file rows skip this check.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(m_dir))) {
        EXPECT_TRUE(Entries(m_dir).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, MetricsPlace,
    ::testing::Values(
        PlaceCase{{"WritableByGroup"},
                  [](const std::string& dir, const std::string&) { chmod(dir.c_str(), 0775); }},
        PlaceCase{{"WritableByOthers"},
                  [](const std::string& dir, const std::string&) { chmod(dir.c_str(), 01777); }},
        PlaceCase{{"NotRootsOwn"},
                  [](const std::string& dir, const std::string&) {
                      (void)chown(dir.c_str(), 1000, 1000);
                  }},
        PlaceCase{{"LinkToADirectory"},
                  [](const std::string& dir, const std::string& elsewhere) {
                      // The name must be free first, since symlink fails on an existing entry.
                      rmdir(dir.c_str());
                      (void)symlink(elsewhere.c_str(), dir.c_str());
                  }},
        PlaceCase{{"RegularFile"},
                  [](const std::string& dir, const std::string&) {
                      rmdir(dir.c_str());
                      WriteFile(dir, "");
                  }},
        PlaceCase{{"InADirectoryWritableByOthers"},
                  [](const std::string& dir, const std::string&) {
                      // Leaves the directory itself as it was and opens its parent, whose writers
                      // could rename it away and put another in its place.
                      chmod(dir.substr(0, dir.rfind('/')).c_str(), 0777);
                  }}),
    CaseName());

TEST_F(MetricsFile, AFailureIsLoggedOnceAndTheNextWriteToo) {
    // A directory that holds a file where the new file is made: it is not
    // removed, so the new file cannot be made.
    const std::string blocker = m_dir + "/" TARNVALE_METRICS_NAME ".new";
    ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
    // Keeps the blocking directory from being removed: rmdir on it fails with ENOTEMPTY, the error
    // expected in the message below.
    WriteFile(blocker + "/held", "held\n");
    WriteFile(m_file, "old\n");
    ChildResult child = RunInChild([&] {
        TarnValeMetrics metrics;
        metrics.SetDirectory(m_dir.c_str());
        metrics.Publish();
        metrics.Publish();
        // Printed between the failed and the later publishes, to show that a failure leaves the
        // old file in place.
        printf("%s\n", ReadFile(m_file).c_str());
        (void)unlink((blocker + "/held").c_str());
        (void)rmdir(blocker.c_str());
        // With the way clear, this publish succeeds and logs the recovery; the one after it is
        // silent. Four publishes thus give two messages, one error and one info.
        metrics.Publish();
        metrics.Publish();
    });
    ASSERT_EQ(child.status, 0);
    ASSERT_FALSE(child.out.empty());
    EXPECT_EQ(child.out[0], "old");
    EXPECT_EQ(child.logs,
              (std::vector<LogEntry>{
                  {LOG_ERR, LOG_USER,
                   Filled(TEXT_METRICS_NOT_WRITTEN, m_dir.c_str(), TARNVALE_METRICS_NAME,
                          strerror(ENOTEMPTY))},
                  {LOG_INFO, LOG_USER,
                   Filled(TEXT_METRICS_WRITTEN_AGAIN, m_dir.c_str(), TARNVALE_METRICS_NAME)}}));
    EXPECT_NE(ReadFile(m_file), "old\n");
}

}  // namespace
