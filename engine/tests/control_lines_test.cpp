// The user's control of the line: DTR and RTS set by hand and a break of a chosen length, seen at
// the far end of the virtual pair, as the terminal backend's ioctls, and as a remote port's
// SET-CONTROL commands; lines under handshake control and ports not connected turn them away, and
// a lowered line stays lowered when other settings change.

#include "engine/tests/reader_harness.h"
#include "platform/serial/rfc2217/tests/rfc2217_fixture.h"
#include "platform/serial/termios/TermiosLineIoctl.h"

#include <mutex>
#include <sys/ioctl.h>

namespace kestrel::test {
namespace {

using Clock = std::chrono::steady_clock;

class ControlLinesTest : public CVnullTest {
protected:
    // Pumps until the document's window shows `lines` as its modem status.
    bool WaitForShownLines(CKestrelDoc* doc, DWORD lines) {
        return m_host.PumpUntil([&] {
            const std::vector<DWORD>& shown = View(doc).m_modemChecks;
            return !shown.empty() && shown.back() == lines;
        });
    }
    static void ApplyFlow(CKestrelDoc* doc, BYTE flow) {
        PortSettings settings = doc->Settings();
        settings.flowControl = flow;
        doc->SetSettings(settings);
        doc->ApplyConnectedSettings();
    }
};

constexpr DWORD kAllLines = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;

TEST_F(ControlLinesTest, DtrRtsAndBreakShowAtTheFarEndOfTheVirtualPair) {
    CKestrelDoc* near = OpenDoc("vnull0");
    CKestrelDoc* far = OpenDoc("vnull1");
    EXPECT_TRUE(near->DtrState());
    EXPECT_TRUE(near->RtsState());
    ASSERT_TRUE(WaitForShownLines(far, kAllLines));

    // DTR of one end is DSR and RLSD of the other; RTS is CTS.
    const struct Step {
        const char* what;
        BOOL (CKestrelDoc::*set)(bool);
        bool on;
        Texts farEntries;
        DWORD farLines;
    } steps[] = {
        {"DTR down", &CKestrelDoc::SetDtr, false, {"<dsr>", "<rlsd>", "<rlsd>"}, MS_CTS_ON},
        {"RTS down", &CKestrelDoc::SetRts, false, {"<cts>"}, 0},
        {"RTS up", &CKestrelDoc::SetRts, true, {"<CTS>"}, MS_CTS_ON},
        {"DTR up", &CKestrelDoc::SetDtr, true, {"<DSR>", "<RLSD>", "<RLSD>"}, kAllLines},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::uint64_t before = far->GetTraceCount();
        ASSERT_TRUE((near->*step.set)(step.on));
        const bool dtr = step.set == &CKestrelDoc::SetDtr;
        EXPECT_EQ(dtr ? near->DtrState() : near->RtsState(), step.on);
        ASSERT_TRUE(WaitForEntries(far, static_cast<DWORD>(before + step.farEntries.size())));
        EXPECT_EQ(EntriesFrom(far, before), step.farEntries);
        EXPECT_TRUE(WaitForShownLines(far, step.farLines));
    }

    // The user's break holds the line for the time asked: the byte queued behind it can only
    // leave once it has been cleared.
    const std::uint64_t before = far->GetTraceCount();
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(near->SendBreak(250));
    const BYTE after = 0x58;
    ASSERT_TRUE(near->QueueSendBytes(&after, 1));
    ASSERT_TRUE(WaitForEntries(far, static_cast<DWORD>(before + 3)));
    const Clock::time_point arrived = Clock::now();
    EXPECT_EQ(EntriesFrom(far, before), (Texts{"<BRK>", "<BRK>", "58 "}));
    EXPECT_GE(arrived - asked, 250ms);

    // Disconnected: both lines shown down, and nothing more is taken.
    ASSERT_TRUE(near->ClosePort());
    EXPECT_FALSE(near->DtrState());
    EXPECT_FALSE(near->RtsState());
    EXPECT_FALSE(near->SetDtr(true));
    EXPECT_FALSE(near->SetRts(true));
    EXPECT_FALSE(near->SendBreak());
    EXPECT_FALSE(near->DtrState());
}

// A line under handshake control is the driver's: the user cannot set it, the other one still.
TEST_F(ControlLinesTest, HandshakeLinesAreTurnedAway) {
    CKestrelDoc* doc = OpenDoc("vnull0");
    const struct {
        BYTE flow;
        BOOL dtr;
        BOOL rts;
    } cases[] = {
        {FLOW_RTSCTS, TRUE, FALSE},
        {FLOW_DSRDTR, FALSE, TRUE},
        {FLOW_XONXOFF, TRUE, TRUE},
        {FLOW_NONE, TRUE, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.flow});
        ApplyFlow(doc, c.flow);
        ASSERT_TRUE(doc->IsConnected());
        EXPECT_EQ(doc->SetDtr(true), c.dtr);
        EXPECT_EQ(doc->SetRts(true), c.rts);
    }
}

// SetCommState raises an enabled line: one the user lowered must not come back up because the
// baud rate changed.
TEST_F(ControlLinesTest, LoweredLinesStayDownWhenSettingsChange) {
    CVnullPeer far(1);
    CKestrelDoc* doc = OpenDoc("vnull0");
    ASSERT_TRUE(doc->SetDtr(false));
    ASSERT_TRUE(doc->SetRts(false));
    ASSERT_TRUE(WaitUntil([&] { return far.ModemStatus() == 0; }));
    PortSettings settings = doc->Settings();
    settings.baudRate = 19200;
    doc->SetSettings(settings);
    doc->ApplyConnectedSettings();
    ASSERT_TRUE(doc->IsConnected());
    EXPECT_EQ(far.ModemStatus(), 0u);
    ASSERT_TRUE(doc->SetRts(true));
    EXPECT_TRUE(WaitUntil([&] { return far.ModemStatus() == MS_CTS_ON; }));
}

// Stands in for a UART's modem lines on a pty, which has none: records every line ioctl that the
// terminal backend makes and keeps the DTR and RTS bits as a device would.
class CLineIoctlRecorder {
public:
    struct SCall {
        unsigned long request;
        int bits;
        Clock::time_point at;
        bool operator==(const SCall& other) const {
            return request == other.request && bits == other.bits;
        }
        friend void PrintTo(const SCall& call, std::ostream* os) {
            *os << "{request 0x" << std::hex << call.request << ", bits 0x" << call.bits << "}";
        }
    };

