// SPDX-License-Identifier: Apache-2.0
// The watchdog's datagrams: the interval asked for, the keep-alives on a
// socket the case listens on (a path and an abstract name), an address or a
// manager that cannot be used, and a manager that does not read. The
// watchdog lives for the process, so each case runs in a forked child.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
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

class WatchdogDatagrams : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WatchdogDatagrams, AskForTheIntervalThenOneKeepAliveATick) {
    TempDir temp;
    const std::string name =
        GetParam().abstract ? "@tarnvale-test-" + std::to_string(getpid()) : temp.Path("notify");
    Manager manager(name);
    ASSERT_TRUE(manager.Bound()) << strerror(errno);
    ChildResult child = RunInChild([&] {
        TarnValeWatchdog& watchdog = TarnValeWatchdog::Get();
        watchdog.SetAddress(name.c_str());
        watchdog.Start(5, 60);
        watchdog.KeepAlive();
        watchdog.KeepAlive();
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(manager.Received(),
              (std::vector<std::string>{Filled(TEXT_WATCHDOG_INTERVAL, 92000000ULL),
                                        TEXT_WATCHDOG_KEEP_ALIVE, TEXT_WATCHDOG_KEEP_ALIVE}));
    EXPECT_TRUE(child.logs.empty());
}

INSTANTIATE_TEST_SUITE_P(Addresses, WatchdogDatagrams,
                         ::testing::Values(AddressCase{{"Path"}, false},
                                           AddressCase{{"AbstractName"}, true}),
                         CaseName());

struct UnusableCase : NamedCase {
    std::string address;
    int error;
};

class WatchdogUnusable : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(WatchdogUnusable, IsLoggedOnceAndHoldsNoTick) {
    const UnusableCase& row = GetParam();
    ChildResult child = RunInChild([&] {
        TarnValeWatchdog& watchdog = TarnValeWatchdog::Get();
        watchdog.SetAddress(row.address.c_str());
        watchdog.Start(1, 1);
        for (int tick = 0; tick < 3; ++tick) {
            watchdog.KeepAlive();
        }
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.logs, (std::vector<LogEntry>{{LOG_ERR, LOG_USER,
                                                  Filled(TEXT_WATCHDOG_FAILED, row.address.c_str(),
                                                         strerror(row.error))}}));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WatchdogUnusable,
    ::testing::Values(UnusableCase{{"Relative"}, "run/notify", EAFNOSUPPORT},
                      // No room left for the terminator.
                      UnusableCase{{"PathTooLong"},
                                   "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'n'),
                                   ENAMETOOLONG},
                      UnusableCase{{"NobodyListening"}, "/nonexistent/notify", ENOENT}),
    CaseName());

TEST(WatchdogManager, ThatDoesNotReadCostsTheDatagramsNotTheTicks) {
    TempDir temp;
    const std::string name = temp.Path("notify");
    Manager manager(name);
    ASSERT_TRUE(manager.Bound()) << strerror(errno);
    // Far more than a datagram socket queues: a blocking send would hold the
    // child until it is killed at the timeout.
    ChildResult child = RunInChild([&] {
        TarnValeWatchdog& watchdog = TarnValeWatchdog::Get();
        watchdog.SetAddress(name.c_str());
        watchdog.Start(1, 1);
        for (int tick = 0; tick < 10000; ++tick) {
            watchdog.KeepAlive();
        }
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(
        child.logs,
        (std::vector<LogEntry>{
            {LOG_ERR, LOG_USER, Filled(TEXT_WATCHDOG_FAILED, name.c_str(), strerror(EAGAIN))}}));
}

}  // namespace
