// Opening, configuring and closing a document's port, the workers' start and stop, and the
// connection's failure paths (refused settings, a lost device, workers that do not end, fatal
// errors raised on a worker).

#include "engine/KestrelDoc.h"
#include "engine/tests/FakeHost.h"
#include "platform/serial/termios/TermiosLineIoctl.h"
#include "platform/serial/virtual/VirtualPort.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using kestrel::test::WaitUntil;

bool SameTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

HANDLE OpenPortHandle(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// Owns a port handle of the test (the far end of a pair, or a holder of a port).
class CTestPort {
public:
    explicit CTestPort(const char* name) : m_h(OpenPortHandle(name)) {}
    ~CTestPort() { Close(); }
    CTestPort(const CTestPort&) = delete;
    CTestPort& operator=(const CTestPort&) = delete;
    HANDLE Get() const { return m_h; }
    bool IsOpen() const { return m_h != INVALID_HANDLE_VALUE; }
    void Close() {
        if (IsOpen()) {
            CloseHandle(m_h);
            m_h = INVALID_HANDLE_VALUE;
        }
    }
    bool Write(BYTE b) {
        DWORD written = 0;
        return WriteFile(m_h, &b, 1, &written, nullptr) && written == 1;
    }

private:
    HANDLE m_h;
};

// A fatal error ends the process, so its tests run in a child; the child tells what it showed on
// stderr, where the death test reads it. Armed with m_bHangNextPost, the next hand-over from
// another thread never returns: a worker stuck there never sees its exit event.
class CStderrHost : public CFakeHost {
public:
    void ShowMessageBox(const std::string& text) override {
        std::fprintf(stderr, "box: %s\n", text.c_str());
        CFakeHost::ShowMessageBox(text);
    }
    void DebugOutput(const std::string& text) override {
        std::fprintf(stderr, "debug: %s", text.c_str());
        CFakeHost::DebugOutput(text);
    }
    void PostToUiThread(std::function<void()> fn) override {
        if (!IsUiThread() && m_bHangNextPost.exchange(false)) {
            ++m_nHung;
            std::promise<void>().get_future().wait();
        }
        CFakeHost::PostToUiThread(std::move(fn));
        ++m_nPosted;
    }
    std::atomic<bool> m_bHangNextPost{false};
    std::atomic<int> m_nHung{0};
    std::atomic<int> m_nPosted{0};
};

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_pHost = &m_host;
        ASSERT_TRUE(kestrel::vnull::ResetCable()) << "a virtual port was left open";
    }
    void TearDown() override {
        m_doc.reset();
        EXPECT_TRUE(kestrel::vnull::ResetCable()) << "a virtual port was left open";
        g_pHost = nullptr;
    }

    CKestrelDoc& NewDocument(const std::string& portName) {
        m_doc = std::make_unique<CKestrelDoc>(portName);
        m_doc->m_pView = &m_view;
        EXPECT_TRUE(m_doc->OnNewDocument());
        return *m_doc;
    }

    // Sets what the settings bar shows; OpenPort copies it in through OnSelchangeSettings.
    void ShowSettings(DWORD baud, BYTE dataBits, BYTE parity, BYTE stopBits) {
        m_view.m_onSelchange = [this, baud, dataBits, parity, stopBits] {
            m_doc->m_port.baudRate = baud;
            m_doc->m_port.byteSize = dataBits;
            m_doc->m_port.parity = parity;
            m_doc->m_port.stopBits = stopBits;
            m_doc->SaveSettings();
        };
    }

    bool TraceHolds(DWORD count) {
        return WaitUntil([&] { return m_doc->GetTraceCount() >= count; });
    }

    CFakeHost m_host;
    CFakeViewSite m_view;
    std::unique_ptr<CKestrelDoc> m_doc;
};

