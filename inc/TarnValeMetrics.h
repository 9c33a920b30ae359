// SPDX-License-Identifier: Apache-2.0
// The daemon's figures for node_exporter's textfile collector: what the last
// ticks read, what they did, counted from the start of the process, and the
// file in the Prometheus text format that each tick replaces whole. The
// file lives in RAM (/run), so a tick never writes to the board's flash; it
// is written only into a directory that nobody but root can change, and
// where no such directory has been set up nothing is written or logged.
#ifndef TARNVALE_METRICS_H
#define TARNVALE_METRICS_H

#include <stddef.h>

// Made by the unit (RuntimeDirectory=); node_exporter's textfile directory
// holds a link to the file.
#define TARNVALE_METRICS_DIR "/run/tarnvale"
#define TARNVALE_METRICS_NAME "tarnvale.prom"

class TarnValeMetrics {
public:
    // The one set of figures of the process, all 0 and unread at start.
    static TarnValeMetrics& Get();

    // The version and the four parameters the daemon runs with, and the
    // start time, taken now.
    void SetStart(int init_step, int trigger_step, int ap_aging_threshold, int cp_aging_threshold);

    // The tick's readings and the AP compensation's outcome.
    void SetVoltage(float volts);
    void SetAPDegree(int degree);
    void SetCPDegree(int degree);
    void SetAPCompensated();

    // One send of the CP compensation; the first that succeeds ends it.
    void CountCPSend(bool succeeded);
    // One record line, appended or not.
    void CountRecordLine(bool written);
    // A completed tick, by the period that ended in it, at this moment.
    void CountTick(bool trigger_period);

    // The file's text into `out`, which holds at most out_size - 1 characters
    // of it. Returns the text's length.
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
    TarnValeMetrics();

    // Opens the directory without following a link, or returns -1 with
    // `state` telling why; every directory above it must be one only root
    // can change too.
    int OpenDirectory(int* state) const;
    void Report(int state);

    const char* m_directory;
    int m_last_state;
    // What Publish last found at one of its names and logged, if anything.
    const char* m_planted;
    const char* m_planted_name;
    int m_init_step;
    int m_trigger_step;
    int m_ap_aging_threshold;
    int m_cp_aging_threshold;
    double m_start_time;
    double m_last_tick_time;
    double m_volts;
    bool m_voltage_read;
    int m_ap_degree;
    bool m_ap_degree_read;
    int m_cp_degree;
    bool m_cp_degree_read;
    bool m_ap_compensated;
    bool m_cp_compensated;
    unsigned long long m_cp_sends;
    unsigned long long m_cp_failures;
    unsigned long long m_record_lines;
    unsigned long long m_record_failures;
    unsigned long long m_normal_ticks;
    unsigned long long m_trigger_ticks;
};

#endif
