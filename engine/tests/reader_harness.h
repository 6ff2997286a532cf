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
#include "platform/serial/Comm.h"
#include "platform/base/Posix.h"
#include "platform/serial/virtual/VirtualPort.h"
#include "tests/support/Pty.h"
#include "tests/support/SocatPair.h"
#include "tests/support/Wait.h"
#include "tests/support/WriteAll.h"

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

using kestrel::platform::RetryEintr;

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

// A socat pair (tests/support) whose failure to start fails the test.
class CCheckedSocatPair : public CSocatPair {
public:
    CCheckedSocatPair() {
        if (!Ok()) {
            ADD_FAILURE() << Error();
        }
    }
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

// A document's trace entries as text, in order.
using Texts = std::vector<std::string>;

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
    CCheckedSocatPair& NewSocatPair() {
        m_pairs.push_back(std::make_unique<CCheckedSocatPair>());
        return *m_pairs.back();
    }

    // A registered document for `name` with a fake view, not connected.
    CKestrelDoc* NewDoc(const std::string& name) {
        m_views.push_back(std::make_unique<CFakeViewSite>());
        auto doc = std::make_unique<CKestrelDoc>(name);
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
        EXPECT_TRUE(WaitUntil([&] {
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

    static Texts Entries(CKestrelDoc* doc) {
        Texts out;
        const DWORD n = doc->GetTraceCount();
        for (DWORD i = 0; i < n; ++i) {
            out.push_back(doc->GetTraceEntry(i));
        }
        return out;
    }
    // The entries from index `from` on.
    static Texts EntriesFrom(CKestrelDoc* doc, std::size_t from) {
        Texts all = Entries(doc);
        return Texts(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                     all.end());
    }
    // Pumps posted work until the trace holds at least n entries.
    bool WaitForEntries(CKestrelDoc* doc, DWORD n, std::chrono::milliseconds timeout = 10s) {
        return m_host.PumpUntil([&] { return doc->GetTraceCount() >= n; }, timeout);
    }

    std::vector<std::unique_ptr<CPty>> m_ptys;
    std::vector<std::unique_ptr<CCheckedSocatPair>> m_pairs;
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

    // The link most forwarding tests use: vnull0 (whose far end, vnull1, the test holds) connected
    // and linked to a connected document on a new pty, whose master is the target's far end.
    struct SPtyLink {
        CKestrelDoc* source;
        CKestrelDoc* target;
        CPty& targetPty;
    };
    SPtyLink OpenVnullLinkedToPty() {
        CPty& targetPty = NewPty();
        CKestrelDoc* source = OpenDoc("vnull0");
        CKestrelDoc* target = OpenDoc(targetPty.Path());
        Link(source, target);
        return {source, target, targetPty};
    }
};

} // namespace kestrel::test
