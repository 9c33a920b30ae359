// SPDX-License-Identifier: Apache-2.0
// The watchdog's datagrams: on only with systemd's interval for this process,
// the interval asked for when systemd's is shorter, the keep-alives on a
// socket the case listens on (a path and an abstract name), an address or a
// manager that cannot be used, and a manager that does not read. Each case
// with a socket runs in a forked child, whose pid WATCHDOG_PID may name.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Capture.h"
#include "Filled.h"
#include "NamedCase.h"
#include "TarnValeTexts.h"
#include "TarnValeWatchdog.h"
#include "TempDir.h"

namespace {

struct IntervalCase : NamedCase {
    int init_step;
    int trigger_step;
    unsigned long long usec;
};

class WatchdogInterval : public ::testing::TestWithParam<IntervalCase> {};

// The longer period and two ticks of six 2 s sends and the record's shell.
TEST_P(WatchdogInterval, CoversTheLongerPeriodAndTwoOfTheLongestTicks) {
    const IntervalCase& row = GetParam();
    EXPECT_EQ(TarnValeWatchdog::IntervalUsec(row.init_step, row.trigger_step), row.usec);
}

INSTANTIATE_TEST_SUITE_P(Periods, WatchdogInterval,
                         ::testing::Values(IntervalCase{{"OneSecond"}, 1, 1, 33000000ULL},
                                           IntervalCase{{"NormalLonger"}, 3600, 5, 3632000000ULL},
                                           IntervalCase{{"TriggerLonger"}, 5, 60, 92000000ULL},
                                           IntervalCase{{"LargestPeriod"},
                                                        INT_MAX,
                                                        1,
                                                        static_cast<unsigned long long>(INT_MAX) *
                                                                1000000ULL +
                                                            32000000ULL}),
                         CaseName());

// A datagram socket bound to `name` (a path, or an abstract name after '@').
class Manager {
public:
    explicit Manager(const std::string& name) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.data(), name.size());
        socklen_t length = offsetof(struct sockaddr_un, sun_path) + name.size();
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        } else {
            ++length;
        }
        m_bound = bind(m_fd, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
    }
    ~Manager() { (void)close(m_fd); }

    bool Bound() const { return m_bound; }

    // The datagrams already queued.
    std::vector<std::string> Received() {
        std::vector<std::string> found;
        char buffer[256];
        ssize_t n;
        while ((n = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0) {
            found.emplace_back(buffer, static_cast<size_t>(n));
        }
        return found;
    }

private:
    int m_fd;
    bool m_bound;
};

struct AddressCase : NamedCase {
    bool abstract;
};

// The unit's WatchdogSec=30s as systemd passes it on.
constexpr char kSystemdInterval[] = "30000000";

// What the watchdog of a child did: the datagrams the manager received and
// the interval in force, printed by the child as "in use:<usec>".
struct Outcome {
    ChildResult child;
    std::vector<std::string> received;
};

// A watchdog in a child given `notify_socket`, `usec` and the pid `pid_of`
// makes of the child's own (nullptr: WATCHDOG_PID unset), started with
// periods of 5 and 60 s and then `ticks` keep-alives.
Outcome RunWatchdog(Manager* manager, const std::string& notify_socket, const char* usec,
                    std::string (*pid_of)(pid_t), int ticks = 2) {
    Outcome outcome;
    outcome.child = RunInChild([&] {
        const std::string pid = pid_of != nullptr ? pid_of(getpid()) : "";
        TarnValeWatchdog watchdog;
        watchdog.SetEnvironment(notify_socket.c_str(), usec,
                                pid_of != nullptr ? pid.c_str() : nullptr);
        watchdog.Start(5, 60);
        for (int tick = 0; tick < ticks; ++tick) {
            watchdog.KeepAlive();
        }
        printf("in use:%llu\n", watchdog.IntervalInUseUsec());
    });
    if (manager != nullptr) {
        outcome.received = manager->Received();
    }
    return outcome;
}

