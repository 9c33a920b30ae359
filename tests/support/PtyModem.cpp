// SPDX-License-Identifier: Apache-2.0
#include "PtyModem.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace {

// Long enough for a reader to have taken the previous piece on its own, even
// on a loaded machine; the channel's deadline is far longer.
constexpr auto kPiecePause = std::chrono::milliseconds(5);

}  // namespace

PtyModem::PtyModem() : m_master(-1), m_slave(-1), m_stop(false) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
        ptsname_r(m_master, name, sizeof(name)) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
        return;
    }
    m_slave_path = name;
    m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios tio;
    if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) {
        ADD_FAILURE() << "cannot open " << name << ": " << strerror(errno);
        return;
    }
    // Raw from the start, so that nothing written before the channel
    // configures the port is echoed back to the modem.
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PtyModem::~PtyModem() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_slave >= 0) {
        close(m_slave);
    }
    if (m_master >= 0) {
        close(m_master);
    }
}

void PtyModem::Play(ModemScript script) {
    m_thread = std::thread(&PtyModem::Run, this, std::move(script));
}

std::string PtyModem::Received() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return m_received;
}

void PtyModem::Preload(const std::string& bytes) {
    ASSERT_TRUE(WriteAll(bytes));
    struct pollfd pfd = {m_slave, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "preloaded bytes never reached the port";
}

void PtyModem::FillOutput() {
    int flags = fcntl(m_slave, F_GETFL);
    fcntl(m_slave, F_SETFL, flags | O_NONBLOCK);
    // The kernel moves queued output on to the master's side a little later
    // and so makes room again: fill until a pause frees none.
    char block[4096] = {};
    bool took_more = true;
    while (took_more) {
        took_more = false;
        while (write(m_slave, block, sizeof(block)) > 0) {
            took_more = true;
        }
        ASSERT_EQ(errno, EAGAIN);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fcntl(m_slave, F_SETFL, flags);
}

bool PtyModem::WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (m_stop) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            return false;
        }
    }
    return true;
}

void PtyModem::WaitDrained() {
    // A hangup discards input that the port's reader has not taken yet.
    // Bytes still inside the kernel are not counted, hence two quiet looks.
    int quiet = 0;
    for (int i = 0; i < 1000 && quiet < 2 && !m_stop; ++i) {
        std::this_thread::sleep_for(kPiecePause);
        int queued = 0;
        quiet = ioctl(m_slave, FIONREAD, &queued) == 0 && queued == 0 ? quiet + 1 : 0;
    }
}

void PtyModem::Run(ModemScript script) {
    // Keeps what the port sends; false once the modem is to end. A stop
    // request counts only when the port has been quiet for a while, so that
    // bytes still on their way through the kernel are not lost.
    auto read_some = [this]() {
        struct pollfd pfd = {m_master, POLLIN, 0};
        int ready = poll(&pfd, 1, 20);
        if (ready == 0) {
            return !m_stop;
        }
        char buffer[256];
        ssize_t n = read(m_master, buffer, sizeof(buffer));
        if (n > 0) {
            m_received.append(buffer, static_cast<size_t>(n));
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR) && !m_stop;
    };

    while (m_received.find('\r') == std::string::npos) {
        if (!read_some()) {
            return;
        }
    }
    do {
        for (const std::string& piece : script.pieces) {
            std::this_thread::sleep_for(kPiecePause);
            if (!WriteAll(piece)) {
                return;
            }
        }
    } while (script.repeat && !m_stop);
    if (script.hang_up) {
        WaitDrained();
        close(m_master);
        m_master = -1;
        return;
    }
    while (read_some()) {
    }
}
