// SPDX-License-Identifier: Apache-2.0
#include "ProgressLine.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "TarnValeTexts.h"

namespace {

// The longest line, an answer of the modem's of 4 KiB in its text, and room
// for the newline that ends a line cut short before it.
constexpr size_t kLineSize = 8192;

// Whether the last line went out in part only, and the cause last logged.
bool g_cut = false;
int g_logged_errno = 0;

// Whether a write to standard output can go on now; 0, or the cause.
int ReadyCause() {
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

    // Written in pieces that a pipe takes whole once poll finds room for
    // one, so no write can block.
    size_t written = 0;
    int cause = 0;
    while (written < length && (cause = ReadyCause()) == 0) {
        const size_t piece = length - written < PIPE_BUF ? length - written : PIPE_BUF;
        const ssize_t put = write(STDOUT_FILENO, line + written, piece);
        if (put < 0 && errno == EINTR) {
            continue;
        }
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
        syslog(LOG_ERR, TEXT_PROGRESS_DROPPED, strerror(cause));
        g_logged_errno = cause;
    }
}
