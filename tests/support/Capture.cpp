// SPDX-License-Identifier: Apache-2.0
#include "Capture.h"

#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Lets tests observe syslog, system() and stdout. The __wrap_ functions receive the calls when the
// linker is told to wrap those symbols: messages collect in g_logs, and system() goes to the hook
// if one is set. StdoutCapture points descriptor 1 at a temporary file until Finish. RunInChild
// runs a body in a forked process and gets its output and log records back through two such files,
// since the child's memory is not shared.
std::vector<LogEntry> g_logs;
// In a child of RunInChild every message is also written here at once, so
// that a child that is killed or never returns still reports what it logged.
int g_log_fd = -1;
std::function<int(const char*)> g_system_hook;

int MakeTempFile() {
    char name[] = "/tmp/tarnvale-capture-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
        // The name goes at once, but the data lives as long as a descriptor is open, so nothing is
        // left behind even after a kill.
        unlink(name);
    }
    return fd;
}

std::string ReadWhole(int fd) {
    std::string text;
    char buffer[4096];
    // A forked child shares the file offset, which stands at the end of what it wrote, so reading
    // must start with a rewind.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

void WriteAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n <= 0) {
            return;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
}

std::vector<LogEntry> DecodeLogs(const std::string& bytes) {
    std::vector<LogEntry> logs;
    size_t pos = 0;
    // Each record is two int32 values, priority and length, then the text: a 5-byte message takes
    // 13 bytes. A record cut short by a kill ends the loop and is dropped.
    while (pos + 2 * sizeof(int32_t) <= bytes.size()) {
        int32_t pri;
        int32_t length;
        bytes.copy(reinterpret_cast<char*>(&pri), sizeof(pri), pos);
        bytes.copy(reinterpret_cast<char*>(&length), sizeof(length), pos + sizeof(pri));
        pos += 2 * sizeof(int32_t);
        if (length < 0 || pos + static_cast<size_t>(length) > bytes.size()) {
            break;
        }
        logs.push_back({LOG_PRI(pri), LOG_FAC(pri) << 3, bytes.substr(pos, length)});
        pos += static_cast<size_t>(length);
    }
    return logs;
}

void CaptureLog(int pri, const char* fmt, va_list args) {
    va_list copy;
    // Formatting uses up a va_list, so the length is measured on a copy and the original is kept
    // for the second pass.
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    vsnprintf(&message[0], message.size() + 1, fmt, args);
    // LOG_FAC gives the facility number, and the shift restores the form of the LOG_ constants: 27
    // splits into LOG_ERR (3) and LOG_DAEMON (24).
    int facility = LOG_FAC(pri) << 3;
    g_logs.push_back({LOG_PRI(pri), facility == 0 ? LOG_USER : facility, message});
    if (g_log_fd >= 0) {
        int32_t header[2] = {pri, static_cast<int32_t>(message.size())};
        WriteAll(g_log_fd, header, sizeof(header));
        WriteAll(g_log_fd, message.data(), message.size());
    }
}

}  // namespace

extern "C" {
int __real_system(const char* cmd);

void __wrap_syslog(int pri, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    CaptureLog(pri, fmt, args);
    va_end(args);
}

// Built with _FORTIFY_SOURCE (Debian's default flags), the C library's
// headers turn every syslog call into this one.
void __wrap___syslog_chk(int pri, int, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    CaptureLog(pri, fmt, args);
    va_end(args);
}

int __wrap_system(const char* cmd) {
    // The hook's result is returned as it is, so it must be a wait status: exit code 1 is 256, not
    // 1.
    if (g_system_hook) {
        return g_system_hook(cmd);
    }
    return __real_system(cmd);
}
}

const std::vector<LogEntry>& CapturedLogs() {
    return g_logs;
}

void ClearLogs() {
    g_logs.clear();
}

void SetSystemHook(std::function<int(const char* cmd)> hook) {
    g_system_hook = std::move(hook);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A final newline adds no empty line, but blank lines inside are kept: "a\n\nb" gives "a",
        // "" and "b".
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

StdoutCapture::StdoutCapture() : m_done(false) {
    // Text buffered earlier must reach the old stdout before the switch, or it would land in the
    // capture.
    fflush(stdout);
    m_saved_fd = dup(STDOUT_FILENO);
    m_file_fd = MakeTempFile();
    dup2(m_file_fd, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    Finish();
}

std::string StdoutCapture::Finish() {
    if (!m_done) {
        // Flushed before descriptor 1 is restored, or the last captured text would go to the real
        // stdout. Later calls return the stored text, so the destructor may call this again.
        fflush(stdout);
        dup2(m_saved_fd, STDOUT_FILENO);
        close(m_saved_fd);
        m_text = ReadWhole(m_file_fd);
        close(m_file_fd);
        m_done = true;
    }
    return m_text;
}

std::vector<std::string> StdoutCapture::Lines() {
    return SplitLines(Finish());
}

ChildResult RunInChild(const std::function<void()>& body, int timeout_seconds) {
    int out_fd = MakeTempFile();
    int log_fd = MakeTempFile();
    // Unflushed text would be copied into the child by fork and come out a second time there.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        g_log_fd = log_fd;
        g_logs.clear();
        body();
        fflush(stdout);
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent, which is why stdout is flushed by hand first.
        _exit(0);
    }

    // A status of -1 remains only if the child ran out of time; otherwise it is the raw wait
    // status.
    ChildResult result{-1, {}, {}};
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result.status = status;
            break;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only whole seconds are compared: with a timeout of 2, a start at 10.9 expires at 12.0,
        // after 1.1 s.
        if (now.tv_sec - start.tv_sec >= timeout_seconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    result.out = SplitLines(ReadWhole(out_fd));
    result.logs = DecodeLogs(ReadWhole(log_fd));
    close(out_fd);
    close(log_fd);
    return result;
}
