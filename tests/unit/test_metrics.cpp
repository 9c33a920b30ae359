// SPDX-License-Identifier: Apache-2.0
// The metrics: the figures as the tick, the record and the CP compensation
// feed them, and the file they are published as, into a temporary directory
// standing for /run/tarnvale. The figures live for the process, so each case
// runs in a forked child, which prints what it found.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Capture.h"
#include "Filled.h"
#include "NamedCase.h"
#include "TarnValeMetrics.h"
#include "TarnValeTexts.h"
#include "TempDir.h"

namespace {

using Samples = std::vector<std::pair<std::string, std::string>>;

// The sample lines of the file's text (no HELP or TYPE), as the child printed
// them.
std::vector<std::string> SampleLines(const std::vector<std::string>& lines) {
    std::vector<std::string> samples;
    for (const std::string& line : lines) {
        if (!line.empty() && line[0] != '#') {
            samples.push_back(line);
        }
    }
    return samples;
}

std::string Text() {
    char text[4096];
    const size_t length = TarnValeMetrics::Get().Format(text, sizeof(text));
    EXPECT_LT(length, sizeof(text));
    return text;
}

struct FigureCase : NamedCase {
    std::function<void(TarnValeMetrics&)> feed;
    Samples present;
    std::vector<std::string> absent;
};

class MetricsFigures : public ::testing::TestWithParam<FigureCase> {};

TEST_P(MetricsFigures, AreWhatWasFed) {
    const FigureCase& row = GetParam();
    ChildResult child = RunInChild([&] {
        TarnValeMetrics& metrics = TarnValeMetrics::Get();
        metrics.SetStart(3, 2, 80, 90);
        row.feed(metrics);
        fputs(Text().c_str(), stdout);
    });
    ASSERT_EQ(child.status, 0);
    const std::vector<std::string> samples = SampleLines(child.out);
    for (const auto& [name, value] : row.present) {
        EXPECT_NE(std::find(samples.begin(), samples.end(), name + " " + value), samples.end())
            << name << " " << value;
    }
    for (const std::string& name : row.absent) {
        for (const std::string& sample : samples) {
            EXPECT_NE(sample.rfind(name + " ", 0), 0u) << sample;
        }
    }
    EXPECT_TRUE(child.logs.empty());
}

const Samples kAtStart = {
    {"tarnvale_info{version=\"" TARNVALE_VERSION
     "\",init_step=\"3\",trigger_step=\"2\",ap_aging_threshold=\"80\",cp_aging_threshold=\"90\"}",
     "1"},
    {"tarnvale_period_seconds{period=\"normal\"}", "3"},
    {"tarnvale_period_seconds{period=\"trigger\"}", "2"},
    {"tarnvale_ticks_total{period=\"normal\"}", "0"},
    {"tarnvale_ticks_total{period=\"trigger\"}", "0"},
    {"tarnvale_ap_compensated", "0"},
    {"tarnvale_cp_compensated", "0"},
    {"tarnvale_cp_compensation_sends_total", "0"},
    {"tarnvale_cp_compensation_failures_total", "0"},
    {"tarnvale_record_lines_total", "0"},
    {"tarnvale_record_failures_total", "0"},
};
// Nothing read and no tick completed yet.
const std::vector<std::string> kUnread = {"tarnvale_pmic_voltage_volts", "tarnvale_ap_aging_degree",
                                          "tarnvale_cp_aging_degree",
                                          "tarnvale_last_tick_timestamp_seconds"};

INSTANTIATE_TEST_SUITE_P(
    Feeds, MetricsFigures,
    ::testing::Values(FigureCase{{"AtStart"}, [](TarnValeMetrics&) {}, kAtStart, kUnread},
                      FigureCase{{"NominalTickCompensatingBoth"},
                                 [](TarnValeMetrics& m) {
                                     m.SetVoltage(0.75f);
                                     m.CountRecordLine(true);
                                     m.SetAPDegree(85);
                                     m.SetAPCompensated();
                                     m.SetCPDegree(95);
                                     m.CountCPSend(true);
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
                                  {"tarnvale_ticks_total{period=\"normal\"}", "1"}},
                                 {}},
                      FigureCase{{"ModemRefusingSixSends"},
                                 [](TarnValeMetrics& m) {
                                     for (int send = 0; send < 6; ++send) {
                                         m.CountCPSend(false);
                                     }
                                 },
                                 {{"tarnvale_cp_compensated", "0"},
                                  {"tarnvale_cp_compensation_sends_total", "6"},
                                  {"tarnvale_cp_compensation_failures_total", "6"}},
                                 {}},
                      FigureCase{{"ModemAnsweringTheSecondRetry"},
                                 [](TarnValeMetrics& m) {
                                     m.CountCPSend(false);
                                     m.CountCPSend(false);
                                     m.CountCPSend(true);
                                 },
                                 {{"tarnvale_cp_compensated", "1"},
                                  {"tarnvale_cp_compensation_sends_total", "3"},
                                  {"tarnvale_cp_compensation_failures_total", "2"}},
                                 {}},
                      // Off nominal the degrees are not read: none is published.
                      FigureCase{{"OffNominalTicks"},
                                 [](TarnValeMetrics& m) {
                                     m.SetVoltage(0.7f);
                                     m.CountTick(false);
                                     m.SetVoltage(0.8f);
                                     m.CountTick(true);
                                 },
                                 {{"tarnvale_pmic_voltage_volts", "0.800000"},
                                  {"tarnvale_ticks_total{period=\"normal\"}", "1"},
                                  {"tarnvale_ticks_total{period=\"trigger\"}", "1"}},
                                 {"tarnvale_ap_aging_degree", "tarnvale_cp_aging_degree"}},
                      FigureCase{{"RecordRefused"},
                                 [](TarnValeMetrics& m) {
                                     m.CountRecordLine(true);
                                     m.CountRecordLine(false);
                                     m.CountRecordLine(false);
                                 },
                                 {{"tarnvale_record_lines_total", "1"},
                                  {"tarnvale_record_failures_total", "2"}},
                                 {}}),
    CaseName());

TEST(MetricsFigures, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
    ChildResult child = RunInChild([] {
        TarnValeMetrics& metrics = TarnValeMetrics::Get();
        metrics.SetStart(1, 1, 1, 1);
        metrics.SetVoltage(0.75f);
        metrics.SetAPDegree(1);
        metrics.SetCPDegree(1);
        metrics.CountTick(false);
        fputs(Text().c_str(), stdout);
    });
    ASSERT_EQ(child.status, 0);
    std::vector<std::string> described;
    for (const std::string& line : child.out) {
        if (line.rfind("# HELP ", 0) == 0) {
            described.push_back(line.substr(7, line.find(' ', 7) - 7));
        } else if (line.rfind("# TYPE ", 0) == 0) {
            ASSERT_FALSE(described.empty());
            EXPECT_EQ(line.rfind("# TYPE " + described.back() + " ", 0), 0u) << line;
        } else {
            ASSERT_FALSE(described.empty()) << line;
            EXPECT_EQ(line.rfind(described.back(), 0), 0u) << line;
        }
    }
    EXPECT_EQ(described.size(), 14u);
}

// ---------------------------------------------------------------- the file

std::vector<std::string> Entries(const std::string& dir) {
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
            GTEST_SKIP() << "needs root, to own a directory as root";
        }
        m_dir = m_temp.Path("tarnvale");
        ASSERT_EQ(mkdir(m_dir.c_str(), 0755), 0);
        m_file = m_dir + "/" TARNVALE_METRICS_NAME;
    }

    // Two ticks' files, published into m_dir by a process of their own.
    ChildResult PublishTwice() {
        return RunInChild([&] {
            TarnValeMetrics& metrics = TarnValeMetrics::Get();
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
    ChildResult child = RunInChild([&] {
        (void)umask(0077);
        TarnValeMetrics& metrics = TarnValeMetrics::Get();
        metrics.SetDirectory(m_dir.c_str());
        metrics.CountTick(false);
        metrics.Publish();
        fputs(Text().c_str(), stdout);
    });
    ASSERT_EQ(child.status, 0);
    std::string text;
    for (const std::string& line : child.out) {
        text += line + "\n";
    }
    EXPECT_EQ(ReadFile(m_file), text);
    struct stat st;
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Entries(m_dir), std::vector<std::string>{TARNVALE_METRICS_NAME});
    EXPECT_TRUE(child.logs.empty());
}

TEST_F(MetricsFile, NothingIsWrittenOrLoggedWithoutTheDirectory) {
    ASSERT_EQ(rmdir(m_dir.c_str()), 0);
    ChildResult child = PublishTwice();
    ASSERT_EQ(child.status, 0);
    EXPECT_FALSE(std::filesystem::exists(m_dir));
    EXPECT_TRUE(child.logs.empty());
}

// What stands at the directory's place, made from the good directory.
struct PlaceCase : NamedCase {
    std::function<void(const std::string& dir, const std::string& elsewhere)> plant;
};

class MetricsPlace : public MetricsFile, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(MetricsPlace, ThatOthersCouldChangeIsRefusedAndLoggedOnce) {
    const std::string elsewhere = m_temp.Path("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    GetParam().plant(m_dir, elsewhere);
    ChildResult child = PublishTwice();
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.logs,
              (std::vector<LogEntry>{
                  {LOG_ERR, LOG_USER, Filled(TEXT_METRICS_DIR_REFUSED, m_dir.c_str())}}));
    EXPECT_TRUE(Entries(elsewhere).empty());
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
                      rmdir(dir.c_str());
                      (void)symlink(elsewhere.c_str(), dir.c_str());
                  }},
        PlaceCase{{"RegularFile"},
                  [](const std::string& dir, const std::string&) {
                      rmdir(dir.c_str());
                      WriteFile(dir, "");
                  }}),
    CaseName());

