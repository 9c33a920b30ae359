// SPDX-License-Identifier: Apache-2.0
// systemd's watchdog: under a unit with WatchdogSec= the daemon asks, at
// start, for an interval its periods and its longest tick need
// (WATCHDOG_USEC=), then sends a keep-alive (WATCHDOG=1) after each completed
// tick, so that a daemon held inside a tick is killed and restarted. Each is
// one datagram to the socket NOTIFY_SOCKET named, sent without waiting: a
// manager that does not read costs the datagram, never the tick. Without
// NOTIFY_SOCKET (started outside systemd) nothing is sent.
#ifndef TARNVALE_WATCHDOG_H
#define TARNVALE_WATCHDOG_H

#include <sys/socket.h>
#include <sys/un.h>

class TarnValeWatchdog {
public:
    // The longest a tick may rightly take: six sends of the CP compensation,
    // each bounded by the AT channel's 2 s deadline, and the record's shell.
    static constexpr unsigned long long kLongestTickUsec = 6ULL * 2000000ULL + 4000000ULL;

    static TarnValeWatchdog& Get();

    // Keeps the address NOTIFY_SOCKET gives (a path, or an abstract name
    // after '@'), so that the environment can be replaced; null is no
    // manager to notify.
    void SetAddress(const char* notify_socket);

    // The interval asked for: the longer period and two of the longest ticks,
    // the most that one tick's end may rightly be away from the next one's.
    static unsigned long long IntervalUsec(int init_step, int trigger_step);

    // Opens the socket and asks for IntervalUsec.
    void Start(int init_step, int trigger_step);

    // One completed tick.
    void KeepAlive();

private:
    TarnValeWatchdog();

    void Send(const char* message);

    struct sockaddr_un m_address;
    socklen_t m_address_length;
    // The cause the address could not be used, or 0.
    int m_address_error;
    // NOTIFY_SOCKET as given, for the messages.
    char m_name[sizeof(sockaddr_un::sun_path) + 1];
    int m_fd;
    // The errno of the last failed send, 0 after one that succeeded.
    int m_last_error;
};

#endif