std::string Itself(pid_t pid) {
    return std::to_string(pid);
}
std::string Parent(pid_t) {
    return std::to_string(getppid());
}
std::string NotAPid(pid_t pid) {
    return std::to_string(pid) + "x";
}

class WatchdogDatagrams : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WatchdogDatagrams, AskForTheIntervalThenOneKeepAliveATick) {
    TempDir temp;
    const std::string name =
        GetParam().abstract ? "@tarnvale-test-" + std::to_string(getpid()) : temp.Path("notify");
    Manager manager(name);
    ASSERT_TRUE(manager.Bound()) << strerror(errno);
    const Outcome outcome = RunWatchdog(&manager, name, kSystemdInterval, Itself);
    ASSERT_EQ(outcome.child.status, 0);
    EXPECT_EQ(outcome.received,
              (std::vector<std::string>{Filled(TEXT_WATCHDOG_INTERVAL, 92000000ULL),
                                        TEXT_WATCHDOG_KEEP_ALIVE, TEXT_WATCHDOG_KEEP_ALIVE}));
    EXPECT_EQ(outcome.child.out, std::vector<std::string>{"in use:92000000"});
    EXPECT_TRUE(outcome.child.logs.empty());
}

INSTANTIATE_TEST_SUITE_P(Addresses, WatchdogDatagrams,
                         ::testing::Values(AddressCase{{"Path"}, false},
                                           AddressCase{{"AbstractName"}, true}),
                         CaseName());

// What systemd gives, against what the daemon then sends: periods of 5 and
// 60 s need 92 s.
struct GivenCase : NamedCase {
    const char* usec;  // nullptr: WATCHDOG_USEC unset
    std::string (*pid_of)(pid_t);
    std::vector<std::string> received;
    unsigned long long in_use;
};

class WatchdogGiven : public ::testing::TestWithParam<GivenCase> {};

TEST_P(WatchdogGiven, DecidesWhetherAndWhatIsSent) {
    const GivenCase& row = GetParam();
    TempDir temp;
    const std::string name = temp.Path("notify");
    Manager manager(name);
    ASSERT_TRUE(manager.Bound()) << strerror(errno);
    const Outcome outcome = RunWatchdog(&manager, name, row.usec, row.pid_of);
    ASSERT_EQ(outcome.child.status, 0);
    EXPECT_EQ(outcome.received, row.received);
    EXPECT_EQ(outcome.child.out, std::vector<std::string>{"in use:" + std::to_string(row.in_use)});
    EXPECT_TRUE(outcome.child.logs.empty());
}

const std::vector<std::string> kNothing = {};
const std::vector<std::string> kKeepAlives = {TEXT_WATCHDOG_KEEP_ALIVE, TEXT_WATCHDOG_KEEP_ALIVE};
const std::vector<std::string> kAskedAndKeepAlives = {Filled(TEXT_WATCHDOG_INTERVAL, 92000000ULL),
                                                      TEXT_WATCHDOG_KEEP_ALIVE,
                                                      TEXT_WATCHDOG_KEEP_ALIVE};

INSTANTIATE_TEST_SUITE_P(
    Environments, WatchdogGiven,
    ::testing::Values(
        // WatchdogSec=0: the operator's off switch.
        GivenCase{{"NoInterval"}, nullptr, nullptr, kNothing, 0},
        GivenCase{{"NoIntervalForThisProcess"}, nullptr, Itself, kNothing, 0},
        GivenCase{{"ShorterWithoutPid"}, kSystemdInterval, nullptr, kAskedAndKeepAlives, 92000000},
        GivenCase{
            {"ShorterForThisProcess"}, kSystemdInterval, Itself, kAskedAndKeepAlives, 92000000},
        // Passed on by a parent that was the one watched.
        GivenCase{{"ForAnotherProcess"}, kSystemdInterval, Parent, kNothing, 0},
        GivenCase{{"PidNotANumber"}, kSystemdInterval, NotAPid, kNothing, 0},
        // The operator's longer interval stays.
        GivenCase{{"Longer"}, "3600000000", Itself, kKeepAlives, 3600000000ULL},
        GivenCase{{"AsNeeded"}, "92000000", Itself, kKeepAlives, 92000000},
        GivenCase{{"Zero"}, "0", Itself, kNothing, 0},
        GivenCase{{"Infinity"}, "18446744073709551615", Itself, kNothing, 0},
        GivenCase{{"BeyondSixtyFourBits"}, "18446744073709551616", Itself, kNothing, 0},
        GivenCase{{"WithAUnit"}, "30s", Itself, kNothing, 0},
        GivenCase{{"Empty"}, "", Itself, kNothing, 0},
        GivenCase{{"Negative"}, "-30000000", Itself, kNothing, 0}),
    CaseName());

