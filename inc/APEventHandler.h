// The AP aging compensation: acts once in the life of the process.
#ifndef TARNVALE_AP_EVENT_HANDLER_H
#define TARNVALE_AP_EVENT_HANDLER_H

class APEventHandler {
public:
    APEventHandler();
    ~APEventHandler();

    // The first call writes "Ap aging compensate handle"; later calls do nothing.
    void APAgingCompensateHandler();

private:
    [[maybe_unused]] float m_pmicVoltage;
    [[maybe_unused]] int m_apagingDegree;
    [[maybe_unused]] int m_cpagingDegree;
    [[maybe_unused]] float m_compensateVoltage;
    bool m_need_apcheck_flag;
};

#endif
