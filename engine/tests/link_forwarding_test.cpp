// Forwarding over port links: received bytes and line changes of a source reach a connected
// target as write requests and entries, and nothing reaches a target that is not connected.

#include "engine/Forwarding.h"
#include "engine/tests/reader_harness.h"

#include <atomic>
#include <random>

namespace kestrel::test {
namespace {

class LinkTest : public CVnullTest {};

TEST_F(LinkTest, BytesAndLineChangesReachAConnectedTarget) {
    CVnullPeer peer(1);
    const auto [source, target, targetPty] = OpenVnullLinkedToPty();
    const struct Step {
        const char* what;
        std::function<void()> act;
        Texts own;
        Texts forwarded;
        std::vector<BYTE> sent;
    } steps[] = {
        {"bytes",
         [&] {
             peer.Write({0x41, 0x00, 0xFF});
         },
         {"41 ", "00 ", "FF "},
         {"(41) ", "(00) ", "(FF) "},
         {0x41, 0x00, 0xFF}},
        {"RTS up", [&] { peer.Escape(SETRTS); }, {"<CTS>"}, {"(RTS) "}, {}},
        {"RTS down", [&] { peer.Escape(CLRRTS); }, {"<cts>"}, {"(rts) "}, {}},
        // DSR and carrier detect in one word: the carrier's request follows the tracked DSR.
        {"DTR up",
         [&] { peer.Escape(SETDTR); },
         {"<DSR>", "<RLSD>", "<RLSD>"},
         {"(DTR) ", "(DTR) "},
         {}},
        {"DTR down",
         [&] { peer.Escape(CLRDTR); },
         {"<dsr>", "<rlsd>", "<rlsd>"},
         {"(dtr) ", "(dtr) "},
         {}},
        {"break",
         [&] {
             peer.Escape(SETBREAK);
             peer.Escape(CLRBREAK);
         },
         {"<BRK>", "<BRK>"},
         {"(BRK)"},
         {}},
        {"ring is not forwarded", [] { kestrel::vnull::SetRing(0, true); }, {"<RI>"}, {}, {}},
        {"a line error is not forwarded",
         [] { kestrel::vnull::InjectLineError(0, CE_FRAME); },
         {"<ERR>"},
         {},
         {}},
        {"more bytes", [&] { peer.Write({0x0A}); }, {"0A "}, {"(0A) "}, {0x0A}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const DWORD ownBefore = source->GetTraceCount();
        const DWORD targetBefore = target->GetTraceCount();
        step.act();
        ASSERT_TRUE(WaitForEntries(source, ownBefore + static_cast<DWORD>(step.own.size())));
        ASSERT_TRUE(
            WaitForEntries(target, targetBefore + static_cast<DWORD>(step.forwarded.size())));
        EXPECT_EQ(EntriesFrom(source, ownBefore), step.own);
        EXPECT_EQ(EntriesFrom(target, targetBefore), step.forwarded);
        if (!step.sent.empty()) {
            EXPECT_EQ(ReadUntil(targetPty.Master(), step.sent.size()), step.sent);
        }
    }
}

// The target's far end sees the lines and the break that the forwarded requests set.
TEST_F(LinkTest, TargetLinesFollowTheForwardedRequests) {
    CPty& sourcePty = NewPty();
    CKestrelDoc* source = NewDoc(sourcePty.Path());
    // The source's reader is played by this thread; its port is open only for ClearLineErrors.
    source->m_port.hPort =
        CreateFileA(sourcePty.Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(source->m_port.hPort, INVALID_HANDLE_VALUE);
    CVnullPeer far(1, EV_BREAK);
    CKestrelDoc* target = OpenDoc("vnull0");
    Link(source, target);
    const DWORD lines = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;
    ASSERT_EQ(far.ModemStatus(), lines); // OpenPort raised RTS and DTR
    source->m_eventModemStatus = MS_CTS_ON | MS_DSR_ON;

    const struct Step {
        DWORD word;
        Texts entries;
        DWORD farLines;
    } steps[] = {
        {EV_CTS, {"(rts) "}, MS_DSR_ON | MS_RLSD_ON},
        {EV_CTS, {"(RTS) "}, lines},
        {EV_DSR, {"(dtr) "}, MS_CTS_ON},
        // Carrier detect sets the target's DTR to the tracked DSR, still off.
        {EV_RLSD, {"(dtr) "}, MS_CTS_ON},
        {EV_DSR, {"(DTR) "}, lines},
        {EV_RLSD, {"(DTR) "}, lines},
        // Every row of one word, in table order; ring and error forward nothing.
        {EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR, {"(rts) ", "(dtr) ", "(dtr) "}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << step.word);
        const DWORD before = target->GetTraceCount();
        source->ReportCommEvents(step.word);
        EXPECT_EQ(EntriesFrom(target, before), step.entries);
        EXPECT_TRUE(WaitUntil([&] { return far.ModemStatus() == step.farLines; }))
            << std::hex << far.ModemStatus();
    }

    const DWORD before = target->GetTraceCount();
    source->ReportCommEvents(EV_BREAK);
    EXPECT_EQ(EntriesFrom(target, before), Texts{"(BRK)"});
    EXPECT_EQ(far.NextEvents() & EV_BREAK, EV_BREAK);

    CloseHandle(source->m_port.hPort);
    source->m_port.hPort = nullptr;
}

TEST_F(LinkTest, TargetOpenButNotConnectedGetsNothing) {
    CVnullPeer peer(1);
    CPty& targetPty = NewPty();
    CKestrelDoc* source = OpenDoc("vnull0");
    CKestrelDoc* target = NewDoc(targetPty.Path());
    Link(source, target);
    peer.Write({0x41});
    peer.Escape(SETRTS);
    peer.Escape(SETDTR);
    peer.Escape(SETBREAK);
    peer.Escape(CLRBREAK);
    ASSERT_TRUE(WaitForEntries(source, 7)) << testing::PrintToString(Entries(source));
    EXPECT_EQ(target->GetTraceCount(), 0u);
    EXPECT_EQ(source->m_nForwardDiscarded.load(), 0u);

    // Once connected, the same link carries the next byte, and it is the first byte to arrive.
    ASSERT_NE(target->OpenPort(), nullptr);
    peer.Write({0x42});
    ASSERT_TRUE(WaitForEntries(target, 1));
    EXPECT_EQ(Entries(target), Texts{"(42) "});
    EXPECT_EQ(ReadUntil(targetPty.Master(), 1), std::vector<BYTE>{0x42});
}

TEST_F(LinkTest, ChainForwardsOnlyWhatEachPortReceives) {
    CPty& ptyA = NewPty();
    CPty& ptyB = NewPty();
    CPty& ptyC = NewPty();
    CKestrelDoc* a = OpenDoc(ptyA.Path());
    CKestrelDoc* b = OpenDoc(ptyB.Path());
    CKestrelDoc* c = OpenDoc(ptyC.Path());
    Link(a, b);
    Link(b, c);

    const BYTE fromA[2] = {0x11, 0x22};
    ASSERT_TRUE(WriteAll(ptyA.Master(), fromA, 2));
    EXPECT_EQ(ReadUntil(ptyB.Master(), 2), (std::vector<BYTE>{0x11, 0x22}));
    const BYTE fromB[1] = {0x33};
    ASSERT_TRUE(WriteAll(ptyB.Master(), fromB, 1));
    // What A's link wrote to B's port left through B's far end; only what B received goes on.
    EXPECT_EQ(ReadUntil(ptyC.Master(), 1), std::vector<BYTE>{0x33});
    ASSERT_TRUE(WaitForEntries(c, 1));
    EXPECT_EQ(Entries(a), (Texts{"11 ", "22 "}));
    EXPECT_EQ(Entries(b), (Texts{"(11) ", "(22) ", "33 "}));
    EXPECT_EQ(Entries(c), Texts{"(33) "});
}

TEST_F(LinkTest, ForwardedStreamArrivesByteExact) {
    CCheckedSocatPair& sourcePair = NewSocatPair();
    CPty& targetPty = NewPty();
    CKestrelDoc* source = OpenDoc(sourcePair.Path());
    CKestrelDoc* target = OpenDoc(targetPty.Path());
    Link(source, target);
    std::vector<BYTE> stream(64 * 1024);
    std::mt19937 random(7);
    for (BYTE& b : stream) {
        b = static_cast<BYTE>(random());
    }
    // In windows smaller than the target's queue, so that nothing is dropped.
    std::vector<BYTE> arrived;
    constexpr std::size_t kWindow = 256;
    for (std::size_t at = 0; at < stream.size(); at += kWindow) {
        ASSERT_TRUE(WriteAll(sourcePair.PeerFd(), stream.data() + at, kWindow));
        const std::vector<BYTE> got = ReadUntil(targetPty.Master(), kWindow);
        ASSERT_EQ(got.size(), kWindow) << "at " << at;
        arrived.insert(arrived.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(arrived == stream);
    ASSERT_TRUE(WaitForEntries(target, static_cast<DWORD>(stream.size())));
    EXPECT_EQ(target->GetTraceCount(), stream.size());
    char first[8];
    std::snprintf(first, sizeof first, "(%2.2X) ", stream[0]);
    EXPECT_EQ(target->GetTraceEntry(0), first);
    EXPECT_EQ(source->m_nForwardDiscarded.load(), 0u);
}

// Writes `total` bytes of a fixed pattern to fd on a thread of its own (the write blocks while the
// source holds back).
class CStreamWriter {
public:
    CStreamWriter(int fd, std::size_t total) {
        m_thread = std::thread([fd, total, this] {
            std::vector<BYTE> chunk(4096);
            for (std::size_t at = 0; at < total; at += chunk.size()) {
                for (std::size_t i = 0; i < chunk.size(); ++i) {
                    chunk[i] = Pattern(at + i);
                }
                if (!WriteAll(fd, chunk.data(), std::min(chunk.size(), total - at))) {
                    return;
                }
                m_nWritten += std::min(chunk.size(), total - at);
            }
        });
    }
    ~CStreamWriter() { m_thread.join(); }
    CStreamWriter(const CStreamWriter&) = delete;
    CStreamWriter& operator=(const CStreamWriter&) = delete;

    static BYTE Pattern(std::size_t i) { return static_cast<BYTE>((i * 131u) ^ (i >> 9)); }
    std::atomic<std::size_t> m_nWritten{0};

private:
    std::thread m_thread;
};

// A source faster than its target: the source's reader waits for room instead of dropping, its
// own port is held back meanwhile, and every byte reaches the target's far end in order.
TEST_F(LinkTest, SlowTargetHoldsTheSourceBackAndLosesNothing) {
    CPty& sourcePty = NewPty();
    CPty& targetPty = NewPty(); // not read until the source has had to wait
    CKestrelDoc* source = OpenDoc(sourcePty.Path());
    CKestrelDoc* target = OpenDoc(targetPty.Path());
    Link(source, target);
    constexpr std::size_t kTotal = 512 * 1024;
    CStreamWriter writer(sourcePty.Master(), kTotal);
    ASSERT_TRUE(WaitUntil([] { return kestrel::engine::CountForwardingWaiters() == 1; }));
    EXPECT_LT(source->GetTraceCount(), kTotal);

    const std::vector<BYTE> got = ReadUntil(targetPty.Master(), kTotal);
    ASSERT_EQ(got.size(), kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) {
        ASSERT_EQ(got[i], CStreamWriter::Pattern(i)) << "at " << i;
    }
    ASSERT_TRUE(WaitForEntries(target, static_cast<DWORD>(kTotal)));
    EXPECT_EQ(source->GetTraceCount(), kTotal);
    EXPECT_EQ(target->GetTraceCount(), kTotal);
    EXPECT_EQ(source->m_nForwardDiscarded.load(), 0u);
    EXPECT_TRUE(View(source).m_discarded.empty());
    EXPECT_TRUE(m_host.Boxes().empty());
}

// While the source waits for room, the target disconnects (or goes away): the wait ends, what
// waited is discarded and counted, the source's window is told once, and the source reads on.
TEST_F(LinkTest, TargetLeavingWhileTheSourceWaitsEndsTheWaitAndSaysWhatWasDiscarded) {
    for (const bool bDestroy : {false, true}) {
        SCOPED_TRACE(bDestroy ? "target destroyed" : "target disconnected");
        CPty& sourcePty = NewPty();
        CPty& targetPty = NewPty(); // never read: the target's writer stalls
        ASSERT_TRUE(FillUntilNoRoom(targetPty.Slave()));
        CKestrelDoc* source = OpenDoc(sourcePty.Path());
        CKestrelDoc* target = OpenDoc(targetPty.Path());
        Link(source, target);
        constexpr std::size_t kTotal = 256 * 1024;
        CStreamWriter writer(sourcePty.Master(), kTotal);
        ASSERT_TRUE(WaitUntil([] { return kestrel::engine::CountForwardingWaiters() == 1; }));
        const std::string targetName = targetPty.Path();
        if (bDestroy) {
            DeleteDoc(target);
        } else {
            ASSERT_TRUE(target->ClosePort());
        }
        EXPECT_TRUE(WaitUntil([] { return kestrel::engine::CountForwardingWaiters() == 0; }));
        // The source is no longer held back: everything its far end wrote is traced.
        ASSERT_TRUE(WaitForEntries(source, static_cast<DWORD>(kTotal), 30s));
        ASSERT_TRUE(m_host.PumpUntil([&] { return !View(source).m_discarded.empty(); }));
        const std::uint64_t discarded = source->m_nForwardDiscarded.load();
        EXPECT_GT(discarded, 0u);
        EXPECT_LE(discarded, kTotal);
        ASSERT_EQ(View(source).m_discarded.size(), 1u);
        EXPECT_EQ(View(source).m_discarded[0],
                  (std::pair<std::uint64_t, std::string>{discarded, targetName}));
        EXPECT_TRUE(m_host.Boxes().empty());
        DeleteDoc(source);
    }
}

// A storm of breaks on the source fills the target's queue with 100 ms holds; disconnecting the
// target still ends at once instead of working through them (or ending the process).
TEST_F(LinkTest, BreakStormOnTheSourceDoesNotHoldUpTheTargetsDisconnect) {
    CVnullPeer peer(1);
    const auto [source, target, targetPty] = OpenVnullLinkedToPty();
    for (int i = 0; i < 300; ++i) {
        peer.Escape(SETBREAK);
        peer.Escape(CLRBREAK);
        std::this_thread::sleep_for(3ms);
    }
    ASSERT_TRUE(WaitForEntries(target, 20));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(target->ClosePort());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(m_host.Boxes().empty());
    // The source took the rest of its breaks without a target and goes on receiving.
    peer.Write({0x41});
    EXPECT_TRUE(WaitUntil([&] { return Entries(source).back() == "41 "; }));
}

TEST_F(LinkTest, TargetDestroyedWhileTheSourceReceives) {
    CPty& sourcePty = NewPty();
    CKestrelDoc* source = OpenDoc(sourcePty.Path());
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> written{0};
    std::thread streamer([&] {
        BYTE chunk[64];
        for (std::size_t i = 0; !stop; ++i) {
            for (BYTE& b : chunk) {
                b = static_cast<BYTE>(i);
            }
            if (!WriteAll(sourcePty.Master(), chunk, sizeof chunk)) {
                break;
            }
            written += sizeof chunk;
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto targetPty = std::make_unique<CPty>();
        CKestrelDoc* target = OpenDoc(targetPty->Path());
        Link(source, target);
        EXPECT_TRUE(WaitForEntries(target, 64));
        DeleteDoc(target); // unlinks it while the source keeps forwarding
        {
            CCriticalSectionLock lock(g_linkLock);
            EXPECT_EQ(g_portLinks.count(source), 0u);
        }
    }
    stop = true;
    streamer.join();
    EXPECT_TRUE(WaitForEntries(source, static_cast<DWORD>(written.load())));
    EXPECT_EQ(source->GetTraceCount(), written.load());
    EXPECT_TRUE(source->m_port.connected);
}

} // namespace
} // namespace kestrel::test
