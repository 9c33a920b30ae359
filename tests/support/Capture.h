// SPDX-License-Identifier: Apache-2.0
// What the units under test write: system-log messages (syslog is wrapped at
// link time), standard output, and the commands handed to system().
#ifndef TARNVALE_TEST_CAPTURE_H
#define TARNVALE_TEST_CAPTURE_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct LogEntry {
    int priority;  // LOG_INFO, LOG_ERR, LOG_DEBUG; facility bits stripped
    int facility;  // LOG_USER unless the caller passed another
    std::string message;

    bool operator==(const LogEntry& other) const {
        return priority == other.priority && message == other.message;
    }
};

// Readable failure messages for expectations on logs.
inline void PrintTo(const LogEntry& entry, std::ostream* os) {
    *os << "{" << entry.priority << ", \"" << entry.message << "\"}";
}

// Messages logged in this process since the last ClearLogs().
const std::vector<LogEntry>& CapturedLogs();
void ClearLogs();

// Replaces system() while set; an empty function restores the real one.
void SetSystemHook(std::function<int(const char* cmd)> hook);

// Redirects standard output (fd 1 and the stdout stream) into a file until
// Finish(), which restores it and returns what was written.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string Finish();
    std::vector<std::string> Lines();

private:
    int m_saved_fd;
    int m_file_fd;
    bool m_done;
    std::string m_text;
};

// What a forked child did: its exit status (as waitpid reports it, or -1
// when it had to be killed after the timeout), its standard output lines and
// its system-log messages.
struct ChildResult {
    int status;
    std::vector<std::string> out;
    std::vector<LogEntry> logs;
};

// Runs `body` in a forked child so that process-wide state (the controller
// object, one-shot flags, the interval timer) starts fresh for every case.
ChildResult RunInChild(const std::function<void()>& body, int timeout_seconds = 20);

std::vector<std::string> SplitLines(const std::string& text);

#endif
