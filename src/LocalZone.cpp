// SPDX-License-Identifier: Apache-2.0
#include "LocalZone.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <string>

#include "TarnValeTexts.h"

namespace {

// Puts into `file` the file tzset opens for the TZ of the moment, as glibc
// finds it, or "" when it opens none; false when the name does not fit.
bool ZoneFile(char* file, size_t size) {
    const char* tz = getenv("TZ");
    if (tz == nullptr) {
        tz = "/etc/localtime";
    } else if (*tz == ':') {
        ++tz;
        if (*tz == '\0') {
            tz = "/etc/localtime";
        }
    } else if (*tz == '\0') {
        file[0] = '\0';
        return true;
    }
    const char* dir = getenv("TZDIR");
    const int length =
        *tz == '/' ? snprintf(file, size, "%s", tz)
                   : snprintf(file, size, "%s/%s",
                              dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo", tz);
    return length >= 0 && static_cast<size_t>(length) < size;
}

// What the zone was when tzset last ran: TZ, the file it names and what
// stat found there. tzset itself loads a zone again only for a new TZ or a
// file of another device, inode or modification time, so a tick that finds
// all of it as it was can leave tzset, and its second stat, out.
struct Seen {
    bool valid;
    bool tz_set;
    char tz[256];
    char file[PATH_MAX];
    int looked;
    struct stat st;
};

Seen g_seen;
bool g_held_logged = false;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool AsSeen(const char* tz, const char* file, int looked, const struct stat& st) {
    return g_seen.valid && g_seen.tz_set == (tz != nullptr) &&
           (tz == nullptr || strcmp(g_seen.tz, tz) == 0) && strcmp(g_seen.file, file) == 0 &&
           g_seen.looked == looked && (looked != 0 || SameFile(g_seen.st, st));
}

void Remember(const char* tz, const char* file, int looked, const struct stat& st) {
    // A TZ too long to keep is never taken for the one seen.
    g_seen.valid = tz == nullptr || strlen(tz) < sizeof(g_seen.tz);
    g_seen.tz_set = tz != nullptr;
    (void)snprintf(g_seen.tz, sizeof(g_seen.tz), "%s", tz != nullptr ? tz : "");
    (void)snprintf(g_seen.file, sizeof(g_seen.file), "%s", file);
    g_seen.looked = looked;
    g_seen.st = st;
}

// Looks at the zone file of the moment: the result of stat (-1 for none
// or a name too long), or 1 when the file is neither regular nor missing,
// as glibc would open it and wait.
int LookAtZone(char* file, size_t size, struct stat* st) {
    if (!ZoneFile(file, size)) {
        file[0] = '\0';
        return -1;
    }
    if (file[0] == '\0' || stat(file, st) != 0) {
        return -1;
    }
    return S_ISREG(st->st_mode) ? 0 : 1;
}

}  // namespace

void LoadZone() {
    char file[PATH_MAX];
    struct stat st;
    if (LookAtZone(file, sizeof(file), &st) == 1) {
        // glibc keeps the zone it loaded once until the next tzset.
        const char* tz = getenv("TZ");
        const std::string kept = tz != nullptr ? tz : "";
        (void)setenv("TZ", "UTC0", 1);
        tzset();
        g_seen.valid = false;
        if (tz != nullptr) {
            (void)setenv("TZ", kept.c_str(), 1);
        } else {
            (void)unsetenv("TZ");
        }
    }
    FollowZone();
}

void FollowZone() {
    char file[PATH_MAX];
    struct stat st;
    memset(&st, 0, sizeof(st));
    const int looked = LookAtZone(file, sizeof(file), &st);
    if (looked == 1) {
        if (!g_held_logged) {
            syslog(LOG_ERR, TEXT_ZONE_NOT_REGULAR, file);
            g_held_logged = true;
        }
        return;
    }
    g_held_logged = false;
    const char* tz = getenv("TZ");
    if (AsSeen(tz, file, looked, st)) {
        return;
    }
    tzset();
    Remember(tz, file, looked, st);
}
