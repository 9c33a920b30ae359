// SPDX-License-Identifier: Apache-2.0
#include "TarnValeMetrics.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "MockSendAT.h"
#include "RootOnlyPlace.h"
#include "TarnValeMetricTexts.h"
#include "TarnValeTexts.h"

namespace {

// What Publish last met: the file written, nothing set up, a directory that
// others could change, or the errno of the step that failed.
constexpr int kWritten = 0;
constexpr int kNotSetUp = -1;
constexpr int kRefused = -2;

constexpr char kTemporaryName[] = TARNVALE_METRICS_NAME ".new";
constexpr mode_t kFileMode = 0644;

// A clock's reading in seconds.
double Now(clockid_t clock) {
    struct timespec now;
    (void)clock_gettime(clock, &now);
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

// Frees `name` in `dir` for a new file, looking at what stands there
// without opening or following it: a directory goes if it is empty, and
// with `remove_files` anything else goes too (only this name of a file of
// more links). `planted` tells what was there if not a file of one link, as
// the daemon leaves it. Returns kWritten, or the errno of a failure.
int FreeName(int dir, const char* name, bool remove_files, const char** planted) {
    *planted = nullptr;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? kWritten : errno;
    }
    if (!S_ISREG(st.st_mode)) {
        *planted = TEXT_NOT_REGULAR_FILE;
    } else if (st.st_nlink != 1) {
        *planted = TEXT_PLACE_LINKED;
    }
    if (!S_ISDIR(st.st_mode) && !remove_files) {
        return kWritten;
    }
    if (unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        return errno;
    }
    return kWritten;
}

}  // namespace

TarnValeMetrics::TarnValeMetrics()
    : m_directory(nullptr),
      m_name(nullptr),
      m_umask_hides_mode(false),
      m_last_state(kNotSetUp),
      m_planted(nullptr),
      m_planted_name(nullptr),
      m_init_step(0),
      m_trigger_step(0),
      m_ap_aging_threshold(0),
      m_cp_aging_threshold(0),
      m_watchdog_usec(0),
      m_start_time(0),
      m_tick_begun(0),
      m_last_tick_time(0),
      m_last_tick_duration(0),
      m_volts(0),
      m_voltage_read(false),
      m_ap_degree(0),
      m_ap_degree_read(false),
      m_cp_degree(0),
      m_cp_degree_read(false),
      m_read_errors(),
      m_ap_compensated(false),
      m_ap_compensation_time(0),
      m_cp_compensation_started(false),
      m_cp_compensation_time(0),
      m_cp_compensated(false),
      m_cp_sends(0),
      m_cp_failures(0),
      m_cp_unsent(),
      m_record_lines(0),
      m_record_failures(0),
      m_record_last_append(0),
      m_normal_ticks(0),
      m_trigger_ticks(0) {}

void TarnValeMetrics::SetStart(int init_step, int trigger_step, int ap_aging_threshold,
                               int cp_aging_threshold) {
    m_init_step = init_step;
    m_trigger_step = trigger_step;
    m_ap_aging_threshold = ap_aging_threshold;
    m_cp_aging_threshold = cp_aging_threshold;
    m_start_time = Now(CLOCK_REALTIME);
}

void TarnValeMetrics::SetWatchdogInterval(unsigned long long usec) {
    m_watchdog_usec = usec;
}

void TarnValeMetrics::BeginTick() {
    m_tick_begun = Now(CLOCK_MONOTONIC);
}

void TarnValeMetrics::SetVoltage(float volts) {
    m_voltage_read = !isnan(volts);
    if (m_voltage_read) {
        m_volts = static_cast<double>(volts);
    } else {
        ++m_read_errors[kPmic];
    }
}

void TarnValeMetrics::SetAPDegree(int degree) {
    m_ap_degree_read = degree != INT_MIN;
    if (m_ap_degree_read) {
        m_ap_degree = degree;
    } else {
        ++m_read_errors[kAp];
    }
}

void TarnValeMetrics::SetCPDegree(int degree) {
    m_cp_degree_read = degree != INT_MIN;
    if (m_cp_degree_read) {
        m_cp_degree = degree;
    } else {
        ++m_read_errors[kCp];
    }
}

void TarnValeMetrics::SetAPCompensated() {
    // The AP compensation acts once, at the first call.
    if (!m_ap_compensated) {
        m_ap_compensated = true;
        m_ap_compensation_time = Now(CLOCK_REALTIME);
    }
}

void TarnValeMetrics::StartCPCompensation() {
    m_cp_compensation_started = true;
    m_cp_compensation_time = Now(CLOCK_REALTIME);
}

