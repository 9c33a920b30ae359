// SPDX-License-Identifier: Apache-2.0
// Stand-ins for the board in the controller's and the entry's suites, a way
// to look at a process that idles in StartWork, and log messages in a form
// that a failure report can show.
#ifndef TARNVALE_TEST_FAKES_H
#define TARNVALE_TEST_FAKES_H

#include <signal.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>

#include <string>
#include <vector>

#include "AgingSensorHandler.h"
#include "Capture.h"
#include "MockSendAT.h"

// Readings set by the test. Every call is written to standard output as
// "call:<operation>", so that one stream shows the sensor's calls and the
// tick's progress lines in the order they happened.
class FakeSensor : public AgingSensorHandler {
public:
    float voltage = 0.75f;
    int ap_degree = 0;
    int cp_degree = 0;

    float GetPMICVoltage() override {
        puts("call:GetPMICVoltage");
        return voltage;
    }
    int GetAPAgingDegree() override {
        puts("call:GetAPAgingDegree");
        return ap_degree;
    }
    int GetCPAgingDegree() override {
        puts("call:GetCPAgingDegree");
        return cp_degree;
    }
};

// A modem that answers every send at once with `result`, "OK" for success
// and "ERROR" otherwise.
class FakeChannel : public MockSendAT {
public:
    int result = 0;

    int SendATCmd(std::string cmd, std::string& response) override {
        printf("call:SendATCmd %s\n", cmd.c_str());
        response = result >= 0 ? "OK" : "ERROR";
        return result;
    }
};

// Runs `handler` once, on a thread of its own, `delay_ms` from now. The
// interval timer and every signal stay free for the code under test (the
// entry resets them all), so the handler can report what StartWork armed
// while it idles; it must end the process itself.
inline void CallAfter(long delay_ms, void (*handler)(union sigval)) {
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = handler;
    timer_t timer;
    (void)timer_create(CLOCK_MONOTONIC, &event, &timer);
    struct itimerspec when = {};
    when.it_value.tv_sec = delay_ms / 1000;
    when.it_value.tv_nsec = (delay_ms % 1000) * 1000000L;
    (void)timer_settime(timer, 0, &when, nullptr);
}

// Each message as "<priority>:<text>", e.g. "err:Init time value fail!".
inline std::vector<std::string> Describe(const std::vector<LogEntry>& logs) {
    std::vector<std::string> described;
    for (const LogEntry& entry : logs) {
        const char* priority = entry.priority == LOG_INFO    ? "info"
                               : entry.priority == LOG_ERR   ? "err"
                               : entry.priority == LOG_DEBUG ? "debug"
                                                             : "other";
        described.push_back(std::string(priority) + ":" + entry.message);
    }
    return described;
}

#endif
