#pragma once
// Scaffolding shared by the reader, writer and link tests: a fixture that installs the fake host,
// creates registered documents with fake views and deletes them again, pseudo-terminals and socat
// pairs to stand for the far end of a port, and waits on conditions.
//
// Owns: the documents and views it creates (deleted, documents first, at tear-down), the pty
// descriptors and socat processes it starts. Threads: the test thread is the user-interface
// thread; posted work runs only while a test pumps.

#include "engine/KestrelDoc.h"
#include "engine/tests/FakeHost.h"
#include "platform/Comm.h"
#include "platform/Posix.h"
#include "platform/VirtualPort.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel::test {

using namespace std::chrono_literals;

inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Puts a descriptor of a terminal into raw mode: no echo, no translation, no signals.
inline void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

using kestrel::platform::RetryEintr;

inline bool WriteAll(int fd, const BYTE* data, std::size_t n) {
    while (n > 0) {
        const ssize_t done = RetryEintr([&] { return ::write(fd, data, n); });
        if (done < 0) {
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

// Reads what arrives on fd until `want` bytes are held or `quiet` passes without any.
inline std::vector<BYTE> ReadUntil(int fd, std::size_t want, std::chrono::milliseconds quiet = 5s) {
    std::vector<BYTE> got;
    BYTE buffer[4096];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (RetryEintr([&] { return ::poll(&p, 1, static_cast<int>(quiet.count())); }) <= 0) {
            break;
        }
        const ssize_t n = RetryEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// A pseudo-terminal: the test keeps the master as the far end; a document opens the slave by
// its path. The slave stays open here too, so that the master never sees a hang-up on its own.
// Fills a pty from the port side until it takes no more, so that the next write there pends.
// Room reappears for a moment after a refusal while the terminal moves what it holds on towards
// the master, so it is full only once no room has come for a while. False on a write error.
inline bool FillUntilNoRoom(int slave) {
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    const std::vector<BYTE> filler(4096, 'f');
    for (;;) {
        const ssize_t n = RetryEintr([&] { return ::write(slave, filler.data(), filler.size()); });
        if (n > 0) {
            continue;
        }
        if (errno != EAGAIN) {
            return false;
        }
        pollfd p{slave, POLLOUT, 0};
        if (RetryEintr([&] { return ::poll(&p, 1, 200); }) == 0) {
            return true;
        }
    }
}

class CPty {
public:
    CPty() {
        int slave = -1;
        if (openpty(&m_nMaster, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << errno;
            return;
        }
        m_nSlave = slave;
        m_path = ttyname(slave);
        MakeRaw(m_nMaster);
        MakeRaw(m_nSlave);
        fcntl(m_nMaster, F_SETFL, fcntl(m_nMaster, F_GETFL) | O_NONBLOCK);
    }
    ~CPty() {
        CloseMaster();
        if (m_nSlave >= 0) {
            ::close(m_nSlave);
        }
    }
    CPty(const CPty&) = delete;
    CPty& operator=(const CPty&) = delete;

    int Master() const { return m_nMaster; }
    // The test's own descriptor of the port side.
    int Slave() const { return m_nSlave; }
    const std::string& Path() const { return m_path; }
    // The far end hangs up: the slave's reader sees the device go.
    void CloseMaster() {
        if (m_nMaster >= 0) {
            ::close(m_nMaster);
            m_nMaster = -1;
        }
    }
    // Drops the test's own slave descriptor, so that closing the master is a full hang-up.
    void CloseSlave() {
        if (m_nSlave >= 0) {
            ::close(m_nSlave);
            m_nSlave = -1;
        }
    }

private:
    int m_nMaster = -1;
    int m_nSlave = -1;
    std::string m_path;
};

// Two linked ptys made by socat: a document opens Path(), the test holds PeerFd().
class CSocatPair {
public:
    CSocatPair() {
        char dirTemplate[] = "/tmp/kestrel-rw-XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        m_dir = dirTemplate;
        m_path = m_dir + "/port";
        m_peerPath = m_dir + "/peer";
        const std::string a = "pty,raw,echo=0,link=" + m_path;
        const std::string b = "pty,raw,echo=0,link=" + m_peerPath;
        m_pid = fork();
        if (m_pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 2);
            }
            execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat st {};
        if (!WaitFor([&] {
                return ::stat(m_path.c_str(), &st) == 0 && ::stat(m_peerPath.c_str(), &st) == 0;
            })) {
            ADD_FAILURE() << "socat did not make its ptys";
            return;
        }
        m_nPeer = ::open(m_peerPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_nPeer < 0) {
            ADD_FAILURE() << "open " << m_peerPath << ": " << errno;
            return;
        }
        MakeRaw(m_nPeer);
    }
    ~CSocatPair() {
        Kill();
        if (m_nPeer >= 0) {
            ::close(m_nPeer);
        }
        if (!m_dir.empty()) {
            ::rmdir(m_dir.c_str());
        }
    }
    CSocatPair(const CSocatPair&) = delete;
    CSocatPair& operator=(const CSocatPair&) = delete;

    const std::string& Path() const { return m_path; }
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
};

// One end of the virtual null-modem pair held by the test through the comm services, as the far
// end of a document on the other end. Reads return at once with what is there.
class CVnullPeer {
public:
    explicit CVnullPeer(int end, DWORD mask = 0) {
        m_h = CreateFileA(end == 0 ? "vnull0" : "vnull1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(m_h, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS immediate{0xFFFFFFFFu, 0, 0, 0, 0};
        EXPECT_TRUE(SetCommTimeouts(m_h, &immediate));
        if (mask != 0) {
            EXPECT_TRUE(SetCommMask(m_h, mask));
        }
        m_ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~CVnullPeer() {
        if (m_bWaiting) {
            CancelIoEx(m_h, &m_ov);
            DWORD ignored = 0;
            GetOverlappedResult(m_h, &m_ov, &ignored, TRUE);
        }
        CloseHandle(m_ov.hEvent);
        CloseHandle(m_h);
    }
    CVnullPeer(const CVnullPeer&) = delete;
    CVnullPeer& operator=(const CVnullPeer&) = delete;

    HANDLE Handle() const { return m_h; }
    void Escape(DWORD function) { EXPECT_TRUE(EscapeCommFunction(m_h, function)); }
    void SetBaud(DWORD baud) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(m_h, &dcb));
        dcb.BaudRate = baud;
        ASSERT_TRUE(SetCommState(m_h, &dcb));
    }
    void Write(const std::vector<BYTE>& bytes) {
        DWORD written = 0;
        EXPECT_TRUE(
            WriteFile(m_h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        EXPECT_EQ(written, bytes.size());
    }
    // What arrives until `want` bytes are held or the time-out passes.
    std::vector<BYTE> Read(std::size_t want, std::chrono::milliseconds timeout = 5s) {
        std::vector<BYTE> got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        BYTE buffer[512];
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            DWORD n = 0;
            if (!ReadFile(m_h, buffer, sizeof buffer, &n, nullptr)) {
                ADD_FAILURE() << "ReadFile " << GetLastError();
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
            if (n == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        return got;
    }
    DWORD ModemStatus() {
        DWORD status = 0;
        EXPECT_TRUE(GetCommModemStatus(m_h, &status));
        return status;
    }
    // The next event word, or 0 when none comes within the time-out.
    DWORD NextEvents(std::chrono::milliseconds timeout = 5s) {
        if (!m_bWaiting) {
            if (WaitCommEvent(m_h, &m_word, &m_ov)) {
                return m_word;
            }
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
            m_bWaiting = true;
        }
        if (WaitForSingleObject(m_ov.hEvent, static_cast<DWORD>(timeout.count())) !=
            WAIT_OBJECT_0) {
            return 0;
        }
        m_bWaiting = false;
        DWORD ignored = 0;
        EXPECT_TRUE(GetOverlappedResult(m_h, &m_ov, &ignored, FALSE));
        return m_word;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
    OVERLAPPED m_ov{};
    DWORD m_word = 0;
    bool m_bWaiting = false;
};

// The fake host as g_pHost, and documents with fake views that outlive nothing of the test.
class CEngineTest : public ::testing::Test {
protected:
    void SetUp() override { g_pHost = &m_host; }
    void TearDown() override {
        // Documents first: a target's destructor resets its sources' link boxes in their views.
        // The far ends go last, so that no connected port sees its device vanish.
        m_docs.clear();
        m_host.RunPosted();
        m_views.clear();
        m_ptys.clear();
        m_pairs.clear();
        g_pHost = nullptr;
    }

    // Far ends that live until the test's documents are gone.
    CPty& NewPty() {
        m_ptys.push_back(std::make_unique<CPty>());
        return *m_ptys.back();
    }
    CSocatPair& NewSocatPair() {
        m_pairs.push_back(std::make_unique<CSocatPair>());
        return *m_pairs.back();
    }

    // A registered document for `name` with a fake view, not connected.
    CKestrelDoc* NewDoc(const std::string& name) {
        m_views.push_back(std::make_unique<CFakeViewSite>());
        auto doc = std::make_unique<CKestrelDoc>();
        g_pendingPortName = name;
        EXPECT_TRUE(doc->OnNewDocument());
        doc->m_pView = m_views.back().get();
        m_docs.push_back(std::move(doc));
        return m_docs.back().get();
    }
    // A connected document for `name`.
    CKestrelDoc* OpenDoc(const std::string& name, DWORD baud = 9600) {
        CKestrelDoc* doc = NewDoc(name);
        doc->m_port.baudRate = baud;
        EXPECT_NE(doc->OpenPort(), nullptr) << name;
        EXPECT_TRUE(doc->m_port.connected) << name;
        WaitForEventMask(doc);
        return doc;
    }
    // The reader sets the event mask on its first pass; a line change before that is not an
    // event at all, so tests that change lines right after connecting wait for it.
    static void WaitForEventMask(CKestrelDoc* doc) {
        EXPECT_TRUE(WaitFor([&] {
            DWORD mask = 0;
            return GetCommMask(doc->m_port.hPort, &mask) && mask == doc->m_port.eventMask;
        }));
    }
    // Deletes a document made here before the end of the test.
    void DeleteDoc(CKestrelDoc* doc) {
        for (auto it = m_docs.begin(); it != m_docs.end(); ++it) {
            if (it->get() == doc) {
                m_docs.erase(it);
                return;
            }
        }
    }
    static CFakeViewSite& View(CKestrelDoc* doc) {
        return *static_cast<CFakeViewSite*>(doc->m_pView);
    }

    static void Link(CKestrelDoc* source, CKestrelDoc* target) {
        CCriticalSectionLock lock(g_linkLock);
        g_portLinks[source] = target;
    }

    static std::vector<std::string> Entries(CKestrelDoc* doc) {
        std::vector<std::string> out;
        const DWORD n = doc->GetTraceCount();
        for (DWORD i = 0; i < n; ++i) {
            out.push_back(doc->GetTraceEntry(i));
        }
        return out;
    }
    // Pumps posted work until the trace holds at least n entries.
    bool WaitForEntries(CKestrelDoc* doc, DWORD n, std::chrono::milliseconds timeout = 10s) {
        return m_host.PumpUntil([&] { return doc->GetTraceCount() >= n; }, timeout);
    }

    std::vector<std::unique_ptr<CPty>> m_ptys;
    std::vector<std::unique_ptr<CSocatPair>> m_pairs;
    CFakeHost m_host;
    std::vector<std::unique_ptr<CFakeViewSite>> m_views;
    std::vector<std::unique_ptr<CKestrelDoc>> m_docs;
};

// For tests on the virtual pair: the cable goes back to its start-up state after each test, and
// a handle left open shows as a failure.
class CVnullTest : public CEngineTest {
protected:
    void TearDown() override {
        CEngineTest::TearDown();
        EXPECT_TRUE(kestrel::vnull::ResetCable()) << "a vnull end was left open";
    }
};

} // namespace kestrel::test
