// SPDX-License-Identifier: Apache-2.0
#include "SerialATChannel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// An answer line longer than this is information the daemon only passes on;
// no final result code is anywhere near it.
constexpr size_t kMaxLine = 256;

long long MonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int RemainingMs(long long deadline_ms) {
    long long left = deadline_ms - MonotonicMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

const ATFinalCode* FindFinalCode(const std::string& line) {
    for (const ATFinalCode& code : kATFinalCodes) {
        if (code.is_prefix ? line.compare(0, strlen(code.text), code.text) == 0
                           : line == code.text) {
            return &code;
        }
    }
    return nullptr;
}

}  // namespace

ATAnswer::ATAnswer(const std::string& cmd) : m_cmd(cmd), m_taken(0), m_state(kPending) {}

ATAnswer::State ATAnswer::Feed(const char* data, size_t length) {
    for (size_t i = 0; i < length && m_state == kPending; ++i) {
        char c = data[i];
        if (c == '\r' || c == '\n') {
            EndLine();
        } else if (c >= 0x20 && c <= 0x7e && m_line.size() < kMaxLine) {
            m_line.push_back(c);
        }
        if (++m_taken == kMaxAnswer && m_state == kPending) {
            m_state = kTooLong;
        }
    }
    return m_state;
}

void ATAnswer::EndLine() {
    if (m_line.empty() || m_line == m_cmd) {
        m_line.clear();
        return;
    }
    size_t room = kMaxResponse - m_response.size();
    if (!m_response.empty()) {
        // A blank with no room left after it would end the response.
        room = room > 1 ? room - 1 : 0;
        if (room > 0) {
            m_response.push_back(' ');
        }
    }
    m_response.append(m_line, 0, room);

    const ATFinalCode* code = FindFinalCode(m_line);
    if (code != nullptr) {
        m_state = code->success ? kOk : kFailed;
        m_final_line = m_line;
    }
    m_line.clear();
}

SerialATChannel::SerialATChannel(const std::string& device_path) : m_device_path(device_path) {}

int SerialATChannel::SendATCmd(std::string cmd, std::string& response) {
    const char* path = m_device_path.c_str();
    // O_NONBLOCK: a serial port without carrier would otherwise hold the
    // open until CLOCAL is set; every wait below goes through poll().
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        syslog(LOG_ERR, "Open %s failed: %s.", path, strerror(errno));
        return kSendATNoDevice;
    }

    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        syslog(LOG_ERR, "Configure %s failed: %s.", path, strerror(errno));
        (void)close(fd);
        return kSendATNoDevice;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        syslog(LOG_ERR, "Configure %s failed: %s.", path, strerror(errno));
        (void)close(fd);
        return kSendATNoDevice;
    }
    // An answer left over from an earlier, timed-out send must not be taken
    // for this one's.
    (void)tcflush(fd, TCIFLUSH);

    int ret = Exchange(fd, cmd, response);
    (void)close(fd);
    return ret;
}

int SerialATChannel::Exchange(int fd, const std::string& cmd, std::string& response) {
    const char* path = m_device_path.c_str();
    const std::string line = cmd + "\r";
    const long long deadline_ms = MonotonicMs() + kDeadlineMs;

    size_t written = 0;
    while (written < line.size()) {
        ssize_t n = write(fd, line.data() + written, line.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            syslog(LOG_ERR, "Write to %s failed: %s.", path, strerror(errno));
            return kSendATWriteFailed;
        }
        // A tty can report room for output that the next write still
        // refuses, so poll() alone would not end this loop at the deadline.
        int wait_ms = RemainingMs(deadline_ms);
        struct pollfd pfd = {fd, POLLOUT, 0};
        int ready = wait_ms == 0 ? 0 : poll(&pfd, 1, wait_ms);
        if (ready == 0 || (ready > 0 && (pfd.revents & (POLLERR | POLLHUP)) != 0)) {
            syslog(LOG_ERR, "Write to %s failed: %s.", path,
                   strerror(ready == 0 ? ETIMEDOUT : EIO));
            return kSendATWriteFailed;
        }
        if (ready < 0 && errno != EINTR) {
            syslog(LOG_ERR, "Write to %s failed: %s.", path, strerror(errno));
            return kSendATWriteFailed;
        }
    }

    ATAnswer answer(cmd);
    for (;;) {
        int wait_ms = RemainingMs(deadline_ms);
        if (wait_ms == 0) {
            break;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            // The port went away (EIO on a hung-up tty): no answer can
            // follow, so waiting out the deadline would only spin.
            break;
        }
        if (answer.Feed(buffer, static_cast<size_t>(n)) != ATAnswer::kPending) {
            break;
        }
    }

    response = answer.GetResponse();
    switch (answer.GetState()) {
        case ATAnswer::kOk:
            return kSendATOk;
        case ATAnswer::kFailed:
            syslog(LOG_ERR, "Modem answered: %s.", answer.GetFinalLine().c_str());
            return kSendATFailureCode;
        case ATAnswer::kTooLong:
            syslog(LOG_ERR, "No final result from %s within %zu bytes.", path,
                   ATAnswer::kMaxAnswer);
            return kSendATNoFinalResult;
        case ATAnswer::kPending:
            break;
    }
    syslog(LOG_ERR, "No final result from %s within 2 s.", path);
    return kSendATNoFinalResult;
}
