// SPDX-License-Identifier: Apache-2.0
// Times each control-cycle tick from inside the daemon, for bench/run only:
// loaded into the unchanged daemon with LD_PRELOAD, it stands between the
// daemon and signal() for SIGALRM and setitimer() for ITIMER_REAL. From the
// timer's arming it knows when each expiry is due, and it wraps the daemon's
// handler to read the clocks at its entry and return. After each tick it
// writes one line to standard error:
//
//   tick due_ns=D entry_ns=E return_ns=R cpu_ns=C children_ns=K
//
// D is when the timer was due and E, R the handler's entry and return
// (CLOCK_MONOTONIC, so E - D is the tick's lateness); C is the CPU time of
// the process during the tick and K that of the children it reaped, its
// shell. D is read just before the timer is armed, so a lateness holds the
// arming's own few hundred nanoseconds too.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "Clock.h"
#include "Preload.h"

namespace {

sighandler_t g_handler = SIG_DFL;
long long g_due_ns = 0;
long long g_interval_ns = 0;

void TimedHandler(int signo) {
    const long long entry = Nanoseconds(CLOCK_MONOTONIC);
    const long long cpu = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    const long long children = CpuNanoseconds(RUSAGE_CHILDREN);
    const long long due = g_due_ns;
    // The kernel re-arms an interval timer at its next period boundary after
    // delivery, so it keeps its phase; a setitimer() in the handler replaces
    // this.
    if (g_interval_ns > 0) {
        while (g_due_ns <= entry) {
            g_due_ns += g_interval_ns;
        }
    }
    g_handler(signo);
    const long long returned = Nanoseconds(CLOCK_MONOTONIC);
    char line[160];
    int length =
        snprintf(line, sizeof(line),
                 "tick due_ns=%lld entry_ns=%lld return_ns=%lld cpu_ns=%lld children_ns=%lld\n",
                 due, entry, returned, Nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu,
                 CpuNanoseconds(RUSAGE_CHILDREN) - children);
    // Nothing to do about a lost line: bench/run counts the ticks it gets.
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
}

}  // namespace

extern "C" sighandler_t signal(int signo, sighandler_t handler) noexcept {
    return SignalWrapped(signo, handler, &g_handler, TimedHandler);
}

extern "C" int setitimer(__itimer_which_t which, const struct itimerval* value,
                         struct itimerval* old) noexcept {
    static const auto real =
        Real<int(__itimer_which_t, const struct itimerval*, struct itimerval*)>("setitimer");
    if (which == ITIMER_REAL && value != nullptr) {
        const long long armed = Nanoseconds(CLOCK_MONOTONIC);
        const long long first = Nanoseconds(value->it_value);
        g_due_ns = first > 0 ? armed + first : 0;
        g_interval_ns = Nanoseconds(value->it_interval);
    }
    return real(which, value, old);
}
