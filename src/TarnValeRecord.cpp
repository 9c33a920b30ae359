// SPDX-License-Identifier: Apache-2.0
#include "TarnValeRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "LocalZone.h"
#include "RootOnlyPlace.h"
#include "TarnValeMetrics.h"
#include "TarnValeTexts.h"

namespace {

// Both buffers hold 255 characters and the terminator: the line and the
// command share the limit that the record format fixes.
constexpr size_t kLineSize = 256;
constexpr size_t kCmdSize = 256;

const char priTable[3][6] = {TEXT_RECORD_TAG_INFO, TEXT_RECORD_TAG_DEBUG, TEXT_RECORD_TAG_ERROR};

void LogNotRegular(const char* path) {
    syslog(LOG_ERR, TEXT_RECORD_NOT_REGULAR, path);
}

// Reads exactly `length` bytes at `offset`: 0, or -1 with errno set (EIO for
// a file that ended early).
int ReadAt(int fd, char* buffer, size_t length, off_t offset) {
    ssize_t n;
    do {
        n = pread(fd, buffer, length, offset);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) != length) {
        errno = EIO;
        return -1;
    }
    return n < 0 ? -1 : 0;
}

// A record line takes at most this many bytes with its newline, so a torn
// one (the start of a line a full or failing disk refused) is shorter.
constexpr size_t kRecordLineMax = kLineSize - 1;

// What the repair reads of the record's end: a torn line and the zeros a
// power cut leaves where the file grew but its data was not written back.
constexpr size_t kTailWindow = 64 * 1024;

// How many of the `length` bytes of `tail`, the end of the record, are a
// torn record line and the zeros after it, or -1 when what follows the last
// newline is something else: no newline in sight, more than a line, or
// bytes no record line holds (a carriage return, a zero within the line,
// any other start than a line's).
long long TornLength(const char* tail, size_t length) {
    size_t end = length;
    while (end > 0 && tail[end - 1] == '\0') {
        --end;
    }
    const char* newline = static_cast<const char*>(memrchr(tail, '\n', end));
    if (newline == nullptr) {
        return -1;
    }
    const size_t start = static_cast<size_t>(newline - tail) + 1;
    const size_t torn = end - start;
    if (torn > 0 && (torn >= kRecordLineMax || tail[start] != TEXT_RECORD_HEAD[0] ||
                     memchr(tail + start, '\r', torn) != nullptr ||
                     memchr(tail + start, '\0', torn) != nullptr)) {
        return -1;
    }
    return static_cast<long long>(length - start);
}

// Ends the record, opened for appending, with a newline: 0, or -1 after
// logging why it cannot be.
int EndWithNewline(int fd, const char* path) {
    ssize_t n;
    do {
        n = write(fd, "\n", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        syslog(LOG_ERR, TEXT_RECORD_NOT_ENDED, path, strerror(n == 0 ? EIO : errno));
        return -1;
    }
    return 0;
}

// Makes the record of `size` bytes, open on `fd` for appending, end in a
// whole line: 0, or -1 after logging why it does not.
int EndInWholeLine(int fd, const char* path, off_t size) {
    // A tick runs in the signal handler, never two at once.
    static char tail[kTailWindow];
    const size_t length =
        size < static_cast<off_t>(kTailWindow) ? static_cast<size_t>(size) : kTailWindow;
    // The last byte alone tells a whole line, as almost every record ends.
    // It is read apart from the window, whose pages a growing record would
    // otherwise touch one by one, each then kept by the process for good.
    char last;
    if (ReadAt(fd, &last, 1, size - 1) != 0 ||
        (last != '\n' && ReadAt(fd, tail, length, size - static_cast<off_t>(length)) != 0)) {
        syslog(LOG_ERR, TEXT_RECORD_UNREADABLE, path, strerror(errno));
        return -1;
    }
    if (last == '\n') {
        return 0;
    }
    const long long torn = TornLength(tail, length);
    if (torn < 0) {
        syslog(LOG_INFO, TEXT_RECORD_TAIL_KEPT, path);
        return EndWithNewline(fd, path);
    }
    if (ftruncate(fd, size - torn) != 0) {
        // An append-only file, or a file system that refuses: the torn line
        // stays, as a line of its own.
        syslog(LOG_ERR, TEXT_RECORD_TAIL_STUCK, path, strerror(errno));
        return EndWithNewline(fd, path);
    }
    syslog(LOG_INFO, TEXT_RECORD_TAIL_DROPPED, path, torn);
    return 0;
}

// The record at `path` could not be opened to be read and written, with
// `cause`. Where the shell may still append to it (a mode of 0200 without
// the capability that overrides it, or a security policy that denies the
// read), its tail cannot be seen and a line could be glued to a torn one:
// the line is refused, unless the record is empty. Where the shell cannot
// append either, it meets that and reports it.
int RefuseUnreadableTail(const char* path, int cause) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    const bool empty = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    (void)close(fd);
    if (empty) {
        return 0;
    }
    syslog(LOG_ERR, TEXT_RECORD_UNREADABLE, path, strerror(cause));
    return -1;
}

