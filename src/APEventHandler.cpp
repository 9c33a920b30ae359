// SPDX-License-Identifier: Apache-2.0
#include "APEventHandler.h"

#include <stdio.h>

#include "TarnValeTexts.h"

// A one-shot latch: the flag starts true and nothing sets it again, so a second line needs a new
// object.
APEventHandler::APEventHandler() : m_pmicVoltage(0.75f), m_need_apcheck_flag(true) {}

APEventHandler::~APEventHandler() {}

void APEventHandler::APAgingCompensateHandler() {
    if (m_need_apcheck_flag) {
        puts(TEXT_AP_COMPENSATION);
    }
    m_need_apcheck_flag = false;
}
