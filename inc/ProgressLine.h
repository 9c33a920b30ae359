// SPDX-License-Identifier: Apache-2.0
// Progress lines on standard output, which a launcher may have left with a
// reader that holds it open and never reads: a tick never waits for it.
#ifndef TARNVALE_PROGRESS_LINE_H
#define TARNVALE_PROGRESS_LINE_H

// Writes the formatted text and a newline to standard output as far as it
// can be written at once, and drops the rest: the descriptor, which others
// may share, keeps its file status flags. A pipe, FIFO or terminal is
// written through a descriptor of its own that never waits, a socket by a
// send that does not wait, a file directly (which waits only while its file
// system is frozen). Nothing goes to a controlling terminal with TOSTOP from
// the background, which would send SIGTTOU. A line of up to PIPE_BUF bytes
// goes whole or not at all; after a longer one cut short, the next line
// written starts on a line of its own. The first line dropped is logged with
// its cause, and again once a cause follows a line written whole or another
// cause.
void PrintProgress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
