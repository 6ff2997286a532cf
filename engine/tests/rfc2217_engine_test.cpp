// Remote ports in the engine: a link between a remote port (python3-serial's PortManager, lines
// driven by the test) and the virtual pair forwards bytes and line changes both ways; servers
// that close while connecting, or refuse a setting, are messages that say why; and a ser2net
// that dies mid-stream is a lost connection with the trace kept whole.

#include "engine/tests/reader_harness.h"
#include "platform/serial/rfc2217/Rfc2217Port.h"
#include "platform/serial/rfc2217/tests/rfc2217_fixture.h"

namespace kestrel::test {
namespace {

using rfc2217::CPortManagerServer;
using rfc2217::CSer2net;

class RemoteLinkTest : public CVnullTest {};

TEST_F(RemoteLinkTest, RemotePortAndVirtualPairForwardBothWays) {
    if (std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-serial missing (tools/deps.sh installs it)";
    }
    CPortManagerServer server;
    CVnullPeer far(1, EV_BREAK);
    CKestrelDoc* remote = OpenDoc(server.Name(), 19200);
    ASSERT_TRUE(server.WaitForLine("connected"));
    CKestrelDoc* local = OpenDoc("vnull0", 19200);
    far.SetBaud(19200);
    Link(remote, local);
    Link(local, remote);
    // Connecting raised the virtual port's lines; lowered, the forwarded requests show.
    ASSERT_TRUE(EscapeCommFunction(local->m_port.hPort, CLRRTS));
    ASSERT_TRUE(EscapeCommFunction(local->m_port.hPort, CLRDTR));
    ASSERT_TRUE(WaitUntil([&] { return far.ModemStatus() == 0; }));

    const struct Step {
        const char* command;
        Texts own;
        Texts forwarded;
        DWORD farLines; // the far end's modem status after the step
    } steps[] = {
        {"send 41ff00", {"41 ", "FF ", "00 "}, {"(41) ", "(FF) ", "(00) "}, 0},
        {"cts 1", {"<CTS>"}, {"(RTS) "}, MS_CTS_ON},
        {"dsr 1", {"<DSR>"}, {"(DTR) "}, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
        {"cd 1", {"<RLSD>", "<RLSD>"}, {"(DTR) "}, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
        {"ri 1", {"<RI>"}, {}, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
        {"cts 0", {"<cts>"}, {"(rts) "}, MS_DSR_ON | MS_RLSD_ON},
        {"line 16", {"<BRK>", "<BRK>"}, {"(BRK)"}, MS_DSR_ON | MS_RLSD_ON},
        {"line 8", {"<ERR>"}, {}, MS_DSR_ON | MS_RLSD_ON},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        const DWORD ownBefore = remote->GetTraceCount();
        const DWORD localBefore = local->GetTraceCount();
        server.Command(step.command);
        ASSERT_TRUE(WaitForEntries(remote, ownBefore + static_cast<DWORD>(step.own.size())));
        ASSERT_TRUE(WaitForEntries(local, localBefore + static_cast<DWORD>(step.forwarded.size())));
        EXPECT_EQ(EntriesFrom(remote, ownBefore), step.own);
        EXPECT_EQ(EntriesFrom(local, localBefore), step.forwarded);
        EXPECT_TRUE(WaitUntil([&] { return far.ModemStatus() == step.farLines; }))
            << std::hex << far.ModemStatus();
    }
    EXPECT_EQ(far.Read(3), (std::vector<BYTE>{0x41, 0xFF, 0x00}));
    EXPECT_EQ(far.NextEvents() & EV_BREAK, static_cast<DWORD>(EV_BREAK));

    // Back: what the virtual port receives goes to the remote port's line.
    const DWORD before = remote->GetTraceCount();
    far.Write({0x55, 0xFF, 0x0D});
    ASSERT_TRUE(WaitForEntries(remote, before + 3));
    EXPECT_EQ(EntriesFrom(remote, before), (Texts{"(55) ", "(FF) ", "(0D) "}));
    EXPECT_TRUE(WaitUntil([&] { return server.DataHex().find("55ff0d") != std::string::npos; }))
        << server.DataHex();
    // The virtual port sees CTS and DSR change, and the remote line's RTS and DTR follow.
    // Each edge is awaited: two edges within one event wait would arrive as one event word.
    far.Escape(SETRTS);
    EXPECT_TRUE(server.WaitForLine("rts 1"));
    far.Escape(CLRRTS);
    EXPECT_TRUE(server.WaitForLine("rts 0"));
    far.Escape(SETDTR);
    EXPECT_TRUE(server.WaitForLine("dtr 1"));
    far.Escape(CLRDTR);
    EXPECT_TRUE(server.WaitForLine("dtr 0"));
}

TEST_F(RemoteLinkTest, ServersThatCloseOrRefuseSayWhyAndNeverEndTheProgram) {
    if (std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-serial missing (tools/deps.sh installs it)";
    }
    const struct {
        const char* quirk;
        BYTE byteSize;
        const char* title;
        const char* why; // part of the lines after the title
    } cases[] = {
        // The settings are answered, then the connection is gone: the line raise finds it.
        {"close-after-settings", 8, "Lost connection to port", "went away"},
        {"text-close", 8, "Unable to open port", "The server said: Port already in use"},
        {"keep-8-bits", 7, "Unable to apply port settings",
         "The server kept 8 data bits when 7 were asked."},
        {"no-stop", 8, "Unable to apply port settings",
         "The server did not answer the stop-bits request within 0.5 s."},
    };
    // Bounds short enough that a missing answer costs little, long enough for Python.
    struct SShortLimits {
        SShortLimits() { kestrel::platform::SetRfc2217TimeLimits(1500ms, 500ms); }
        ~SShortLimits() { kestrel::platform::SetRfc2217TimeLimits(0ms, 0ms); }
    } limits;
    CPortManagerServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quirk);
        server.Command(std::string("quirk ") + c.quirk);
        CKestrelDoc* doc = NewDoc(server.Name());
        doc->m_port.byteSize = c.byteSize;
        const std::size_t boxes = m_host.Boxes().size();
        EXPECT_EQ(doc->OpenPort(), nullptr);
        ASSERT_EQ(m_host.Boxes().size(), boxes + 1);
        EXPECT_EQ(m_host.BoxTitles().back(), c.title);
        EXPECT_NE(m_host.Boxes().back().find(c.why), std::string::npos) << m_host.Boxes().back();
        EXPECT_FALSE(doc->m_port.connected);
        ASSERT_TRUE(server.WaitForLine("disconnected"));
    }
}

TEST_F(RemoteLinkTest, KilledSer2netIsALostConnectionWithTheTraceKept) {
    if (!HaveProgram("ser2net") || !HaveProgram("socat")) {
        GTEST_SKIP() << "ser2net or socat missing (tools/deps.sh installs them)";
    }
    CSer2net server;
    CKestrelDoc* doc = OpenDoc(server.Name(), 115200);
    const std::vector<BYTE> stream = rfc2217::Pattern(32 << 20, 6);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (std::size_t sent = 0; sent < stream.size() && !stop;) {
            const ssize_t n = write(server.Peer(), stream.data() + sent, 4096);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else {
                pollfd p{server.Peer(), POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    });
    ASSERT_TRUE(WaitForEntries(doc, 64 * 1024, 30s));
    server.Kill();
    const bool lost = m_host.PumpUntil(
        [&] {
            const auto boxes = m_host.Boxes();
            // The message's first line; the lines after it say why.
            return std::any_of(boxes.begin(), boxes.end(), [](const std::string& box) {
                return box.rfind("Lost connection to port", 0) == 0;
            });
        },
        30s);
    stop = true;
    sender.join();
    ASSERT_TRUE(lost) << testing::PrintToString(m_host.Boxes());
    EXPECT_FALSE(doc->m_port.connected);
    // Every byte before the loss is in the trace, in order.
    const std::uint64_t count = doc->GetTraceCount();
    ASSERT_GE(count, 64u * 1024);
    ASSERT_LE(count, stream.size());
    static const char hex[] = "0123456789ABCDEF";
    for (std::uint64_t i = 0; i < count; ++i) {
        const BYTE b = stream[i];
        const std::string want = {hex[b >> 4], hex[b & 15], ' '};
        ASSERT_EQ(doc->GetTraceEntry(i), want) << "entry " << i;
    }
}

} // namespace
} // namespace kestrel::test
