// SPDX-License-Identifier: Apache-2.0
// The AP aging compensation: acts once in the life of the process.
#ifndef TARNVALE_AP_EVENT_HANDLER_H
#define TARNVALE_AP_EVENT_HANDLER_H

class APEventHandler {
public:
    APEventHandler();
    ~APEventHandler();

    // The first call writes TEXT_AP_COMPENSATION; later calls do nothing.
    void APAgingCompensateHandler();

private:
    // Mirrors AgingSensorHandler::m_pmicVoltage (0.75); nothing reads it.
    [[maybe_unused]] float m_pmicVoltage;
    // Mirrors AgingSensorHandler::m_apagingDegree; never set or read.
    [[maybe_unused]] int m_apagingDegree;
    // Mirrors AgingSensorHandler::m_cpagingDegree; never set or read.
    [[maybe_unused]] int m_cpagingDegree;
    // Mirrors AgingSensorHandler::m_compensateVoltage; never set or read.
    [[maybe_unused]] float m_compensateVoltage;
    bool m_need_apcheck_flag;
};

#endif
