// SPDX-License-Identifier: Apache-2.0
#include "TarnValeWatchdog.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "TarnValeTexts.h"

namespace {

// A whole decimal number above 0 that fits, or 0: what systemd writes into
// WATCHDOG_USEC and WATCHDOG_PID, and nothing else.
unsigned long long PositiveNumber(const char* text) {
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    unsigned long long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
        const unsigned long long digit = static_cast<unsigned long long>(*p - '0');
        if (value > (~0ULL - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

TarnValeWatchdog::TarnValeWatchdog()
    : m_address(),
      m_address_length(0),
      m_address_error(0),
      m_name(),
      m_interval_usec(0),
      m_fd(-1),
      m_last_error(0) {}

void TarnValeWatchdog::SetEnvironment(const char* notify_socket, const char* watchdog_usec,
                                      const char* watchdog_pid) {
    m_address_length = 0;
    m_address_error = 0;
    m_name[0] = '\0';
    m_interval_usec = 0;
    // No interval, or one meant for another process (the daemon's parent
    // when it passed its own on): no watchdog for this one.
    if (watchdog_pid != nullptr &&
        PositiveNumber(watchdog_pid) != static_cast<unsigned long long>(getpid())) {
        return;
    }
    // systemd's infinity (all bits set) is no interval either.
    const unsigned long long interval = PositiveNumber(watchdog_usec);
    if (interval == 0 || interval == ~0ULL || notify_socket == nullptr) {
        return;
    }
    m_interval_usec = interval;
    // Kept whole or cut, for the messages.
    (void)snprintf(m_name, sizeof(m_name), "%s", notify_socket);
    const size_t length = strlen(notify_socket);
    if (notify_socket[0] != '/' && notify_socket[0] != '@') {
        m_address_error = EAFNOSUPPORT;
        return;
    }
    // A path needs its terminator; an abstract name has none, its length is
    // the address's.
    const size_t used = notify_socket[0] == '/' ? length + 1 : length;
    if (used > sizeof(m_address.sun_path)) {
        m_address_error = ENAMETOOLONG;
        return;
    }
    m_address.sun_family = AF_UNIX;
    memcpy(m_address.sun_path, notify_socket, length);
    if (notify_socket[0] == '@') {
        m_address.sun_path[0] = '\0';
    }
    m_address_length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + used);
}

unsigned long long TarnValeWatchdog::IntervalUsec(int init_step, int trigger_step) {
    const int longer = init_step > trigger_step ? init_step : trigger_step;
    return static_cast<unsigned long long>(longer) * 1000000ULL + 2 * kLongestTickUsec;
}

void TarnValeWatchdog::Start(int init_step, int trigger_step) {
    if (m_address_error != 0) {
        syslog(LOG_ERR, TEXT_WATCHDOG_FAILED, m_name, strerror(m_address_error));
        return;
    }
    if (m_address_length == 0) {
        return;
    }
    // Not inherited by the record's shell, and never waited on.
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) {
        syslog(LOG_ERR, TEXT_WATCHDOG_FAILED, m_name, strerror(errno));
        return;
    }
    // A longer interval of the operator's stays; a shorter one would have
    // the daemon killed within a period it rightly sleeps through.
    const unsigned long long needed = IntervalUsec(init_step, trigger_step);
    if (needed > m_interval_usec) {
        char message[64];
        (void)snprintf(message, sizeof(message), TEXT_WATCHDOG_INTERVAL, needed);
        Send(message);
        // Until systemd has taken it, its own stays in force.
        if (m_last_error == 0) {
            m_interval_usec = needed;
        }
    }
}

void TarnValeWatchdog::KeepAlive() {
    if (m_fd >= 0) {
        Send(TEXT_WATCHDOG_KEEP_ALIVE);
    }
}

void TarnValeWatchdog::Send(const char* message) {
    ssize_t sent;
    do {
        sent = sendto(m_fd, message, strlen(message), MSG_NOSIGNAL,
                      reinterpret_cast<const struct sockaddr*>(&m_address), m_address_length);
    } while (sent < 0 && errno == EINTR);
    const int error = sent < 0 ? errno : 0;
    // Once per cause, not once per tick.
    if (error != 0 && error != m_last_error) {
        syslog(LOG_ERR, TEXT_WATCHDOG_FAILED, m_name, strerror(error));
    }
    m_last_error = error;
}
