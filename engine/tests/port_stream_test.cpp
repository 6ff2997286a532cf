// A long stream from a port's far end into a connected document: every byte reaches the trace,
// in order, and the report saved from it holds them all. Beside it, the port calls the reader
// relies on, as the documentation of the calls describes them, on the same two ports: the
// layer's own on Linux and the system's on Windows must agree on them.
//
// The ports come from the environment, so that the same test runs on ports of the system too
// (com_port_stream.sh: on Windows a COM port that wine maps to one end of a socat pty pair, the
// far end a second COM port on the other end; on Linux the same pair under the same port name):
//   KESTREL_STREAM_PORT, KESTREL_STREAM_PEER  the document's port and its far end (vnull0, vnull1)
//   KESTREL_STREAM_BYTES                      how many bytes to send (64 KiB)
//   KESTREL_STREAM_REPORT                     where the report is saved and kept (a scratch file)
// On Linux KESTREL_DEV_DIR is where a short port name is found.

#include "engine/KestrelDoc.h"
#include "engine/tests/FakeHost.h"
#include "platform/ports/PortList.h"
#include "platform/serial/Comm.h"
#include "platform/serial/PortNames.h"
#include "trace/TraceEntry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string Setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Every byte value, in an order that no fixed stride repeats, the same on every system.
std::vector<std::uint8_t> StreamBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t state = 0x4B455354u;
    for (std::uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

// The far end: opened as the engine opens ports, 8N1 at the document's rate, no flow control,
// writes that never time out.
HANDLE OpenPeer(const std::string& name, DWORD baud) {
    const HANDLE peer = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (peer == INVALID_HANDLE_VALUE) {
        return peer;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS timeouts{};
    EXPECT_TRUE(GetCommState(peer, &dcb));
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    EXPECT_TRUE(SetCommState(peer, &dcb));
    EXPECT_TRUE(SetCommTimeouts(peer, &timeouts));
    return peer;
}

// Writes all of bytes in blocks, each waited for; false at the first failure.
bool WriteAllTo(HANDLE peer, const std::vector<std::uint8_t>& bytes) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) {
        return false;
    }
    constexpr std::size_t kBlock = 4096;
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size(); at += kBlock) {
        const DWORD size = static_cast<DWORD>(std::min(kBlock, bytes.size() - at));
        DWORD written = 0;
        if (!WriteFile(peer, bytes.data() + at, size, &written, &ov)) {
            ok = GetLastError() == ERROR_IO_PENDING &&
                 GetOverlappedResult(peer, &ov, &written, TRUE);
        }
        ok = ok && written == size;
    }
    CloseHandle(ov.hEvent);
    return ok;
}

