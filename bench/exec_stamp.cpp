// SPDX-License-Identifier: Apache-2.0
// Runs a program in its own process after telling, on standard error, the
// moment of its exec, so that a start-up can be split into what comes before
// the program's exec and what the program spends itself.
//
//   exec_stamp PROGRAM [ARG...]
//
// prints "exec_stamp monotonic_ns=N realtime_ns=N" and then execs PROGRAM
// with the arguments and the environment unchanged.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "Clock.h"

int main(int argc, char* argv[]) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    char stamp[96];
    // Both clocks, the real-time one to compare with socket time stamps.
    int length = snprintf(stamp, sizeof(stamp), "exec_stamp monotonic_ns=%lld realtime_ns=%lld\n",
                          Nanoseconds(CLOCK_MONOTONIC), Nanoseconds(CLOCK_REALTIME));
    // Unbuffered and before the exec, so the line is out before the program
    // starts.
    if (write(STDERR_FILENO, stamp, static_cast<size_t>(length)) != length) {
        return 1;
    }
    execv(argv[1], argv + 1);
    fprintf(stderr, "exec_stamp: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
