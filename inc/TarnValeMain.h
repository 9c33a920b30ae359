// SPDX-License-Identifier: Apache-2.0
// Start-up: the four parameters, from the command line or the INI file.
#ifndef TARNVALE_MAIN_H
#define TARNVALE_MAIN_H

#define TARNVALE_PARAMS_PATH "/etc/tarn-vale/tarn-vale-params.ini"

// The whole environment of the daemon and its shell, besides TZ.
#define TARNVALE_SHELL_PATH "/usr/sbin:/usr/bin:/sbin:/bin"

// -1 marks a parameter that was not given; 0 and below are rejected.
struct StartParams {
    int init_timestep;
    int trigger_timestep;
    int ap_aging_threshold;
    int cp_aging_threshold;
};

// The value of `key` ("section:key") in the INI file at `filepath`, or -1
// when the file cannot be loaded or holds no value for the key. Only a
// regular file of at most 64 KiB can be loaded; the path is opened once and
// never waited on.
int LibIni_GetInt(const char* filepath, const char* key);

// An option's value as atoi reads it, computed in 64 bits clamped at their
// limits, then cut to the low 32 bits.
int ParseParamValue(const char* text);

// Gathers and logs the parameters from the file when there are no arguments,
// from the command line otherwise. Returns 1 when --help was answered, 0
// otherwise.
int ReadStartParams(int argc, char* argv[], StartParams* params);

// Called first in main, before any file is opened (main takes only the
// watchdog's variables from the environment before it): puts the process in a
// known state whatever started it. A SIGALRM before the tick's handler does
// nothing, a write to a standard output without reader or over a file size
// limit fails instead of ending the process, SIGTTOU and SIGTTIN stop it
// not (all of these by handlers, which the shell does not inherit, so that
// it starts with every default disposition), every other signal has its
// default disposition, none is blocked, the profiling and virtual interval
// timers are disarmed, any of fds 0, 1 and 2 that is closed is opened on
// /dev/null, the environment is TARNVALE_SHELL_PATH as PATH and TZ if it is
// set, and the zone is loaded (LoadZone).
void GuardProcess();

// Logs why the parameters are unusable and returns -1, or returns 0.
int ValidateStartParams(const StartParams& params);

#endif
