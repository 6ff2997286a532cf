// The serial services' debug trail: one line per call with its arguments and result, the caller's
// last error kept, and the switch back to the start-up setting.

#include "platform/serial/Comm.h"
#include "platform/serial/CommTrail.h"
#include "platform/sync/Sync.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using kestrel::platform::CommTrailOn;
using kestrel::platform::SetCommTrailSink;

// SetUp routes every trail line into m_lines; TearDown installs an empty sink, which the last test
// shows switches the trail back to its start-up setting.
class CommTrailTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetCommTrailSink([this](const std::string& line) {
            // The lock keeps m_lines consistent between the sink appending and LineOf scanning.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    void TearDown() override { SetCommTrailSink({}); }

    // The one line of `call`, or "" when there is not exactly one.
    std::string LineOf(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string found;
        int count = 0;
        for (const std::string& line : m_lines) {
            // The leading space and the opening parenthesis keep a call name from matching inside
            // a longer name.
            if (line.find(" " + call + "(") != std::string::npos) {
                found = line;
                ++count;
            }
        }
        // A call traced twice or never yields "", so the Holds checks that follow fail and print
        // the empty line.
        return count == 1 ? found : "";
    }

    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

bool Holds(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
}

TEST_F(CommTrailTest, EachCallShowsItsArgumentsAndResult) {
    // vnull0 is one end of the virtual pair, so this test needs no device.
    const HANDLE h = CreateFileA("vnull0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = 19200;
    dcb.ByteSize = 7;
    // EVENPARITY is 2, which the trail prints as parity=2.
    dcb.Parity = EVENPARITY;
    ASSERT_TRUE(SetCommState(h, &dcb));
    ASSERT_TRUE(EscapeCommFunction(h, SETDTR));
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const BYTE bytes[] = {0x41, 0x42, 0xFF};
    DWORD done = 0;
    const BOOL wrote = WriteFile(h, bytes, sizeof bytes, &done, &ov);
    // The write may finish at once or pend; GetOverlappedResult with bWait TRUE waits in both
    // cases, and each call gets its own trail line.
    ASSERT_TRUE(wrote || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &done, TRUE));
    CloseHandle(ov.hEvent);
    ASSERT_TRUE(CloseHandle(h));

    const std::string open = LineOf("CreateFileA");
    EXPECT_TRUE(Holds(open, "\"vnull0\") = TRUE")) << open;
    // rfind at position 0 tests that the line starts with "serial ".
    EXPECT_EQ(open.rfind("serial ", 0), 0U) << open;
    const std::string set = LineOf("SetCommState");
    EXPECT_TRUE(Holds(set, "baud=19200 bits=7 parity=2")) << set;
    EXPECT_TRUE(Holds(set, ") = TRUE")) << set;
    EXPECT_TRUE(Holds(LineOf("GetCommState"), "= TRUE baud=")) << LineOf("GetCommState");
    EXPECT_TRUE(Holds(LineOf("EscapeCommFunction"), ", SETDTR) = TRUE"))
        << LineOf("EscapeCommFunction");
    // PURGE_RXCLEAR | PURGE_TXCLEAR is 0x8 | 0x4 = 0xc, printed in hex.
    EXPECT_TRUE(Holds(LineOf("PurgeComm"), "flags=0xc) = TRUE")) << LineOf("PurgeComm");
    const std::string write = LineOf("WriteFile");
    // Payload bytes appear as upper-case hex inside brackets, after the size.
    EXPECT_TRUE(Holds(write, "size=3 [41 42 FF] ov=")) << write;
    EXPECT_TRUE(Holds(LineOf("GetOverlappedResult"), "= TRUE transferred=3"))
        << LineOf("GetOverlappedResult");
}

TEST_F(CommTrailTest, FailuresShowTheErrorAndKeepItForTheCaller) {
    const HANDLE missing = CreateFileA("/nonexistent/ttyTrail", GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    // GetLastError is read after the trail line was written, so this shows the tracing did not
    // overwrite the caller's error; error=2 is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(Holds(LineOf("CreateFileA"), "= FALSE error=2")) << LineOf("CreateFileA");

    DWORD lines = 0;
    EXPECT_FALSE(GetCommModemStatus(missing, &lines));
    // The invalid handle from the failed open gives ERROR_INVALID_HANDLE, traced as error=6.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(Holds(LineOf("GetCommModemStatus"), "= FALSE error=6"))
        << LineOf("GetCommModemStatus");
}

TEST_F(CommTrailTest, RemovingTheSinkSwitchesTheTrailOff) {
    // SetUp's sink is what turns the trail on here.
    ASSERT_TRUE(CommTrailOn());
    SetCommTrailSink({});
    // This test program is not started with KESTREL_TRACE_SERIAL, so the start-up setting is off.
    EXPECT_FALSE(CommTrailOn());
}

} // namespace