// Whether the port's driver takes a wait for line events (wine's does not for a pty).
bool ReportsLineEvents(const std::string& name) {
    const HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << name;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD word = 0;
    const bool refused = SetCommMask(port, EV_CTS | EV_DSR) && !WaitCommEvent(port, &word, &ov) &&
                         GetLastError() == ERROR_NOT_SUPPORTED;
    CancelIoEx(port, nullptr);
    DWORD ignored = 0;
    if (!refused) {
        GetOverlappedResult(port, &ov, &ignored, TRUE);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(port);
    return !refused;
}

// Short port names found where KESTREL_DEV_DIR says (Linux), as the program finds them.
void UsePortFoldersFromEnvironment() {
    kestrel::platform::PortFolders folders;
    if (kestrel::platform::PortFoldersFromEnvironment(folders)) {
        kestrel::platform::SetProcessPortFolders(folders);
    }
}

TEST(PortStream, EveryByteFromTheFarEndReachesTheTraceInOrderAndTheReport) {
    UsePortFoldersFromEnvironment();
    const std::string portName = Setting("KESTREL_STREAM_PORT", "vnull0");
    const std::string peerName = Setting("KESTREL_STREAM_PEER", "vnull1");
    const std::size_t count = std::stoul(Setting("KESTREL_STREAM_BYTES", "65536"));
    const std::string keptReport = Setting("KESTREL_STREAM_REPORT", "");
    // The virtual pair moves bytes at the baud pace, and like a UART without flow control it
    // loses what its reader is too slow for: the rate leaves a busy machine room. A pty ignores
    // the rate.
    constexpr DWORD kBaud = 115200;
    const std::vector<std::uint8_t> bytes = StreamBytes(count);

    CFakeHost host;
    g_pHost = &host;
    CFakeViewSite view;
    auto doc = std::make_unique<CKestrelDoc>(portName);
    ASSERT_TRUE(doc->OnNewDocument());
    doc->m_pView = &view;
    doc->m_port.baudRate = kBaud;
    // The far end first, so that its lines are up before the document connects and no line
    // change comes between the bytes.
    const HANDLE peer = OpenPeer(peerName, kBaud);
    ASSERT_NE(peer, INVALID_HANDLE_VALUE) << peerName << " error " << GetLastError();
    const bool lineEvents = ReportsLineEvents(portName);
    ASSERT_NE(doc->OpenPort(), nullptr) << portName;

    bool written = false;
    std::thread writer([&] { written = WriteAllTo(peer, bytes); });
    // About a minute a mebibyte at the slowest seen under wine; the pace is not what is tested.
    const auto timeout = 30s + std::chrono::seconds(count >> 14);
    const bool arrived =
        host.PumpUntil([&] { return doc->GetTraceCount() >= count; },
                       std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    writer.join();
    EXPECT_TRUE(written);
    // Nothing beyond the stream comes after it.
    host.PumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(arrived) << doc->GetTraceCount() << " of " << count << " bytes arrived";
    EXPECT_EQ(doc->GetTraceCount(), count);

    std::vector<kestrel::trace::TraceCode> codes(1 << 16);
    std::size_t mismatches = 0;
    std::size_t firstMismatch = count;
    for (std::uint64_t at = 0; at < count; at += codes.size()) {
        const std::size_t n = doc->CopyTraceCodes(at, codes.size(), codes.data());
        ASSERT_GT(n, 0u);
        for (std::size_t k = 0; k < n && at + k < count; ++k) {
            if (codes[k] != kestrel::trace::ReceivedByte(bytes[at + k])) {
                firstMismatch = std::min<std::size_t>(firstMismatch, at + k);
                ++mismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first at entry " << firstMismatch << ": "
                              << (firstMismatch < count ? doc->GetTraceEntry(firstMismatch) : "");

    const std::string report =
        keptReport.empty() ? ::testing::TempDir() + "port_stream_report.txt" : keptReport;
    EXPECT_TRUE(doc->OnSaveDocument(report, false));
    // A port without line events (a pty behind a COM port under wine) says so, once; nothing
    // else is said.
    ASSERT_EQ(host.Boxes().size(), lineEvents ? 0u : 1u);
    if (!lineEvents) {
        EXPECT_EQ(host.Boxes()[0].rfind("Line events are not available on " + portName + ":", 0),
                  0u)
            << host.Boxes()[0];
    }
    std::FILE* file = std::fopen(report.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    // Each byte is two hex digits and a separator: the report cannot be shorter.
    EXPECT_GE(static_cast<std::size_t>(size), count * 3);
    if (keptReport.empty()) {
        std::remove(report.c_str());
    }

    EXPECT_TRUE(doc->ClosePort());
    CloseHandle(peer);
    host.RunPosted();
    doc.reset();
    g_pHost = nullptr;
}

// The port list names the system's ports, then the profile's names, then the virtual pair. Where
// KESTREL_STREAM_LISTED is set the system lists the stream's two ports itself (on Windows, wine's
// device map lists the COM ports it maps).
TEST(PortStream, ThePortListNamesTheSystemsPortsThenExtrasThenTheVirtualPair) {
    const std::vector<std::string> names =
        kestrel::platform::ListSerialPorts("/sys", {"extra9", "vnull1"});
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"extra9", "vnull1", "vnull0"}));
    if (!Setting("KESTREL_STREAM_LISTED", "").empty()) {
        for (const std::string& name :
             {Setting("KESTREL_STREAM_PORT", ""), Setting("KESTREL_STREAM_PEER", "")}) {
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        }
    }
}

// The two ports opened as the stream test opens them, for the calls below.
class PortCalls : public ::testing::Test {
protected:
    void SetUp() override {
        UsePortFoldersFromEnvironment();
        m_portName = Setting("KESTREL_STREAM_PORT", "vnull0");
        m_hPeer = OpenPeer(Setting("KESTREL_STREAM_PEER", "vnull1"), 115200);
        m_hPort = OpenPeer(m_portName, 115200);
        ASSERT_NE(m_hPeer, INVALID_HANDLE_VALUE);
        ASSERT_NE(m_hPort, INVALID_HANDLE_VALUE);
        m_ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(m_ov.hEvent, nullptr);
    }
    void TearDown() override {
        if (m_hPort != INVALID_HANDLE_VALUE) {
            CancelIoEx(m_hPort, nullptr);
            CloseHandle(m_hPort);
        }
        if (m_hPeer != INVALID_HANDLE_VALUE) {
            CloseHandle(m_hPeer);
        }
        if (m_ov.hEvent != nullptr) {
            CloseHandle(m_ov.hEvent);
        }
    }

    void SetReadTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        COMMTIMEOUTS timeouts{interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(m_hPort, &timeouts));
    }
    void PeerWrites(const char* text) {
        std::vector<std::uint8_t> bytes(text, text + std::char_traits<char>::length(text));
        ASSERT_TRUE(WriteAllTo(m_hPeer, bytes));
    }
    // Starts a read of the port; true when it is pending.
    bool StartRead() {
        DWORD done = 0;
        if (ReadFile(m_hPort, m_buffer, sizeof m_buffer, &done, &m_ov)) {
            m_nImmediate = done;
            return false;
        }
        EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
        return true;
    }
    // The outcome of the read once its event is set (at most `ms`): the byte count, or the error
    // as a negative number; 1 << 30 while still pending.
    long long ReadOutcome(DWORD ms) {
        if (WaitForSingleObject(m_ov.hEvent, ms) != WAIT_OBJECT_0) {
            DWORD done = 0;
            EXPECT_FALSE(GetOverlappedResult(m_hPort, &m_ov, &done, FALSE));
            EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_INCOMPLETE});
            return 1LL << 30;
        }
        DWORD done = 0;
        return GetOverlappedResult(m_hPort, &m_ov, &done, FALSE)
                   ? done
                   : -static_cast<long long>(GetLastError());
    }

    std::string m_portName;
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
    HANDLE m_hPeer = INVALID_HANDLE_VALUE;
    OVERLAPPED m_ov{};
    char m_buffer[64] = {};
    DWORD m_nImmediate = 0;
};

