// SPDX-License-Identifier: Apache-2.0
#include "TimeHandler.h"

#include <signal.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "APEventHandler.h"
#include "AgingSensorHandler.h"
#include "CPEventHandler.h"
#include "ProgressLine.h"
#include "TarnValeMetrics.h"
#include "TarnValeRecord.h"
#include "TarnValeTexts.h"
#include "TarnValeWatchdog.h"

// Runs a periodic check of the board from a SIGALRM timer: a tick reads the supply voltage and,
// when it is nominal, compares the two aging degrees with their thresholds and calls the AP and CP
// event handlers. One instance holds the timer steps, the period flag and the attached objects,
// because a signal handler is given no object to work on. Steps, thresholds and the sensor must be
// set before StartWork, which does not return; metrics and watchdog may be left out.
TimeHandler* TimeHandler::m_timehandler = nullptr;
int TimeHandler::m_cp_agingdegree = 0;
int TimeHandler::m_ap_agingdegree = 0;

// Creates and owns the two event handlers. The sensor, metrics and watchdog are attached later and
// stay the caller's, so the destructor leaves them alone.
TimeHandler::TimeHandler()
    : m_agingsensorhandler(nullptr), m_metrics(nullptr), m_watchdog(nullptr) {
    trigger_flag = 0;
    m_apeventhandler = new APEventHandler();
    m_cpeventhandler = new CPEventHandler();
}

TimeHandler::~TimeHandler() {
    if (m_apeventhandler != nullptr) {
        delete m_apeventhandler;
    }
    if (m_cpeventhandler != nullptr) {
        delete m_cpeventhandler;
    }
}

TimeHandler* TimeHandler::GetInstance() {
    if (m_timehandler == nullptr) {
        m_timehandler = new TimeHandler();
    }
    return m_timehandler;
}

void TimeHandler::InitTimerStep(int init_time, int tigger_step) {
    syslog(LOG_INFO, TEXT_ENTER, "InitTimerStep");
    m_timestep.init_step = init_time;
    m_timestep.tigger_step = tigger_step;
}

void TimeHandler::InitAgingThreshold(int ap_aging_degree, int cp_aging_degree) {
    syslog(LOG_INFO, TEXT_ENTER, "InitAgingThreshold");
    m_ap_agingdegree = ap_aging_degree;
    m_cp_agingdegree = cp_aging_degree;
}

void TimeHandler::SetAgingSensorHandler(AgingSensorHandler* agingsensorhandler) {
    m_agingsensorhandler = agingsensorhandler;
}

void TimeHandler::SetATChannel(MockSendAT* mocksendat) {
    m_cpeventhandler->SetATChannel(mocksendat);
}

// One metrics object is shared by the tick, the CP handler and the record, so their figures end up
// in the same text.
void TimeHandler::SetMetrics(TarnValeMetrics* metrics) {
    m_metrics = metrics;
    m_cpeventhandler->SetMetrics(metrics);
    SetRecordMetrics(metrics);
}

void TimeHandler::SetWatchdog(TarnValeWatchdog* watchdog) {
    m_watchdog = watchdog;
}

void TimeHandler::StartWork() {
    syslog(LOG_INFO, TEXT_ENTER, "StartWork");
    if (m_watchdog != nullptr) {
        // Started first, so that the interval handed to the metrics below is the one in force.
        m_watchdog->Start(m_timestep.init_step, m_timestep.tigger_step);
    }
    if (m_metrics != nullptr) {
        m_metrics->SetStart(m_timestep.init_step, m_timestep.tigger_step, m_ap_agingdegree,
                            m_cp_agingdegree);
        m_metrics->SetWatchdogInterval(m_watchdog != nullptr ? m_watchdog->IntervalInUseUsec() : 0);
        // The start is seen before the first tick: a daemon that never
        // completes one (a crash, a watchdog kill) still counts as a restart.
        m_metrics->Publish();
    }
    RegisterSignalTimer(m_timestep.init_step);
    // Every tick runs in the SIGALRM handler on this thread. It may use
    // stdio, syslog and system() there only because what it interrupts is
    // this loop, which holds no lock and touches no stream.
    for (;;) {
        pause();
    }
}