// Set once, by the tick's set-up: configuration, not state between lines.
TarnValeMetrics* s_metrics = nullptr;

void CountLine(bool written) {
    if (s_metrics != nullptr) {
        s_metrics->CountRecordLine(written);
    }
}

void LogNotWritten(const char* line) {
    syslog(LOG_ERR, TEXT_RECORD_NOT_WRITTEN, TARNVALE_RECORD_PATH, line);
    CountLine(false);
}

}  // namespace

void SetRecordMetrics(TarnValeMetrics* metrics) {
    s_metrics = metrics;
}

int CheckRecordFile(const char* path) {
    // Not followed: a link planted there would let whoever planted it choose
    // the file that root appends to, and a FIFO would hold the shell, and so
    // the tick, for ever. A directory makes the shell fail and report it.
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        LogNotRegular(path);
        return -1;
    }
    return 0;
}

int CheckRecordPlace(const char* dir, const char* path) {
    // Once per change of the cause: the refused lines themselves are logged
    // every tick, and a log kept for years needs the cause only when it
    // starts. The place is static as well: only a refusal writes it, and
    // off the stack it adds nothing to the depth of every tick's check.
    static const char* s_cause = nullptr;
    static char s_where[PATH_MAX];
    static char where[PATH_MAX];
    const size_t dir_length = strlen(dir);
    const char* name = strncmp(path, dir, dir_length) == 0 && path[dir_length] == '/'
                           ? path + dir_length + 1
                           : path;
    const char* cause = WhyOthersMayChangeWholePath(dir, name, where, sizeof(where));
    if (cause != nullptr && (cause != s_cause || strcmp(where, s_where) != 0)) {
        syslog(LOG_ERR, TEXT_RECORD_PLACE_OPEN, path, where, cause);
        memcpy(s_where, where, sizeof(where));
    }
    s_cause = cause;
    return cause == nullptr ? 0 : -1;
}

int DropTornTail(const char* path) {
    // Opened once, not following a link, and judged on that descriptor: the
    // path may have been swapped since CheckRecordFile looked at it. For
    // appending, which an append-only file allows where truncating does not.
    int fd = open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A link, or a socket or device without a driver behind it.
        if (errno == ELOOP || errno == ENXIO) {
            LogNotRegular(path);
            return -1;
        }
        if (errno == EACCES || errno == EPERM) {
            return RefuseUnreadableTail(path, errno);
        }
        // Missing, a directory, a read-only disk: the shell meets the same
        // and reports it.
        return 0;
    }
    int result = 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LogNotRegular(path);
        result = -1;
    } else if (st.st_size > 0) {
        result = EndInWholeLine(fd, path, st.st_size);
    }
    (void)close(fd);
    return result;
}

size_t EscapeForEcho(const char* line, char* out, size_t out_size) {
    size_t length = 0;
    for (const char* p = line; *p != '\0'; ++p) {
        const char* piece;
        char single[3] = {'\\', *p, '\0'};
        switch (*p) {
            case '$':
            case '`':
            case '"':
                piece = single;
                break;
            case '\\':
                // The shell halves the backslashes inside double quotes and
                // dash's echo halves them again.
                piece = "\\\\\\\\";
                break;
            default:
                single[0] = *p;
                single[1] = '\0';
                piece = single;
                break;
        }
        for (const char* q = piece; *q != '\0'; ++q, ++length) {
            if (length + 1 < out_size) {
                out[length] = *q;
            }
        }
    }
    if (out_size > 0) {
        out[length < out_size ? length : out_size - 1] = '\0';
    }
    return length;
}

