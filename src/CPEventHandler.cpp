// SPDX-License-Identifier: Apache-2.0
#include "CPEventHandler.h"

#include <syslog.h>

#include <string>

#include "MockSendAT.h"
#include "ProgressLine.h"
#include "TarnValeMetrics.h"
#include "TarnValeTexts.h"

CPEventHandler::CPEventHandler()
    : m_need_cpcheck_flag(true), m_mocksendat(nullptr), m_metrics(nullptr) {}

CPEventHandler::~CPEventHandler() {}

void CPEventHandler::SetATChannel(MockSendAT* mocksendat) {
    m_mocksendat = mocksendat;
}

void CPEventHandler::SetMetrics(TarnValeMetrics* metrics) {
    m_metrics = metrics;
}

int CPEventHandler::SendCPCompensateATCmd() {
    std::string cmd = TEXT_AT_COMPENSATE_COMMAND;
    std::string response;
    PrintProgress(TEXT_AT_SEND);
    int ret;
    if (m_mocksendat == nullptr) {
        syslog(LOG_ERR, TEXT_AT_NO_CHANNEL);
        ret = kSendATNoDevice;
    } else {
        ret = m_mocksendat->SendATCmd(cmd, response);
    }
    PrintProgress(TEXT_AT_RESPONSE, response.c_str(), ret);
    if (m_metrics != nullptr) {
        m_metrics->CountCPSend(ret);
    }
    return ret;
}

void CPEventHandler::CPAgingCompensateHandler() {
    syslog(LOG_INFO, TEXT_ENTER, "CPAgingCompensateHandler");
    if (!m_need_cpcheck_flag) {
        return;
    }
    PrintProgress(TEXT_CP_COMPENSATION);
    if (m_metrics != nullptr) {
        m_metrics->StartCPCompensation();
    }
    if (SendCPCompensateATCmd() >= 0) {
        m_need_cpcheck_flag = false;
        return;
    }
    syslog(LOG_ERR, TEXT_AT_SEND_FAILED);
    for (int retry = 0; retry < 5; ++retry) {
        if (SendCPCompensateATCmd() >= 0) {
            PrintProgress(TEXT_AT_RETRY_SUCCESS, retry);
            m_need_cpcheck_flag = false;
            return;
        }
    }
    PrintProgress(TEXT_AT_ATTEMPT_FAILED);
}
