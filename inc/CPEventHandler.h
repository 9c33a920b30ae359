// SPDX-License-Identifier: Apache-2.0
// The CP aging compensation: sends TEXT_AT_COMPENSATE_COMMAND to the modem, retries up to
// five times, and stays pending until one send succeeds.
#ifndef TARNVALE_CP_EVENT_HANDLER_H
#define TARNVALE_CP_EVENT_HANDLER_H

class MockSendAT;
class TarnValeMetrics;

class CPEventHandler {
public:
    CPEventHandler();
    ~CPEventHandler();

    // The channel every send goes through; not owned. Without one, every send
    // counts as failed.
    void SetATChannel(MockSendAT* mocksendat);
    // Where each attempt and each send is counted; not owned. Without it
    // nothing is counted.
    void SetMetrics(TarnValeMetrics* metrics);

    // One attempt of up to six sends while no send has succeeded yet.
    void CPAgingCompensateHandler();

private:
    int SendCPCompensateATCmd();

    bool m_need_cpcheck_flag;
    MockSendAT* m_mocksendat;
    TarnValeMetrics* m_metrics;
};

#endif
