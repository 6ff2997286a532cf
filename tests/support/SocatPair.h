#pragma once
// Two linked pseudo-terminals made by socat, in a scratch folder: the code under test opens
// Path(), the test or benchmark talks through PeerPath() (opened raw as PeerFd(), non-blocking
// unless asked otherwise, or left closed). socat's own messages go to socat.log in the folder.
//
// Owns: the socat process, the peer descriptor and the folder; all go at destruction. Threads: the
// creating thread. Failures: Ok() false with Error() saying why (socat missing, no ptys in time).

#include "platform/base/Posix.h"
#include "tests/support/Process.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace kestrel::test {

class CSocatPair {
public:
    enum class PeerEnd { NonBlocking, Blocking, Closed };

    explicit CSocatPair(PeerEnd peer = PeerEnd::NonBlocking) {
        if (m_dir.Path().empty()) {
            m_error = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        m_path = m_dir.Entry("port");
        m_peerPath = m_dir.Entry("peer");
        m_pid = Spawn({"socat", "-d", "-d", "pty,raw,echo=0,link=" + m_path,
                       "pty,raw,echo=0,link=" + m_peerPath},
                      -1, -1, m_dir.Entry("socat.log"));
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
            m_peer.Reset(::open(m_peerPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | blocking));
            if (!m_peer.IsValid()) {
                m_error = "open " + m_peerPath + ": " + std::strerror(errno);
                return;
            }
            MakeRaw(m_peer.Get());
        }
    }
    ~CSocatPair() {
        m_peer.Reset();
        Kill();
    }
    CSocatPair(const CSocatPair&) = delete;
    CSocatPair& operator=(const CSocatPair&) = delete;

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    const std::string& Path() const { return m_path; }
    const std::string& PeerPath() const { return m_peerPath; }
    int PeerFd() const { return m_peer.Get(); }

    // Ends socat: both of its ptys hang up.
    void Kill() { Stop(m_pid); }

private:
    CTempDir m_dir{"kestrel-socat"};
    pid_t m_pid = -1;
    platform::CUniqueFd m_peer;
    std::string m_path;
    std::string m_peerPath;
    std::string m_error;
};

} // namespace kestrel::test