void Record(unsigned int priority, const char* fmt, ...) {
    char TAG_Time[32];
    char LOG[kLineSize];
    char CMD[kCmdSize];
    memset(TAG_Time, 0, sizeof(TAG_Time));
    memset(LOG, 0, sizeof(LOG));
    memset(CMD, 0, sizeof(CMD));

    time_t now = time(nullptr);
    struct tm local_time;
    // localtime_r alone keeps the zone it first loaded; FollowZone picks up
    // a change of /etc/localtime made while the daemon runs.
    FollowZone();
    if (localtime_r(&now, &local_time) != nullptr) {
        strftime(TAG_Time, sizeof(TAG_Time), TEXT_RECORD_TIME, &local_time);
    }

    const char* TAG_PRI = priority > 2 ? TEXT_RECORD_TAG_UNKNOWN : priTable[priority];

    unsigned int cmdShift = snprintf(LOG, sizeof(LOG), TEXT_RECORD_HEAD, TAG_Time, TAG_PRI);
    if (cmdShift < sizeof(LOG)) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(LOG + cmdShift, sizeof(LOG) - cmdShift, fmt, args);
        va_end(args);
    }

    if (CheckRecordFile(TARNVALE_RECORD_PATH) != 0) {
        LogNotWritten(LOG);
        return;
    }

    // The line is escaped into the command in place; anything that does not
    // fit is refused rather than cut, since a cut command may append to
    // another path or not at all.
    static const char kHead[] = TEXT_RECORD_COMMAND_HEAD;
    static const char kTail[] = TEXT_RECORD_COMMAND_TAIL TARNVALE_RECORD_PATH;
    const size_t head_length = sizeof(kHead) - 1;
    const size_t tail_length = sizeof(kTail) - 1;
    memcpy(CMD, kHead, head_length);
    size_t escaped_length = EscapeForEcho(LOG, CMD + head_length, sizeof(CMD) - head_length);
    size_t cmd_length = head_length + escaped_length + tail_length;
    if (cmd_length >= sizeof(CMD)) {
        syslog(LOG_ERR, TEXT_RECORD_COMMAND_TOO_LONG, static_cast<int>(cmd_length));
        LogNotWritten(LOG);
        return;
    }
    memcpy(CMD + head_length + escaped_length, kTail, tail_length + 1);

    if (CheckRecordPlace(TARNVALE_RECORD_DIR, TARNVALE_RECORD_PATH) != 0 ||
        DropTornTail(TARNVALE_RECORD_PATH) != 0) {
        LogNotWritten(LOG);
        return;
    }

    syslog(LOG_INFO, "%s", CMD);
    int ret = exec_cmd("%s", CMD);
    if (ret == -1) {
        LogNotWritten(LOG);
    } else {
        CountLine(true);
    }
}

int exec_cmd(const char* cmd_fmt, ...) {
    char cmd[kCmdSize];
    va_list args;
    va_start(args, cmd_fmt);
    int length = vsnprintf(cmd, sizeof(cmd), cmd_fmt, args);
    va_end(args);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(cmd)) {
        syslog(LOG_ERR, TEXT_COMMAND_TOO_LONG, length);
        return -1;
    }

    int ecode = system(cmd);
    return ecode_check(ecode);
}

int ecode_check(pid_t status) {
    if (status == -1) {
        syslog(LOG_ERR, TEXT_SYSTEM_ERROR);
        return -1;
    }
    syslog(LOG_DEBUG, TEXT_EXIT_STATUS_VALUE, static_cast<unsigned int>(status));
    if ((status & 0x7f) != 0) {
        syslog(LOG_DEBUG, TEXT_EXIT_STATUS, (status >> 8) & 0xff);
        return -1;
    }
    int exit_code = (status >> 8) & 0xff;
    if (exit_code != 0) {
        syslog(LOG_ERR, TEXT_SCRIPT_FAILED, exit_code);
        return -1;
    }
    syslog(LOG_DEBUG, TEXT_SCRIPT_SUCCEEDED);
    return 0;
}
