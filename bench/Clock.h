// SPDX-License-Identifier: Apache-2.0
// Clock readings in nanoseconds, for the benchmark's helpers.
#ifndef TARNVALE_BENCH_CLOCK_H
#define TARNVALE_BENCH_CLOCK_H

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

inline long long Nanoseconds(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline long long Nanoseconds(const struct timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1000000000 +
           static_cast<long long>(tv.tv_usec) * 1000;
}

// User and system time of this process (RUSAGE_SELF) or of the children it
// has reaped (RUSAGE_CHILDREN).
inline long long CpuNanoseconds(int who) {
    struct rusage usage;
    getrusage(who, &usage);
    return Nanoseconds(usage.ru_utime) + Nanoseconds(usage.ru_stime);
}

#endif
