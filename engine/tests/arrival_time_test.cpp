// Arrival times: the reader stamps each read and each line-event burst once, entries passed on
// over a link carry the time of the read that brought them, and Clear empties entries and times
// together.

#include "engine/tests/reader_harness.h"

#include "trace/TimeIndex.h"

namespace kestrel::test {
namespace {

using kestrel::trace::ArrivalTime;
using kestrel::trace::CTimeMark;

class ArrivalTimeTest : public CVnullTest {
protected:
    static ArrivalTime TimeOf(CKestrelDoc* doc, std::uint64_t index) {
        CTimeMark mark{};
        EXPECT_TRUE(doc->GetArrivalMark(index, &mark)) << index;
        return mark.timeUs;
    }
};

TEST_F(ArrivalTimeTest, ReadsAreStampedAndForwardedEntriesCarryTheSourceReadsTime) {
    CVnullPeer peer(1);
    const auto [source, target, targetPty] = OpenVnullLinkedToPty();
    const std::uint64_t ownStart = source->GetTraceCount(); // the line events of the connect
    const ArrivalTime before = kestrel::trace::NowArrivalTime();
    // Three bursts, each waited for, so that they are three reads at least.
    for (BYTE b : {BYTE(0x41), BYTE(0x42), BYTE(0x43)}) {
        const std::uint64_t n = source->GetTraceCount();
        peer.Write({b, b});
        ASSERT_TRUE(WaitForEntries(source, DWORD(n + 2)));
    }
    ASSERT_TRUE(WaitForEntries(target, 6));
    const ArrivalTime after = kestrel::trace::NowArrivalTime();

    ASSERT_EQ(source->GetTraceCount(), ownStart + 6);
    ASSERT_EQ(target->GetTraceCount(), 6u);
    ArrivalTime last = 0;
    for (std::uint64_t i = 0; i < 6; ++i) {
        const ArrivalTime own = TimeOf(source, ownStart + i);
        EXPECT_GE(own, before);
        EXPECT_LE(own, after);
        EXPECT_GE(own, last);
        last = own;
        EXPECT_EQ(TimeOf(target, i), own) << "forwarded entry " << i;
    }
    EXPECT_LT(TimeOf(source, ownStart + 1), TimeOf(source, ownStart + 2)) << "separate reads";

    // A line-event burst is stamped too, and its forwarded request with the same time.
    peer.Escape(SETRTS);
    ASSERT_TRUE(WaitForEntries(source, DWORD(ownStart + 7)));
    ASSERT_TRUE(WaitForEntries(target, 7));
    EXPECT_GE(TimeOf(source, ownStart + 6), last);
    EXPECT_EQ(TimeOf(target, 6), TimeOf(source, ownStart + 6));

    // Clear empties both; the next read starts the index again at entry 0.
    source->ClearTrace();
    CTimeMark mark{};
    EXPECT_EQ(source->GetTraceCount(), 0u);
    EXPECT_FALSE(source->GetArrivalMark(0, &mark));
    EXPECT_EQ(source->CopyTimeMarks(0, ~std::uint64_t{0}, &mark, 1), 0u);
    peer.Write({0x44});
    ASSERT_TRUE(WaitForEntries(source, 1));
    ASSERT_EQ(source->CopyTimeMarks(0, ~std::uint64_t{0}, &mark, 1), 1u);
    EXPECT_EQ(mark.first, 0u);
    EXPECT_GT(mark.timeUs, last);
}

} // namespace
} // namespace kestrel::test
