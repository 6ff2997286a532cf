// The remote-port backend against python3-serial's PortManager, over a serial object whose modem
// lines and line state the test drives: what a pty behind ser2net cannot show.

#include "platform/serial/rfc2217/tests/rfc2217_fixture.h"

#include <cstdio>

namespace {

using namespace kestrel::test;
using namespace kestrel::test::rfc2217;

class PortManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/python3", X_OK) != 0 ||
            std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0) {
            GTEST_SKIP() << "python3-serial missing (tools/deps.sh installs it)";
        }
        m_server = std::make_unique<CPortManagerServer>();
        m_port = OpenPort(m_server->Name());
        ASSERT_NE(m_port, INVALID_HANDLE_VALUE) << "open failed with " << GetLastError();
        ASSERT_TRUE(m_server->WaitForLine("connected"));
        ASSERT_TRUE(SetUpLikeEngine(m_port, 19200)) << GetLastError();
    }
    void TearDown() override {
        if (m_port != INVALID_HANDLE_VALUE && m_port != nullptr) {
            CloseHandle(m_port);
        }
    }

    // The next event word, waited for.
    DWORD NextEvent() {
        DWORD word = 0;
        COverlapped op;
        if (!WaitCommEvent(m_port, &word, &op.ov)) {
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
            DWORD n = 0;
            EXPECT_TRUE(op.Signalled()) << "no event came";
            EXPECT_TRUE(GetOverlappedResult(m_port, &op.ov, &n, FALSE));
        }
        return word;
    }

    std::unique_ptr<CPortManagerServer> m_server;
    HANDLE m_port = INVALID_HANDLE_VALUE;
};

TEST_F(PortManager, LineChangesAndLineStatesAreEventsInTheirOrder) {
    ASSERT_TRUE(SetCommMask(m_port, EV_CTS | EV_DSR | EV_RING | EV_RLSD | EV_BREAK | EV_ERR));
    const struct {
        const char* command;
        DWORD event;
    } steps[] = {
        {"cts 1", EV_CTS}, {"dsr 1", EV_DSR},  {"line 16", EV_BREAK}, {"ri 1", EV_RING},
        {"ri 0", EV_RING}, {"cd 1", EV_RLSD},  {"line 8", EV_ERR},    {"line 2", EV_ERR},
        {"cts 0", EV_CTS}, {"line 4", EV_ERR},
    };
    // All sent before any is read: the order is the backend's to keep.
    for (const auto& s : steps) {
        m_server->Command(s.command);
    }
    for (const auto& s : steps) {
        EXPECT_EQ(NextEvent(), s.event) << s.command;
    }
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(m_port, &status));
    EXPECT_EQ(status, MS_DSR_ON | MS_RLSD_ON);
    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(m_port, &errors, &stat));
    EXPECT_EQ(errors, CE_BREAK | CE_FRAME | CE_OVERRUN | CE_RXPARITY);
    ASSERT_TRUE(ClearCommError(m_port, &errors, &stat));
    EXPECT_EQ(errors, 0u);

    // Events outside the mask are not reported, but the levels still are.
    ASSERT_TRUE(SetCommMask(m_port, EV_RLSD));
    m_server->Command("cts 1");
    m_server->Command("cd 0");
    EXPECT_EQ(NextEvent(), EV_RLSD);
    ASSERT_TRUE(GetCommModemStatus(m_port, &status));
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);
}

TEST_F(PortManager, SettingsLinesAndPurgesReachTheServer) {
    ASSERT_TRUE(m_server->WaitForLine("baud 19200"));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(m_port, &dcb));
    dcb.BaudRate = 38400;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    ASSERT_TRUE(SetCommState(m_port, &dcb)) << GetLastError();
    for (const char* line : {"baud 38400", "bytesize 7", "parity E", "stopbits 2"}) {
        EXPECT_TRUE(m_server->WaitForLine(line)) << line;
    }
    DCB got{};
    ASSERT_TRUE(GetCommState(m_port, &got));
    EXPECT_EQ(got.BaudRate, 38400u);
    EXPECT_EQ(got.ByteSize, 7);
    EXPECT_EQ(got.Parity, EVENPARITY);
    EXPECT_EQ(got.StopBits, TWOSTOPBITS);

    const struct {
        DWORD function;
        const char* line;
    } escapes[] = {{CLRDTR, "dtr 0"}, {SETDTR, "dtr 1"},   {CLRRTS, "rts 0"},
                   {SETRTS, "rts 1"}, {SETBREAK, "brk 1"}, {CLRBREAK, "brk 0"}};
    for (const auto& e : escapes) {
        ASSERT_TRUE(EscapeCommFunction(m_port, e.function));
        EXPECT_TRUE(m_server->WaitForLine(e.line)) << e.line;
    }
    ASSERT_TRUE(PurgeComm(m_port, PURGE_RXCLEAR | PURGE_TXCLEAR));
    EXPECT_TRUE(m_server->WaitForLine("purge-in"));
    EXPECT_TRUE(m_server->WaitForLine("purge-out"));

    // A rate the server answers with another value is refused and the port keeps what it had.
    m_server->Command("refuse-baud 4800");
    DCB refused = got;
    refused.BaudRate = 4800;
    EXPECT_FALSE(SetCommState(m_port, &refused));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(GetCommState(m_port, &got));
    EXPECT_EQ(got.BaudRate, 38400u);
}

TEST_F(PortManager, FlowSuspendHoldsDataBothWays) {
    // The server asks us to stop: a write waits until it says go on, and nothing is lost.
    m_server->Command("suspend");
    m_server->Command("send 41");
    std::vector<BYTE> got;
    ASSERT_EQ(ReadAll(m_port, 1, got), ERROR_SUCCESS); // the suspend came before this byte
    const BYTE bytes[3] = {0x42, 0xFF, 0x43};
    COverlapped op;
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(m_port, bytes, sizeof bytes, &n, &op.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    m_server->Command("resume");
    ASSERT_TRUE(op.Signalled());
    ASSERT_TRUE(GetOverlappedResult(m_port, &op.ov, &n, FALSE));
    EXPECT_EQ(n, 3u);
    // The server reports each piece it receives on a line of its own, and TCP may cut the
    // bytes anywhere: what counts is all it received, in order.
    EXPECT_TRUE(WaitUntil([&] { return m_server->DataHex() == "42ff43"; })) << m_server->DataHex();

    // Input nobody reads fills the port's hold: it asks the server to stop, then to go on once
    // the input is read, and every byte arrives.
    std::string hex;
    const std::vector<BYTE> burst = Pattern(96 * 1024, 9);
    for (BYTE b : burst) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    m_server->Post("send " + hex); // done only once the port has read it
    EXPECT_TRUE(m_server->WaitForLine("flow suspend"));
    got.clear();
    ASSERT_EQ(ReadAll(m_port, burst.size(), got), ERROR_SUCCESS);
    EXPECT_TRUE(got == burst);
    EXPECT_TRUE(m_server->WaitForLine("flow resume"));
}

TEST_F(PortManager, ClosedConnectionIsALostDevice) {
    ASSERT_TRUE(SetCommMask(m_port, EV_CTS));
    COverlapped wait;
    DWORD word = 0;
    ASSERT_FALSE(WaitCommEvent(m_port, &word, &wait.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    m_server->Command("send 0102");
    m_server->Command("close");
    ASSERT_TRUE(wait.Signalled());
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(m_port, &wait.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    std::vector<BYTE> got;
    EXPECT_EQ(ReadAll(m_port, 3, got), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(got, (std::vector<BYTE>{1, 2}));
}

} // namespace
