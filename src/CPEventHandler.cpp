// SPDX-License-Identifier: Apache-2.0
#include "CPEventHandler.h"

#include <stdio.h>
#include <syslog.h>

#include <string>

#include "MockSendAT.h"
#include "TarnValeMetrics.h"
#include "TarnValeTexts.h"

CPEventHandler::CPEventHandler() : m_need_cpcheck_flag(true), m_mocksendat(nullptr) {}

CPEventHandler::~CPEventHandler() {}

void CPEventHandler::SetATChannel(MockSendAT* mocksendat) {
    m_mocksendat = mocksendat;
}

int CPEventHandler::SendCPCompensateATCmd() {
    std::string cmd = TEXT_AT_COMPENSATE_COMMAND;
    std::string response;
    puts(TEXT_AT_SEND);
    int ret;
    if (m_mocksendat == nullptr) {
        syslog(LOG_ERR, TEXT_AT_NO_CHANNEL);
        ret = kSendATNoDevice;
    } else {
        ret = m_mocksendat->SendATCmd(cmd, response);
    }
    printf(TEXT_AT_RESPONSE "\n", response.c_str(), ret);
    TarnValeMetrics::Get().CountCPSend(ret >= 0);
    return ret;
}

void CPEventHandler::CPAgingCompensateHandler() {
    syslog(LOG_INFO, TEXT_ENTER, "CPAgingCompensateHandler");
    if (!m_need_cpcheck_flag) {
        return;
    }
    puts(TEXT_CP_COMPENSATION);
    if (SendCPCompensateATCmd() >= 0) {
        m_need_cpcheck_flag = false;
        return;
    }
    syslog(LOG_ERR, TEXT_AT_SEND_FAILED);
    for (int retry = 0; retry < 5; ++retry) {
        if (SendCPCompensateATCmd() >= 0) {
            printf(TEXT_AT_RETRY_SUCCESS "\n", retry);
            m_need_cpcheck_flag = false;
            return;
        }
    }
    puts(TEXT_AT_ATTEMPT_FAILED);
}
