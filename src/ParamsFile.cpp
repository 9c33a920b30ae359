// SPDX-License-Identifier: Apache-2.0
#include "ParamsFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace {

void LogNotLoaded(const char* filepath, const char* cause) {
    syslog(LOG_ERR, "Params file %s not loaded: %s.", filepath, cause);
}

// At most one byte past the bound is read, so a file that grew after it was
// looked at is refused instead of being read to its end.
bool ReadBounded(int fd, const char* filepath, std::string* text) {
    text->resize(kMaxParamsFileSize + 1);
    size_t length = 0;
    while (length < text->size()) {
        ssize_t n = read(fd, &(*text)[length], text->size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            LogNotLoaded(filepath, strerror(errno));
            return false;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    if (length > kMaxParamsFileSize) {
        LogNotLoaded(filepath, "larger than 65536 bytes");
        return false;
    }
    text->resize(length);
    return true;
}

#ifdef TARNVALE_HAVE_INIPARSER_LOAD_FILE

dictionary* Parse(const std::string& text, const char* filepath) {
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (in == nullptr) {
        LogNotLoaded(filepath, strerror(errno));
        return nullptr;
    }
    dictionary* ini = iniparser_load_file(in, filepath);
    (void)fclose(in);
    return ini;
}

#else

// This iniparser reads from a path only. The bytes already read are handed
// to it in a temporary copy only this process can open, which needs no
// /proc; its messages are told under the real file's name.
const char* g_copy_path = nullptr;
const char* g_real_path = nullptr;

int ReportUnderRealName(const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    std::string text = message;
    if (g_copy_path != nullptr) {
        for (size_t at = text.find(g_copy_path); at != std::string::npos;
             at = text.find(g_copy_path, at + strlen(g_real_path))) {
            text.replace(at, strlen(g_copy_path), g_real_path);
        }
    }
    return fputs(text.c_str(), stderr);
}

dictionary* Parse(const std::string& text, const char* filepath) {
    char copy_path[] = "/tmp/tarnvale-params.XXXXXX";
    int fd = mkostemp(copy_path, O_CLOEXEC);
    if (fd < 0) {
        const std::string cause = std::string("no copy in /tmp: ") + strerror(errno);
        LogNotLoaded(filepath, cause.c_str());
        return nullptr;
    }
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    dictionary* ini = nullptr;
    if (written == text.size()) {
        g_copy_path = copy_path;
        g_real_path = filepath;
        iniparser_set_error_callback(ReportUnderRealName);
        ini = iniparser_load(copy_path);
        g_copy_path = nullptr;
    } else {
        const std::string cause = std::string("no copy in /tmp: ") + strerror(errno);
        LogNotLoaded(filepath, cause.c_str());
    }
    (void)unlink(copy_path);
    (void)close(fd);
    return ini;
}

#endif

}  // namespace

dictionary* LoadParamsFile(const char* filepath) {
    // Looked at on the open file: a FIFO would hold the start for ever, a
    // device like /dev/zero would never end, and a path swapped after a check
    // could hand over either.
    int fd = open(filepath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        LogNotLoaded(filepath, strerror(errno));
        return nullptr;
    }
    dictionary* ini = nullptr;
    std::string text;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LogNotLoaded(filepath, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        LogNotLoaded(filepath, "not a regular file");
    } else if (ReadBounded(fd, filepath, &text)) {
        ini = Parse(text, filepath);
    }
    (void)close(fd);
    return ini;
}
