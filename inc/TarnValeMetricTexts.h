// SPDX-License-Identifier: Apache-2.0
// Every metric the daemon publishes, each defined once: METRIC_<X> is its
// name, METRIC_<X>_TYPE its Prometheus type and METRIC_<X>_HELP its HELP
// text, in the order the file holds them. Dashboards and alert rules match
// on these names. String literals only, as in TarnValeTexts.h:
// tests/simboard/texts.py reads them from this file, and the manual page's
// METRICS section must tell each of them, its type and its HELP text
// (tests/texts/test_texts.py). A HELP text is part of a printf format, so it
// holds no percent sign, nor a backslash or newline, which the text format
// would need escaped.
#ifndef TARNVALE_METRIC_TEXTS_H
#define TARNVALE_METRIC_TEXTS_H

// A family's HELP and TYPE lines; its samples follow them.
#define TARNVALE_FAMILY(metric) \
    "# HELP " metric " " metric##_HELP "\n# TYPE " metric " " metric##_TYPE "\n"

// What the daemon runs with.
#define METRIC_INFO "tarnvale_info"
#define METRIC_INFO_TYPE "gauge"
#define METRIC_INFO_HELP \
    "Always 1: the labels are the daemon's version and the four parameters it runs with."
#define METRIC_PERIOD "tarnvale_period_seconds"
#define METRIC_PERIOD_TYPE "gauge"
#define METRIC_PERIOD_HELP \
    "The timer's periods in seconds: normal, and while the voltage is off nominal."
#define METRIC_THRESHOLD "tarnvale_aging_threshold"
#define METRIC_THRESHOLD_TYPE "gauge"
#define METRIC_THRESHOLD_HELP \
    "The aging degree at or above which a nominal tick starts the processor's compensation."
#define METRIC_WATCHDOG_INTERVAL "tarnvale_watchdog_interval_seconds"
#define METRIC_WATCHDOG_INTERVAL_TYPE "gauge"
#define METRIC_WATCHDOG_INTERVAL_HELP \
    "The interval of systemd's watchdog in force, in seconds; 0 when there is none."

// The start and the ticks.
#define METRIC_START_TIME "tarnvale_start_time_seconds"
#define METRIC_START_TIME_TYPE "gauge"
#define METRIC_START_TIME_HELP "When the daemon started, in seconds since the epoch."
#define METRIC_TICKS "tarnvale_ticks_total"
#define METRIC_TICKS_TYPE "counter"
#define METRIC_TICKS_HELP "Completed ticks, by the period that ended in them."
#define METRIC_LAST_TICK "tarnvale_last_tick_timestamp_seconds"
#define METRIC_LAST_TICK_TYPE "gauge"
#define METRIC_LAST_TICK_HELP "When the last tick completed, in seconds since the epoch."
#define METRIC_LAST_TICK_DURATION "tarnvale_last_tick_duration_seconds"
#define METRIC_LAST_TICK_DURATION_TYPE "gauge"
#define METRIC_LAST_TICK_DURATION_HELP "How long the last tick took, in seconds."

// The readings.
#define METRIC_VOLTAGE "tarnvale_pmic_voltage_volts"
#define METRIC_VOLTAGE_TYPE "gauge"
#define METRIC_VOLTAGE_HELP "The PMIC voltage the last tick read."
#define METRIC_AP_DEGREE "tarnvale_ap_aging_degree"
#define METRIC_AP_DEGREE_TYPE "gauge"
#define METRIC_AP_DEGREE_HELP "The AP aging degree the last nominal tick read."
#define METRIC_CP_DEGREE "tarnvale_cp_aging_degree"
#define METRIC_CP_DEGREE_TYPE "gauge"
#define METRIC_CP_DEGREE_HELP "The CP aging degree the last nominal tick read."
#define METRIC_SENSOR_ERRORS "tarnvale_sensor_read_errors_total"
#define METRIC_SENSOR_ERRORS_TYPE "counter"
#define METRIC_SENSOR_ERRORS_HELP "Board values that could not be read, by sensor."

// The compensations.
#define METRIC_AP_COMPENSATED "tarnvale_ap_compensated"
#define METRIC_AP_COMPENSATED_TYPE "gauge"
#define METRIC_AP_COMPENSATED_HELP "1 once the AP compensation has been done."
#define METRIC_CP_COMPENSATED "tarnvale_cp_compensated"
#define METRIC_CP_COMPENSATED_TYPE "gauge"
#define METRIC_CP_COMPENSATED_HELP "1 once a CP compensation command has succeeded."
#define METRIC_COMPENSATION_TIME "tarnvale_compensation_timestamp_seconds"
#define METRIC_COMPENSATION_TIME_TYPE "gauge"
#define METRIC_COMPENSATION_TIME_HELP \
    "When the processor's last compensation started, in seconds since the epoch."
#define METRIC_CP_SENDS "tarnvale_cp_compensation_sends_total"
#define METRIC_CP_SENDS_TYPE "counter"
#define METRIC_CP_SENDS_HELP "CP compensation commands written to the modem's port."
#define METRIC_CP_FAILURES "tarnvale_cp_compensation_failures_total"
#define METRIC_CP_FAILURES_TYPE "counter"
#define METRIC_CP_FAILURES_HELP \
    "CP compensation commands written to the modem's port that it did not answer with OK."
#define METRIC_CP_UNSENT "tarnvale_cp_compensation_unsent_total"
#define METRIC_CP_UNSENT_TYPE "counter"
#define METRIC_CP_UNSENT_HELP "CP compensation commands not written to the modem, by cause."

// The record.
#define METRIC_RECORD_LINES "tarnvale_record_lines_total"
#define METRIC_RECORD_LINES_TYPE "counter"
#define METRIC_RECORD_LINES_HELP "Lines appended to the record file."
#define METRIC_RECORD_FAILURES "tarnvale_record_failures_total"
#define METRIC_RECORD_FAILURES_TYPE "counter"
#define METRIC_RECORD_FAILURES_HELP "Record lines that were not appended."
#define METRIC_RECORD_LAST_APPEND "tarnvale_record_last_append_timestamp_seconds"
#define METRIC_RECORD_LAST_APPEND_TYPE "gauge"
#define METRIC_RECORD_LAST_APPEND_HELP \
    "When the last record line was appended, in seconds since the epoch."

#endif
