// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <iniparser.h>

#include <string>

#include "BoardAgingSensor.h"
#include "SerialATChannel.h"
#include "TarnValeMain.h"
#include "TimeHandler.h"

namespace {

// Four keys need a few hundred bytes; iniparser's time grows much faster
// than the file it reads.
constexpr off_t kMaxParamsFileSize = 64 * 1024;

// The file is opened once, without blocking, and looked at on that open
// file: a FIFO would hold the start for ever, a device like /dev/zero would
// feed iniparser without end, and a path swapped between a check and a
// second open could hand iniparser either. The iniparser of Debian 12 reads
// from a path only, so it is given the checked file's link in /proc.
dictionary* LoadParamsFile(const char* filepath) {
    int fd = open(filepath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    dictionary* ini = nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxParamsFileSize) {
        char fd_path[32];
        (void)snprintf(fd_path, sizeof(fd_path), "/proc/self/fd/%d", fd);
        ini = iniparser_load(fd_path);
    }
    (void)close(fd);
    return ini;
}

}  // namespace

int LibIni_GetInt(const char* filepath, const char* key) {
    dictionary* ini = LoadParamsFile(filepath);
    if (ini == nullptr) {
        syslog(LOG_ERR, "iniparser_load fail\n");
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

// The values as gathered, before they are judged; `source` is "ini" or
// "cmdline".
void LogStartParams(const char* source, const StartParams& params) {
    syslog(LOG_INFO,
           "Read init value from %s, init_timestep=%d, trigger_timestep=%d, "
           "ap_aging_threshold=%d, cp_aging_threshold=%d",
           source, params.init_timestep, params.trigger_timestep, params.ap_aging_threshold,
           params.cp_aging_threshold);
}

}  // namespace

int ReadStartParams(int argc, char* argv[], StartParams* params) {
    if (argc == 1) {
        syslog(LOG_INFO, "Tarnvale read params from ini file.");
        params->init_timestep = LibIni_GetInt(TARNVALE_PARAMS_PATH, "params:init_step");
        params->trigger_timestep = LibIni_GetInt(TARNVALE_PARAMS_PATH, "params:trigger_step");
        params->ap_aging_threshold =
            LibIni_GetInt(TARNVALE_PARAMS_PATH, "params:ap_aging_threshold");
        params->cp_aging_threshold =
            LibIni_GetInt(TARNVALE_PARAMS_PATH, "params:cp_aging_threshold");
        LogStartParams("ini", *params);
        return 0;
    }

    syslog(LOG_INFO, "Tarnvale read params from cmd.");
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
            puts("-i, initTime; -t, triggerStep");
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
    LogStartParams("cmdline", *params);
    return 0;
}

int ValidateStartParams(const StartParams& params) {
    if (params.init_timestep <= 0 || params.trigger_timestep <= 0) {
        syslog(LOG_ERR, "Init time value fail!");
        return -1;
    }
    if (params.ap_aging_threshold <= 0 || params.cp_aging_threshold <= 0) {
        syslog(LOG_ERR, "Init aging threshold value fail!");
        return -1;
    }
    return 0;
}

namespace {

void DoNothing(int) {}

}  // namespace

void GuardProcess() {
    // Until StartWork installs the tick, a SIGALRM (an interval timer left
    // by whatever exec'ed the daemon, a stray kill) would end the process.
    struct sigaction early_alarm;
    memset(&early_alarm, 0, sizeof(early_alarm));
    early_alarm.sa_handler = DoNothing;
    early_alarm.sa_flags = SA_RESTART;
    (void)sigemptyset(&early_alarm.sa_mask);
    (void)sigaction(SIGALRM, &early_alarm, nullptr);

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
    // what root runs there. Only a fixed PATH and the time zone stay.
    const char* tz = getenv("TZ");
    std::string kept_tz = tz != nullptr ? tz : "";
    (void)clearenv();
    (void)setenv("PATH", TARNVALE_SHELL_PATH, 1);
    if (tz != nullptr) {
        (void)setenv("TZ", kept_tz.c_str(), 1);
    }

    // A reader of standard output that goes away costs the progress lines,
    // not the daemon. A handler, unlike SIG_IGN, is not inherited by the
    // shell and what it runs.
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = DoNothing;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGPIPE, &action, nullptr);
}

int main(int argc, char* argv[]) {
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
    time_obj->SetAgingSensorHandler(&sensor);
    time_obj->SetATChannel(&channel);

    time_obj->InitTimerStep(params.init_timestep, params.trigger_timestep);
    time_obj->InitAgingThreshold(params.ap_aging_threshold, params.cp_aging_threshold);
    time_obj->StartWork();
}
