// SPDX-License-Identifier: Apache-2.0
// The floors a tick is measured against, timed call by call.
//
//   floor system COUNT PERIOD_MS COMMAND
//                                system(COMMAND), COUNT times, one every
//                                PERIOD_MS milliseconds, in the daemon's
//                                environment. bench/run runs it in the
//                                daemon's sandbox with the record command a
//                                daemon logged, in the rhythm of the daemon's
//                                ticks and beside them, so that both find the
//                                machine and its caches alike: as the design
//                                starts a shell for every record line, no
//                                tick can cost less.
//   floor write FILE COUNT LINE  one write() of LINE and its newline to FILE
//                                opened with O_APPEND, LINE being a record
//                                line a daemon appended: appending without a
//                                shell, which the design rules out.
//
// prints one line of key=value figures: wall time per call (median, 10th and
// 90th percentile, in nanoseconds) and CPU time per call, the children's
// included (the median of each call's for system, the mean over all calls
// for write, whose calls are too short to time one by one); for system also
// the median CPU time of the calling process alone, its side of fork and
// wait.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Clock.h"
#include "TarnValeMain.h"

namespace {

long long Percentile(std::vector<long long> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void Print(const std::vector<long long>& wall, long long cpu_ns_per_call, long long self_ns = 0) {
    printf(
        "calls=%zu wall_ns_median=%lld wall_ns_p10=%lld wall_ns_p90=%lld cpu_ns_per_call=%lld "
        "self_ns_per_call=%lld\n",
        wall.size(), Percentile(wall, 0.5), Percentile(wall, 0.1), Percentile(wall, 0.9),
        cpu_ns_per_call, self_ns);
}

int TimeSystem(size_t count, long long period_ms, const char* command) {
    // The daemon's own environment, in which its shell starts.
    (void)clearenv();
    (void)setenv("PATH", TARNVALE_SHELL_PATH, 1);
    std::vector<long long> wall(count);
    std::vector<long long> cpu(count);
    std::vector<long long> self(count);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            next.tv_sec += period_ms / 1000;
            next.tv_nsec += (period_ms % 1000) * 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_sec += 1;
                next.tv_nsec -= 1000000000;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
        const long long start = Nanoseconds(CLOCK_MONOTONIC);
        const long long self_start = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
        const long long cpu_start = CpuNanoseconds(RUSAGE_SELF) + CpuNanoseconds(RUSAGE_CHILDREN);
        int status = system(command);
        wall[i] = Nanoseconds(CLOCK_MONOTONIC) - start;
        cpu[i] = CpuNanoseconds(RUSAGE_SELF) + CpuNanoseconds(RUSAGE_CHILDREN) - cpu_start;
        self[i] = Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - self_start;
        if (status != 0) {
            fprintf(stderr, "floor: %s: status 0x%x\n", command, static_cast<unsigned>(status));
            return 1;
        }
    }
    Print(wall, Percentile(cpu, 0.5), Percentile(self, 0.5));
    return 0;
}

int TimeWrite(const char* path, size_t count, const char* record_line) {
    char line[256];
    int length = snprintf(line, sizeof(line), "%s\n", record_line);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(line)) {
        fprintf(stderr, "floor: a record line holds at most 254 characters\n");
        return 2;
    }

    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    std::vector<long long> wall(count);
    const long long cpu_before = CpuNanoseconds(RUSAGE_SELF);
    for (size_t i = 0; i < count; ++i) {
        const long long start = Nanoseconds(CLOCK_MONOTONIC);
        ssize_t written = write(fd, line, static_cast<size_t>(length));
        wall[i] = Nanoseconds(CLOCK_MONOTONIC) - start;
        if (written != length) {
            perror("write");
            return 1;
        }
    }
    const long long cpu_used = CpuNanoseconds(RUSAGE_SELF) - cpu_before;
    close(fd);
    Print(wall, cpu_used / static_cast<long long>(count));
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 5 && strcmp(argv[1], "system") == 0 && atol(argv[2]) > 0 && atol(argv[3]) >= 0) {
        return TimeSystem(static_cast<size_t>(atol(argv[2])), atol(argv[3]), argv[4]);
    }
    if (argc == 5 && strcmp(argv[1], "write") == 0 && atol(argv[3]) > 0) {
        return TimeWrite(argv[2], static_cast<size_t>(atol(argv[3])), argv[4]);
    }
    fprintf(stderr, "usage: %s system COUNT PERIOD_MS COMMAND | %s write FILE COUNT LINE\n",
            argv[0], argv[0]);
    return 2;
}