// Delay and interval both get the step, so the first tick comes one step from now. Another call
// drops the running countdown; a step of 0 would disarm the timer.
void TimeHandler::RegisterSignalTimer(int step) {
    syslog(LOG_INFO, TEXT_ENTER, "RegisterSignalTimer");
    struct itimerval time_value;
    time_value.it_value.tv_sec = step;
    time_value.it_value.tv_usec = 0;
    time_value.it_interval.tv_sec = step;
    time_value.it_interval.tv_usec = 0;
    // glibc's signal() keeps the handler installed and blocks SIGALRM while
    // it runs, so ticks never nest.
    (void)signal(SIGALRM, MainCtlHandler);
    (void)setitimer(ITIMER_REAL, &time_value, nullptr);
}

void TimeHandler::MainCtlHandler(int signo) {
    syslog(LOG_INFO, TEXT_ENTER, "MainCtlHandler");
    if (signo != SIGALRM) {
        return;
    }
    TimeHandler* time_obj = GetInstance();
    TarnValeMetrics* metrics = time_obj->m_metrics;
    // Read before RunTick, which may switch the period: a normal tick that finds the voltage off
    // still counts as normal.
    const bool trigger_period = time_obj->trigger_flag == 1;
    if (metrics != nullptr) {
        metrics->BeginTick();
    }
    time_obj->RunTick();
    if (metrics != nullptr) {
        metrics->CountTick(trigger_period);
        metrics->Publish();
    }
    if (time_obj->m_watchdog != nullptr) {
        // Comes after the tick, so a tick that hangs sends no keep-alive.
        time_obj->m_watchdog->KeepAlive();
    }
}

void TimeHandler::RunTick() {
    AgingSensorHandler* sensor = m_agingsensorhandler;
    TarnValeMetrics* metrics = m_metrics;

    float pmicV = sensor->GetPMICVoltage();
    if (metrics != nullptr) {
        metrics->SetVoltage(pmicV);
    }
    PrintProgress(TEXT_VOLTAGE, static_cast<double>(pmicV));
    // 0.75 is exact in binary, so equality works. NaN compares unequal and also lands here, where
    // the degrees are skipped and the trigger step's countdown restarts.
    if (pmicV != 0.75f) {
        trigger_flag = 1;
        RegisterSignalTimer(m_timestep.tigger_step);
        return;
    }

    (void)sensor->AgingCheckHandler();

    int ap_agingdegree = sensor->GetAPAgingDegree();
    if (metrics != nullptr) {
        metrics->SetAPDegree(ap_agingdegree);
    }
    PrintProgress(TEXT_AP_DEGREE, ap_agingdegree);
    if (ap_agingdegree >= m_ap_agingdegree) {
        m_apeventhandler->APAgingCompensateHandler();
        if (metrics != nullptr) {
            metrics->SetAPCompensated();
        }
    }

    int cp_agingdegree = sensor->GetCPAgingDegree();
    if (metrics != nullptr) {
        metrics->SetCPDegree(cp_agingdegree);
    }
    PrintProgress(TEXT_CP_DEGREE, cp_agingdegree);
    // No metrics call here: the CP handler feeds its own through the pointer from SetMetrics.
    if (cp_agingdegree >= m_cp_agingdegree) {
        m_cpeventhandler->CPAgingCompensateHandler();
    }

    // Reached by nominal ticks only; the flag limits re-arming to the return from the trigger
    // period.
    if (trigger_flag == 1) {
        PrintProgress(TEXT_BACK_TO_NORMAL);
        trigger_flag = 0;
        RegisterSignalTimer(m_timestep.init_step);
    }
}
