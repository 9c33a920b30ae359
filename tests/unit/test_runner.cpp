/*
 * Runs "true" through exec_cmd and expects 0 and two debug logs in order: the raw status, then the
 * success message.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include "Capture.h"
#include "TarnValeRecord.h"

TEST(ShellRunner, ExitZeroIsSuccess) {
    ClearLogs();
    EXPECT_EQ(exec_cmd("%s", "true"), 0);
    std::vector<LogEntry> expected = {{LOG_DEBUG, LOG_USER, "exit status value = [0x0]\n"},
                                      {LOG_DEBUG, LOG_USER, "run shell script successfully.\n"}};
    EXPECT_EQ(CapturedLogs(), expected);
}
