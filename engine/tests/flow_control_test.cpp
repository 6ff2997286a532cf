// Flow control: the choice goes through the port's profile section and the settings path to the
// device (the DCB of the virtual pair, the termios flags of a pty), while connected too, and the
// DSR/DTR handshake that terminal devices do not have is refused as a refused baud rate is.

#include "engine/tests/reader_harness.h"

namespace kestrel::test {
namespace {

class FlowControlTest : public CVnullTest {
protected:
    static void SetFlow(CKestrelDoc* doc, BYTE flow) {
        PortSettings settings = doc->Settings();
        settings.flowControl = flow;
        doc->SetSettings(settings);
    }
};

TEST_F(FlowControlTest, ChoiceIsRememberedAndReachesTheDevice) {
    const struct {
        int stored;
        BYTE flow; // as the document takes it back
        DWORD cts, dsr, dtrControl, rtsControl, outX, inX;
    } cases[] = {
        {FLOW_RTSCTS, FLOW_RTSCTS, 1, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, 0, 0},
        {FLOW_DSRDTR, FLOW_DSRDTR, 0, 1, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, 0, 0},
        {FLOW_XONXOFF, FLOW_XONXOFF, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 1, 1},
        {FLOW_NONE, FLOW_NONE, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 0, 0},
        {7, FLOW_NONE, 0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 0, 0}, // an edited profile
    };
    {
        CKestrelDoc* fresh = NewDoc("vnull0");
        EXPECT_EQ(fresh->Settings().flowControl, FLOW_NONE) << "nothing stored yet";
        EXPECT_FALSE(m_host.HasProfileKey("recent.vnull0", "flow"));
        DeleteDoc(fresh);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        m_host.SetProfileInt("recent.vnull0", "flow", c.stored);
        CKestrelDoc* doc = NewDoc("vnull0");
        EXPECT_EQ(doc->Settings().flowControl, c.flow);
        doc->SaveSettings();
        EXPECT_EQ(m_host.GetProfileInt("recent.vnull0", "flow", -1), c.flow);

        ASSERT_NE(doc->OpenPort(), nullptr);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(doc->m_port.hPort, &dcb));
        EXPECT_EQ(dcb.fOutxCtsFlow, c.cts);
        EXPECT_EQ(dcb.fOutxDsrFlow, c.dsr);
        EXPECT_EQ(dcb.fDtrControl, c.dtrControl);
        EXPECT_EQ(dcb.fRtsControl, c.rtsControl);
        EXPECT_EQ(dcb.fOutX, c.outX);
        EXPECT_EQ(dcb.fInX, c.inX);
        EXPECT_EQ(dcb.BaudRate, 9600u) << "the other settings are untouched";
        DeleteDoc(doc);
    }
}

TEST_F(FlowControlTest, TerminalTakesFlowControlWhileConnectedAndRefusesDsrDtr) {
    CPty& pty = NewPty();
    CKestrelDoc* doc = OpenDoc(pty.Path());
    const struct {
        BYTE flow;
        tcflag_t cflag;
        tcflag_t iflag;
    } taken[] = {
        {FLOW_RTSCTS, CRTSCTS, 0},
        {FLOW_XONXOFF, 0, IXON | IXOFF},
        {FLOW_NONE, 0, 0},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(int{c.flow});
        SetFlow(doc, c.flow);
        doc->ApplyConnectedSettings();
        ASSERT_TRUE(doc->IsConnected());
        termios t{};
        ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
        EXPECT_EQ(t.c_cflag & CRTSCTS, c.cflag);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iflag);
    }
    EXPECT_TRUE(m_host.Boxes().empty());

    // Refused while connected (the port is disconnected, the window told) and at connect.
    const std::string refusal = "Unable to apply port settings\n\n" + pty.Path() +
                                ": the driver refused DSR/DTR flow control.\nLinux serial drivers "
                                "have no DSR/DTR handshake: choose flow control None, RTS/CTS or "
                                "XON/XOFF.";
    SetFlow(doc, FLOW_DSRDTR);
    doc->ApplyConnectedSettings();
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(View(doc).m_nDisconnected, 1);
    EXPECT_EQ(doc->OpenPort(), nullptr);
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(m_host.Boxes(), (std::vector<std::string>{refusal, refusal}));
    // Nothing holds the port: another choice connects.
    SetFlow(doc, FLOW_RTSCTS);
    EXPECT_NE(doc->OpenPort(), nullptr);
}

} // namespace
} // namespace kestrel::test
