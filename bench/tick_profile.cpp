// SPDX-License-Identifier: Apache-2.0
// Where a control-cycle tick's CPU goes, for bench/run only: loaded into the
// unchanged daemon with LD_PRELOAD, it wraps the daemon's SIGALRM handler as
// bench/tick_probe.cpp does, and the C library calls the daemon makes in a
// tick, each charged to the step of the tick it serves. After each tick it
// writes one line to standard error:
//
//   profile handler_ns=H before_ns=B STEP_ns=T STEP_calls=N ...
//
// H is the thread's CPU time from the handler's entry to its return, B its
// CPU time since the previous tick's return (the signal's delivery and the
// wake-up from pause). For each step, T is the time spent inside its calls
// and N their number. system() is timed with the thread's CPU clock, as it
// waits for the shell; every other call is timed with CLOCK_MONOTONIC, as
// none of them waits (the tick's guards make sure of that), and that clock
// costs a vDSO read where the CPU clock costs a system call. What H holds
// beyond the steps is the daemon's own code between the calls: formatting
// and deciding.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "Preload.h"
#include "TarnValeMetrics.h"
#include "TarnValeRecord.h"

namespace {

// The steps, in the order the report lists them.
enum Step {
    kSensor,
    kZone,
    kPlace,
    kShell,
    kSyslog,
    kProgress,
    kMetrics,
    kKeepAlive,
    kOther,
    kSteps
};

const char* const kStepNames[kSteps] = {"sensor",   "zone",    "place",     "shell", "syslog",
                                        "progress", "metrics", "keepalive", "other"};

struct Account {
    long long ns;
    int calls;
};

Account g_accounts[kSteps];
bool g_in_tick = false;
long long g_returned_cpu = -1;
// The step each open descriptor serves, so that its reads, writes and close
// are charged to it.
constexpr int kTrackedFds = 256;
signed char g_fd_step[kTrackedFds];
// None tracked yet, before the daemon's first call.
__attribute__((constructor)) void ForgetDescriptors() {
    memset(g_fd_step, -1, sizeof(g_fd_step));
}
sighandler_t g_handler = SIG_DFL;

// The step of the last call charged, for a path that more steps look at.
Step g_last_step = kOther;

bool Under(const char* path, const char* dir) {
    const size_t length = strlen(dir);
    return strncmp(path, dir, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

// Whether path is a directory above dir, which a check of dir's whole path
// looks at.
bool Above(const char* path, const char* dir) {
    return strcmp(path, "/") == 0 || Under(dir, path);
}

Step StepOfPath(const char* path) {
    const bool above_record = Above(path, TARNVALE_RECORD_DIR);
    const bool above_metrics = Above(path, TARNVALE_METRICS_DIR);
    if (above_record && above_metrics) {
        return g_last_step;
    }
    if (above_record) {
        return kPlace;
    }
    if (above_metrics) {
        return kMetrics;
    }
    if (Under(path, TARNVALE_BOARD_DIR)) {
        return kSensor;
    }
    if (Under(path, TARNVALE_RECORD_DIR)) {
        return kPlace;
    }
    if (Under(path, TARNVALE_METRICS_DIR)) {
        return kMetrics;
    }
    if (Under(path, "/etc/localtime") || Under(path, "/usr/share/zoneinfo")) {
        return kZone;
    }
    // A descriptor of standard output's own.
    if (strcmp(path, "/proc/self/fd/1") == 0) {
        return kProgress;
    }
    return kOther;
}

Step StepOfFd(int fd) {
    if (fd == STDOUT_FILENO) {
        return kProgress;
    }
    if (fd >= 0 && fd < kTrackedFds && g_fd_step[fd] >= 0) {
        return static_cast<Step>(g_fd_step[fd]);
    }
    return kOther;
}

void Track(int fd, Step step) {
    if (fd >= 0 && fd < kTrackedFds) {
        g_fd_step[fd] = static_cast<signed char>(step);
    }
}

void Charge(Step step, long long ns) {
    if (g_in_tick) {
        g_accounts[step].ns += ns;
        ++g_accounts[step].calls;
        if (step != kOther) {
            g_last_step = step;
        }
    }
}

// The probe's own clock readings, past its wrapper of clock_gettime.
long long Nanoseconds(clockid_t clock) {
    static const auto real = Real<int(clockid_t, struct timespec*)>("clock_gettime");
    struct timespec now;
    real(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs call(), charging its time to step.
template <typename F>
auto Timed(Step step, F call) -> decltype(call()) {
    const long long start = Nanoseconds(CLOCK_MONOTONIC);
    auto result = call();
    Charge(step, Nanoseconds(CLOCK_MONOTONIC) - start);
    return result;
}

void ProfiledHandler(int signo) {
    const long long entry_cpu = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    memset(g_accounts, 0, sizeof(g_accounts));
    g_in_tick = true;
    g_handler(signo);
    g_in_tick = false;
    const long long return_cpu = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    char line[1024];
    size_t length = static_cast<size_t>(
        snprintf(line, sizeof(line), "profile handler_ns=%lld before_ns=%lld",
                 return_cpu - entry_cpu, g_returned_cpu < 0 ? 0 : entry_cpu - g_returned_cpu));
    for (int step = 0; step < kSteps && length < sizeof(line); ++step) {
        length += static_cast<size_t>(snprintf(
            line + length, sizeof(line) - length, " %s_ns=%lld %s_calls=%d", kStepNames[step],
            g_accounts[step].ns, kStepNames[step], g_accounts[step].calls));
    }
    if (length < sizeof(line) - 1) {
        line[length++] = '\n';
        // Nothing to do about a lost line: bench/run counts the ticks it gets.
        (void)!write(STDERR_FILENO, line, length);
    }
    g_returned_cpu = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
}

}  // namespace

extern "C" {

sighandler_t signal(int signo, sighandler_t handler) noexcept {
    return SignalWrapped(signo, handler, &g_handler, ProfiledHandler);
}

int open(const char* path, int flags, ...) {
    static const auto real = Real<int(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    const Step step = StepOfPath(path);
    const int fd = Timed(step, [&] { return real(path, flags, mode); });
    Track(fd, step);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    static const auto real = Real<int(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    const Step step = dir == AT_FDCWD ? StepOfPath(path) : StepOfFd(dir);
    const int fd = Timed(step, [&] { return real(dir, path, flags, mode); });
    Track(fd, step);
    return fd;
}

int close(int fd) {
    static const auto real = Real<int(int)>("close");
    const Step step = StepOfFd(fd);
    Track(fd, kOther);
    return Timed(step, [&] { return real(fd); });
}

ssize_t read(int fd, void* buffer, size_t length) {
    static const auto real = Real<ssize_t(int, void*, size_t)>("read");
    return Timed(StepOfFd(fd), [&] { return real(fd, buffer, length); });
}

ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
    static const auto real = Real<ssize_t(int, void*, size_t, off_t)>("pread");
    return Timed(StepOfFd(fd), [&] { return real(fd, buffer, length, offset); });
}

ssize_t write(int fd, const void* buffer, size_t length) {
    static const auto real = Real<ssize_t(int, const void*, size_t)>("write");
    return Timed(StepOfFd(fd), [&] { return real(fd, buffer, length); });
}

int fstat(int fd, struct stat* st) {
    static const auto real = Real<int(int, struct stat*)>("fstat");
    return Timed(StepOfFd(fd), [&] { return real(fd, st); });
}

int stat(const char* path, struct stat* st) {
    static const auto real = Real<int(const char*, struct stat*)>("stat");
    return Timed(StepOfPath(path), [&] { return real(path, st); });
}

int lstat(const char* path, struct stat* st) {
    static const auto real = Real<int(const char*, struct stat*)>("lstat");
    return Timed(StepOfPath(path), [&] { return real(path, st); });
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
    static const auto real = Real<int(int, const char*, struct stat*, int)>("fstatat");
    const Step step = dir == AT_FDCWD ? StepOfPath(path) : StepOfFd(dir);
    return Timed(step, [&] { return real(dir, path, st, flags); });
}

ssize_t readlink(const char* path, char* target, size_t size) {
    static const auto real = Real<ssize_t(const char*, char*, size_t)>("readlink");
    return Timed(StepOfPath(path), [&] { return real(path, target, size); });
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    static const auto real = Real<int(struct pollfd*, nfds_t, int)>("poll");
    const Step step = count == 1 ? StepOfFd(fds[0].fd) : kOther;
    return Timed(step, [&] { return real(fds, count, timeout); });
}

int fflush(FILE* stream) {
    static const auto real = Real<int(FILE*)>("fflush");
    return Timed(stream == stdout ? kProgress : kOther, [&] { return real(stream); });
}

int fchmod(int fd, mode_t mode) {
    static const auto real = Real<int(int, mode_t)>("fchmod");
    return Timed(StepOfFd(fd), [&] { return real(fd, mode); });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static const auto real = Real<int(int, const char*, int, const char*)>("renameat");
    return Timed(StepOfFd(from_dir), [&] { return real(from_dir, from, to_dir, to); });
}

int unlinkat(int dir, const char* path, int flags) {
    static const auto real = Real<int(int, const char*, int)>("unlinkat");
    return Timed(StepOfFd(dir), [&] { return real(dir, path, flags); });
}

ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    static const auto real = Real<ssize_t(int, const void*, size_t, int)>("send");
    return Timed(StepOfFd(fd), [&] { return real(fd, buffer, length, flags); });
}

ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const struct sockaddr* to,
               socklen_t to_length) {
    static const auto real =
        Real<ssize_t(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>("sendto");
    return Timed(kKeepAlive, [&] { return real(fd, buffer, length, flags, to, to_length); });
}

int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
    static const auto real = Real<int(clockid_t, struct timespec*)>("clock_gettime");
    const long long start = Nanoseconds(CLOCK_MONOTONIC);
    const int result = real(clock, now);
    Charge(kMetrics, Nanoseconds(CLOCK_MONOTONIC) - start);
    return result;
}

void tzset() noexcept {
    static const auto real = Real<void()>("tzset");
    (void)Timed(kZone, [&] {
        real();
        return 0;
    });
}

struct tm* localtime_r(const time_t* now, struct tm* result) noexcept {
    static const auto real = Real<struct tm*(const time_t*, struct tm*)>("localtime_r");
    return Timed(kZone, [&] { return real(now, result); });
}

size_t strftime(char* out, size_t size, const char* format, const struct tm* tm) noexcept {
    static const auto real = Real<size_t(char*, size_t, const char*, const struct tm*)>("strftime");
    return Timed(kZone, [&] { return real(out, size, format, tm); });
}

void syslog(int priority, const char* format, ...) {
    const long long start = Nanoseconds(CLOCK_MONOTONIC);
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
    Charge(kSyslog, Nanoseconds(CLOCK_MONOTONIC) - start);
}

int system(const char* command) {
    static const auto real = Real<int(const char*)>("system");
    const long long start = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    const int status = real(command);
    Charge(kShell, Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - start);
    return status;
}

}  // extern "C"
