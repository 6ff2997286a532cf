// The remote-port backend against servers as they are in the field: the PortManager server of
// rfc2217_server.py serving each connection with one quirk (answers of other lengths, in another
// order, missing or different; text and a close; a flood before the negotiation).

#include "platform/serial/rfc2217/Rfc2217Port.h"
#include "platform/serial/rfc2217/tests/rfc2217_fixture.h"

#include <cstdio>

namespace {

using namespace kestrel::test;
using namespace kestrel::test::rfc2217;
using namespace std::chrono_literals;
using kestrel::platform::Rfc2217Remark;
using kestrel::platform::SetRfc2217TimeLimits;

// What one quirk's connection is asked, and what must come of it.
struct SQuirk {
    const char* quirk;
    DWORD openError;        // ERROR_SUCCESS: the open succeeds
    const char* openRemark; // the open's Rfc2217Remark, when it fails
    // The settings asked for after the open; the open's own are kept where zero.
    DWORD baud;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
    BYTE flow; // 0 none, 1 RTS/CTS, 2 DSR/DTR
    bool taken;
    const char* remark; // part of the refusal's Rfc2217Remark
    // Anything else the row shows, on the open port.
    void (*then)(HANDLE port, CPortManagerServer& server);
};

void ApplyFlow(DCB& dcb, BYTE flow) {
    dcb.fOutxCtsFlow = flow == 1;
    dcb.fRtsControl = flow == 1 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = flow == 2;
    dcb.fDtrControl = flow == 2 ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
}

class Rfc2217Quirks : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/python3", X_OK) != 0 ||
            std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0) {
            GTEST_SKIP() << "python3-serial missing (tools/deps.sh installs it)";
        }
        // Bounds short enough that a missing answer costs little, long enough for Python.
        SetRfc2217TimeLimits(1500ms, 500ms);
    }
    void TearDown() override { SetRfc2217TimeLimits(0ms, 0ms); }
};