TEST(WatchdogGiven, WithoutTheSocketNothingIsSentOrLogged) {
    ChildResult child = RunInChild([] {
        TarnValeWatchdog watchdog;
        watchdog.SetEnvironment(nullptr, kSystemdInterval, nullptr);
        watchdog.Start(5, 60);
        watchdog.KeepAlive();
        printf("in use:%llu\n", watchdog.IntervalInUseUsec());
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.out, std::vector<std::string>{"in use:0"});
    EXPECT_TRUE(child.logs.empty());
}

struct UnusableCase : NamedCase {
    std::string address;
    int error;
    unsigned long long in_use;
};

class WatchdogUnusable : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(WatchdogUnusable, IsLoggedOnceAndHoldsNoTick) {
    const UnusableCase& row = GetParam();
    const Outcome outcome = RunWatchdog(nullptr, row.address, kSystemdInterval, Itself, 3);
    ASSERT_EQ(outcome.child.status, 0);
    EXPECT_EQ(outcome.child.logs,
              (std::vector<LogEntry>{
                  {LOG_ERR, LOG_USER,
                   Filled(TEXT_WATCHDOG_FAILED, row.address.c_str(), strerror(row.error))}}));
    EXPECT_EQ(outcome.child.out, std::vector<std::string>{"in use:" + std::to_string(row.in_use)});
}

// Off, the same addresses are never used, so never logged.
TEST_P(WatchdogUnusable, IsNotLookedAtWithoutAnInterval) {
    const Outcome outcome = RunWatchdog(nullptr, GetParam().address, nullptr, nullptr, 3);
    ASSERT_EQ(outcome.child.status, 0);
    EXPECT_TRUE(outcome.child.logs.empty());
    EXPECT_EQ(outcome.child.out, std::vector<std::string>{"in use:0"});
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WatchdogUnusable,
    ::testing::Values(UnusableCase{{"Relative"}, "run/notify", EAFNOSUPPORT, 0},
                      // No room left for the terminator.
                      UnusableCase{{"PathTooLong"},
                                   "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'n'),
                                   ENAMETOOLONG,
                                   0},
                      // The socket is open and its keep-alives go on being
                      // sent, in case the manager comes back; systemd's
                      // interval stays, as it never got the one asked for.
                      UnusableCase{{"NobodyListening"}, "/nonexistent/notify", ENOENT, 30000000}),
    CaseName());

TEST(WatchdogManager, ThatDoesNotReadCostsTheDatagramsNotTheTicks) {
    TempDir temp;
    const std::string name = temp.Path("notify");
    Manager manager(name);
    ASSERT_TRUE(manager.Bound()) << strerror(errno);
    // Far more than a datagram socket queues: a blocking send would hold the
    // child until it is killed at the timeout.
    const Outcome outcome = RunWatchdog(nullptr, name, kSystemdInterval, Itself, 10000);
    ASSERT_EQ(outcome.child.status, 0);
    EXPECT_EQ(
        outcome.child.logs,
        (std::vector<LogEntry>{
            {LOG_ERR, LOG_USER, Filled(TEXT_WATCHDOG_FAILED, name.c_str(), strerror(EAGAIN))}}));
}

}  // namespace