void TarnValeMetrics::CountCPSend(int result) {
    switch (result) {
        case kSendATNoDevice:
            ++m_cp_unsent[kNoPort];
            return;
        case kSendATWriteFailed:
            ++m_cp_unsent[kWriteFailed];
            return;
        default:
            break;
    }
    ++m_cp_sends;
    if (result >= 0) {
        m_cp_compensated = true;
    } else {
        ++m_cp_failures;
    }
}

void TarnValeMetrics::CountRecordLine(bool written) {
    if (written) {
        ++m_record_lines;
        m_record_last_append = Now(CLOCK_REALTIME);
    } else {
        ++m_record_failures;
    }
}

void TarnValeMetrics::CountTick(bool trigger_period) {
    ++(trigger_period ? m_trigger_ticks : m_normal_ticks);
    m_last_tick_duration = Now(CLOCK_MONOTONIC) - m_tick_begun;
    m_last_tick_time = Now(CLOCK_REALTIME);
}

size_t TarnValeMetrics::Format(char* out, size_t out_size) const {
    size_t length = 0;
    if (out_size > 0) {
        out[0] = '\0';
    }
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_INFO) METRIC_INFO
           "{version=\"%s\",init_step=\"%d\",trigger_step=\"%d\",ap_aging_threshold=\"%d\","
           "cp_aging_threshold=\"%d\"} 1\n",
           TARNVALE_VERSION, m_init_step, m_trigger_step, m_ap_aging_threshold,
           m_cp_aging_threshold);
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_PERIOD) METRIC_PERIOD "{period=\"normal\"} %d\n" METRIC_PERIOD
                                                        "{period=\"trigger\"} %d\n",
           m_init_step, m_trigger_step);
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_THRESHOLD) METRIC_THRESHOLD
           "{processor=\"ap\"} %d\n" METRIC_THRESHOLD "{processor=\"cp\"} %d\n",
           m_ap_aging_threshold, m_cp_aging_threshold);
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_WATCHDOG_INTERVAL) METRIC_WATCHDOG_INTERVAL " %llu.%06llu\n",
           m_watchdog_usec / 1000000ULL, m_watchdog_usec % 1000000ULL);
    Append(out, out_size, &length, TARNVALE_FAMILY(METRIC_START_TIME) METRIC_START_TIME " %.3f\n",
           m_start_time);
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_TICKS) METRIC_TICKS "{period=\"normal\"} %llu\n" METRIC_TICKS
                                                      "{period=\"trigger\"} %llu\n",
           m_normal_ticks, m_trigger_ticks);
    // Published from the start on, before any tick: no time until one has
    // completed, rather than a 0 that a rule would take for a tick long ago.
    if (m_normal_ticks + m_trigger_ticks > 0) {
        Append(out, out_size, &length, TARNVALE_FAMILY(METRIC_LAST_TICK) METRIC_LAST_TICK " %.3f\n",
               m_last_tick_time);
        Append(out, out_size, &length,
               TARNVALE_FAMILY(METRIC_LAST_TICK_DURATION) METRIC_LAST_TICK_DURATION " %.6f\n",
               m_last_tick_duration);
    }
    // A value not read is absent, not a number a dashboard would take for a
    // reading; the degrees are read only at the nominal voltage.
    if (m_voltage_read) {
        Append(out, out_size, &length, TARNVALE_FAMILY(METRIC_VOLTAGE) METRIC_VOLTAGE " %.6f\n",
               m_volts);
    }
    if (m_ap_degree_read) {
        Append(out, out_size, &length, TARNVALE_FAMILY(METRIC_AP_DEGREE) METRIC_AP_DEGREE " %d\n",
               m_ap_degree);
    }
    if (m_cp_degree_read) {
        Append(out, out_size, &length, TARNVALE_FAMILY(METRIC_CP_DEGREE) METRIC_CP_DEGREE " %d\n",
               m_cp_degree);
    }
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_SENSOR_ERRORS) METRIC_SENSOR_ERRORS
           "{sensor=\"pmic\"} %llu\n" METRIC_SENSOR_ERRORS
           "{sensor=\"ap\"} %llu\n" METRIC_SENSOR_ERRORS "{sensor=\"cp\"} %llu\n",
           m_read_errors[kPmic], m_read_errors[kAp], m_read_errors[kCp]);
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_AP_COMPENSATED) METRIC_AP_COMPENSATED " %d\n",
           m_ap_compensated ? 1 : 0);
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_CP_COMPENSATED) METRIC_CP_COMPENSATED " %d\n",
           m_cp_compensated ? 1 : 0);
    // Each processor's time from its first compensation on.
    if (m_ap_compensated || m_cp_compensation_started) {
        Append(out, out_size, &length, TARNVALE_FAMILY(METRIC_COMPENSATION_TIME));
    }
    if (m_ap_compensated) {
        Append(out, out_size, &length, METRIC_COMPENSATION_TIME "{processor=\"ap\"} %.3f\n",
               m_ap_compensation_time);
    }
    if (m_cp_compensation_started) {
        Append(out, out_size, &length, METRIC_COMPENSATION_TIME "{processor=\"cp\"} %.3f\n",
               m_cp_compensation_time);
    }
    Append(out, out_size, &length, TARNVALE_FAMILY(METRIC_CP_SENDS) METRIC_CP_SENDS " %llu\n",
           m_cp_sends);
    Append(out, out_size, &length, TARNVALE_FAMILY(METRIC_CP_FAILURES) METRIC_CP_FAILURES " %llu\n",
           m_cp_failures);
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_CP_UNSENT) METRIC_CP_UNSENT
           "{cause=\"no_port\"} %llu\n" METRIC_CP_UNSENT "{cause=\"write_failed\"} %llu\n",
           m_cp_unsent[kNoPort], m_cp_unsent[kWriteFailed]);
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_RECORD_LINES) METRIC_RECORD_LINES " %llu\n", m_record_lines);
    Append(out, out_size, &length,
           TARNVALE_FAMILY(METRIC_RECORD_FAILURES) METRIC_RECORD_FAILURES " %llu\n",
           m_record_failures);
    if (m_record_lines > 0) {
        Append(out, out_size, &length,
               TARNVALE_FAMILY(METRIC_RECORD_LAST_APPEND) METRIC_RECORD_LAST_APPEND " %.3f\n",
               m_record_last_append);
    }
    return length;
}

