// SPDX-License-Identifier: Apache-2.0
#include "LocalZone.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <string>

#include "TarnValeTexts.h"

namespace {

// The file tzset opens for the TZ of the moment, as glibc finds it; empty
// when it opens none.
std::string ZoneFile() {
    const char* tz = getenv("TZ");
    if (tz == nullptr) {
        return "/etc/localtime";
    }
    if (*tz == '\0') {
        return "";
    }
    if (*tz == ':') {
        ++tz;
    }
    if (*tz == '\0') {
        return "/etc/localtime";
    }
    if (*tz == '/') {
        return tz;
    }
    const char* dir = getenv("TZDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + tz;
}

// A missing file, or one that cannot be looked at, is one glibc fails to
// open at once.
bool WouldHold(const std::string& file) {
    struct stat st;
    return !file.empty() && stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool g_held_logged = false;

}  // namespace

void LoadZone() {
    if (!WouldHold(ZoneFile())) {
        tzset();
        return;
    }
    // glibc keeps the zone it loaded once until the next tzset.
    const char* tz = getenv("TZ");
    const std::string kept = tz != nullptr ? tz : "";
    (void)setenv("TZ", "UTC0", 1);
    tzset();
    if (tz != nullptr) {
        (void)setenv("TZ", kept.c_str(), 1);
    } else {
        (void)unsetenv("TZ");
    }
    FollowZone();
}

void FollowZone() {
    const std::string file = ZoneFile();
    if (!WouldHold(file)) {
        g_held_logged = false;
        tzset();
        return;
    }
    if (!g_held_logged) {
        syslog(LOG_ERR, TEXT_ZONE_NOT_REGULAR, file.c_str());
        g_held_logged = true;
    }
}