TEST_F(MetricsFile, AFailureIsLoggedOnceAndTheNextWriteToo) {
    // A directory where the new file is made: its open fails.
    const std::string blocker = m_dir + "/" TARNVALE_METRICS_NAME ".new";
    ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
    WriteFile(m_file, "old\n");
    ChildResult child = RunInChild([&] {
        TarnValeMetrics& metrics = TarnValeMetrics::Get();
        metrics.SetDirectory(m_dir.c_str());
        metrics.Publish();
        metrics.Publish();
        printf("%s\n", ReadFile(m_file).c_str());
        (void)rmdir(blocker.c_str());
        metrics.Publish();
        metrics.Publish();
    });
    ASSERT_EQ(child.status, 0);
    ASSERT_FALSE(child.out.empty());
    EXPECT_EQ(child.out[0], "old");
    EXPECT_EQ(child.logs, (std::vector<LogEntry>{{LOG_ERR, LOG_USER,
                                                  Filled(TEXT_METRICS_NOT_WRITTEN, m_dir.c_str(),
                                                         TARNVALE_METRICS_NAME, strerror(EISDIR))},
                                                 {LOG_INFO, LOG_USER,
                                                  Filled(TEXT_METRICS_WRITTEN_AGAIN, m_dir.c_str(),
                                                         TARNVALE_METRICS_NAME)}}));
    EXPECT_NE(ReadFile(m_file), "old\n");
}

}  // namespace
