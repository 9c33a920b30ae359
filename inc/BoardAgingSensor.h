// SPDX-License-Identifier: Apache-2.0
// The aging sensor of the board: three files of the board directory, each
// read afresh at every request.
#ifndef TARNVALE_BOARD_AGING_SENSOR_H
#define TARNVALE_BOARD_AGING_SENSOR_H

#include <stddef.h>

#include <string>

#include "AgingSensorHandler.h"

// A whole decimal number with an optional sign and optional surrounding white
// space, within the signed 32-bit range. Returns false for anything else.
bool ParseSensorValue(const char* text, size_t length, int* value);

class BoardAgingSensor : public AgingSensorHandler {
public:
    // Touches no file until a reading is asked for.
    explicit BoardAgingSensor(const std::string& board_dir = TARNVALE_BOARD_DIR);

    // pmic_microvolts / 1e6; NaN when it cannot be read.
    float GetPMICVoltage() override;
    // ap_aging_degree and cp_aging_degree; INT_MIN, which reaches no
    // threshold, when they cannot be read.
    int GetAPAgingDegree() override;
    int GetCPAgingDegree() override;

private:
    // One source of the board directory and whether it failed last time, so
    // that a lasting fault is logged once and its end once.
    struct Source {
        std::string path;
        bool failing;
    };

    static bool ReadSource(Source& source, int* value);

    Source m_pmic;
    Source m_ap;
    Source m_cp;
};

#endif
