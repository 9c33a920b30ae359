// SPDX-License-Identifier: Apache-2.0
#include "AgingSensorHandler.h"

#include <syslog.h>

#include "TarnValeRecord.h"
#include "TarnValeTexts.h"

// Stores fixed aging values and hands them to Record as one line, tracing its steps in the system
// log; no live reading enters that line.
AgingSensorHandler::AgingSensorHandler() : m_pmicVoltage(0.75f), m_need_apcheck_flag(true) {}

AgingSensorHandler::~AgingSensorHandler() {}

int AgingSensorHandler::AgingCheckHandler() {
    syslog(LOG_INFO, TEXT_ENTER, "AgingCheckHandler");
    (void)AgingSensorInit();
    (void)HandleUeventInformation();
    return 0;
}

int AgingSensorHandler::AgingSensorInit() {
    syslog(LOG_INFO, TEXT_ENTER, "AgingSensorInit");
    return 0;
}

int AgingSensorHandler::HandleUeventInformation() {
    syslog(LOG_INFO, TEXT_ENTER, "HandleUeventInformation");
    m_apagingDegree = 100;
    m_cpagingDegree = 100;
    m_compensateVoltage = 0.5f;
    // %f takes a double and prints 0.500000 here; each %d%% gives 100%.
    Record(INFO, TEXT_AGING_RECORD, m_apagingDegree, m_cpagingDegree,
           static_cast<double>(m_compensateVoltage));
    // Record returns nothing, so 0 does not prove the line was written.
    return 0;
}
