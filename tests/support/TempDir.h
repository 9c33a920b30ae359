// SPDX-License-Identifier: Apache-2.0
// Temporary files for the suites that read or write real files.
#ifndef TARNVALE_TEST_TEMP_DIR_H
#define TARNVALE_TEST_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// A fresh directory under /tmp, removed with everything in it when it goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tarnvale-test") {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(&name[0]) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + name);
        }
        m_path = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string Path(const std::string& entry) const { return m_path + "/" + entry; }

private:
    std::string m_path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

#endif