// The reader's time-outs, {1, 0, 0}: a read ends with what came once the line is idle.
TEST_F(PortCalls, AnIntervalTimeOutEndsAReadWithWhatCame) {
    SetReadTimeouts(1, 0, 0);
    const bool pending = StartRead();
    PeerWrites("0123456789");
    EXPECT_EQ(pending ? ReadOutcome(5000) : m_nImmediate, 10);
    EXPECT_EQ(std::string(m_buffer, 10), "0123456789");
}

// All-zero time-outs: a read waits until its whole buffer is filled.
TEST_F(PortCalls, WithoutTimeOutsAReadWaitsForItsWholeBuffer) {
    SetReadTimeouts(0, 0, 0);
    ASSERT_TRUE(StartRead());
    PeerWrites("0123456789");
    EXPECT_EQ(ReadOutcome(300), 1LL << 30);
}

// A purge with the abort flag ends every pending read at once.
TEST_F(PortCalls, PurgeRxAbortEndsAPendingReadAsAborted) {
    SetReadTimeouts(0, 0, 0);
    ASSERT_TRUE(StartRead());
    ASSERT_TRUE(PurgeComm(m_hPort, PURGE_RXABORT | PURGE_RXCLEAR));
    EXPECT_EQ(ReadOutcome(2000), -static_cast<long long>(ERROR_OPERATION_ABORTED));
}

// The reader's way of ending its pending read, and a cancel of nothing.
TEST_F(PortCalls, CancelEndsAPendingReadAsAborted) {
    SetReadTimeouts(0, 0, 0);
    ASSERT_TRUE(StartRead());
    ASSERT_TRUE(CancelIoEx(m_hPort, &m_ov));
    EXPECT_EQ(ReadOutcome(5000), -static_cast<long long>(ERROR_OPERATION_ABORTED));

    EXPECT_FALSE(CancelIoEx(m_hPort, &m_ov));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_FOUND});
}

// A wait for line events under way ends, with no events, when the mask changes. A driver
// without line events refuses the wait at once; the reader then reads on without them.
TEST_F(PortCalls, AMaskChangeEndsAPendingEventWait) {
    ASSERT_TRUE(SetCommMask(m_hPort, EV_CTS | EV_DSR | EV_BREAK | EV_ERR));
    DWORD word = 0xFFFFu;
    if (!WaitCommEvent(m_hPort, &word, &m_ov) && GetLastError() == ERROR_NOT_SUPPORTED) {
        GTEST_SKIP() << m_portName << " reports no line events";
    }
    ASSERT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    ASSERT_TRUE(SetCommMask(m_hPort, EV_CTS));
    ASSERT_EQ(WaitForSingleObject(m_ov.hEvent, 5000), WAIT_OBJECT_0);
    DWORD done = 0;
    EXPECT_TRUE(GetOverlappedResult(m_hPort, &m_ov, &done, FALSE));
    EXPECT_EQ(word, 0u);
}

} // namespace
