// SPDX-License-Identifier: Apache-2.0
// Entries that are not regular files, left where the daemon expects one, as a
// careless integrator or an attacker could leave them.
#ifndef TARNVALE_TEST_ODD_FILES_H
#define TARNVALE_TEST_ODD_FILES_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "NamedCase.h"

// A descriptor that an entry needs held open to behave as it should (the
// writer of a FIFO, the master of a pseudo-terminal), closed when it goes.
class HeldFd {
public:
    explicit HeldFd(int fd = -1) : m_fd(fd) {}
    ~HeldFd() {
        if (m_fd >= 0) {
            (void)close(m_fd);
        }
    }
    HeldFd(HeldFd&& other) : m_fd(other.m_fd) { other.m_fd = -1; }
    HeldFd(const HeldFd&) = delete;
    HeldFd& operator=(const HeldFd&) = delete;

private:
    int m_fd;
};

inline void OddFileCheck(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error("cannot make " + what);
    }
}

// Opening it for reading waits for a writer.
inline HeldFd MakeFifo(const std::string& path) {
    OddFileCheck(mkfifo(path.c_str(), 0600) == 0, "a FIFO at " + path);
    return HeldFd();
}

// Opens at once, but a read waits for data that never comes.
inline HeldFd MakeFifoWithIdleWriter(const std::string& path) {
    MakeFifo(path);
    int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
    OddFileCheck(writer >= 0, "a writer of " + path);
    return HeldFd(writer);
}

// A link to the slave of a pseudo-terminal that nobody writes to: a read
// waits, and a session leader that opens it without O_NOCTTY makes it its
// controlling terminal.
inline HeldFd MakeTtyLink(const std::string& path) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    OddFileCheck(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "a pseudo-terminal");
    HeldFd held(master);
    OddFileCheck(symlink(ptsname(master), path.c_str()) == 0, "a link at " + path);
    return held;
}

inline HeldFd MakeLink(const std::string& target, const std::string& path) {
    OddFileCheck(symlink(target.c_str(), path.c_str()) == 0, "a link at " + path);
    return HeldFd();
}

inline HeldFd MakeSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    OddFileCheck(fd >= 0 && path.size() < sizeof(address.sun_path), "a socket at " + path);
    HeldFd held(fd);
    path.copy(address.sun_path, path.size());
    OddFileCheck(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0,
                 "a socket at " + path);
    return held;
}

inline HeldFd MakeDirectory(const std::string& path) {
    OddFileCheck(mkdir(path.c_str(), 0700) == 0, "a directory at " + path);
    return HeldFd();
}

// A table row: how to put such an entry at a path.
struct OddFileCase : NamedCase {
    HeldFd (*make)(const std::string& path);
};

#endif
