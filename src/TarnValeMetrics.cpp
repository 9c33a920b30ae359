// SPDX-License-Identifier: Apache-2.0
#include "TarnValeMetrics.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "RootOnlyPlace.h"
#include "TarnValeTexts.h"

namespace {

// What Publish last met: the file written, nothing set up, a directory that
// others could change, or the errno of the step that failed.
constexpr int kWritten = 0;
constexpr int kNotSetUp = -1;
constexpr int kRefused = -2;

constexpr char kTemporaryName[] = TARNVALE_METRICS_NAME ".new";

// Far more than the longest text: the version and ten numbers.
constexpr size_t kFileSize = 4096;

double Now() {
    struct timespec now;
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Appends to out[*length...] as snprintf does, keeping the total length even
// past the end.
void Append(char* out, size_t out_size, size_t* length, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void Append(char* out, size_t out_size, size_t* length, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = *length < out_size ? vsnprintf(out + *length, out_size - *length, format, args)
                                     : vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        *length += static_cast<size_t>(n);
    }
}

// Writes all of `data`, or returns -1 with errno set.
int WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

TarnValeMetrics& TarnValeMetrics::Get() {
    static TarnValeMetrics metrics;
    return metrics;
}

TarnValeMetrics::TarnValeMetrics()
    : m_directory(nullptr),
      m_last_state(kNotSetUp),
      m_init_step(0),
      m_trigger_step(0),
      m_ap_aging_threshold(0),
      m_cp_aging_threshold(0),
      m_start_time(0),
      m_last_tick_time(0),
      m_volts(0),
      m_voltage_read(false),
      m_ap_degree(0),
      m_ap_degree_read(false),
      m_cp_degree(0),
      m_cp_degree_read(false),
      m_ap_compensated(false),
      m_cp_compensated(false),
      m_cp_sends(0),
      m_cp_failures(0),
      m_record_lines(0),
      m_record_failures(0),
      m_normal_ticks(0),
      m_trigger_ticks(0) {}

void TarnValeMetrics::SetStart(int init_step, int trigger_step, int ap_aging_threshold,
                               int cp_aging_threshold) {
    m_init_step = init_step;
    m_trigger_step = trigger_step;
    m_ap_aging_threshold = ap_aging_threshold;
    m_cp_aging_threshold = cp_aging_threshold;
    m_start_time = Now();
}

void TarnValeMetrics::SetVoltage(float volts) {
    m_volts = static_cast<double>(volts);
    m_voltage_read = true;
}

void TarnValeMetrics::SetAPDegree(int degree) {
    m_ap_degree = degree;
    m_ap_degree_read = true;
}

void TarnValeMetrics::SetCPDegree(int degree) {
    m_cp_degree = degree;
    m_cp_degree_read = true;
}

void TarnValeMetrics::SetAPCompensated() {
    m_ap_compensated = true;
}

void TarnValeMetrics::CountCPSend(bool succeeded) {
    ++m_cp_sends;
    if (succeeded) {
        m_cp_compensated = true;
    } else {
        ++m_cp_failures;
    }
}

void TarnValeMetrics::CountRecordLine(bool written) {
    ++(written ? m_record_lines : m_record_failures);
}

void TarnValeMetrics::CountTick(bool trigger_period) {
    ++(trigger_period ? m_trigger_ticks : m_normal_ticks);
    m_last_tick_time = Now();
}

size_t TarnValeMetrics::Format(char* out, size_t out_size) const {
    size_t length = 0;
    if (out_size > 0) {
        out[0] = '\0';
    }
    Append(out, out_size, &length,
           "# HELP tarnvale_info The daemon's version and the four parameters it runs with.\n"
           "# TYPE tarnvale_info gauge\n"
           "tarnvale_info{version=\"%s\",init_step=\"%d\",trigger_step=\"%d\","
           "ap_aging_threshold=\"%d\",cp_aging_threshold=\"%d\"} 1\n",
           TARNVALE_VERSION, m_init_step, m_trigger_step, m_ap_aging_threshold,
           m_cp_aging_threshold);
    Append(out, out_size, &length,
           "# HELP tarnvale_period_seconds The timer's periods: normal, and while the voltage "
           "is off nominal.\n"
           "# TYPE tarnvale_period_seconds gauge\n"
           "tarnvale_period_seconds{period=\"normal\"} %d\n"
           "tarnvale_period_seconds{period=\"trigger\"} %d\n"
           "# HELP tarnvale_start_time_seconds When the daemon started, in seconds since the "
           "epoch.\n"
           "# TYPE tarnvale_start_time_seconds gauge\n"
           "tarnvale_start_time_seconds %.3f\n"
           "# HELP tarnvale_ticks_total Completed ticks, by the period that ended in them.\n"
           "# TYPE tarnvale_ticks_total counter\n"
           "tarnvale_ticks_total{period=\"normal\"} %llu\n"
           "tarnvale_ticks_total{period=\"trigger\"} %llu\n",
           m_init_step, m_trigger_step, m_start_time, m_normal_ticks, m_trigger_ticks);
    // Published from the start on, before any tick: no time until one has
    // completed, rather than a 0 that a rule would take for a tick long ago.
    if (m_normal_ticks + m_trigger_ticks > 0) {
        Append(out, out_size, &length,
               "# HELP tarnvale_last_tick_timestamp_seconds When the last tick completed, in "
               "seconds since the epoch.\n"
               "# TYPE tarnvale_last_tick_timestamp_seconds gauge\n"
               "tarnvale_last_tick_timestamp_seconds %.3f\n",
               m_last_tick_time);
    }
    if (m_voltage_read) {
        Append(out, out_size, &length,
               "# HELP tarnvale_pmic_voltage_volts The PMIC voltage the last tick read.\n"
               "# TYPE tarnvale_pmic_voltage_volts gauge\n"
               "tarnvale_pmic_voltage_volts %.6f\n",
               m_volts);
    }
    // A degree is read only at the nominal voltage: until then there is no
    // value, rather than a 0 that a dashboard would take for one.
    if (m_ap_degree_read) {
        Append(out, out_size, &length,
               "# HELP tarnvale_ap_aging_degree The AP aging degree the last nominal tick read.\n"
               "# TYPE tarnvale_ap_aging_degree gauge\n"
               "tarnvale_ap_aging_degree %d\n",
               m_ap_degree);
    }
    if (m_cp_degree_read) {
        Append(out, out_size, &length,
               "# HELP tarnvale_cp_aging_degree The CP aging degree the last nominal tick read.\n"
               "# TYPE tarnvale_cp_aging_degree gauge\n"
               "tarnvale_cp_aging_degree %d\n",
               m_cp_degree);
    }
    Append(out, out_size, &length,
           "# HELP tarnvale_ap_compensated 1 once the AP compensation has been done.\n"
           "# TYPE tarnvale_ap_compensated gauge\n"
           "tarnvale_ap_compensated %d\n"
           "# HELP tarnvale_cp_compensated 1 once a CP compensation command has succeeded.\n"
           "# TYPE tarnvale_cp_compensated gauge\n"
           "tarnvale_cp_compensated %d\n"
           "# HELP tarnvale_cp_compensation_sends_total CP compensation commands sent to the "
           "modem.\n"
           "# TYPE tarnvale_cp_compensation_sends_total counter\n"
           "tarnvale_cp_compensation_sends_total %llu\n"
           "# HELP tarnvale_cp_compensation_failures_total CP compensation commands that "
           "failed.\n"
           "# TYPE tarnvale_cp_compensation_failures_total counter\n"
           "tarnvale_cp_compensation_failures_total %llu\n"
           "# HELP tarnvale_record_lines_total Lines appended to the record file.\n"
           "# TYPE tarnvale_record_lines_total counter\n"
           "tarnvale_record_lines_total %llu\n"
           "# HELP tarnvale_record_failures_total Record lines that were not appended.\n"
           "# TYPE tarnvale_record_failures_total counter\n"
           "tarnvale_record_failures_total %llu\n",
           m_ap_compensated ? 1 : 0, m_cp_compensated ? 1 : 0, m_cp_sends, m_cp_failures,
           m_record_lines, m_record_failures);
    return length;
}

void TarnValeMetrics::SetDirectory(const char* directory) {
    m_directory = directory;
}

int TarnValeMetrics::OpenDirectory(int* state) const {
    // Not followed, and judged on the open directory: a link or a place
    // that another user may change would let that user choose or replace
    // what root writes and node_exporter publishes.
    const int dir = open(m_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        *state = errno == ENOENT                      ? kNotSetUp
                 : errno == ELOOP || errno == ENOTDIR ? kRefused
                                                      : errno;
        return -1;
    }
    struct stat st;
    if (fstat(dir, &st) != 0) {
        *state = errno;
    } else if (WhyOthersMayChange(st) != nullptr) {
        *state = kRefused;
    } else {
        return dir;
    }
    (void)close(dir);
    return -1;
}

void TarnValeMetrics::Publish() {
    if (m_directory == nullptr) {
        return;
    }
    char text[kFileSize];
    const size_t length = Format(text, sizeof(text));
    int state = kWritten;
    const int dir = length < sizeof(text) ? OpenDirectory(&state) : -1;
    if (length >= sizeof(text)) {
        state = EOVERFLOW;
    }
    if (dir >= 0) {
        const int fd =
            openat(dir, kTemporaryName,
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        // Readable by node_exporter's user whatever the unit's umask.
        if (fd < 0 || fchmod(fd, 0644) != 0 || WriteAll(fd, text, length) != 0) {
            state = errno;
        }
        if (fd >= 0 && close(fd) != 0 && state == kWritten) {
            state = errno;
        }
        if (state == kWritten && renameat(dir, kTemporaryName, dir, TARNVALE_METRICS_NAME) != 0) {
            state = errno;
        }
        if (state != kWritten) {
            (void)unlinkat(dir, kTemporaryName, 0);
        }
        (void)close(dir);
    }
    Report(state);
}

void TarnValeMetrics::Report(int state) {
    if (state == m_last_state) {
        return;
    }
    if (state == kRefused) {
        syslog(LOG_ERR, TEXT_METRICS_DIR_REFUSED, m_directory);
    } else if (state > 0) {
        syslog(LOG_ERR, TEXT_METRICS_NOT_WRITTEN, m_directory, TARNVALE_METRICS_NAME,
               strerror(state));
    } else if (state == kWritten && m_last_state != kNotSetUp) {
        syslog(LOG_INFO, TEXT_METRICS_WRITTEN_AGAIN, m_directory, TARNVALE_METRICS_NAME);
    }
    m_last_state = state;
}
