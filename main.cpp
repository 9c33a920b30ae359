// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <iniparser.h>

#include <string>

#include "BoardAgingSensor.h"
#include "LocalZone.h"
#include "ParamsFile.h"
#include "SerialATChannel.h"
#include "TarnValeMain.h"
#include "TarnValeMetrics.h"
#include "TarnValeTexts.h"
#include "TarnValeWatchdog.h"
#include "TimeHandler.h"

int LibIni_GetInt(const char* filepath, const char* key) {
    dictionary* ini = LoadParamsFile(filepath);
    if (ini == nullptr) {
        syslog(LOG_ERR, TEXT_INI_LOAD_FAILED);
        return -1;
    }
    // A key that names a section (a line "[params:init_step]") is stored
    // without a value, and iniparser would hand that missing value to
    // strtol: such a key reads as missing instead. A value beyond the int
    // range reads as missing too, instead of wrapping into a valid one.
    int value = -1;
    if (iniparser_getstring(ini, key, nullptr) != nullptr) {
        long wide = iniparser_getlongint(ini, key, -1);
        if (wide >= INT_MIN && wide <= INT_MAX) {
            value = static_cast<int>(wide);
        }
    }
    iniparser_freedict(ini);
    return value;
}

int ParseParamValue(const char* text) {
    // strtoll reads the number as atoi does (white space, a sign, base-10
    // digits), clamped at the 64-bit limits; its low 32 bits are the value.
    long long wide = strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

namespace {

// The values as gathered, before they are judged; `source` is
// TEXT_VALUES_SOURCE_INI or TEXT_VALUES_SOURCE_CMDLINE.
void LogStartParams(const char* source, const StartParams& params) {
    syslog(LOG_INFO, TEXT_VALUES, source, params.init_timestep, params.trigger_timestep,
           params.ap_aging_threshold, params.cp_aging_threshold);
}

}  // namespace

int ReadStartParams(int argc, char* argv[], StartParams* params) {
    if (argc == 1) {
        syslog(LOG_INFO, TEXT_PARAMS_FROM_INI);
        params->init_timestep = LibIni_GetInt(TARNVALE_PARAMS_PATH, "params:init_step");
        params->trigger_timestep = LibIni_GetInt(TARNVALE_PARAMS_PATH, "params:trigger_step");
        params->ap_aging_threshold =
            LibIni_GetInt(TARNVALE_PARAMS_PATH, "params:ap_aging_threshold");
        params->cp_aging_threshold =
            LibIni_GetInt(TARNVALE_PARAMS_PATH, "params:cp_aging_threshold");
        LogStartParams(TEXT_VALUES_SOURCE_INI, *params);
        return 0;
    }

    syslog(LOG_INFO, TEXT_PARAMS_FROM_CMDLINE);
    params->init_timestep = -1;
    params->trigger_timestep = -1;
    params->ap_aging_threshold = -1;
    params->cp_aging_threshold = -1;
    // Every argument is also looked at as an option, the one just taken as
    // a value included: "-i -i 7" sets 7.
    for (int i = 1; i < argc; ++i) {
        const char* value = argv[i + 1];
        int* target = nullptr;
        if (strcmp(argv[i], "--help") == 0) {
            puts(TEXT_USAGE);
            (void)fflush(stdout);
            return 1;
        } else if (strcmp(argv[i], "-i") == 0) {
            target = &params->init_timestep;
        } else if (strcmp(argv[i], "-t") == 0) {
            target = &params->trigger_timestep;
        } else if (strcmp(argv[i], "-ap") == 0) {
            target = &params->ap_aging_threshold;
        } else if (strcmp(argv[i], "-cp") == 0) {
            target = &params->cp_aging_threshold;
        }
        if (target != nullptr && value != nullptr) {
            *target = ParseParamValue(value);
        }
    }
    LogStartParams(TEXT_VALUES_SOURCE_CMDLINE, *params);
    return 0;
}

int ValidateStartParams(const StartParams& params) {
    if (params.init_timestep <= 0 || params.trigger_timestep <= 0) {
        syslog(LOG_ERR, TEXT_TIME_VALUE_FAILED);
        return -1;
    }
    if (params.ap_aging_threshold <= 0 || params.cp_aging_threshold <= 0) {
        syslog(LOG_ERR, TEXT_THRESHOLD_FAILED);
        return -1;
    }
    return 0;
}

namespace {

void DoNothing(int) {}

// Whatever the signal's disposition was, and with no signal blocked while
// the handler runs; a failure (the numbers glibc keeps for itself, SIGKILL,
// SIGSTOP) leaves it as it is.
void SetDisposition(int signo, void (*handler)(int), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    action.sa_flags = flags;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(signo, &action, nullptr);
}

}  // namespace

void GuardProcess() {
    // Until StartWork installs the tick, a SIGALRM (a stray kill, or a real
    // interval timer left armed by whatever exec'ed the daemon) would end the
    // process. Only from here on: one that fires between exec and this line
    // still does.
    SetDisposition(SIGALRM, DoNothing, SA_RESTART);

    // A reader of standard output that goes away costs the progress lines,
    // not the daemon. A handler, unlike SIG_IGN, is not inherited by the
    // shell and what it runs.
    SetDisposition(SIGPIPE, DoNothing, 0);
    // Nor does a launcher's file size limit: a write over it fails with its
    // cause, which the writer logs.
    SetDisposition(SIGXFSZ, DoNothing, 0);
    // Nor does a terminal's job control: started in the background of a
    // terminal, a write there (TOSTOP) or a read would stop the daemon. The
    // progress lines look before they write; a write interrupted all the
    // same fails, as it is not restarted.
    SetDisposition(SIGTTOU, DoNothing, 0);
    SetDisposition(SIGTTIN, DoNothing, 0);

    // What a launcher other than systemd may leave: SIGCHLD ignored makes
    // system() lose the shell's status and every record line look failed,
    // SIGTERM ignored or blocked keeps the daemon from being stopped, and a
    // profiling or virtual timer ends it with its signal. The timers go, and
    // with them what they left pending (ignoring a signal discards it); every
    // other signal goes back to its default.
    const struct itimerval disarmed = {};
    (void)setitimer(ITIMER_PROF, &disarmed, nullptr);
    (void)setitimer(ITIMER_VIRTUAL, &disarmed, nullptr);
    SetDisposition(SIGPROF, SIG_IGN, 0);
    SetDisposition(SIGVTALRM, SIG_IGN, 0);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo != SIGALRM && signo != SIGPIPE && signo != SIGXFSZ && signo != SIGTTOU &&
            signo != SIGTTIN) {
            SetDisposition(signo, SIG_DFL, 0);
        }
    }
    sigset_t none;
    (void)sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);

    // A standard descriptor left closed by the launcher would be taken by
    // the next open, the log socket or the modem, and progress lines would
    // go there.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free descriptor, which is this one.
            (void)open("/dev/null", O_RDWR);
        }
    }

    // The record command runs in /bin/sh, which is bash on some boards: an
    // inherited BASH_FUNC_echo%%, ENV, BASH_ENV or SHELLOPTS would change
    // what root runs there. Only a fixed PATH and the time zone stay; main
    // has kept what systemd gives the watchdog for the daemon alone.
    const char* tz = getenv("TZ");
    std::string kept_tz = tz != nullptr ? tz : "";
    (void)clearenv();
    (void)setenv("PATH", TARNVALE_SHELL_PATH, 1);
    if (tz != nullptr) {
        (void)setenv("TZ", kept_tz.c_str(), 1);
    }
    LoadZone();
}

