// SPDX-License-Identifier: Apache-2.0
// Expected standard output as lines, put together from named pieces.
#ifndef TARNVALE_TEST_LINES_H
#define TARNVALE_TEST_LINES_H

#include <initializer_list>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

// The parts one after the other.
inline Lines Join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

#endif
