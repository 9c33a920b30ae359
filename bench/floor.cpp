// What appending one record line costs without a shell: the line the daemon
// records (its message given by the benchmark), appended with one write() to
// a file opened with O_APPEND, timed write by write.
//
//   floor FILE COUNT MESSAGE
//
// prints one line of key=value figures: wall time per write (median, 10th
// and 90th percentile, in nanoseconds) and CPU time per write (user plus
// system, averaged over all writes, in nanoseconds).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

int64_t Nanoseconds(const struct timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t Nanoseconds(const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
}

int64_t CpuNanoseconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return Nanoseconds(usage.ru_utime) + Nanoseconds(usage.ru_stime);
}

int64_t Percentile(const std::vector<int64_t>& sorted, double fraction) {
    return sorted[static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 4 || atol(argv[2]) <= 0) {
        fprintf(stderr, "usage: %s FILE COUNT MESSAGE\n", argv[0]);
        return 2;
    }
    const size_t count = static_cast<size_t>(atol(argv[2]));

    char stamp[32];
    time_t now = time(nullptr);
    struct tm local_time;
    localtime_r(&now, &local_time);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local_time);
    char line[256];
    int length = snprintf(line, sizeof(line), "[%s][Info]: %s\n", stamp, argv[3]);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(line)) {
        fprintf(stderr, "floor: a record line holds at most 255 characters\n");
        return 2;
    }

    int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }

    std::vector<int64_t> wall(count);
    const int64_t cpu_before = CpuNanoseconds();
    for (size_t i = 0; i < count; ++i) {
        struct timespec start;
        struct timespec end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        ssize_t written = write(fd, line, static_cast<size_t>(length));
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (written != length) {
            perror("write");
            return 1;
        }
        wall[i] = Nanoseconds(end) - Nanoseconds(start);
    }
    const int64_t cpu_used = CpuNanoseconds() - cpu_before;
    close(fd);

    std::sort(wall.begin(), wall.end());
    printf(
        "writes=%zu bytes=%d wall_ns_median=%lld wall_ns_p10=%lld wall_ns_p90=%lld "
        "cpu_ns_per_write=%lld\n",
        count, length, static_cast<long long>(Percentile(wall, 0.5)),
        static_cast<long long>(Percentile(wall, 0.1)),
        static_cast<long long>(Percentile(wall, 0.9)),
        static_cast<long long>(cpu_used / static_cast<int64_t>(count)));
    return 0;
}
