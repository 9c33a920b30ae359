// SPDX-License-Identifier: Apache-2.0
// Rows of the suites' parameterized tables, named for the test listing and
// for failure reports.
#ifndef TARNVALE_TEST_NAMED_CASE_H
#define TARNVALE_TEST_NAMED_CASE_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// The first field of every row: a table row is written { "Name", fields... }.
struct NamedCase {
    const char* name;
};

// gtest prints a parameter through operator<< when it finds one, so a row
// shows as its name rather than as raw bytes.
inline std::ostream& operator<<(std::ostream& os, const NamedCase& row) {
    return os << row.name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for tables of such rows.
struct CaseName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

#endif
