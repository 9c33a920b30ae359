// SPDX-License-Identifier: Apache-2.0
#include "BoardAgingSensor.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "TarnValeTexts.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool ParseSensorValue(const char* text, size_t length, int* value) {
    size_t begin = 0;
    size_t end = length;
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    size_t pos = begin;
    bool negative = false;
    if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == end) {
        return false;
    }
    long long magnitude = 0;
    for (; pos < end; ++pos) {
        if (text[pos] < '0' || text[pos] > '9') {
            return false;
        }
        magnitude = magnitude * 10 + (text[pos] - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) {
            return false;
        }
    }
    long long signed_value = negative ? -magnitude : magnitude;
    if (signed_value > INT_MAX || signed_value < INT_MIN) {
        return false;
    }
    *value = static_cast<int>(signed_value);
    return true;
}

BoardAgingSensor::BoardAgingSensor(const std::string& board_dir)
    : m_pmic{board_dir + "/pmic_microvolts", false},
      m_ap{board_dir + "/ap_aging_degree", false},
      m_cp{board_dir + "/cp_aging_degree", false} {}

bool BoardAgingSensor::ReadSource(Source& source, int* value) {
    // A sysfs attribute is at most one page; a file that fills this buffer
    // holds more than one value could need, blanks included.
    char text[4096];
    size_t length = 0;
    const char* reason = nullptr;

    // sysfs, debugfs and procfs attributes are regular files. Anything else
    // found here (a FIFO, a tty) could hold the tick for ever in open or
    // read, or become the daemon's controlling terminal, so it is opened
    // without waiting and without becoming one, and not read.
    int fd = open(source.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = strerror(errno);
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            reason = strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            reason = TEXT_NOT_REGULAR_FILE;
        }
        while (reason == nullptr && length < sizeof(text)) {
            ssize_t n = read(fd, text + length, sizeof(text) - length);
            if (n > 0) {
                length += static_cast<size_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                reason = strerror(errno);
            }
        }
        (void)close(fd);
    }
    if (reason == nullptr && (length == sizeof(text) || !ParseSensorValue(text, length, value))) {
        reason = TEXT_NOT_WHOLE_NUMBER;
    }

    if (reason != nullptr) {
        if (!source.failing) {
            syslog(LOG_ERR, TEXT_SENSOR_READ_FAILED, source.path.c_str(), reason);
            source.failing = true;
        }
        return false;
    }
    if (source.failing) {
        syslog(LOG_INFO, TEXT_SENSOR_RECOVERED, source.path.c_str());
        source.failing = false;
    }
    return true;
}

float BoardAgingSensor::GetPMICVoltage() {
    int microvolts;
    if (!ReadSource(m_pmic, &microvolts)) {
        return NAN;
    }
    return static_cast<float>(microvolts) / 1e6f;
}

int BoardAgingSensor::GetAPAgingDegree() {
    int degree;
    return ReadSource(m_ap, &degree) ? degree : INT_MIN;
}

int BoardAgingSensor::GetCPAgingDegree() {
    int degree;
    return ReadSource(m_cp, &degree) ? degree : INT_MIN;
}
