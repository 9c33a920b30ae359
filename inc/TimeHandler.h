// SPDX-License-Identifier: Apache-2.0
// The controller: one object that owns the compensation handlers, holds the
// aging sensor, the two timer periods and the two thresholds, the metrics and
// the watchdog, and runs one control-cycle tick per SIGALRM.
#ifndef TARNVALE_TIME_HANDLER_H
#define TARNVALE_TIME_HANDLER_H

class AgingSensorHandler;
class APEventHandler;
class CPEventHandler;
class MockSendAT;
class TarnValeMetrics;
class TarnValeWatchdog;

// The two timer periods, whole seconds.
struct monitor_time {
    int init_step;    // normal period, also the first after start
    int tigger_step;  // period while the PMIC voltage is away from 0.75
};

class TimeHandler {
public:
    // The one object, created with its handlers on the first call.
    static TimeHandler* GetInstance();

    void InitTimerStep(int init_time, int tigger_step);
    void InitAgingThreshold(int ap_aging_degree, int cp_aging_degree);

    // Arms the timer with the normal period and idles for ever; SIGALRM must
    // not be blocked (GuardProcess empties the mask at start).
    [[noreturn]] void StartWork();

    // Installs the tick as SIGALRM handler and arms the timer: first expiry
    // and interval both `step` seconds from now.
    void RegisterSignalTimer(int step);

    // One control-cycle tick, then the metrics file and the watchdog's
    // keep-alive.
    static void MainCtlHandler(int signo);

    // The board: neither is owned, both must outlive the process's ticks and
    // be in place before StartWork.
    void SetAgingSensorHandler(AgingSensorHandler* agingsensorhandler);
    void SetATChannel(MockSendAT* mocksendat);

    // The tick's figures and systemd's watchdog, set like the board and not
    // owned either. The tick feeds the figures with the start, the readings,
    // the AP compensation and its own end; the CP handler with its attempts
    // and sends, and Record with its lines (SetRecordMetrics). StartWork
    // publishes them and starts the watchdog, and every tick does both
    // again. Without them (a suite's ticks) nothing is counted, published or
    // sent.
    void SetMetrics(TarnValeMetrics* metrics);
    void SetWatchdog(TarnValeWatchdog* watchdog);

private:
    TimeHandler();
    ~TimeHandler();

    // The tick's readings and compensations, and the period it re-arms.
    void RunTick();

    static TimeHandler* m_timehandler;

    APEventHandler* m_apeventhandler;
    CPEventHandler* m_cpeventhandler;
    AgingSensorHandler* m_agingsensorhandler;
    int trigger_flag;
    monitor_time m_timestep;
    TarnValeMetrics* m_metrics;
    TarnValeWatchdog* m_watchdog;

    static int m_cp_agingdegree;
    static int m_ap_agingdegree;
};

#endif
