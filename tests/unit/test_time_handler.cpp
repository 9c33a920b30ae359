// SPDX-License-Identifier: Apache-2.0
// The controller: the singleton, the interval timer and the control-cycle
// tick. The singleton and the handlers' one-shot flags live for the process,
// so everything that changes them runs in a forked child and is judged from
// its output, its log and the interval timer.
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "Capture.h"
#include "Fakes.h"
#include "Filled.h"
#include "Lines.h"
#include "NamedCase.h"
#include "ShellLogs.h"
#include "TarnValeRecord.h"
#include "TimeHandler.h"

namespace {

// Long enough never to expire while a case runs.
constexpr int kNormalPeriod = 1000;
// The three periods differ so that the interval left in the timer names its last writer: 1000 for
// a return to nominal, 500 for a tick off nominal, 4000 for no re-arming.
constexpr int kTriggerPeriod = 500;
// What the timer holds before the ticks: a tick that does not re-arm leaves
// this interval in place.
constexpr long kUntouchedInterval = 4000;

Lines Voltage(double volts) {
    return {"call:GetPMICVoltage", Filled(TEXT_VOLTAGE, volts)};
}
// The aging check's record line runs the one shell command of a tick.
const Lines kAgingCheck = {"call:system"};
Lines Ap(int degree) {
    return {"call:GetAPAgingDegree", Filled(TEXT_AP_DEGREE, degree)};
}
Lines Cp(int degree) {
    return {"call:GetCPAgingDegree", Filled(TEXT_CP_DEGREE, degree)};
}
const Lines kApCompensation = {TEXT_AP_COMPENSATION};
const Lines kCpCompensation = {TEXT_CP_COMPENSATION, TEXT_AT_SEND,
                               "call:SendATCmd " TEXT_AT_COMPENSATE_COMMAND,
                               Filled(TEXT_AT_RESPONSE, "OK", 0)};
const Lines kBackToNominal = {TEXT_BACK_TO_NORMAL};

const Lines kTickTrace = {"MainCtlHandler"};
const Lines kCheckTraces = {"AgingCheckHandler", "AgingSensorInit", "HandleUeventInformation"};
const Lines kCpTrace = {"CPAgingCompensateHandler"};
const Lines kArmTrace = {"RegisterSignalTimer"};

// Every message a tick logs is compared: the entry traces (TEXT_ENTER) by
// name, in order, and every other message, in order, as "<priority>:<text>"
// (Messages()). A message added to a tick or lost from one fails a case; a
// message of a new kind is a new piece of messages here, joined into the
// cases where the tick logs it.

// The time stamp of a record command as Messages() shows it, since it
// changes from run to run; test_aging_check holds the stamp to the clock.
const char kStamp[] = "<stamp>";

// The aging check's record command as Record logs it before it runs, then
// what ecode_check logs of the shell's success.
const Lines kRecordMessages = Join(
    {{"info:" TEXT_RECORD_COMMAND_HEAD + Filled(TEXT_RECORD_HEAD, kStamp, TEXT_RECORD_TAG_INFO) +
      Filled(TEXT_AGING_RECORD, 100, 100, 0.5) + TEXT_RECORD_COMMAND_TAIL TARNVALE_RECORD_PATH},
     Describe({StatusValueLog(0), ScriptSucceededLog()})});

// What the child logged after its set-up, which ends with this mark.
const char kTicksBegin[] = "ticks begin";

// Drops the set-up traces so that the cases list only what the ticks log. Without the mark it
// records a failure and returns an empty list; the caller still goes on to its own comparison.
std::vector<LogEntry> AfterSetUp(const std::vector<LogEntry>& logs) {
    for (size_t i = 0; i < logs.size(); ++i) {
        if (logs[i].message == kTicksBegin) {
            return std::vector<LogEntry>(logs.begin() + i + 1, logs.end());
        }
    }
    ADD_FAILURE() << "the child did not reach its ticks";
    return {};
}

bool IsTrace(const std::string& text) {
    const std::string format = TEXT_ENTER;
    const std::string head = format.substr(0, format.find("%s"));
    const std::string tail = format.substr(format.find("%s") + 2);
    return text.size() >= head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The names of the entry traces (TEXT_ENTER) among the messages, in order.
Lines Traces(const std::vector<LogEntry>& logs) {
    Lines names;
    const std::string format = TEXT_ENTER;
    const size_t head = format.find("%s");
    const size_t tail = format.size() - head - 2;
    for (const LogEntry& entry : logs) {
        const std::string& text = entry.message;
        if (IsTrace(text)) {
            EXPECT_EQ(entry.priority, LOG_INFO) << text;
            names.push_back(text.substr(head, text.size() - head - tail));
        }
    }
    return names;
}

// Every message but the entry traces, as "<priority>:<text>", the time stamp
// of a record command as kStamp.
Lines Messages(const std::vector<LogEntry>& logs) {
    std::vector<LogEntry> others;
    for (const LogEntry& entry : logs) {
        if (!IsTrace(entry.message)) {
            others.push_back(entry);
        }
    }
    Lines described = Describe(others);
    const std::string command = std::string("info:") + TEXT_RECORD_COMMAND_HEAD "[";
    for (std::string& text : described) {
        const size_t stamp_end = text.find(']', command.size());
        if (text.compare(0, command.size(), command) == 0 && stamp_end != std::string::npos) {
            text.replace(command.size(), stamp_end - command.size(), kStamp);
        }
    }
    return described;
}

void DisarmTimer() {
    // A zero it_value stops the timer, so no SIGALRM can arrive while the child finishes.
    struct itimerval off = {};
    (void)setitimer(ITIMER_REAL, &off, nullptr);
}

// Record runs its command through system(); here it only leaves a mark.
void HookSystem() {
    // Returning 0 reads as a successful command. The mark goes to standard output so that its
    // place among the other lines of the tick can be checked.
    SetSystemHook([](const char*) {
        puts("call:system");
        return 0;
    });
}

// The readings the fake sensor gives during one handler call, and the signal number passed to that
// call.
struct Tick {
    float voltage;
    int ap_degree;
    int cp_degree;
    int signo;
};

// The default degrees of 100 lie above both default thresholds. If an off-nominal tick wrongly
// went on to the aging check, the compensation lines would therefore show up.
Tick At(float voltage, int ap_degree = 100, int cp_degree = 100) {
    return {voltage, ap_degree, cp_degree, SIGALRM};
}

// When set is false, InitAgingThreshold is not called and the two numbers are ignored.
struct Thresholds {
    bool set;
    int ap;
    int cp;
};

constexpr Thresholds kDefaultThresholds = {true, 10, 20};

// Wires a fake board into the singleton, puts kUntouchedInterval in the
// timer and runs the ticks by calling the handler directly. The last line of
// the output is "timer:<interval>" as the timer holds it afterwards.
ChildResult RunTicks(const std::vector<Tick>& ticks, Thresholds thresholds) {
    // Each case gets its own child, so one-shot flags and the voltage history start fresh whatever
    // ran before.
    return RunInChild([&] {
        // Static, because the singleton is given their addresses and they must outlive the
        // lambda's frame.
        static FakeSensor sensor;
        static FakeChannel channel;
        HookSystem();
        TimeHandler* time_obj = TimeHandler::GetInstance();
        time_obj->SetAgingSensorHandler(&sensor);
        time_obj->SetATChannel(&channel);
        // This stores the periods without arming anything, which is why the interval set below
        // survives until a tick re-arms.
        time_obj->InitTimerStep(kNormalPeriod, kTriggerPeriod);
        if (thresholds.set) {
            time_obj->InitAgingThreshold(thresholds.ap, thresholds.cp);
        }
        // Both the first expiry and the interval are 4000 s, so no real SIGALRM mixes with the
        // direct calls.
        struct itimerval untouched = {{kUntouchedInterval, 0}, {kUntouchedInterval, 0}};
        (void)setitimer(ITIMER_REAL, &untouched, nullptr);
        syslog(LOG_DEBUG, "%s", kTicksBegin);
        // The fake is loaded before the call because the handler reads it synchronously; one pass
        // of the loop is one complete tick.
        for (const Tick& tick : ticks) {
            sensor.voltage = tick.voltage;
            sensor.ap_degree = tick.ap_degree;
            sensor.cp_degree = tick.cp_degree;
            TimeHandler::MainCtlHandler(tick.signo);
        }
        struct itimerval now;
        (void)getitimer(ITIMER_REAL, &now);
        // The interval is reported rather than the remaining time, which would already have
        // counted down by an unknown amount.
        printf("timer:%ld\n", static_cast<long>(now.it_interval.tv_sec));
        DisarmTimer();
    });
}

struct TickCase : NamedCase {
    Thresholds thresholds;
    std::vector<Tick> ticks;
    Lines out;
    Lines traces;
    Lines messages;
    long interval;
};

class TickTest : public testing::TestWithParam<TickCase> {};

TEST_P(TickTest, OutputCallsMessagesAndTimer) {
    const TickCase& c = GetParam();
    ChildResult child = RunTicks(c.ticks, c.thresholds);
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    ASSERT_FALSE(child.out.empty());
    EXPECT_EQ(child.out.back(), "timer:" + std::to_string(c.interval));
    child.out.pop_back();
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(Traces(AfterSetUp(child.logs)), c.traces);
    EXPECT_EQ(Messages(AfterSetUp(child.logs)), c.messages);
}

const TickCase kTickCases[] = {
    {"NominalBelowBothThresholds",
     kDefaultThresholds,
     {At(0.75f, 9, 19)},
     Join({Voltage(0.75), kAgingCheck, Ap(9), Cp(19)}),
     Join({kTickTrace, kCheckTraces}),
     kRecordMessages,
     kUntouchedInterval},
    {"DegreesAtThresholdsCompensateBothApFirst",
     kDefaultThresholds,
     {At(0.75f, 10, 20)},
     Join({Voltage(0.75), kAgingCheck, Ap(10), kApCompensation, Cp(20), kCpCompensation}),
     Join({kTickTrace, kCheckTraces, kCpTrace}),
     kRecordMessages,
     kUntouchedInterval},
    {"ApOnly",
     kDefaultThresholds,
     {At(0.75f, 11, 19)},
     Join({Voltage(0.75), kAgingCheck, Ap(11), kApCompensation, Cp(19)}),
     Join({kTickTrace, kCheckTraces}),
     kRecordMessages,
     kUntouchedInterval},
    {"CpOnly",
     kDefaultThresholds,
     {At(0.75f, 9, 21)},
     Join({Voltage(0.75), kAgingCheck, Ap(9), Cp(21), kCpCompensation}),
     Join({kTickTrace, kCheckTraces, kCpTrace}),
     kRecordMessages,
     kUntouchedInterval},
    {"NegativeDegreesNeverReachPositiveThresholds",
     kDefaultThresholds,
     {At(0.75f, -1, -30)},
     Join({Voltage(0.75), kAgingCheck, Ap(-1), Cp(-30)}),
     Join({kTickTrace, kCheckTraces}),
     kRecordMessages,
     kUntouchedInterval},
    {"UnreadableDegreesNeverQualify",
     {true, 1, 1},
     {At(0.75f, INT_MIN, INT_MIN)},
     Join({Voltage(0.75), kAgingCheck, Ap(INT_MIN), Cp(INT_MIN)}),
     Join({kTickTrace, kCheckTraces}),
     kRecordMessages,
     kUntouchedInterval},
    {"ThresholdsAreZeroBeforeInit",
     {false, 0, 0},
     {At(0.75f, 0, -1)},
     Join({Voltage(0.75), kAgingCheck, Ap(0), kApCompensation, Cp(-1)}),
     Join({kTickTrace, kCheckTraces}),
     kRecordMessages,
     kUntouchedInterval},
    {"NegativeThresholdsAreUsedAsStored",
     {true, -5, -5},
     {At(0.75f, -5, -6)},
     Join({Voltage(0.75), kAgingCheck, Ap(-5), kApCompensation, Cp(-6)}),
     Join({kTickTrace, kCheckTraces}),
     kRecordMessages,
     kUntouchedInterval},
    {"BelowNominalOnlyRearmsWithTriggerPeriod",
     kDefaultThresholds,
     {At(0.74f)},
     Voltage(0.74),
     Join({kTickTrace, kArmTrace}),
     {},
     kTriggerPeriod},
    {"AboveNominal",
     kDefaultThresholds,
     {At(0.76f)},
     Voltage(0.76),
     Join({kTickTrace, kArmTrace}),
     {},
     kTriggerPeriod},
    {"NearestFloatAboveNominal",
     kDefaultThresholds,
     {At(0.7500001f)},
     Voltage(0.75),
     Join({kTickTrace, kArmTrace}),
     {},
     kTriggerPeriod},
    {"NearestFloatBelowNominal",
     kDefaultThresholds,
     {At(0.7499999f)},
     Voltage(0.75),
     Join({kTickTrace, kArmTrace}),
     {},
     kTriggerPeriod},
    {"NaN",
     kDefaultThresholds,
     {At(NAN)},
     Voltage(NAN),
     Join({kTickTrace, kArmTrace}),
     {},
     kTriggerPeriod},
    {"EveryTickOffNominalRearms",
     kDefaultThresholds,
     {At(0.74f), At(NAN), At(0.0f)},
     Join({Voltage(0.74), Voltage(NAN), Voltage(0.0)}),
     Join({kTickTrace, kArmTrace, kTickTrace, kArmTrace, kTickTrace, kArmTrace}),
     {},
     kTriggerPeriod},
    {"FirstTickBackWorksThenRestoresNormalPeriod",
     kDefaultThresholds,
     {At(0.74f), At(0.75f, 10, 20)},
     Join({Voltage(0.74), Voltage(0.75), kAgingCheck, Ap(10), kApCompensation, Cp(20),
           kCpCompensation, kBackToNominal}),
     Join({kTickTrace, kArmTrace, kTickTrace, kCheckTraces, kCpTrace, kArmTrace}),
     kRecordMessages,
     kNormalPeriod},
    {"SecondTickBackIsNotRearmed",
     kDefaultThresholds,
     {At(0.74f), At(0.75f, 9, 19), At(0.75f, 9, 19)},
     Join({Voltage(0.74), Voltage(0.75), kAgingCheck, Ap(9), Cp(19), kBackToNominal, Voltage(0.75),
           kAgingCheck, Ap(9), Cp(19)}),
     Join({kTickTrace, kArmTrace, kTickTrace, kCheckTraces, kArmTrace, kTickTrace, kCheckTraces}),
     Join({kRecordMessages, kRecordMessages}),
     kNormalPeriod},
    // The handlers are asked again at every qualifying tick; after their
    // first success they have nothing left to do.
    {"HandlersAreCalledAtEveryQualifyingTick",
     kDefaultThresholds,
     {At(0.75f, 10, 20), At(0.75f, 10, 20)},
     Join({Voltage(0.75), kAgingCheck, Ap(10), kApCompensation, Cp(20), kCpCompensation,
           Voltage(0.75), kAgingCheck, Ap(10), Cp(20)}),
     Join({kTickTrace, kCheckTraces, kCpTrace, kTickTrace, kCheckTraces, kCpTrace}),
     Join({kRecordMessages, kRecordMessages}),
     kUntouchedInterval},
};

INSTANTIATE_TEST_SUITE_P(Cases, TickTest, testing::ValuesIn(kTickCases), CaseName());

class OtherSignalTest : public testing::TestWithParam<int> {};

TEST_P(OtherSignalTest, LogsNothingButTheEntryTrace) {
    ChildResult child = RunTicks({{0.75f, 100, 100, GetParam()}}, kDefaultThresholds);
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(Describe(AfterSetUp(child.logs)),
              Lines{"info:" + Filled(TEXT_ENTER, "MainCtlHandler")});
    EXPECT_EQ(child.out, Lines{"timer:" + std::to_string(kUntouchedInterval)});
}

INSTANTIATE_TEST_SUITE_P(Signals, OtherSignalTest, testing::Values(SIGUSR1, SIGHUP, SIGTERM, 0));

// Can run in the test process itself, since it only obtains the object and configures nothing that
// later children would inherit.
TEST(Singleton, EveryCallReturnsTheSameObjectSilently) {
    ClearLogs();
    TimeHandler* first = TimeHandler::GetInstance();
    TimeHandler* second = TimeHandler::GetInstance();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(CapturedLogs().empty());
}

TEST(Singleton, SettersLogTheirEntryTraceAndWiringLogsNothing) {
    ChildResult child = RunInChild([] {
        static FakeSensor sensor;
        static FakeChannel channel;
        TimeHandler* time_obj = TimeHandler::GetInstance();
        time_obj->SetAgingSensorHandler(&sensor);
        time_obj->SetATChannel(&channel);
        time_obj->InitTimerStep(60, 10);
        time_obj->InitAgingThreshold(80, 90);
    });
    EXPECT_EQ(Describe(child.logs), (Lines{"info:" + Filled(TEXT_ENTER, "InitTimerStep"),
                                           "info:" + Filled(TEXT_ENTER, "InitAgingThreshold")}));
    EXPECT_TRUE(child.out.empty());
}

// A later setter call replaces both values: seen in which handlers fire and
// which period the first tick back restores.
TEST(Singleton, SecondSetterCallsReplaceBothValues) {
    ChildResult child = RunInChild([] {
        static FakeSensor sensor;
        HookSystem();
        TimeHandler* time_obj = TimeHandler::GetInstance();
        time_obj->SetAgingSensorHandler(&sensor);
        time_obj->InitTimerStep(1000, 500);
        time_obj->InitAgingThreshold(1, 1);
        time_obj->InitTimerStep(2000, 700);
        time_obj->InitAgingThreshold(50, 60);
        sensor.voltage = 0.74f;
        TimeHandler::MainCtlHandler(SIGALRM);
        struct itimerval now;
        (void)getitimer(ITIMER_REAL, &now);
        printf("timer:%ld\n", static_cast<long>(now.it_interval.tv_sec));
        sensor.voltage = 0.75f;
        sensor.ap_degree = 49;
        sensor.cp_degree = 59;
        TimeHandler::MainCtlHandler(SIGALRM);
        (void)getitimer(ITIMER_REAL, &now);
        printf("timer:%ld\n", static_cast<long>(now.it_interval.tv_sec));
        DisarmTimer();
    });
    Lines expected = Join({Voltage(0.74),
                           {"timer:700"},
                           Voltage(0.75),
                           kAgingCheck,
                           Ap(49),
                           Cp(59),
                           kBackToNominal,
                           {"timer:2000"}});
    EXPECT_EQ(child.out, expected);
    EXPECT_EQ(Messages(child.logs), kRecordMessages);
}

// Uses it_value, the time to the next expiry, not the interval. With 59 s and 250000 us left it
// gives 59250000.
long RemainingMicroseconds(const struct itimerval& timer) {
    return timer.it_value.tv_sec * 1000000L + timer.it_value.tv_usec;
}

// The first argument of InitTimerStep is what StartWork arms, and StartWork
// then idles without using the processor.
TEST(StartWork, ArmsTheNormalPeriodAndIdles) {
    ChildResult child = RunInChild([] {
        static FakeSensor sensor;
        TimeHandler* time_obj = TimeHandler::GetInstance();
        time_obj->SetAgingSensorHandler(&sensor);
        time_obj->InitTimerStep(60, 10);
        time_obj->InitAgingThreshold(80, 90);
        // Static so that the callback, a lambda without captures, can use it.
        static struct timespec cpu_at_start;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_at_start);
        // Has to be scheduled before StartWork, which does not return. The callback measures after
        // one second and then ends the process.
        CallAfter(1000, [](union sigval) {
            struct itimerval now;
            (void)getitimer(ITIMER_REAL, &now);
            struct timespec cpu;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
            // The nanosecond difference may be negative and still add up: from 0.9 s to 1.1 s
            // gives 1000 - 800 = 200 ms.
            long cpu_ms = (cpu.tv_sec - cpu_at_start.tv_sec) * 1000L +
                          (cpu.tv_nsec - cpu_at_start.tv_nsec) / 1000000L;
            printf("interval:%ld.%06ld\n", static_cast<long>(now.it_interval.tv_sec),
                   static_cast<long>(now.it_interval.tv_usec));
            printf("remaining_us:%ld\n", RemainingMicroseconds(now));
            printf("cpu_ms:%ld\n", cpu_ms);
            DisarmTimer();
            // _exit does not flush stdio, so without this the buffered report could be lost.
            fflush(stdout);
            _exit(0);
        });
        time_obj->StartWork();
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    ASSERT_EQ(child.out.size(), 3u);
    EXPECT_EQ(child.out[0], "interval:60.000000");
    long remaining_us = std::stol(child.out[1].substr(child.out[1].find(':') + 1));
    // About 59 s should be left after the one-second wait. The lower bound of 50 s leaves room for
    // a slow machine and still rules out a timer armed with the other period, 10.
    EXPECT_LE(remaining_us, 60000000L);
    EXPECT_GT(remaining_us, 50000000L);
    // A busy loop would burn most of the second.
    long cpu_ms = std::stol(child.out[2].substr(child.out[2].find(':') + 1));
    EXPECT_LT(cpu_ms, 300);
    // The order shows that StartWork does the arming, through RegisterSignalTimer, after both
    // setters.
    EXPECT_EQ(Traces(child.logs),
              (Lines{"InitTimerStep", "InitAgingThreshold", "StartWork", "RegisterSignalTimer"}));
}

TEST(RegisterSignalTimer, InstallsTheTickAndRestartsTheCountdown) {
    ChildResult child = RunInChild([] {
        (void)signal(SIGALRM, SIG_IGN);
        TimeHandler* time_obj = TimeHandler::GetInstance();
        // SIGALRM is ignored up to this call, so the handler found below can only have been
        // installed by it.
        time_obj->RegisterSignalTimer(100);
        struct sigaction action;
        (void)sigaction(SIGALRM, nullptr, &action);
        printf("handler:%d\n", action.sa_handler == &TimeHandler::MainCtlHandler ? 1 : 0);
        // The handler must stay installed after a delivery and SIGALRM must
        // stay blocked while it runs.
        printf("resethand:%d nodefer:%d\n", (action.sa_flags & SA_RESETHAND) != 0 ? 1 : 0,
               (action.sa_flags & SA_NODEFER) != 0 ? 1 : 0);
        struct itimerval now;
        (void)getitimer(ITIMER_REAL, &now);
        printf("interval:%ld.%06ld\n", static_cast<long>(now.it_interval.tv_sec),
               static_cast<long>(now.it_interval.tv_usec));
        // Lets the countdown fall clearly below 99 s. The 100 s period keeps the timer from
        // expiring during the sleep.
        usleep(1100000);
        (void)getitimer(ITIMER_REAL, &now);
        printf("before:%ld\n", RemainingMicroseconds(now));
        time_obj->RegisterSignalTimer(100);
        (void)getitimer(ITIMER_REAL, &now);
        printf("after:%ld\n", RemainingMicroseconds(now));
        DisarmTimer();
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    ASSERT_EQ(child.out.size(), 5u);
    EXPECT_EQ(child.out[0], "handler:1");
    EXPECT_EQ(child.out[1], "resethand:0 nodefer:0");
    EXPECT_EQ(child.out[2], "interval:100.000000");
    long before = std::stol(child.out[3].substr(child.out[3].find(':') + 1));
    long after = std::stol(child.out[4].substr(child.out[4].find(':') + 1));
    // After 1.1 s at most 98.9 s remain. The second call must bring the value back to nearly 100
    // s; a timer that kept its old countdown would fail the bound of 99.5 s.
    EXPECT_LT(before, 99000000L);
    EXPECT_GT(after, 99500000L);
    EXPECT_EQ(Traces(child.logs), (Lines{"RegisterSignalTimer", "RegisterSignalTimer"}));
}

// A sensor whose first tick lasts until 1.2 s after the timer's next expiry,
// so that two expiries fall inside it. The tick starts at the voltage read and
// ends at the CP degree read; the third tick reports and ends the process.
class SlowFirstTickSensor : public AgingSensorHandler {
public:
    float GetPMICVoltage() override {
        struct timespec now = Now();
        // The flag is still set if a new tick starts before the previous one read its CP degree,
        // which would mean the handler interrupted itself.
        if (m_in_tick) {
            puts("nested");
        }
        m_in_tick = true;
        // The index stays within the three slots because the third tick ends the process below.
        m_starts[m_ticks++] = now;
        if (m_ticks == 1) {
            struct itimerval timer;
            (void)getitimer(ITIMER_REAL, &timer);
            // With a 1 s period and r left, expiries fall at r and r + 1 while the tick lasts
            // until r + 1.2. Both arrive with SIGALRM blocked, and a standard signal is pending at
            // most once, so they merge into one. The following expiry is at r + 2, 0.8 s after the
            // tick ends.
            SleepMicroseconds(RemainingMicroseconds(timer) + 1200000L);
        } else if (m_ticks == 3) {
            // Both delays are measured from the end of the long tick, not from each other.
            printf("next_after_long_ms:%ld\n", Milliseconds(m_end_of_first, m_starts[1]));
            printf("third_after_long_ms:%ld\n", Milliseconds(m_end_of_first, m_starts[2]));
            DisarmTimer();
            fflush(stdout);
            _exit(0);
        }
        // Nominal, so that the tick goes on to the degree reads; the CP read is what clears
        // m_in_tick.
        return 0.75f;
    }
    int GetAPAgingDegree() override { return 0; }
    int GetCPAgingDegree() override {
        // Only the long tick's end is kept, as both reports refer to it.
        if (m_ticks == 1) {
            m_end_of_first = Now();
        }
        m_in_tick = false;
        return 0;
    }

private:
    static struct timespec Now() {
        struct timespec now;
        // The monotonic clock is not affected by changes of the system time, so the differences
        // stay valid.
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now;
    }
    static long Milliseconds(const struct timespec& from, const struct timespec& to) {
        return (to.tv_sec - from.tv_sec) * 1000L + (to.tv_nsec - from.tv_nsec) / 1000000L;
    }
    static void SleepMicroseconds(long us) {
        // Splits the time for nanosleep: 1700000 us becomes 1 s and 700000000 ns. An interrupted
        // call writes the unslept rest back into left, and the loop continues with that, so the
        // full time passes.
        struct timespec left = {us / 1000000L, (us % 1000000L) * 1000L};
        while (nanosleep(&left, &left) != 0) {
        }
    }

    bool m_in_tick = false;
    int m_ticks = 0;
    struct timespec m_starts[3];
    struct timespec m_end_of_first;
};

TEST(RealTimer, LongTickIsFollowedAtOnceByExactlyOneTick) {
    ChildResult child = RunInChild([] {
        static SlowFirstTickSensor sensor;
        // The record command must still succeed, but needs no mark since only the timing reports
        // are compared.
        SetSystemHook([](const char*) { return 0; });
        TimeHandler* time_obj = TimeHandler::GetInstance();
        time_obj->SetAgingSensorHandler(&sensor);
        // Both periods are 1 s, so the rhythm is the same whichever one is armed.
        time_obj->InitTimerStep(1, 1);
        // Far above the sensor's degrees of 0, so no compensation runs and no AT channel is
        // needed.
        time_obj->InitAgingThreshold(1000, 1000);
        time_obj->StartWork();
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    Lines reports;
    for (const std::string& line : child.out) {
        // Drops the handler's own output. A "nested" line is kept on purpose: it raises the count
        // above two and fails the size check.
        if (line.find("_ms:") != std::string::npos || line == "nested") {
            reports.push_back(line);
        }
    }
    ASSERT_EQ(reports.size(), 2u) << testing::PrintToString(child.out);
    long next_ms = std::stol(reports[0].substr(reports[0].find(':') + 1));
    long third_ms = std::stol(reports[1].substr(reports[1].find(':') + 1));
    // The pending expiry starts the next tick as soon as the long one ends;
    // the one after it keeps the timer's rhythm, 0.8 s later.
    EXPECT_LT(next_ms, 400);
    // Had both expiries been queued, the third tick would also start near 0 ms. Had none been
    // kept, the second would start only after about 800 ms and break its limit of 400.
    EXPECT_GT(third_ms, 500);
}

}  // namespace