TEST_F(ConnectionTest, OpenAppliesTheBarsSettingsAndCloseRestoresTheTimeouts) {
    const COMMTIMEOUTS found{5, 6, 7, 8, 9};
    {
        CTestPort before("vnull0");
        ASSERT_TRUE(before.IsOpen());
        COMMTIMEOUTS t = found;
        ASSERT_TRUE(SetCommTimeouts(before.Get(), &t));
    }
    CTestPort peer("vnull1");
    ASSERT_TRUE(EscapeCommFunction(peer.Get(), SETDTR));
    ASSERT_TRUE(EscapeCommFunction(peer.Get(), SETRTS));

    CKestrelDoc& doc = NewDocument("vnull0");
    ShowSettings(19200, 7, EVENPARITY, TWOSTOPBITS);
    const HANDLE h = doc.OpenPort();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, doc.m_port.hPort);
    EXPECT_TRUE(doc.m_port.connected);
    EXPECT_EQ(m_view.m_nSelchange, 1);
    EXPECT_EQ(m_host.GetProfileInt("recent.vnull0", "baud", 0), 19200);
    EXPECT_TRUE(m_host.Boxes().empty());

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 7);
    EXPECT_EQ(dcb.Parity, EVENPARITY);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fBinary, 1u); // kept as the port had it
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.XonLim, 0);
    EXPECT_EQ(dcb.XoffLim, 0);
    EXPECT_EQ(dcb.EvtChar, 0);
    COMMTIMEOUTS now{};
    ASSERT_TRUE(GetCommTimeouts(h, &now));
    EXPECT_TRUE(SameTimeouts(now, COMMTIMEOUTS{1, 0, 0, 0, 0}));
    EXPECT_TRUE(SameTimeouts(doc.m_port.savedTimeouts, found));

    // DTR and RTS are up, and the status read at open seeds the tracked one.
    DWORD peerStatus = 0;
    ASSERT_TRUE(GetCommModemStatus(peer.Get(), &peerStatus));
    EXPECT_EQ(peerStatus & (MS_CTS_ON | MS_DSR_ON), MS_CTS_ON | MS_DSR_ON);
    EXPECT_EQ(doc.m_modemStatus, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
    EXPECT_EQ(doc.m_eventModemStatus, doc.m_modemStatus);

    ASSERT_TRUE(doc.ClosePort());
    EXPECT_FALSE(doc.m_port.connected);
    EXPECT_FALSE(doc.ClosePort());
    CTestPort after("vnull0"); // free again
    ASSERT_TRUE(after.IsOpen());
    ASSERT_TRUE(GetCommTimeouts(after.Get(), &now));
    EXPECT_TRUE(SameTimeouts(now, found));
}

