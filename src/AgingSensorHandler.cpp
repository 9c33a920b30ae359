// SPDX-License-Identifier: Apache-2.0
#include "AgingSensorHandler.h"

#include <syslog.h>

#include "TarnValeRecord.h"

AgingSensorHandler::AgingSensorHandler() : m_pmicVoltage(0.75f), m_need_apcheck_flag(true) {}

AgingSensorHandler::~AgingSensorHandler() {}

int AgingSensorHandler::AgingCheckHandler() {
    syslog(LOG_INFO, "Enter %s.", "AgingCheckHandler");
    (void)AgingSensorInit();
    (void)HandleUeventInformation();
    return 0;
}

int AgingSensorHandler::AgingSensorInit() {
    syslog(LOG_INFO, "Enter %s.", "AgingSensorInit");
    return 0;
}

int AgingSensorHandler::HandleUeventInformation() {
    syslog(LOG_INFO, "Enter %s.", "HandleUeventInformation");
    m_apagingDegree = 100;
    m_cpagingDegree = 100;
    m_compensateVoltage = 0.5f;
    Record(INFO,
           "AP Aging Degree is: %d%%; CP Aging Degree is: %d%%. AP compensate voltage is %fmv.",
           m_apagingDegree, m_cpagingDegree, static_cast<double>(m_compensateVoltage));
    return 0;
}
