// SPDX-License-Identifier: Apache-2.0
#include "ProgressLine.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "TarnValeTexts.h"

namespace {

// The longest line, an answer of the modem's of 4 KiB in its text, and room
// for the newline that ends a line cut short before it.
constexpr size_t kLineSize = 8192;

// Whether the last line went out in part only, and the cause last logged.
bool g_cut = false;
int g_logged_errno = 0;

// A cause of our own beside the errno values: a background process on a
// terminal that stops such output (TOSTOP), which would send SIGTTOU.
constexpr int kBackground = -1;

// What standard output was when last looked at, and how a line goes there
// at once: a socket by send without waiting, a pipe, FIFO or terminal
// through a descriptor of its own opened without blocking (the status flags
// of the one a launcher left, which others may share, stay as they are),
// anything else (a file) by write on standard output itself.
struct Out {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    int fd = -1;
    bool socket = false;
    bool tty = false;
};
Out g_out;

void LookAtStandardOutput() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) {
        st.st_dev = 0;
        st.st_ino = 0;
        st.st_mode = 0;
    }
    if (g_out.fd >= 0 && st.st_dev == g_out.dev && st.st_ino == g_out.ino &&
        (st.st_mode & S_IFMT) == g_out.type) {
        return;
    }
    if (g_out.fd > STDERR_FILENO) {
        (void)close(g_out.fd);
    }
    g_out.dev = st.st_dev;
    g_out.ino = st.st_ino;
    g_out.type = st.st_mode & S_IFMT;
    g_out.fd = STDOUT_FILENO;
    g_out.socket = S_ISSOCK(st.st_mode);
    g_out.tty = false;
    // Opened again, the multiplexer of pseudo-terminals would make a new one.
    const bool ptmx = S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 2;
    if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && !ptmx)) {
        // Without /proc, or for a pipe without reader, standard output
        // itself, after poll: a pipe takes a piece of PIPE_BUF whole then.
        const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            g_out.fd = own;
        }
    }
    if (S_ISCHR(st.st_mode)) {
        g_out.tty = isatty(g_out.fd) == 1;
    }
}

// Whether a write to standard output can go on now; 0, or the cause.
int ReadyCause() {
    if (g_out.tty) {
        // The controlling terminal stops a background writer with SIGTTOU:
        // the line goes instead, and nobody in the process group is stopped.
        struct termios modes;
        const pid_t foreground = tcgetpgrp(g_out.fd);
        if (foreground > 0 && foreground != getpgrp() && tcgetattr(g_out.fd, &modes) == 0 &&
            (modes.c_lflag & TOSTOP) != 0) {
            return kBackground;
        }
    }
    if (g_out.fd != STDOUT_FILENO || g_out.socket || S_ISREG(g_out.type)) {
        return 0;
    }
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    int n;
    do {
        n = poll(&out, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno;
    }
    // A reader gone, or a descriptor that is no longer open, is told by the
    // write itself.
    return (out.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0 ? 0 : EAGAIN;
}

ssize_t WriteNow(const char* data, size_t length) {
    if (g_out.socket) {
        const ssize_t n = send(g_out.fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0 || errno != ENOTSOCK) {
            return n;
        }
    }
    return write(g_out.fd, data, length);
}

const char* CauseText(int cause) {
    return cause == kBackground ? TEXT_PROGRESS_BACKGROUND : strerror(cause);
}

}  // namespace

void PrintProgress(const char* fmt, ...) {
    char line[kLineSize];
    const bool led_by_newline = g_cut;
    size_t length = 0;
    if (led_by_newline) {
        line[length++] = '\n';
    }
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(line + length, sizeof(line) - length - 1, fmt, args);
    va_end(args);
    if (n > 0) {
        length += static_cast<size_t>(n) < sizeof(line) - length - 1 ? static_cast<size_t>(n)
                                                                     : sizeof(line) - length - 2;
    }
    line[length++] = '\n';

    // Whatever went through stdio before stays before this line; the daemon
    // itself writes nothing there but the answer to --help.
    (void)fflush(stdout);

    // Written in pieces that a pipe takes whole, on a descriptor that never
    // waits, or once poll finds room for one.
    LookAtStandardOutput();
    size_t written = 0;
    int cause = 0;
    while (written < length && (cause = ReadyCause()) == 0) {
        const size_t piece = length - written < PIPE_BUF ? length - written : PIPE_BUF;
        // No retry on EINTR: a write that cannot wait is interrupted only by
        // a terminal's job control, which would interrupt it again.
        const ssize_t put = WriteNow(line + written, piece);
        if (put <= 0) {
            cause = put < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(put);
    }
    if (written == length) {
        g_cut = false;
        g_logged_errno = 0;
        return;
    }
    if (written > 0) {
        // Only the newline that ends the line cut before: a line of its own
        // again.
        g_cut = !(led_by_newline && written == 1);
    }
    if (cause != g_logged_errno) {
        syslog(LOG_ERR, TEXT_PROGRESS_DROPPED, CauseText(cause));
        g_logged_errno = cause;
    }
}