    CLineIoctlRecorder() {
        kestrel::platform::SetLineIoctlStandIn(
            [this](int, unsigned long request, int* bits) { return Answer(request, bits); });
    }
    ~CLineIoctlRecorder() { kestrel::platform::SetLineIoctlStandIn({}); }
    CLineIoctlRecorder(const CLineIoctlRecorder&) = delete;
    CLineIoctlRecorder& operator=(const CLineIoctlRecorder&) = delete;

    // The calls since the last Take, TIOCMGET left out (the backend polls it).
    std::vector<SCall> Take() {
        std::lock_guard lock(m_cs);
        return std::exchange(m_calls, {});
    }
    std::size_t Count() {
        std::lock_guard lock(m_cs);
        return m_calls.size();
    }
    int Lines() {
        std::lock_guard lock(m_cs);
        return m_nLines;
    }

private:
    int Answer(unsigned long request, int* bits) {
        std::lock_guard lock(m_cs);
        if (request == TIOCMGET) {
            *bits = m_nLines;
            return 0;
        }
        const bool isBreak = request == TIOCSBRK || request == TIOCCBRK;
        m_calls.push_back({request, isBreak ? 0 : *bits, Clock::now()});
        if (request == TIOCMBIS) {
            m_nLines |= *bits;
        } else if (request == TIOCMBIC) {
            m_nLines &= ~*bits;
        }
        return 0;
    }

