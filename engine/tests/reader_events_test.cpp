// Line events on the virtual null-modem pair: the event table row by row and combined, the
// tracked line bits, line errors, and the modem check boxes refreshed only on an idle line.

#include "engine/tests/reader_harness.h"

namespace kestrel::test {
namespace {

class ReaderEventsTest : public CVnullTest {};

// A document with its port open but no threads: the test thread reports event words itself.
class ReaderEventWordTest : public ReaderEventsTest {
protected:
    void SetUp() override {
        ReaderEventsTest::SetUp();
        m_pDoc = NewDoc("vnull0");
        m_pDoc->m_port.hPort =
            CreateFileA("vnull0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(m_pDoc->m_port.hPort, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        CloseHandle(m_pDoc->m_port.hPort);
        m_pDoc->m_port.hPort = nullptr;
        ReaderEventsTest::TearDown();
    }
    DWORD TakeLineErrors() {
        DWORD errors = 0;
        COMSTAT stat{};
        EXPECT_TRUE(ClearCommError(m_pDoc->m_port.hPort, &errors, &stat));
        return errors;
    }

    CKestrelDoc* m_pDoc = nullptr;
};

TEST_F(ReaderEventWordTest, EachRowAloneAndCombinedInTableOrder) {
    struct Case {
        DWORD tracked;
        DWORD word;
        Texts entries;
        DWORD trackedAfter;
    };
    const DWORD all = EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK |
                      EV_ERR | EV_RING;
    const Case cases[] = {
        {0, EV_CTS, {"<CTS>"}, MS_CTS_ON},
        {MS_CTS_ON, EV_CTS, {"<cts>"}, 0},
        {0, EV_DSR, {"<DSR>"}, MS_DSR_ON},
        {MS_DSR_ON, EV_DSR, {"<dsr>"}, 0},
        {0, EV_ERR, {"<ERR>"}, 0},
        {0, EV_RING, {"<RI>"}, MS_RING_ON},
        {MS_RING_ON, EV_RING, {"<ri>"}, 0},
        {0, EV_RLSD, {"<RLSD>", "<RLSD>"}, MS_RLSD_ON},
        {MS_RLSD_ON, EV_RLSD, {"<rlsd>", "<rlsd>"}, 0},
        {MS_CTS_ON, EV_BREAK, {"<BRK>", "<BRK>"}, MS_CTS_ON},
        {MS_DSR_ON, 0, {"<NULL>"}, MS_DSR_ON},
        {0, EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY, {}, 0},
        {0, EV_CTS | EV_RLSD, {"<CTS>", "<RLSD>", "<RLSD>"}, MS_CTS_ON | MS_RLSD_ON},
        {MS_CTS_ON | MS_RING_ON,
         all,
         {"<cts>", "<DSR>", "<ERR>", "<ri>", "<RLSD>", "<RLSD>", "<BRK>", "<BRK>"},
         MS_DSR_ON | MS_RLSD_ON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "tracked 0x" << std::hex << c.tracked << " word 0x" << c.word);
        m_pDoc->ClearTrace();
        m_pDoc->m_eventModemStatus = c.tracked;
        m_pDoc->ReportCommEvents(c.word);
        EXPECT_EQ(Entries(m_pDoc), c.entries);
        EXPECT_EQ(m_pDoc->m_eventModemStatus, c.trackedAfter);
    }
}

TEST_F(ReaderEventWordTest, TrackedBitsFollowTheEventsNotTheLine) {
    // Nothing drives the line here: two CTS reports in a row still read on, then off.
    m_pDoc->ReportCommEvents(EV_CTS);
    m_pDoc->ReportCommEvents(EV_CTS);
    m_pDoc->ReportCommEvents(EV_CTS);
    EXPECT_EQ(Entries(m_pDoc), (Texts{"<CTS>", "<cts>", "<CTS>"}));
}

TEST_F(ReaderEventWordTest, LineErrorsStayOnlyWhenTheWordHoldsAnError) {
    const struct {
        DWORD word;
        DWORD left;
    } cases[] = {
        {EV_ERR, CE_FRAME}, {EV_ERR | EV_CTS, CE_FRAME}, {EV_CTS, 0}, {EV_BREAK, 0}, {0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << c.word);
        kestrel::vnull::InjectLineError(0, CE_FRAME);
        m_pDoc->ReportCommEvents(c.word);
        EXPECT_EQ(TakeLineErrors(), c.left);
    }
}

TEST_F(ReaderEventsTest, LineChangesOfThePeerBecomeEntries) {
    CVnullPeer peer(1);
    CKestrelDoc* doc = OpenDoc("vnull0");
    const struct Step {
        const char* what;
        std::function<void()> act;
        Texts entries;
    } steps[] = {
        {"RTS up", [&] { peer.Escape(SETRTS); }, {"<CTS>"}},
        {"RTS down", [&] { peer.Escape(CLRRTS); }, {"<cts>"}},
        // The peer's DTR is both DSR and carrier detect here: one word with two rows.
        {"DTR up", [&] { peer.Escape(SETDTR); }, {"<DSR>", "<RLSD>", "<RLSD>"}},
        {"RTS up again", [&] { peer.Escape(SETRTS); }, {"<CTS>"}},
        {"DTR down", [&] { peer.Escape(CLRDTR); }, {"<dsr>", "<rlsd>", "<rlsd>"}},
        {"break",
         [&] {
             peer.Escape(SETBREAK);
             peer.Escape(CLRBREAK);
         },
         {"<BRK>", "<BRK>"}},
        {"ring on", [] { kestrel::vnull::SetRing(0, true); }, {"<RI>"}},
        {"ring off", [] { kestrel::vnull::SetRing(0, false); }, {"<ri>"}},
        {"parity error", [] { kestrel::vnull::InjectLineError(0, CE_RXPARITY); }, {"<ERR>"}},
        {"bytes",
         [&] {
             peer.Write({0x0A, 0x00});
         },
         {"0A ", "00 "}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const DWORD before = doc->GetTraceCount();
        step.act();
        ASSERT_TRUE(WaitForEntries(doc, before + static_cast<DWORD>(step.entries.size())));
        EXPECT_EQ(EntriesFrom(doc, before), step.entries);
    }
}

TEST_F(ReaderEventsTest, FramingErrorsFromMismatchedSettings) {
    CVnullPeer peer(1);
    CKestrelDoc* doc = OpenDoc("vnull0", 9600);
    peer.SetBaud(4800);
    peer.Write({0x41, 0x42, 0x43});
    ASSERT_TRUE(WaitForEntries(doc, 1));
    // Bytes sent at the wrong rate arrive as errors only, never as data.
    peer.SetBaud(9600);
    peer.Write({0x44});
    ASSERT_TRUE(m_host.PumpUntil([&] {
        const Texts all = Entries(doc);
        return !all.empty() && all.back() == "44 ";
    }));
    const Texts all = Entries(doc);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i], "<ERR>") << i;
    }
}

TEST_F(ReaderEventsTest, ModemChecksRefreshOnlyAfterHalfASecondOfSilence) {
    using Clock = std::chrono::steady_clock;
    CVnullPeer peer(1);
    CKestrelDoc* doc = OpenDoc("vnull0");
    CFakeViewSite& view = View(doc);
    // The forced polls: OpenPort's own, shown at once, and the reader's first, posted.
    ASSERT_TRUE(m_host.PumpUntil([&] { return view.m_modemChecks.size() == 2; }));
    EXPECT_EQ(view.m_modemChecks, (std::vector<DWORD>{0, 0}));

    // Bytes every 100 ms with a line change among them. A pass in which this thread itself fell
    // behind (a gap near the idle time) proves nothing and is run again.
    DWORD expected = 0;
    Clock::time_point lastWrite;
    bool quietPassSeen = false;
    for (int attempt = 0; attempt < 3 && !quietPassSeen; ++attempt) {
        expected ^= MS_CTS_ON;
        Clock::duration widestGap{};
        const DWORD before = doc->GetTraceCount();
        lastWrite = Clock::now();
        for (int i = 0; i < 12; ++i) {
            if (i == 1) {
                peer.Escape(expected & MS_CTS_ON ? SETRTS : CLRRTS);
            }
            std::this_thread::sleep_for(100ms);
            const Clock::time_point now = Clock::now();
            widestGap = std::max(widestGap, now - lastWrite);
            peer.Write({static_cast<BYTE>(i)});
            lastWrite = Clock::now();
        }
        // Twelve bytes and the CTS entry; then whatever the reader posted meanwhile is shown.
        ASSERT_TRUE(WaitUntil([&] { return doc->GetTraceCount() >= before + 13; }));
        m_host.RunPosted();
        if (widestGap > 300ms) {
            continue;
        }
        quietPassSeen = true;
        EXPECT_EQ(view.m_modemChecks.size(), 2u) << "refreshed while bytes kept arriving";
    }
    ASSERT_TRUE(quietPassSeen) << "this machine never wrote on time";
    ASSERT_TRUE(m_host.PumpUntil([&] { return view.m_modemChecks.size() > 2; }, 5s));
    EXPECT_GE(Clock::now() - lastWrite, 450ms);
    EXPECT_EQ(view.m_modemChecks.back(), expected);
}

} // namespace
} // namespace kestrel::test