TEST_F(ConnectionTest, PortThatCannotBeOpenedLeavesTheDocumentClosed) {
    CTestPort holder("vnull0");
    ASSERT_TRUE(holder.IsOpen());
    const struct {
        const char* why;
        const char* name;
    } cases[] = {
        {"missing", "/tmp/kestrel-no-such-dir/port"},
        {"held", "vnull0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::size_t boxes = m_host.Boxes().size();
        CKestrelDoc& doc = NewDocument(c.name);
        const DWORD connection = doc.m_nConnection;
        EXPECT_EQ(doc.OpenPort(), nullptr);
        ASSERT_EQ(m_host.Boxes().size(), boxes + 1);
        EXPECT_EQ(m_host.BoxTitles().back(), "Unable to open port");
        // Below the text: the port and why.
        EXPECT_NE(m_host.Boxes().back().find(c.name), std::string::npos) << m_host.Boxes().back();
        EXPECT_EQ(doc.m_port.hPort, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(doc.m_port.connected);
        EXPECT_EQ(doc.m_nConnection, connection); // no worker started
        EXPECT_FALSE(doc.ClosePort());
        EXPECT_EQ(m_host.Boxes().size(), boxes + 1);
    }
}

TEST_F(ConnectionTest, ConnectDisconnectAndConnectAgainWithTheNewSettings) {
    CTestPort peer("vnull1");
    CKestrelDoc& doc = NewDocument("vnull0");
    DWORD lastConnection = doc.m_nConnection;
    const DWORD bauds[] = {9600, 115200};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ShowSettings(bauds[round], 8, NOPARITY, ONESTOPBIT);
        DCB peerDcb{};
        peerDcb.DCBlength = sizeof peerDcb;
        ASSERT_TRUE(GetCommState(peer.Get(), &peerDcb));
        peerDcb.BaudRate = bauds[round];
        ASSERT_TRUE(SetCommState(peer.Get(), &peerDcb));

        ASSERT_NE(doc.OpenPort(), nullptr);
        EXPECT_GT(doc.m_nConnection, lastConnection);
        lastConnection = doc.m_nConnection;
        // The new workers start with the exit event clear, and run.
        EXPECT_EQ(WaitForSingleObject(doc.m_hThreadExitEvent, 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(doc.m_port.hReaderThread, 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(doc.m_port.hWriterThread, 0), WAIT_TIMEOUT);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(doc.m_port.hPort, &dcb));
        EXPECT_EQ(dcb.BaudRate, bauds[round]);

        ASSERT_TRUE(peer.Write(BYTE(0x41 + round)));
        ASSERT_TRUE(TraceHolds(DWORD(round + 1)));
        EXPECT_EQ(doc.GetTraceEntry(DWORD(round)), round == 0 ? "41 " : "42 ");

        const HANDLE reader = doc.m_port.hReaderThread;
        ASSERT_TRUE(doc.ClosePort());
        EXPECT_EQ(WaitForSingleObject(doc.m_hThreadExitEvent, 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(reader, 0), WAIT_FAILED); // its handle was closed
    }
    EXPECT_EQ(doc.GetTraceCount(), 2u); // the trace outlives each connection
    EXPECT_TRUE(m_host.Boxes().empty());
}

TEST_F(ConnectionTest, SettingsRefusedAtOpenLeaveThePortClosedAndFree) {
    const struct {
        const char* why;
        DWORD baud;
        BYTE stopBits;
    } cases[] = {
        {"1.5 stop bits with 8 data bits", 9600, ONE5STOPBITS},
        {"baud 0", 0, ONESTOPBIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::size_t boxes = m_host.Boxes().size();
        CKestrelDoc& doc = NewDocument("vnull0");
        ShowSettings(c.baud, 8, NOPARITY, c.stopBits);
        const DWORD connection = doc.m_nConnection;
        EXPECT_EQ(doc.OpenPort(), nullptr);
        ASSERT_EQ(m_host.Boxes().size(), boxes + 1);
        EXPECT_EQ(m_host.BoxTitles().back(), "Unable to apply port settings");
        EXPECT_FALSE(doc.m_port.connected);
        EXPECT_EQ(doc.m_nConnection, connection);
        EXPECT_FALSE(doc.ClosePort());
        CTestPort again("vnull0");
        EXPECT_TRUE(again.IsOpen());
        COMMTIMEOUTS t{};
        ASSERT_TRUE(GetCommTimeouts(again.Get(), &t));
        EXPECT_TRUE(SameTimeouts(t, COMMTIMEOUTS{})); // never touched
    }
}

TEST_F(ConnectionTest, SettingsWhileConnectedApplyAtOnceOrDisconnectCleanlyWhenRefused) {
    CTestPort peer("vnull1");
    CKestrelDoc& doc = NewDocument("vnull0");
    ASSERT_NE(doc.OpenPort(), nullptr);
    ASSERT_TRUE(peer.Write(0x5A));
    ASSERT_TRUE(TraceHolds(1));

    doc.m_port.baudRate = 57600;
    doc.ApplyConnectedSettings();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(doc.m_port.hPort, &dcb));
    EXPECT_EQ(dcb.BaudRate, 57600u);
    EXPECT_TRUE(doc.m_port.connected);
    EXPECT_TRUE(m_host.Boxes().empty());

    doc.m_port.stopBits = ONE5STOPBITS;
    doc.ApplyConnectedSettings();
    EXPECT_FALSE(doc.m_port.connected);
    EXPECT_EQ(m_view.m_nDisconnected, 1);
    ASSERT_EQ(m_host.Boxes().size(), 1u);
    EXPECT_EQ(m_host.BoxTitles()[0], "Unable to apply port settings");
    EXPECT_NE(m_host.Boxes()[0].find("1.5 stop bits"), std::string::npos) << m_host.Boxes()[0];
    EXPECT_EQ(doc.GetTraceCount(), 1u);
    EXPECT_EQ(doc.GetTraceEntry(0), "5A ");
    EXPECT_FALSE(doc.ClosePort());
    CTestPort again("vnull0");
    ASSERT_TRUE(again.IsOpen());
    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(again.Get(), &t));
    EXPECT_TRUE(SameTimeouts(t, COMMTIMEOUTS{}));
    DWORD peerStatus = 0;
    again.Close();
    ASSERT_TRUE(GetCommModemStatus(peer.Get(), &peerStatus));
    EXPECT_EQ(peerStatus & MS_DSR_ON, 0u);
}

TEST_F(ConnectionTest, StaleLossReportsAreIgnored) {
    CTestPort peer("vnull1");
    CKestrelDoc& doc = NewDocument("vnull0");
    ASSERT_NE(doc.OpenPort(), nullptr);
    const DWORD first = doc.m_nConnection;
    ASSERT_TRUE(doc.ClosePort());
    CKestrelDoc::PostPortLost(&doc, first); // connection already closed
    m_host.RunPosted();
    ASSERT_NE(doc.OpenPort(), nullptr);
    CKestrelDoc::PostPortLost(&doc, first); // an earlier connection's report
    m_host.RunPosted();
    EXPECT_TRUE(doc.m_port.connected);

    // A report for a document that is gone by the time it is handled.
    CKestrelDoc::PostPortLost(&doc, doc.m_nConnection);
    m_doc.reset();
    m_host.RunPosted();
    EXPECT_TRUE(m_host.Boxes().empty());
    EXPECT_EQ(m_view.m_nDisconnected, 0);
}

TEST_F(ConnectionTest, LostDeviceDisconnectsAndSaysSoWithoutEndingTheProcess) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    CKestrelDoc& doc = NewDocument(name);
    ASSERT_NE(doc.OpenPort(), nullptr) << name;
    const BYTE bytes[] = {0x31, 0x32};
    ASSERT_EQ(::write(master, bytes, sizeof bytes), ssize_t(sizeof bytes));
    ASSERT_TRUE(TraceHolds(2));

    ::close(master);
    ASSERT_TRUE(m_host.PumpUntil([&] { return !m_host.Boxes().empty(); }));
    EXPECT_EQ(m_host.BoxTitles(), std::vector<std::string>{"Lost connection to port"});
    EXPECT_NE(m_host.Boxes()[0].find(name), std::string::npos) << m_host.Boxes()[0];
    EXPECT_FALSE(doc.m_port.connected);
    EXPECT_EQ(m_view.m_nDisconnected, 1);
    EXPECT_EQ(doc.GetTraceCount(), 2u);
    EXPECT_EQ(doc.GetTraceEntry(1), "32 ");
    EXPECT_FALSE(doc.ClosePort());
}

TEST_F(ConnectionTest, DeviceVanishingWhileConnectingIsALostDeviceNotAFatalError) {
    // The terminal backend's line ioctls answered as a UART's, until the moment chosen: there the
    // device goes away (the pty's far end closes) and the call fails as on a pulled adapter.
    const struct {
        const char* moment;
        int bits; // of the TIOCMBIS that finds the device gone
    } moments[] = {{"applying the settings", TIOCM_DTR | TIOCM_RTS},
                   {"raising DTR", TIOCM_DTR},
                   {"raising RTS", TIOCM_RTS}};
    struct SStandIn {
        ~SStandIn() { kestrel::platform::SetLineIoctlStandIn({}); }
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.moment);
        int master = -1;
        int slave = -1;
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::close(slave);
        std::atomic<int> far{master};
        const SStandIn standIn;
        kestrel::platform::SetLineIoctlStandIn([&](int, unsigned long request, int* bits) {
            if (request == TIOCMBIS && *bits == m.bits) {
                if (const int fd = far.exchange(-1); fd >= 0) {
                    ::close(fd);
                }
                errno = EIO;
                return -1;
            }
            if (request == TIOCMGET) {
                *bits = 0;
            }
            return 0;
        });
        const std::size_t boxes = m_host.Boxes().size();
        CKestrelDoc& doc = NewDocument(name);
        EXPECT_EQ(doc.OpenPort(), nullptr);
        ASSERT_EQ(m_host.Boxes().size(), boxes + 1);
        EXPECT_EQ(m_host.BoxTitles().back(), "Lost connection to port");
        EXPECT_NE(m_host.Boxes().back().find(name), std::string::npos) << m_host.Boxes().back();
        EXPECT_FALSE(doc.m_port.connected);
        EXPECT_FALSE(doc.DtrState());
        EXPECT_FALSE(doc.ClosePort());
        if (const int fd = far.exchange(-1); fd >= 0) {
            ::close(fd);
        }
    }
}