    std::mutex m_cs;
    std::vector<SCall> m_calls;
    int m_nLines = 0;
};

TEST_F(ControlLinesTest, TerminalBackendDrivesTheLinesAndTheBreakWithIoctls) {
    CLineIoctlRecorder device;
    CPty& pty = NewPty();
    CKestrelDoc* doc = OpenDoc(pty.Path());
    EXPECT_EQ(device.Lines(), TIOCM_DTR | TIOCM_RTS) << "connect raises both";
    device.Take();

    using Calls = std::vector<CLineIoctlRecorder::SCall>;
    const auto step = [&](const char* what, const std::function<void()>& act, std::size_t count,
                          const Calls& calls, int lines) {
        SCOPED_TRACE(what);
        act();
        ASSERT_TRUE(WaitUntil([&] { return device.Count() >= count; }));
        EXPECT_EQ(device.Take(), calls);
        EXPECT_EQ(device.Lines(), lines);
    };
    step(
        "DTR down", [&] { ASSERT_TRUE(doc->SetDtr(false)); }, 1, {{TIOCMBIC, TIOCM_DTR, {}}},
        TIOCM_RTS);
    step(
        "RTS down", [&] { ASSERT_TRUE(doc->SetRts(false)); }, 1, {{TIOCMBIC, TIOCM_RTS, {}}}, 0);
    step(
        "new baud rate",
        [&] {
            PortSettings settings = doc->Settings();
            settings.baudRate = 19200;
            doc->SetSettings(settings);
            doc->ApplyConnectedSettings();
        },
        1, {{TIOCMBIC, TIOCM_DTR | TIOCM_RTS, {}}}, 0);
    step(
        "RTS up", [&] { ASSERT_TRUE(doc->SetRts(true)); }, 1, {{TIOCMBIS, TIOCM_RTS, {}}},
        TIOCM_RTS);

    ASSERT_TRUE(doc->SendBreak(250));
    ASSERT_TRUE(WaitUntil([&] { return device.Count() >= 2; }));
    const Calls breakCalls = device.Take();
    ASSERT_EQ(breakCalls, (Calls{{TIOCSBRK, 0, {}}, {TIOCCBRK, 0, {}}}));
    EXPECT_GE(breakCalls[1].at - breakCalls[0].at, 250ms);

    // Disconnecting drops DTR, then the lines go back to what the device had before (both down).
    ASSERT_TRUE(doc->ClosePort());
    const Calls closing = device.Take();
    ASSERT_FALSE(closing.empty());
    EXPECT_EQ(closing.front(), (CLineIoctlRecorder::SCall{TIOCMBIC, TIOCM_DTR, {}}));
    EXPECT_TRUE(WaitUntil([&] { return device.Lines() == 0; }));
    EXPECT_TRUE(m_host.Boxes().empty());
}

TEST_F(ControlLinesTest, RemotePortGetsLinesBreaksAndFlowControlAsSetControl) {
    if (std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-serial missing (tools/deps.sh installs it)";
    }
    rfc2217::CPortManagerServer server;
    CKestrelDoc* doc = NewDoc(server.Name());
    PortSettings settings = doc->Settings();
    settings.flowControl = FLOW_RTSCTS;
    doc->SetSettings(settings);
    ASSERT_NE(doc->OpenPort(), nullptr);
    ASSERT_TRUE(server.WaitForLine("rtscts 1"));
    ASSERT_TRUE(server.WaitForLine("rts 1")); // connect raises both
    EXPECT_FALSE(doc->SetRts(false)) << "RTS belongs to the handshake";

    ASSERT_TRUE(doc->SetDtr(false));
    EXPECT_TRUE(server.WaitForLine("dtr 0"));
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(doc->SendBreak(250));
    EXPECT_TRUE(server.WaitForLine("brk 1"));
    EXPECT_TRUE(server.WaitForLine("brk 0"));
    EXPECT_GE(Clock::now() - asked, 250ms);

    ApplyFlow(doc, FLOW_NONE);
    ASSERT_TRUE(doc->IsConnected());
    EXPECT_TRUE(server.WaitForLine("rtscts 0"));
    // The lowered DTR stays down; RTS is the user's again.
    EXPECT_TRUE(server.WaitForLine("dtr 0"));
    ASSERT_TRUE(doc->SetRts(false));
    EXPECT_TRUE(server.WaitForLine("rts 0"));
    ApplyFlow(doc, FLOW_XONXOFF);
    EXPECT_TRUE(server.WaitForLine("xonxoff 1"));
}

} // namespace
} // namespace kestrel::test
