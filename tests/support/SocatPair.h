#pragma once
// Two linked pseudo-terminals made by socat, in a scratch folder: the code under test opens
// Path(), the test or benchmark talks through PeerPath() (opened raw as PeerFd(), non-blocking
// unless asked otherwise, or left closed). socat's own messages go to socat.log in the folder.
//
// Owns: the socat process, the peer descriptor and the folder; all go at destruction. Threads: the
// creating thread. Failures: Ok() false with Error() saying why (socat missing, no ptys in time).

#include "tests/support/Pty.h"
#include "tests/support/Wait.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::test {

class CSocatPair {
public:
    enum class PeerEnd { NonBlocking, Blocking, Closed };

    explicit CSocatPair(PeerEnd peer = PeerEnd::NonBlocking) {
        char dir[] = "/tmp/kestrel-socat-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            m_error = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        m_dir = dir;
        m_path = m_dir + "/port";
        m_peerPath = m_dir + "/peer";
        const std::string a = "pty,raw,echo=0,link=" + m_path;
        const std::string b = "pty,raw,echo=0,link=" + m_peerPath;
        const std::string log = m_dir + "/socat.log";
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
            }
            execlp("socat", "socat", "-d", "-d", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid < 0) {
            m_error = std::string("fork: ") + std::strerror(errno);
            return;
        }
        struct stat st {};
        if (!WaitUntil([&] {
                return ::stat(m_path.c_str(), &st) == 0 && ::stat(m_peerPath.c_str(), &st) == 0;
            })) {
            m_error = "socat did not make its ptys (is socat installed?)";
            return;
        }
        if (peer != PeerEnd::Closed) {
            const int blocking = peer == PeerEnd::Blocking ? 0 : O_NONBLOCK;
            m_nPeer = ::open(m_peerPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | blocking);
            if (m_nPeer < 0) {
                m_error = "open " + m_peerPath + ": " + std::strerror(errno);
                return;
            }
            MakeRaw(m_nPeer);
        }
    }
    ~CSocatPair() {
        if (m_nPeer >= 0) {
            ::close(m_nPeer);
        }
        Kill();
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    CSocatPair(const CSocatPair&) = delete;
    CSocatPair& operator=(const CSocatPair&) = delete;

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    const std::string& Path() const { return m_path; }
    const std::string& PeerPath() const { return m_peerPath; }
    int PeerFd() const { return m_nPeer; }

    // Ends socat: both of its ptys hang up.
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_nPeer = -1;
    std::string m_dir;
    std::string m_path;
    std::string m_peerPath;
    std::string m_error;
};

} // namespace kestrel::test
