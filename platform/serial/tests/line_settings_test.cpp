// The one check of line settings: what a UART can and cannot carry, and every backend (terminal
// device, virtual pair, remote port) refusing the same impossible settings with the same error,
// keeping the settings it had.

#include "platform/serial/Comm.h"
#include "platform/serial/core/LineSettings.h"
#include "platform/serial/rfc2217/tests/rfc2217_fixture.h"
#include "platform/serial/virtual/VirtualPort.h"
#include "tests/support/Overlapped.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

using kestrel::test::OpenPort;

// One line setting to try and whether a UART can carry it.
struct SLineCase {
    const char* name;
    DWORD baud;
    BYTE bits;
    BYTE parity;
    BYTE stop;
    bool valid;
};

// The valid cases cover every data width from 5 to 8, every parity code, and a rate outside the
// standard table (14400). The invalid cases cover zero baud, widths outside 5..8, parity and stop
// codes past their ranges, 1.5 stop bits with anything but 5 data bits, and 2 stop bits with 5.
constexpr SLineCase kCases[] = {
    {"8N1", 9600, 8, NOPARITY, ONESTOPBIT, true},
    {"7E2", 115200, 7, EVENPARITY, TWOSTOPBITS, true},
    {"6O2", 300, 6, ODDPARITY, TWOSTOPBITS, true},
    {"5N1.5", 110, 5, NOPARITY, ONE5STOPBITS, true},
    {"5M1", 50, 5, MARKPARITY, ONESTOPBIT, true},
    {"8S1 at a rate outside the table", 14400, 8, SPACEPARITY, ONESTOPBIT, true},
    {"rate 0", 0, 8, NOPARITY, ONESTOPBIT, false},
    {"4 data bits", 9600, 4, NOPARITY, ONESTOPBIT, false},
    {"9 data bits", 9600, 9, NOPARITY, ONESTOPBIT, false},
    {"parity code 5", 9600, 8, 5, ONESTOPBIT, false},
    {"stop code 3", 9600, 8, NOPARITY, 3, false},
    {"1.5 stop with 6 data", 9600, 6, EVENPARITY, ONE5STOPBITS, false},
    {"1.5 stop with 8 data", 9600, 8, NOPARITY, ONE5STOPBITS, false},
    {"2 stop with 5 data", 9600, 5, NOPARITY, TWOSTOPBITS, false},
};

// The DCB is taken by value, so the caller's copy (often the port's current state) is untouched;
// only the four line fields change.
DCB WithLine(DCB dcb, const SLineCase& c) {
    dcb.BaudRate = c.baud;
    dcb.ByteSize = c.bits;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    return dcb;
}

TEST(LineSettings, WhatAUartCanCarry) {
    DCB base{};
    // base is zero apart from its length, so the cases differ only in the four line fields.
    base.DCBlength = sizeof base;
    for (const SLineCase& c : kCases) {
        EXPECT_EQ(kestrel::platform::CheckLineSettings(WithLine(base, c)),
                  c.valid ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER)
            << c.name;
    }
}

// Every impossible case is refused with ERROR_INVALID_PARAMETER and leaves the port's settings
// as they were; the port is closed afterwards.
void ExpectRefusesTheImpossible(HANDLE port) {
    // An ASSERT in a void helper returns from the helper only; the failure is still recorded for
    // the test.
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << "open failed with " << GetLastError();
    DCB before{};
    before.DCBlength = sizeof before;
    ASSERT_TRUE(GetCommState(port, &before));
    for (const SLineCase& c : kCases) {
        if (c.valid) {
            continue;
        }
        DCB asked = WithLine(before, c);
        // Cleared first so that an error left by an earlier call cannot make the check pass.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetCommState(port, &asked)) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.name;
        DCB after{};
        after.DCBlength = sizeof after;
        ASSERT_TRUE(GetCommState(port, &after)) << c.name;
        EXPECT_EQ(after.BaudRate, before.BaudRate) << c.name;
        EXPECT_EQ(after.ByteSize, before.ByteSize) << c.name;
        EXPECT_EQ(after.Parity, before.Parity) << c.name;
        EXPECT_EQ(after.StopBits, before.StopBits) << c.name;
    }
    // The helper closes the handle for every backend, so each test passes in a freshly opened port
    // and does not close it itself.
    EXPECT_TRUE(CloseHandle(port));
}

TEST(LineSettingsRefused, TerminalDevice) {
    kestrel::test::CPty pty;
    ASSERT_TRUE(pty.Ok()) << pty.Error();
    ExpectRefusesTheImpossible(OpenPort(pty.Path()));
}

TEST(LineSettingsRefused, VirtualPair) {
    ExpectRefusesTheImpossible(OpenPort("vnull0"));
    // The virtual cable lives for the whole process, so it is reset for the tests that follow.
    EXPECT_TRUE(kestrel::vnull::ResetCable());
}

TEST(LineSettingsRefused, RemotePort) {
    // std::system returns nonzero when python3 cannot import serial.rfc2217, and the test then
    // skips.
    if (access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-serial missing (tools/deps.sh installs it)";
    }
    // The server takes any settings: whatever is refused, the backend refused.
    auto server = std::make_unique<kestrel::test::rfc2217::CPortManagerServer>();
    ExpectRefusesTheImpossible(OpenPort(server->Name()));
}

} // namespace
