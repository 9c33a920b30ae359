// SPDX-License-Identifier: Apache-2.0
#include "APEventHandler.h"

#include "ProgressLine.h"
#include "TarnValeTexts.h"

// Starting true lets the first compensation call print.
APEventHandler::APEventHandler() : m_pmicVoltage(0.75f), m_need_apcheck_flag(true) {}

APEventHandler::~APEventHandler() {}

void APEventHandler::APAgingCompensateHandler() {
    if (m_need_apcheck_flag) {
        PrintProgress(TEXT_AP_COMPENSATION);
    }
    // Cleared after the check, so a repeated call prints nothing while it stays false.
    m_need_apcheck_flag = false;
}
