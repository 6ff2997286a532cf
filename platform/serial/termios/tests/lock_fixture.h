#pragma once
// What the tests of port exclusivity share: a child process that holds something until told to
// go, and the UUCP lock files of a port.

#include "platform/serial/termios/PortLock.h"
#include "platform/serial/termios/UucpLock.h"
#include "platform/serial/termios/tests/termios_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::test {

// A child process that runs `body` and then waits until told to go; its pid stays alive
// (and its descriptors open) until Finish.
class CChild {
public:
    template <class Body> explicit CChild(Body body) {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(go[1]);
            const int result = body();
            [[maybe_unused]] ssize_t n = write(ready[1], &result, sizeof result);
            char c;
            n = read(go[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        m_go = go[1];
        if (read(ready[0], &m_result, sizeof m_result) != sizeof m_result) {
            ADD_FAILURE() << "child did not report";
        }
        close(ready[0]);
    }
    ~CChild() { Finish(); }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    int Result() const { return m_result; }
    pid_t Pid() const { return m_pid; }
    void Finish() {
        if (m_pid > 0) {
            close(m_go);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_go = -1;
    int m_result = -1;
};

// The lock file for a device base name in the directory where locks are made; empty when that
// directory cannot be written.
inline std::string LockFileNamed(const std::string& name) {
    for (const char* const* d = kestrel::platform::UucpLockDirectories(); *d != nullptr; ++d) {
        struct stat st {};
        if (stat(*d, &st) == 0 && S_ISDIR(st.st_mode)) {
            return access(*d, W_OK) == 0 ? std::string(*d) + "/LCK.." + name : std::string();
        }
    }
    return {};
}

inline std::string LockFileOf(const CTermiosPty& pty) {
    char* resolved = realpath(pty.Path().c_str(), nullptr);
    const std::string name = kestrel::platform::UucpLockNameOf(resolved != nullptr ? resolved : pty.Path());
    std::free(resolved);
    return LockFileNamed(name);
}

inline bool IsExclusive(int fd) {
    int exclusive = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    return exclusive == 1;
}

inline void WriteLock(const std::string& path, pid_t pid) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%10d\n", static_cast<int>(pid));
    std::fclose(f);
}

} // namespace kestrel::test