void TarnValeMetrics::SetDirectory(const char* directory) {
    m_directory = directory;
    // Split once, for the tick's check of the whole path down to it; a
    // relative directory has none and is refused.
    const char* slash = strrchr(directory, '/');
    m_name = directory[0] == '/' ? slash + 1 : nullptr;
    m_parent = m_name == nullptr || slash == directory
                   ? "/"
                   : std::string(directory, static_cast<size_t>(slash - directory));
    // The daemon never changes its umask: read once, it tells whether each
    // new file needs its mode set again.
    const mode_t mask = umask(0);
    (void)umask(mask);
    m_umask_hides_mode = (mask & kFileMode) != 0;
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
    } else if (m_name == nullptr || WhyOthersMayChange(st) != nullptr ||
               WhyOthersMayChangeWholePath(m_parent.c_str(), m_name, nullptr, 0) != nullptr) {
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
    int state = kWritten;
    const int dir = OpenDirectory(&state);
    if (dir >= 0) {
        state = Replace(dir);
        (void)close(dir);
    }
    Report(state);
}

// Not inlined into Publish: the text's room then never lies on the stack
// above the directory's check, and a tick's stack stays as deep as its
// record's check makes it.
__attribute__((noinline)) int TarnValeMetrics::Replace(int dir) {
    char text[kTextSize];
    const size_t length = Format(text, sizeof(text));
    if (length >= sizeof(text)) {
        return EOVERFLOW;
    }
    // Whatever stands at either name is never opened: a FIFO would hold the
    // tick, a hard link or a link would have another file written. The
    // temporary name is freed and created anew, exclusively; at the file's
    // own name the rename replaces what is there.
    const char* planted = nullptr;
    const char* planted_name = kTemporaryName;
    int state = FreeName(dir, kTemporaryName, true, &planted);
    if (state == kWritten && planted == nullptr) {
        planted_name = TARNVALE_METRICS_NAME;
        state = FreeName(dir, TARNVALE_METRICS_NAME, false, &planted);
    }
    if (planted != m_planted || (planted != nullptr && planted_name != m_planted_name)) {
        if (planted != nullptr && state == kWritten) {
            syslog(LOG_ERR, TEXT_METRICS_NAME_TAKEN, m_directory, planted_name, planted);
        }
        m_planted = planted;
        m_planted_name = planted_name;
    }
    const int fd =
        state != kWritten
            ? -1
            : openat(dir, kTemporaryName,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode);
    // Readable by node_exporter's user whatever the unit's umask.
    if (state == kWritten && (fd < 0 || (m_umask_hides_mode && fchmod(fd, kFileMode) != 0) ||
                              WriteAll(fd, text, length) != 0)) {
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
    return state;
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
