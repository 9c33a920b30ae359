// SPDX-License-Identifier: Apache-2.0
// The aging check of AgingSensorHandler: its traces, the one record line
// with the fixed message, and that it takes no reading and always returns 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <time.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "AgingSensorHandler.h"
#include "Capture.h"
#include "ShellLogs.h"
#include "TarnValeRecord.h"

namespace {

static_assert(std::is_abstract<AgingSensorHandler>::value, "the sensor base is abstract");
static_assert(std::is_polymorphic<AgingSensorHandler>::value, "the readings are virtual");
static_assert(!std::has_virtual_destructor<AgingSensorHandler>::value,
              "nothing deletes a sensor through the base");

// The aging check must not take any reading: those belong to the tick.
class MockSensor : public AgingSensorHandler {
public:
    MOCK_METHOD(float, GetPMICVoltage, (), (override));
    MOCK_METHOD(int, GetAPAgingDegree, (), (override));
    MOCK_METHOD(int, GetCPAgingDegree, (), (override));
};

// The fixed values of the check's one message.
const std::string kMessage = Filled(TEXT_AGING_RECORD, 100, 100, 0.5);

class AgingCheck : public ::testing::Test {
protected:
    void SetUp() override {
        SetSystemHook([this](const char* cmd) {
            m_commands.push_back(cmd);
            return m_status;
        });
        ClearLogs();
        m_before = time(nullptr);
    }
    void TearDown() override { SetSystemHook(nullptr); }

    // The record line inside a command, after checking that the command
    // appends the check's one line, time-stamped during this test. Nothing in
    // the line needs escaping for the shell.
    std::string LineOf(const std::string& command) {
        const std::string head = TEXT_RECORD_COMMAND_HEAD;
        const std::string tail = TEXT_RECORD_COMMAND_TAIL TARNVALE_RECORD_PATH;
        if (command.size() < head.size() + tail.size() ||
            command.compare(0, head.size(), head) != 0 ||
            command.compare(command.size() - tail.size(), tail.size(), tail) != 0) {
            ADD_FAILURE() << "not a record command: " << command;
            return "";
        }
        const std::string line =
            command.substr(head.size(), command.size() - head.size() - tail.size());
        EXPECT_TRUE(IsCheckLineOfThisRun(line)) << line;
        return line;
    }

    bool IsCheckLineOfThisRun(const std::string& line) {
        for (time_t t = m_before; t <= time(nullptr); ++t) {
            struct tm local_time;
            localtime_r(&t, &local_time);
            char stamp[32];
            strftime(stamp, sizeof(stamp), TEXT_RECORD_TIME, &local_time);
            if (line == Filled(TEXT_RECORD_HEAD, stamp, TEXT_RECORD_TAG_INFO) + kMessage) {
                return true;
            }
        }
        return false;
    }

    // The three entry traces and the record's own info message.
    std::vector<LogEntry> CheckLogs(const std::string& command) {
        return {{LOG_INFO, LOG_USER, Filled(TEXT_ENTER, "AgingCheckHandler")},
                {LOG_INFO, LOG_USER, Filled(TEXT_ENTER, "AgingSensorInit")},
                {LOG_INFO, LOG_USER, Filled(TEXT_ENTER, "HandleUeventInformation")},
                {LOG_INFO, LOG_USER, command}};
    }

    ::testing::StrictMock<MockSensor> m_sensor;
    std::vector<std::string> m_commands;
    int m_status = 0;
    time_t m_before;
};

TEST_F(AgingCheck, TracesThenOneRecordWithTheFixedMessage) {
    EXPECT_EQ(m_sensor.AgingCheckHandler(), 0);
    ASSERT_EQ(m_commands.size(), 1u);
    LineOf(m_commands[0]);
    std::vector<LogEntry> expected = CheckLogs(m_commands[0]);
    expected.push_back(StatusValueLog(0));
    expected.push_back(ScriptSucceededLog());
    EXPECT_EQ(CapturedLogs(), expected);
}

TEST_F(AgingCheck, TwoChecksRecordTwoLinesThatDifferOnlyInTheTimeStamp) {
    m_sensor.AgingCheckHandler();
    m_sensor.AgingCheckHandler();
    ASSERT_EQ(m_commands.size(), 2u);
    LineOf(m_commands[0]);
    LineOf(m_commands[1]);
}

TEST_F(AgingCheck, FailedAppendDoesNotChangeTheResult) {
    m_status = 0x100;
    EXPECT_EQ(m_sensor.AgingCheckHandler(), 0);
    ASSERT_EQ(m_commands.size(), 1u);
    std::vector<LogEntry> expected = CheckLogs(m_commands[0]);
    expected.push_back(StatusValueLog(0x100));
    expected.push_back(ScriptFailedLog(1));
    expected.push_back(
        {LOG_ERR, LOG_USER,
         Filled(TEXT_RECORD_NOT_WRITTEN, TARNVALE_RECORD_PATH, LineOf(m_commands[0]).c_str())});
    EXPECT_EQ(CapturedLogs(), expected);
}

}  // namespace
