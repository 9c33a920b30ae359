// SPDX-License-Identifier: Apache-2.0
// What the benchmark's preloaded helpers share: the C library's own function
// behind one of their wrappers, and the daemon's SIGALRM handler taken over
// by a wrapper of theirs.
#ifndef TARNVALE_BENCH_PRELOAD_H
#define TARNVALE_BENCH_PRELOAD_H

#include <dlfcn.h>
#include <signal.h>

// The next definition of `name` after the helper's own: the C library's.
template <typename T>
T* Real(const char* name) {
    return reinterpret_cast<T*>(dlsym(RTLD_NEXT, name));
}

// signal() for the daemon: its SIGALRM handler is kept in *handled and
// `wrapper`, which calls it, installed in its place. Any other signal or
// disposition goes to the C library as it is.
inline sighandler_t SignalWrapped(int signo, sighandler_t handler, sighandler_t* handled,
                                  sighandler_t wrapper) {
    static const auto real = Real<sighandler_t(int, sighandler_t)>("signal");
    if (signo != SIGALRM || handler == SIG_DFL || handler == SIG_IGN || handler == SIG_ERR) {
        return real(signo, handler);
    }
    const sighandler_t previous = *handled;
    *handled = handler;
    const sighandler_t installed = real(signo, wrapper);
    return installed == wrapper ? previous : installed;
}

#endif
