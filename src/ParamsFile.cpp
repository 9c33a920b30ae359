// SPDX-License-Identifier: Apache-2.0
#include "ParamsFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "TarnValeTexts.h"

namespace {

void LogNotLoaded(const char* filepath, const char* cause) {
    syslog(LOG_ERR, TEXT_INI_NOT_LOADED, filepath, cause);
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
        LogNotLoaded(filepath, TEXT_INI_TOO_LARGE);
        return false;
    }
    text->resize(length);
    return true;
}

// What iniparser says when it cannot open the file it is given, or runs
// out of memory: its own message names no cause.
constexpr char kCannotOpen[] = "iniparser: cannot open ";
constexpr char kNoMemory[] = "iniparser: memory allocation failure";

// Where iniparser reads from a copy, its path, told under the real file's
// name in iniparser's messages.
const char* g_copy_path = nullptr;
const char* g_real_path = nullptr;
// The cause of iniparser's failure to open its file or to allocate, 0 when
// it told none.
int g_load_errno = 0;

int ReportUnderRealName(const char* format, ...) {
    const int cause = errno;
    if (strncmp(format, kCannotOpen, sizeof(kCannotOpen) - 1) == 0) {
        g_load_errno = cause != 0 ? cause : EIO;
    } else if (strncmp(format, kNoMemory, sizeof(kNoMemory) - 1) == 0) {
        g_load_errno = ENOMEM;
    }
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

// iniparser's dictionary from `load`, its failure's cause logged where
// iniparser names none.
template <typename Load>
dictionary* LoadTelling(const char* filepath, Load load) {
    g_load_errno = 0;
    iniparser_set_error_callback(ReportUnderRealName);
    dictionary* ini = load();
    if (ini == nullptr && g_load_errno != 0) {
        LogNotLoaded(filepath, strerror(g_load_errno));
    }
    return ini;
}

#ifdef TARNVALE_HAVE_INIPARSER_LOAD_FILE

dictionary* Parse(const std::string& text, const char* filepath) {
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (in == nullptr) {
        LogNotLoaded(filepath, strerror(errno));
        return nullptr;
    }
    dictionary* ini =
        LoadTelling(filepath, [in, filepath] { return iniparser_load_file(in, filepath); });
    (void)fclose(in);
    return ini;
}

#else

// This iniparser reads from a path only. The bytes already read are handed
// to it in a file in memory with no name, reached through /proc/self/fd:
// nothing of it outlives the process, however it ends, and no writable /tmp
// is needed. Without /proc, in a copy in /tmp only this process can open,
// removed once loaded. Its messages are told under the real file's name.
// With errno's cause.
void LogNoCopy(const char* filepath) {
    char cause[256];
    (void)snprintf(cause, sizeof(cause), TEXT_INI_NO_COPY, strerror(errno));
    LogNotLoaded(filepath, cause);
}

// Whether all of `text` went to `fd`; errno tells why not.
bool WriteAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

dictionary* LoadCopy(const char* copy_path, const char* filepath) {
    g_copy_path = copy_path;
    g_real_path = filepath;
    dictionary* ini = LoadTelling(filepath, [copy_path] { return iniparser_load(copy_path); });
    g_copy_path = nullptr;
    return ini;
}

// The bytes written into `fd`, then loaded by iniparser from `path`, which
// names that file.
dictionary* LoadThrough(int fd, const char* path, const std::string& text, const char* filepath) {
    if (!WriteAll(fd, text)) {
        LogNoCopy(filepath);
        return nullptr;
    }
    return LoadCopy(path, filepath);
}

dictionary* Parse(const std::string& text, const char* filepath) {
    int fd = memfd_create("tarnvale-params", MFD_CLOEXEC);
    if (fd >= 0) {
        char memory_path[32];
        (void)snprintf(memory_path, sizeof(memory_path), "/proc/self/fd/%d", fd);
        if (access(memory_path, R_OK) == 0) {
            dictionary* ini = LoadThrough(fd, memory_path, text, filepath);
            (void)close(fd);
            return ini;
        }
        (void)close(fd);
    }
    char copy_path[] = "/tmp/tarnvale-params.XXXXXX";
    fd = mkostemp(copy_path, O_CLOEXEC);
    if (fd < 0) {
        LogNoCopy(filepath);
        return nullptr;
    }
    dictionary* ini = LoadThrough(fd, copy_path, text, filepath);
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
        LogNotLoaded(filepath, TEXT_NOT_REGULAR_FILE);
    } else if (ReadBounded(fd, filepath, &text)) {
        ini = Parse(text, filepath);
    }
    (void)close(fd);
    return ini;
}
