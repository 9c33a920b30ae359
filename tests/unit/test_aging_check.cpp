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

const char kMessage[] =
    "AP Aging Degree is: 100%; CP Aging Degree is: 100%. AP compensate voltage is 0.500000mv.";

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
    // appends the check's one line, time-stamped during this test.
    std::string LineOf(const std::string& command) {
        const std::string head = "echo \"";
        const std::string tail = "\" >> " TARNVALE_RECORD_PATH;
        const std::string rest = std::string("][Info]: ") + kMessage;
        const size_t line_length = 1 + 19 + rest.size();
        if (command.size() != head.size() + line_length + tail.size() ||
            command.compare(0, head.size(), head) != 0 ||
            command.compare(head.size() + line_length, tail.size(), tail) != 0) {
            ADD_FAILURE() << "not the check's record command: " << command;
            return "";
        }
        const std::string line = command.substr(head.size(), line_length);
        EXPECT_EQ(line.substr(20), rest);
        EXPECT_EQ(line[0], '[');
        EXPECT_TRUE(OfThisRun(line.substr(1, 19))) << line;
        return line;
    }

    bool OfThisRun(const std::string& stamp) {
        for (time_t t = m_before; t <= time(nullptr); ++t) {
            struct tm local_time;
            localtime_r(&t, &local_time);
            char text[32];
            strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local_time);
            if (stamp == text) {
                return true;
            }
        }
        return false;
    }

    // The three entry traces and the record's own info message.
    std::vector<LogEntry> CheckLogs(const std::string& command) {
        return {{LOG_INFO, LOG_USER, "Enter AgingCheckHandler."},
                {LOG_INFO, LOG_USER, "Enter AgingSensorInit."},
                {LOG_INFO, LOG_USER, "Enter HandleUeventInformation."},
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
    expected.push_back({LOG_DEBUG, LOG_USER, "exit status value = [0x0]\n"});
    expected.push_back({LOG_DEBUG, LOG_USER, "run shell script successfully.\n"});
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
    expected.push_back({LOG_DEBUG, LOG_USER, "exit status value = [0x100]\n"});
    expected.push_back({LOG_ERR, LOG_USER, "run shell script fail, script exit code: 1\n"});
    expected.push_back(
        {LOG_ERR, LOG_USER,
         "Not write to file: " TARNVALE_RECORD_PATH ". AgingEvent: " + LineOf(m_commands[0])});
    EXPECT_EQ(CapturedLogs(), expected);
}

}  // namespace
