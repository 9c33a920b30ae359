// SPDX-License-Identifier: Apache-2.0
// Runs a fuzz target over files and directories of inputs, once each, for
// builds without libFuzzer: the committed corpus becomes a regression suite.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"

// Gathers the files found under the command-line paths into one sorted list, then reads them in
// turn and hands their bytes to the target's entry point. The weak declaration leaves this address
// null when a target defines no initializer, so main tests it before the call. A failed check
// aborts the process, so the closing count is printed only if none failed.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

void Collect(const std::string& path, std::vector<std::string>* files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "%s: not found\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Following these two would lead the recursion back into this directory and its parent.
        if (name != "." && name != "..") {
            Collect(path + "/" + name, files);
        }
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        Collect(argv[i], &files);
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    printf("%zu inputs passed\n", files.size());
    // A run that found no input exits with 1 instead of passing.
    return files.empty() ? 1 : 0;
}
