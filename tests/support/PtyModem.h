// SPDX-License-Identifier: Apache-2.0
// A pseudo-terminal playing the modem: the channel under test opens the
// slave's path as if it were the modem's AT port, the test holds the master.
#ifndef TARNVALE_TEST_PTY_MODEM_H
#define TARNVALE_TEST_PTY_MODEM_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct ModemScript {
    // Written one by one after a whole command line (up to CR) has arrived,
    // with a short pause between them so that the reader gets them in
    // separate reads.
    std::vector<std::string> pieces;
    // Closes the master after the pieces: the port hangs up.
    bool hang_up = false;
    // Keeps writing the pieces over and over until Received().
    bool repeat = false;
};

class PtyModem {
public:
    PtyModem();
    ~PtyModem();

    const std::string& SlavePath() const { return m_slave_path; }
    // The test's own descriptor of the port, for looking at its settings.
    int Port() const { return m_slave; }

    // Starts the modem on a thread of its own.
    void Play(ModemScript script);

    // Stops the modem and returns every byte it has read from the port.
    std::string Received();

    // Puts `bytes` into the port's pending input before any send, as an
    // answer left over from an earlier exchange would be.
    void Preload(const std::string& bytes);

    // Fills the port's output until the kernel takes no more, as a modem
    // that stopped reading would leave it.
    void FillOutput();

private:
    void Run(ModemScript script);
    bool WriteAll(const std::string& bytes);
    void WaitDrained();

    int m_master;
    // Held open so that the port stays usable between the channel's opens.
    int m_slave;
    std::string m_slave_path;
    std::string m_received;
    std::atomic<bool> m_stop;
    std::thread m_thread;
};

#endif
