// SPDX-License-Identifier: Apache-2.0
#include "RootOnlyPlace.h"

#include <unistd.h>

#include "TarnValeTexts.h"

const char* WhyOthersMayChange(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return TEXT_NOT_REGULAR_FILE;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return TEXT_PLACE_NOT_ROOTS;
    }
    // The sticky bit does not help: whoever may create a name in the
    // directory may create the one the daemon writes to while it is absent.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return TEXT_PLACE_SHARED;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
        return TEXT_PLACE_LINKED;
    }
    return nullptr;
}

const char* WhyOthersMayChangePath(const char* path, bool must_be_dir) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        return nullptr;
    }
    if (must_be_dir && !S_ISDIR(st.st_mode)) {
        return TEXT_PLACE_NOT_DIRECTORY;
    }
    return WhyOthersMayChange(st);
}