// --- Fatal paths, each in a child process -------------------------------------------------------

class ConnectionDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In the child: connects vnull0 with the reader stuck in its first hand-over to the
// user-interface thread (the modem status it reads at its start). With hangWriter a helper also
// holds the write list's lock over a queued byte, so the writer blocks as it takes it. `then`
// runs on a thread of its own while the user-interface thread closes the port.
[[noreturn]] void CloseWithHungWorkers(DWORD closeTimeoutMs, bool hangWriter,
                                       std::function<void(CKestrelDoc&)> then) {
    CKestrelDoc::m_nCloseTimeoutMs = closeTimeoutMs;
    static CStderrHost host;
    g_pHost = &host;
    host.m_bHangNextPost = true;
    auto* doc = new CKestrelDoc("vnull0");
    doc->OnNewDocument();
    if (doc->OpenPort() == nullptr || !WaitUntil([] { return host.m_nHung.load() == 1; })) {
        std::fprintf(stderr, "setup failed\n");
        std::_Exit(1);
    }
    if (hangWriter) {
        std::promise<void> holding;
        std::thread([&holding, doc] {
            EnterCriticalSection(&doc->m_csWriteList);
            doc->QueueWriteRequest(REQ_BYTE, 0x55);
            holding.set_value();
            std::promise<void>().get_future().wait();
        }).detach();
        holding.get_future().wait();
    }
    std::thread([doc, then] { then(*doc); }).detach();
    doc->ClosePort();
    std::fprintf(stderr, "ClosePort returned\n");
    std::_Exit(0);
}

