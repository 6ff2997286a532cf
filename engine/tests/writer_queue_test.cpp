// The writer thread and its queue: order, line requests, a bounded queue that turns requests
// away instead of ending the process, requests offered while no writer runs, abandoning writes
// at disconnect, and a bad request kind.

#include "engine/tests/reader_harness.h"

#include <cstdio>

namespace kestrel::test {
namespace {

using Clock = std::chrono::steady_clock;

class WriterTest : public CVnullTest {};

// A pattern byte per position, never 0xFE or 0xFF, so that markers stand out.
BYTE Pattern(std::size_t i) {
    return static_cast<BYTE>(i % 251);
}

TEST_F(WriterTest, BytesGoOutInQueueOrder) {
    CPty& pty = NewPty();
    CKestrelDoc* doc = OpenDoc(pty.Path());
    for (BYTE b : {0x41, 0x42, 0x43}) {
        ASSERT_TRUE(doc->QueueWriteRequest(REQ_BYTE, b));
    }
    EXPECT_EQ(ReadUntil(pty.Master(), 3), (std::vector<BYTE>{0x41, 0x42, 0x43}));
}

TEST_F(WriterTest, LineRequestsSetTheFarEndsLines) {
    CVnullPeer far(1);
    CKestrelDoc* doc = OpenDoc("vnull0");
    const DWORD all = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;
    const struct {
        DWORD kind;
        BYTE value;
        DWORD farLines;
    } cases[] = {
        {REQ_RTS, 0, MS_DSR_ON | MS_RLSD_ON},
        {REQ_RTS, 0x10, all},
        {REQ_DTR, 0, MS_CTS_ON},
        {REQ_DTR, 0x20, all},
        {REQ_RTS, 0, MS_DSR_ON | MS_RLSD_ON},
        {REQ_RTS, 1, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " value " << int{c.value});
        ASSERT_TRUE(doc->QueueWriteRequest(c.kind, c.value));
        EXPECT_TRUE(WaitUntil([&] { return far.ModemStatus() == c.farLines; }))
            << std::hex << far.ModemStatus();
    }
}

TEST_F(WriterTest, BreakHoldsTheLineAndARequestQueuedMeanwhileFollowsIt) {
    CVnullPeer far(1, EV_BREAK);
    CKestrelDoc* doc = OpenDoc("vnull0");
    const Clock::time_point queued = Clock::now();
    ASSERT_TRUE(doc->QueueWriteRequest(REQ_BREAK, 1));
    ASSERT_EQ(far.NextEvents() & EV_BREAK, EV_BREAK);
    // The writer is inside the break now; this request joins the list it is working through.
    ASSERT_TRUE(doc->QueueWriteRequest(REQ_BYTE, 0x58));
    EXPECT_EQ(far.Read(1), std::vector<BYTE>{0x58});
    // The byte could leave only once the break had been cleared.
    EXPECT_GE(Clock::now() - queued, 100ms);
}

TEST_F(WriterTest, RequestsOfferedWhileNoWriterRunsAreTurnedAway) {
    CPty& pty = NewPty();
    CKestrelDoc* doc = NewDoc(pty.Path());
    const BYTE pair[2] = {0x01, 0x02};
    const auto offer = [&] {
        EXPECT_FALSE(doc->QueueWriteRequest(REQ_BYTE, 0x01));
        EXPECT_FALSE(doc->QueueWriteRequest(REQ_BREAK, 1));
        EXPECT_FALSE(doc->QueueWriteBytes(pair, 2));
    };
    {
        SCOPED_TRACE("before the first connection");
        offer();
    }
    ASSERT_NE(doc->OpenPort(), nullptr);
    ASSERT_TRUE(doc->QueueWriteRequest(REQ_BYTE, 0x41));
    ASSERT_EQ(ReadUntil(pty.Master(), 1), std::vector<BYTE>{0x41});
    ASSERT_TRUE(doc->ClosePort());
    {
        SCOPED_TRACE("after a disconnect");
        offer();
    }
    // Nothing was performed for them: the next connection's first byte is the next to arrive.
    ASSERT_NE(doc->OpenPort(), nullptr);
    ASSERT_TRUE(doc->QueueWriteRequest(REQ_BYTE, 0x42));
    EXPECT_EQ(ReadUntil(pty.Master(), 1), std::vector<BYTE>{0x42});
}

TEST_F(WriterTest, FullQueueTurnsAwayAndKeepsWhatItQueued) {
    CPty& pty = NewPty(); // its far end is not read until the queue has refused
    CKestrelDoc* doc = OpenDoc(pty.Path());
    std::size_t queued = 0;
    while (doc->QueueWriteRequest(REQ_BYTE, Pattern(queued))) {
        ++queued;
        ASSERT_LT(queued, 4u * 1024 * 1024) << "the queue never filled";
    }
    EXPECT_TRUE(m_host.Boxes().empty());
    // Once the far end reads, every queued byte arrives in order; the refused one never does.
    const std::vector<BYTE> got = ReadUntil(pty.Master(), queued);
    ASSERT_EQ(got.size(), queued);
    for (std::size_t i = 0; i < queued; ++i) {
        ASSERT_EQ(got[i], Pattern(i)) << "at " << i;
    }
    // The far end may have the last bytes before the writer has finished their request and given
    // its slot back; the room comes back once it has.
    ASSERT_TRUE(WaitUntil([&] { return doc->QueueWriteRequest(REQ_BYTE, 0xFE); }));
    EXPECT_EQ(ReadUntil(pty.Master(), 1), std::vector<BYTE>{0xFE});
}

TEST_F(WriterTest, QueueWriteBytesQueuesAllOrNone) {
    CPty& pty = NewPty();
    CKestrelDoc* doc = OpenDoc(pty.Path());
    const std::vector<BYTE> tooMany(100000, 0x55);
    EXPECT_FALSE(doc->QueueWriteBytes(tooMany.data(), tooMany.size()));
    // The refused batch gave its room back: a batch of nearly the whole queue fits again.
    std::vector<BYTE> fits(400);
    for (std::size_t i = 0; i < fits.size(); ++i) {
        fits[i] = Pattern(i);
    }
    ASSERT_TRUE(doc->QueueWriteBytes(fits.data(), fits.size()));
    EXPECT_EQ(ReadUntil(pty.Master(), fits.size()), fits);
}

TEST_F(WriterTest, DisconnectAbandonsOutstandingWritesAndQueuedBreaks) {
    CPty& pty = NewPty();
    CKestrelDoc* doc = OpenDoc(pty.Path());
    // The writer's next write pends.
    ASSERT_TRUE(FillUntilNoRoom(pty.Slave()));
    // Bytes and breaks that would hold the line for two seconds if they were worked through.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(doc->QueueWriteRequest(REQ_BYTE, 'Z'));
        ASSERT_TRUE(doc->QueueWriteRequest(REQ_BREAK, 1));
    }
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(doc->ClosePort());
    // The pending write was abandoned, and the break under way (if any) ended with the exit event;
    // the breaks after it were skipped.
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_TRUE(m_host.Boxes().empty());
}

// Each run of bytes goes out as one write, yet a break keeps its place: it starts only once the
// bytes queued before it have left, even on a line slow enough to show the difference.
TEST_F(WriterTest, BreakFollowsTheBytesQueuedBeforeIt) {
    CVnullPeer far(1, EV_BREAK);
    CKestrelDoc* doc = OpenDoc("vnull0", 9600);
    std::vector<BYTE> before(200);
    for (std::size_t i = 0; i < before.size(); ++i) {
        before[i] = Pattern(i);
    }
    ASSERT_TRUE(doc->QueueWriteBytes(before.data(), before.size()));
    ASSERT_TRUE(doc->QueueWriteRequest(REQ_BREAK, 1));
    ASSERT_TRUE(doc->QueueWriteRequest(REQ_BYTE, 0xAB));
    ASSERT_EQ(far.NextEvents() & EV_BREAK, EV_BREAK);
    // At 9600 baud the 200 bytes take about 210 ms: all of them are in when the break comes.
    DWORD errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(far.Handle(), &errors, &stat));
    EXPECT_EQ(stat.cbInQue, before.size());
    std::vector<BYTE> expected = before;
    expected.push_back(0xAB);
    EXPECT_EQ(far.Read(expected.size()), expected);
}

// Shows each box on stderr, where the death test looks for it.
class CEchoingHost : public CFakeHost {
public:
    void ShowMessageBox(const std::string& text) override {
        std::fprintf(stderr, "box: %s\n", text.c_str());
        CFakeHost::ShowMessageBox(text);
    }
};

TEST_F(WriterTest, BadRequestKindEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CPty& pty = NewPty();
    EXPECT_EXIT(
        {
            CEchoingHost host;
            g_pHost = &host;
            CKestrelDoc* doc = NewDoc(pty.Path());
            if (doc->OpenPort() != nullptr && doc->QueueWriteRequest(5, 0)) {
                host.PumpUntil([] { return false; }, 10s);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(4), "box: Bad write request");
}

} // namespace
} // namespace kestrel::test
