// Flow control on a terminal device: RTS/CTS and XON/XOFF reach the kernel's flags, and the
// DSR/DTR handshake, which the kernel does not have, is refused with the device left as it was.

#include "platform/serial/termios/TermiosSettings.h"
#include "platform/serial/termios/tests/termios_fixture.h"

#include <termios.h>

namespace {

using namespace kestrel::platform;
using namespace kestrel::test;

class TermiosFlow : public CEnginePortTest {
protected:
    // The pty must exist before the port is opened; the opener also sets the engine's read
    // time-outs.
    void SetUp() override {
        ASSERT_FALSE(pty.Path().empty());
        OpenEnginePort(pty.Path());
    }
    DCB State() {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        EXPECT_TRUE(GetCommState(port, &dcb));
        return dcb;
    }
    // Reads the slave's termios straight from the kernel, not through GetCommState.
    termios Kernel() {
        termios t{};
        EXPECT_EQ(tcgetattr(pty.Slave(), &t), 0);
        return t;
    }

    CTermiosPty pty;
};

TEST_F(TermiosFlow, HardwareAndSoftwareFlowReachTheKernelAndDsrDtrIsRefused) {
    DCB dcb = State();
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
    // CTS output flow with the RTS handshake has to set CRTSCTS.
    EXPECT_EQ(Kernel().c_cflag & CRTSCTS, tcflag_t{CRTSCTS});
    dcb.fOutxCtsFlow = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
    // Moving to XON/XOFF has to clear CRTSCTS and set both IXON and IXOFF.
    const termios soft = Kernel();
    EXPECT_EQ(soft.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(soft.c_iflag & (IXON | IXOFF), tcflag_t{IXON | IXOFF});

    // The state after software flow is what every refused attempt must leave unchanged.
    const DCB kept = State();
    const struct {
        const char* what;
        DWORD outxDsr;
        DWORD dtrControl;
    } refused[] = {
        {"DSR output flow", 1, DTR_CONTROL_ENABLE},
        {"DTR input handshake", 0, DTR_CONTROL_HANDSHAKE},
        {"both", 1, DTR_CONTROL_HANDSHAKE},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        DCB asked = kept;
        asked.fOutxDsrFlow = r.outxDsr;
        asked.fDtrControl = r.dtrControl;
        // The rate changes too, so any partial apply would show in after.BaudRate.
        asked.BaudRate = 19200;
        EXPECT_FALSE(SetCommState(port, &asked));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        const DCB after = State();
        EXPECT_EQ(after.BaudRate, kept.BaudRate) << "nothing of the refused settings was taken";
        EXPECT_EQ(after.fOutxDsrFlow, 0u);
        EXPECT_EQ(after.fDtrControl, DTR_CONTROL_ENABLE);
        const termios t = Kernel();
        // IXON|IXOFF still set shows the kernel's record was not rewritten by the refused call.
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t{IXON | IXOFF});
    }
}

} // namespace
