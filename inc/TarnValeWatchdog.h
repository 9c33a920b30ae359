// SPDX-License-Identifier: Apache-2.0
// systemd's watchdog. It is on when systemd gives the daemon an interval
// (WATCHDOG_USEC, for this process when WATCHDOG_PID names one), as under a
// unit with WatchdogSec=; WatchdogSec=0 gives none, and then nothing is sent.
// When on, the daemon asks at start for the interval its periods and its
// longest tick need if systemd's is shorter (WATCHDOG_USEC=), then sends a
// keep-alive (WATCHDOG=1) after each completed tick, so that a daemon held
// inside a tick is killed and restarted. Each is one datagram to the socket
// NOTIFY_SOCKET named, sent without waiting: a manager that does not read
// costs the datagram, never the tick. main makes the daemon's watchdog and
// TimeHandler drives it.
#ifndef TARNVALE_WATCHDOG_H
#define TARNVALE_WATCHDOG_H

#include <sys/socket.h>
#include <sys/un.h>

class TarnValeWatchdog {
public:
    // The longest a tick may rightly take: six sends of the CP compensation,
    // each bounded by the AT channel's 2 s deadline, and the record's shell.
    static constexpr unsigned long long kLongestTickUsec = 6ULL * 2000000ULL + 4000000ULL;

    // Off until SetEnvironment finds systemd's interval.
    TarnValeWatchdog();

    // Keeps what systemd gives, as the environment holds it (null for a
    // variable that is not set), so that the environment can be replaced:
    // NOTIFY_SOCKET (a path, or an abstract name after '@'), WATCHDOG_USEC
    // and WATCHDOG_PID. The watchdog is on when WATCHDOG_USEC is a whole
    // number of microseconds above 0 and WATCHDOG_PID is unset or this
    // process's pid, the rules of sd_watchdog_enabled(3).
    void SetEnvironment(const char* notify_socket, const char* watchdog_usec,
                        const char* watchdog_pid);

    // The interval the daemon needs: the longer period and two of the
    // longest ticks, the most that one tick's end may rightly be away from
    // the next one's.
    static unsigned long long IntervalUsec(int init_step, int trigger_step);

    // When on: opens the socket and asks for IntervalUsec if systemd's
    // interval is shorter. An address or a socket that cannot be used is
    // logged and turns it off; a datagram refused is logged once per cause.
    void Start(int init_step, int trigger_step);

    // The interval in force once started, systemd's or the one asked for and
    // sent; 0 when the watchdog is off.
    unsigned long long IntervalInUseUsec() const { return m_fd >= 0 ? m_interval_usec : 0; }

    // One completed tick.
    void KeepAlive();

private:
    void Send(const char* message);

    struct sockaddr_un m_address;
    socklen_t m_address_length;
    // The cause the address could not be used, or 0.
    int m_address_error;
    // NOTIFY_SOCKET as given, for the messages.
    char m_name[sizeof(sockaddr_un::sun_path) + 1];
    // systemd's interval, 0 for none; after Start, the one in force.
    unsigned long long m_interval_usec;
    int m_fd;
    // The errno of the last failed send, 0 after one that succeeded.
    int m_last_error;
};

#endif
