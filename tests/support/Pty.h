#pragma once
// A pseudo-terminal made with openpty, standing for a serial line: the code under test opens the
// slave by its path, the test holds the master as the far end. The slave stays open here too (the
// test's own descriptor of the port side), so the master never sees a hang-up on its own.
//
// Owns: both descriptors until closed. Threads: the creating thread. Failures: Ok() false with
// Error() saying why; no descriptor is open then.

#include "platform/base/Posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace kestrel::test {

// Puts a terminal descriptor into raw mode: no echo, no translation, no signals.
inline void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

class CPty {
public:
    // Raw::Yes puts both ends into raw mode; Raw::No leaves the terminal as the kernel made it
    // (for tests that look at what the code under test changes). The master is non-blocking.
    enum class Raw { No, Yes };

    explicit CPty(Raw raw = Raw::Yes) {
        char name[128] = {};
        int master = -1;
        int slave = -1;
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            m_error = std::string("openpty: ") + std::strerror(errno);
            return;
        }
        m_master.Reset(master);
        m_slave.Reset(slave);
        m_path = name;
        if (raw == Raw::Yes) {
            MakeRaw(master);
            MakeRaw(slave);
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    CPty(const CPty&) = delete;
    CPty& operator=(const CPty&) = delete;

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    int Master() const { return m_master.Get(); }
    int Slave() const { return m_slave.Get(); }
    const std::string& Path() const { return m_path; }

    // The far end hangs up.
    void CloseMaster() { m_master.Reset(); }
    // Drops the test's own slave descriptor, so that closing the master is a full hang-up.
    void CloseSlave() { m_slave.Reset(); }

private:
    platform::CUniqueFd m_slave; // declared first, closed last: the far end goes first
    platform::CUniqueFd m_master;
    std::string m_path;
    std::string m_error;
};

} // namespace kestrel::test