TEST_F(Rfc2217Quirks, EveryServerInTheTableIsUsableOrSaysWhy) {
    static const SQuirk quirks[] = {
        // GetState reports the server's rate from the open on; the server's offer of the com
        // port option is refused; DSR/DTR flow, which it never confirms, is refused.
        {"none", ERROR_SUCCESS, "", 57600, 8, NOPARITY, ONESTOPBIT, 2, false,
         "The server did not confirm DSR flow control.",
         [](HANDLE, CPortManagerServer& server) {
             std::string answer;
             EXPECT_TRUE(server.WaitForLine(
                 [](const std::string& l) { return l.rfind("client d", 0) == 0; }, &answer));
             EXPECT_EQ(answer, "client dont 44");
         }},
        {"baud1", ERROR_SUCCESS, "", 115200, 8, NOPARITY, ONESTOPBIT, 0, true, "", nullptr},
        {"baud8", ERROR_SUCCESS, "", 38400, 8, NOPARITY, ONESTOPBIT, 0, true, "", nullptr},
        {"reorder", ERROR_SUCCESS, "", 19200, 7, EVENPARITY, TWOSTOPBITS, 1, true, "", nullptr},
        {"keep-8-bits", ERROR_SUCCESS, "", 0, 7, EVENPARITY, ONESTOPBIT, 0, false,
         "The server kept 8 data bits when 7 were asked.", nullptr},
        {"no-stop", ERROR_SUCCESS, "", 0, 8, NOPARITY, TWOSTOPBITS, 0, false,
         "The server did not answer the stop-bits request within 0.5 s.", nullptr},
        // A server that answers no SET-CONTROL at all applies it; one that answers another
        // state refuses it.
        {"no-control", ERROR_SUCCESS, "", 0, 8, NOPARITY, ONESTOPBIT, 1, true, "", nullptr},
        {"flow-none", ERROR_SUCCESS, "", 0, 8, NOPARITY, ONESTOPBIT, 1, false,
         "The server answered no flow control when RTS/CTS flow control was asked.", nullptr},
        {"dtr-off", ERROR_SUCCESS, "", 0, 8, NOPARITY, ONESTOPBIT, 0, false,
         "The server answered DTR off when DTR on was asked.", nullptr},
        // 320 KiB before the answers: the open reads on (what the hold cannot take, beyond four
        // times its 64 KiB, is an overrun) and finds the answers.
        {"flood", ERROR_SUCCESS, "", 0, 8, NOPARITY, ONESTOPBIT, 0, true, "",
         [](HANDLE port, CPortManagerServer&) {
             std::vector<BYTE> got;
             ASSERT_EQ(ReadAll(port, 256 * 1024, got), ERROR_SUCCESS);
             bool same = true;
             for (std::size_t i = 0; i < got.size(); ++i) {
                 same = same && got[i] == static_cast<BYTE>(i % 251);
             }
             EXPECT_TRUE(same) << "the payload before the answers was not kept in order";
             DWORD errors = 0;
             COMSTAT stat{};
             ASSERT_TRUE(ClearCommError(port, &errors, &stat));
             EXPECT_EQ(errors & CE_RXOVER, static_cast<DWORD>(CE_RXOVER));
         }},
        {"text-close", ERROR_DEVICE_NOT_CONNECTED, "The server said: Port already in use", 0, 0, 0,
         0, 0, false, "", nullptr},
        // The settings are answered, then the connection is gone: the settings or the line
        // raise after them report it.
        {"close-after-settings", ERROR_SUCCESS, "", 0, 8, NOPARITY, ONESTOPBIT, 0, false, "",
         nullptr},
    };
    CPortManagerServer server;
    for (const SQuirk& q : quirks) {
        SCOPED_TRACE(q.quirk);
        server.Command(std::string("quirk ") + q.quirk);
        server.Command("set-baud 57600");
        const HANDLE port = OpenPort(server.Name());
        if (q.openError != ERROR_SUCCESS) {
            EXPECT_EQ(port, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), q.openError);
            EXPECT_EQ(Rfc2217Remark(server.Name()), q.openRemark);
            continue;
        }
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        DCB opened{};
        opened.DCBlength = sizeof opened;
        ASSERT_TRUE(GetCommState(port, &opened));
        EXPECT_EQ(opened.BaudRate, 57600u) << "not the server's rate at open";
        COMMTIMEOUTS t{1, 0, 0, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(port, &t));

        DCB dcb = opened;
        dcb.BaudRate = q.baud != 0 ? q.baud : opened.BaudRate;
        dcb.ByteSize = q.byteSize;
        dcb.Parity = q.parity;
        dcb.StopBits = q.stopBits;
        ApplyFlow(dcb, q.flow);
        const bool set = SetCommState(port, &dcb) && EscapeCommFunction(port, SETDTR);
        const DWORD error = GetLastError();
        DCB after{};
        after.DCBlength = sizeof after;
        ASSERT_TRUE(GetCommState(port, &after));
        if (std::string(q.quirk) == "close-after-settings") {
            EXPECT_FALSE(set);
            EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
        } else if (q.taken) {
            EXPECT_TRUE(set) << error << ": " << Rfc2217Remark(server.Name());
            EXPECT_EQ(after.BaudRate, dcb.BaudRate);
            EXPECT_EQ(after.ByteSize, dcb.ByteSize);
            EXPECT_EQ(after.Parity, dcb.Parity);
            EXPECT_EQ(after.StopBits, dcb.StopBits);
            EXPECT_EQ(after.fOutxCtsFlow, dcb.fOutxCtsFlow);
            EXPECT_EQ(Rfc2217Remark(server.Name()), "");
        } else {
            EXPECT_FALSE(set);
            EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
            EXPECT_NE(Rfc2217Remark(server.Name()).find(q.remark), std::string::npos)
                << Rfc2217Remark(server.Name());
            // The read-back shows what the server kept: the settings from before.
            EXPECT_EQ(after.BaudRate, opened.BaudRate);
            EXPECT_EQ(after.ByteSize, opened.ByteSize);
            EXPECT_EQ(after.Parity, opened.Parity);
            EXPECT_EQ(after.fOutxCtsFlow, opened.fOutxCtsFlow);
            EXPECT_EQ(after.fOutxDsrFlow, opened.fOutxDsrFlow);
        }
        if (q.then != nullptr) {
            q.then(port, server);
        }
        CloseHandle(port);
        ASSERT_TRUE(server.WaitForLine("disconnected"));
    }
}

} // namespace
