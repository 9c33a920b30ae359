// SPDX-License-Identifier: Apache-2.0
#include "RootOnlyPlace.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "TarnValeTexts.h"

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

bool OwnedByRoot(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// The path walked so far, of directories and no link: what each lstat
// resolves through has been looked at, so nobody but root can change it
// between the look and the writer's open.
struct Walk {
    char path[PATH_MAX];
    size_t length;

    // Appends one component; false when the path would not fit.
    bool Enter(const char* name, size_t name_length) {
        const size_t slash = length > 1 ? 1 : 0;
        if (length + slash + name_length >= sizeof(path)) {
            return false;
        }
        if (slash != 0) {
            path[length++] = '/';
        }
        memcpy(path + length, name, name_length);
        length += name_length;
        path[length] = '\0';
        return true;
    }

    void Leave() {
        while (length > 1 && path[length - 1] != '/') {
            --length;
        }
        if (length > 1) {
            --length;
        }
        path[length] = '\0';
    }

    // Back to the first `to` characters, a directory walked before.
    void Cut(size_t to) {
        length = to;
        path[length] = '\0';
    }

    void Restart() {
        path[0] = '/';
        path[1] = '\0';
        length = 1;
    }
};

// `cause`, with the first `at_length` characters of `at` in `where`.
const char* Refuse(const char* cause, const char* at, size_t at_length, char* where,
                   size_t where_size) {
    (void)snprintf(where, where_size, "%.*s", static_cast<int>(at_length), at);
    return cause;
}

}  // namespace

const char* WhyOthersMayChange(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return TEXT_NOT_REGULAR_FILE;
    }
    if (!OwnedByRoot(st)) {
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

const char* WhyOthersMayChangeWholePath(const char* dir, const char* name, char* where,
                                        size_t where_size) {
    // What is left to walk: `dir`, then the targets of the links met on the
    // way, each in front of what followed the link.
    char left[2 * PATH_MAX];
    if (snprintf(left, sizeof(left), "%s", dir) >= static_cast<int>(sizeof(left))) {
        return nullptr;
    }
    Walk walk;
    walk.Restart();
    struct stat st;
    if (lstat("/", &st) != 0) {
        return nullptr;
    }
    size_t at = 0;
    int links = 0;
    for (;;) {
        while (left[at] == '/') {
            ++at;
        }
        if (left[at] == '\0') {
            break;
        }
        const size_t length = strcspn(left + at, "/");
        const char* component = left + at;
        at += length;
        if (length == 1 && component[0] == '.') {
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            return Refuse(TEXT_PLACE_NOT_DIRECTORY, walk.path, walk.length, where, where_size);
        }
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            walk.Leave();
            if (lstat(walk.path, &st) != 0) {
                return nullptr;
            }
            continue;
        }
        const struct stat parent = st;
        // The parent is the walk's first characters, not a copy of its path.
        const size_t parent_length = walk.length;
        if (!walk.Enter(component, length)) {
            return nullptr;
        }
        const bool found = lstat(walk.path, &st) == 0;
        if (!OwnedByRoot(parent)) {
            return Refuse(TEXT_PLACE_NOT_ROOTS, walk.path, parent_length, where, where_size);
        }
        // Others may write here; in a sticky directory they still cannot
        // remove or rename an entry of root's.
        if ((parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
            ((parent.st_mode & S_ISVTX) == 0 || !found || !OwnedByRoot(st))) {
            return Refuse(TEXT_PLACE_SHARED, walk.path, parent_length, where, where_size);
        }
        if (!found) {
            return nullptr;
        }
        if (S_ISLNK(st.st_mode)) {
            // The target goes in front of what is left: read into `left`
            // itself, with that rest moved out of its way to the end.
            const size_t rest = strlen(left + at);
            const size_t room = sizeof(left) - rest - 1;
            memmove(left + room, left + at, rest + 1);
            const size_t cap = room < PATH_MAX ? room : PATH_MAX;
            const ssize_t n = readlink(walk.path, left, cap);
            if (n <= 0 || static_cast<size_t>(n) >= cap || ++links > kMaxLinks) {
                // The writer fails on it the same way.
                return nullptr;
            }
            left[n] = '/';
            memmove(left + n + 1, left + room, rest + 1);
            at = 0;
            if (left[0] == '/') {
                walk.Restart();
            } else {
                walk.Cut(parent_length);
            }
            if (lstat(walk.path, &st) != 0) {
                return nullptr;
            }
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        return Refuse(TEXT_PLACE_NOT_DIRECTORY, walk.path, walk.length, where, where_size);
    }
    const char* cause = WhyOthersMayChange(st);
    if (cause != nullptr) {
        return Refuse(cause, walk.path, walk.length, where, where_size);
    }
    if (!walk.Enter(name, strlen(name))) {
        return nullptr;
    }
    if (lstat(walk.path, &st) != 0) {
        return nullptr;
    }
    cause = WhyOthersMayChange(st);
    return cause == nullptr ? nullptr : Refuse(cause, walk.path, walk.length, where, where_size);
}