int main(int argc, char* argv[]) {
    // Taken before GuardProcess replaces the environment, and seen by nobody
    // else: the shell never gets NOTIFY_SOCKET.
    static TarnValeWatchdog watchdog;
    watchdog.SetEnvironment(getenv("NOTIFY_SOCKET"), getenv("WATCHDOG_USEC"),
                            getenv("WATCHDOG_PID"));
    GuardProcess();

    // Progress lines must reach a pipe or the journal as they are written,
    // and none may be lost when the daemon is stopped.
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);

    TimeHandler* time_obj = TimeHandler::GetInstance();

    StartParams params;
    if (ReadStartParams(argc, argv, &params) == 1) {
        return 0;
    }
    if (ValidateStartParams(params) != 0) {
        return -1;
    }

    static BoardAgingSensor sensor;
    static SerialATChannel channel;
    static TarnValeMetrics metrics;
    metrics.SetDirectory(TARNVALE_METRICS_DIR);
    time_obj->SetAgingSensorHandler(&sensor);
    time_obj->SetATChannel(&channel);
    time_obj->SetMetrics(&metrics);
    time_obj->SetWatchdog(&watchdog);

    time_obj->InitTimerStep(params.init_timestep, params.trigger_timestep);
    time_obj->InitAgingThreshold(params.ap_aging_threshold, params.cp_aging_threshold);
    time_obj->StartWork();
}