TEST_F(ConnectionDeathTest, WorkersThatDoNotEndInTimeEndTheProcessWithStatus4) {
    EXPECT_EXIT(CloseWithHungWorkers(300, false, [](CKestrelDoc&) {}), ::testing::ExitedWithCode(4),
                "^debug: Reader/Status Thread didn't exit\\.\n\rbox: Error closing port\\.\n$");
    EXPECT_EXIT(CloseWithHungWorkers(300, true, [](CKestrelDoc&) {}), ::testing::ExitedWithCode(4),
                "^debug: Reader/Status Thread didn't exit\\.\n\rdebug: Writer Thread didn't "
                "exit\\.\n\rbox: Error closing port\\.\n$");
}

TEST_F(ConnectionDeathTest, WorkersFatalErrorIsShownWhileTheUiThreadWaitsToClose) {
    // The close time-out stays at its full length: only the hand-over can end this in time.
    EXPECT_EXIT(CloseWithHungWorkers(CKestrelDoc::m_nCloseTimeoutMs, false,
                                     [](CKestrelDoc& doc) {
                                         WaitForSingleObject(doc.m_hThreadExitEvent, INFINITE);
                                         CKestrelDoc::FatalError("ReadFile in ReaderAndStatusProc");
                                     }),
                ::testing::ExitedWithCode(4), "^box: ReadFile in ReaderAndStatusProc\n$");
}

TEST_F(ConnectionDeathTest, FirstFatalErrorWinsAndIsShownOnTheUiThread) {
    EXPECT_EXIT(
        {
            static CStderrHost host;
            g_pHost = &host;
            std::thread([] { CKestrelDoc::FatalError("SetCommMask"); }).detach();
            WaitUntil([] { return host.m_nPosted.load() > 0; });
            // Nothing is shown off the user-interface thread, and a later error does not
            // replace the first.
            if (!host.Boxes().empty()) {
                std::_Exit(1);
            }
            CKestrelDoc::FatalError("HeapFree(write request)");
        },
        ::testing::ExitedWithCode(4), "^box: SetCommMask\n$");
    EXPECT_EXIT(
        {
            static CStderrHost host;
            g_pHost = &host;
            std::thread([] { CKestrelDoc::FatalError("WaitCommEvent"); }).detach();
            host.PumpUntil([] { return false; }, 10s);
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(4), "^box: WaitCommEvent\n$");
}

// A worker that fails while it holds the link lock cannot give it back. Whether the
// user-interface thread then waits for that lock before it picks the error up, or from inside the
// error's box (a handler run by the box's event loop), the process still ends with status 4, the
// message on stderr when no box could say it.
class CLockingHost : public CStderrHost {
public:
    void ShowMessageBox(const std::string& text) override {
        CStderrHost::ShowMessageBox(text);
        EnterCriticalSection(&g_linkLock);
    }
};

TEST_F(ConnectionDeathTest, WorkersFatalErrorUnderTheLinkLockEndsTheProcess) {
    const struct {
        const char* what;
        bool bPickUp;
        const char* output;
    } cases[] = {
        {"waiting before the hand-over", false, "^WriteFile \\(in Writer\\)\n$"},
        {"waiting inside the box", true,
         "^box: WriteFile \\(in Writer\\)\nWriteFile \\(in Writer\\)\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                static CLockingHost host;
                g_pHost = &host;
                CKestrelDoc doc; // makes the link lock
                std::thread([] {
                    EnterCriticalSection(&g_linkLock);
                    CKestrelDoc::FatalError("WriteFile (in Writer)");
                }).detach();
                WaitUntil([] { return host.m_nPosted.load() > 0; });
                if (c.bPickUp) {
                    host.RunPosted();
                }
                EnterCriticalSection(&g_linkLock);
                std::_Exit(1);
            },
            ::testing::ExitedWithCode(4), c.output);
    }
}

} // namespace
