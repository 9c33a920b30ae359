// SPDX-License-Identifier: Apache-2.0
// The daemon's figures for node_exporter's textfile collector: what the last
// ticks read, what they did, counted from the start of the process, and the
// file in the Prometheus text format that the start and each tick replace
// whole. main makes the daemon's one set and TimeHandler hands it to what
// feeds it. The file lives in RAM (/run), so a tick never writes to the
// board's flash; it is written only into a directory that nobody but root
// can change, and where no such directory has been set up nothing is
// written or logged.
#ifndef TARNVALE_METRICS_H
#define TARNVALE_METRICS_H

#include <stddef.h>

#include <string>

// Made by the unit (RuntimeDirectory=); node_exporter's textfile directory
// holds a link to the file.
#define TARNVALE_METRICS_DIR "/run/tarnvale"
#define TARNVALE_METRICS_NAME "tarnvale.prom"

class TarnValeMetrics {
public:
    // Room for the file's text, which takes about 4.3 KB with every family.
    static constexpr size_t kTextSize = 8192;

    // All 0 and unread; nothing is published until SetDirectory.
    TarnValeMetrics();

    // The version and the four parameters the daemon runs with, and the
    // start time, taken now.
    void SetStart(int init_step, int trigger_step, int ap_aging_threshold, int cp_aging_threshold);
    // The watchdog's interval in force, 0 for none.
    void SetWatchdogInterval(unsigned long long usec);

    // A tick begins now; CountTick ends it.
    void BeginTick();
    // The tick's readings. NaN and INT_MIN are what the board's sensor gives
    // for a value it could not read (BoardAgingSensor.h): such a value is
    // absent from the file, until a later tick reads one, and counted as a
    // read error of its sensor.
    void SetVoltage(float volts);
    void SetAPDegree(int degree);
    void SetCPDegree(int degree);
    // The AP compensation, done at this moment the first time it is called.
    void SetAPCompensated();
    // A CP compensation attempt starts now.
    void StartCPCompensation();
    // One send of the CP compensation, by its SendATResult (MockSendAT.h): a
    // command written to the modem's port, that succeeded or failed, or one
    // that was not, by its cause. The first that succeeds ends the
    // compensation.
    void CountCPSend(int result);
    // One record line, appended at this moment or not.
    void CountRecordLine(bool written);
    // The tick begun last completed now, in the period that ended in it.
    void CountTick(bool trigger_period);

    // The file's text into `out`, which holds at most out_size - 1 characters
    // of it: each family of TarnValeMetricTexts.h with its HELP and TYPE
    // lines, but a value not read or of an event not yet come. Returns the
    // text's length.
    size_t Format(char* out, size_t out_size) const;

    // Where Publish writes; until this is called (the suites' processes),
    // it writes nothing.
    void SetDirectory(const char* directory);

    // Replaces the file in the directory by a new one, renamed over it, when
    // the directory is one that only root can change. Nothing found at the
    // file's names there is opened or followed; what is no file of one link
    // is replaced, logged when it differs from what was last found. A missing directory is
    // nothing set up and stays silent; any other failure is logged when it
    // differs from the last one, and the first success after it too.
    void Publish();

private:
    // The sensors and the causes of an unsent command, as the file labels
    // them.
    enum Sensor { kPmic, kAp, kCp, kSensors };
    enum Unsent { kNoPort, kWriteFailed, kUnsentCauses };

    // Opens the directory without following a link, or returns -1 with
    // `state` telling why; every directory above it must be one only root
    // can change too.
    int OpenDirectory(int* state) const;
    // Writes the file anew in the open directory `dir`: 0, or the errno of
    // the step that failed.
    int Replace(int dir);
    void Report(int state);

    const char* m_directory;
    // The directory above it and its name there, or null where the
    // directory is not absolute.
    std::string m_parent;
    const char* m_name;
    // Whether the umask takes bits of the file's mode away.
    bool m_umask_hides_mode;
    int m_last_state;
    // What Publish last found at one of its names and logged, if anything.
    const char* m_planted;
    const char* m_planted_name;
    int m_init_step;
    int m_trigger_step;
    int m_ap_aging_threshold;
    int m_cp_aging_threshold;
    unsigned long long m_watchdog_usec;
    double m_start_time;
    // CLOCK_MONOTONIC at the tick's start, so that a step of the wall clock
    // makes no duration.
    double m_tick_begun;
    double m_last_tick_time;
    double m_last_tick_duration;
    double m_volts;
    bool m_voltage_read;
    int m_ap_degree;
    bool m_ap_degree_read;
    int m_cp_degree;
    bool m_cp_degree_read;
    unsigned long long m_read_errors[kSensors];
    bool m_ap_compensated;
    double m_ap_compensation_time;
    bool m_cp_compensation_started;
    double m_cp_compensation_time;
    bool m_cp_compensated;
    unsigned long long m_cp_sends;
    unsigned long long m_cp_failures;
    unsigned long long m_cp_unsent[kUnsentCauses];
    unsigned long long m_record_lines;
    unsigned long long m_record_failures;
    double m_record_last_append;
    unsigned long long m_normal_ticks;
    unsigned long long m_trigger_ticks;
};

#endif
