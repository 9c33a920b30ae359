// SPDX-License-Identifier: Apache-2.0
#include "CPEventHandler.h"

#include <stdio.h>
#include <syslog.h>

#include <string>

#include "MockSendAT.h"

CPEventHandler::CPEventHandler() : m_need_cpcheck_flag(true), m_mocksendat(nullptr) {}

CPEventHandler::~CPEventHandler() {}

void CPEventHandler::SetATChannel(MockSendAT* mocksendat) {
    m_mocksendat = mocksendat;
}

int CPEventHandler::SendCPCompensateATCmd() {
    std::string cmd = "AT+QRAGING=1";
    std::string response;
    puts("AT response TEST");
    int ret;
    if (m_mocksendat == nullptr) {
        syslog(LOG_ERR, "No AT command channel.");
        ret = kSendATNoDevice;
    } else {
        ret = m_mocksendat->SendATCmd(cmd, response);
    }
    printf("AT response is: %s,ret = %d.\n", response.c_str(), ret);
    return ret;
}

void CPEventHandler::CPAgingCompensateHandler() {
    syslog(LOG_INFO, "Enter %s.", "CPAgingCompensateHandler");
    if (!m_need_cpcheck_flag) {
        return;
    }
    puts("CP aging compensate handle");
    if (SendCPCompensateATCmd() >= 0) {
        m_need_cpcheck_flag = false;
        return;
    }
    syslog(LOG_ERR, "Send AT cmd faild.\n");
    for (int retry = 0; retry < 5; ++retry) {
        if (SendCPCompensateATCmd() >= 0) {
            printf("Send AT count %dst success.\n", retry);
            m_need_cpcheck_flag = false;
            return;
        }
    }
    puts("Try repeat send AT cmd five times faild.");
}
