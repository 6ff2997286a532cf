// The line timeline's index: levels from line events, markers and the window's samples; breaks
// and errors; bytes per interval at every scale; the entry nearest a moment.

#include "trace/TraceStore.h"
#include "trace/tests/StoreSource.h"
#include "ui/traceview/LineTimelineIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace tr = kestrel::trace;
using kestrel::ui::CActivityColumn;
using kestrel::ui::CLevelColumn;
using kestrel::ui::CLineSample;
using kestrel::ui::CLineTimelineIndex;
using kestrel::ui::ELevel;
using kestrel::ui::ELine;
using tr::ArrivalTime;
using tr::TraceCode;

// Far from 0 (which stands for "no time") and aligned to every bucket width the index keeps.
constexpr ArrivalTime kT = ArrivalTime{1} << 40;

// One-letter aliases keep each expected level in the tables below to a single column.
constexpr ELevel L = ELevel::Low;
constexpr ELevel H = ELevel::High;
constexpr ELevel U = ELevel::Unknown;
constexpr ELevel C = ELevel::Closed;

// One step of a case: entries that arrived at a time, or a sample the window took then.
struct Step {
    ArrivalTime at; // after kT
    std::vector<TraceCode> codes;
    // When set, codes are ignored and the step becomes a CLineSample passed to Sample at kT + at
    // instead of an append to the store.
    bool sample = false;
    // Only Closed clears this, giving a sample of a port that is not connected.
    bool connected = true;
    std::vector<ELine> high; // the sample's lines that are up
};
// Entries appended to the store as one read, all sharing arrival time kT + at.
Step Read(ArrivalTime at, std::vector<TraceCode> codes) {
    return Step{at, std::move(codes), false, true, {}};
}
// A connected sample with each listed line up; as the first case expects of kLineRi, any line not
// listed reads as low.
Step Sampled(ArrivalTime at, std::vector<ELine> high) {
    return Step{at, {}, true, true, std::move(high)};
}
// A sample of a closed port: not connected and no line up.
Step Closed(ArrivalTime at) {
    return Step{at, {}, true, false, {}};
}

// The level LevelAt must report for a line at kT + at.
struct Expect {
    ELine line;
    ArrivalTime at;
    ELevel level;
};

// A trace and the window's samples, taken in step by step as the window would.
class IndexFixture {
public:
    // Steps run in list order, not time order, so a case can append an entry stamped earlier than
    // a sample it follows.
    void Run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            if (step.sample) {
                // Taking in first means entries appended before this step are indexed before the
                // sample, and an entry appended after it is indexed only later, which the last
                // level case relies on.
                index.TakeIn(source);
                CLineSample sample;
                sample.connected = step.connected;
                for (ELine line : step.high) {
                    // high is indexed by line number; only the listed lines are set.
                    sample.high[std::size_t(line)] = true;
                }
                index.Sample(sample, kT + step.at);
            } else {
                store.Append(step.codes.data(), step.codes.size(), kT + step.at);
            }
        }
        // Entries appended after the last sample would otherwise never reach the index.
        index.TakeIn(source);
    }
    // Declared before source, so it is constructed first and source can be built on it.
    tr::CTraceStore store;
    tr::CStoreSource source{store};
    CLineTimelineIndex index;
};

// Levels are compared as names so a failing check prints words; "?" is only for a value outside
// the four enumerators.
std::string Name(ELevel level) {
    switch (level) {
    case ELevel::Low:
        return "low";
    case ELevel::High:
        return "high";
    case ELevel::Unknown:
        return "unknown";
    case ELevel::Closed:
        return "closed";
    }
    return "?";
}

TEST(LineTimelineIndexTest, LevelsFromEventsMarkersAndSamples) {
    using namespace kestrel::ui;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Expect> expect;
    };
    const std::vector<Case> cases = {
        {"an event tells the level before it too; a quiet line waits for a sample",
         {Read(100, {tr::kCtsOn}), Sampled(200, {kLineCts, kLineDsr})},
         {{kLineCts, 50, L},
          {kLineCts, 100, H},
          {kLineCts, 150, H},
          {kLineDsr, 50, H},
          {kLineDsr, 250, H},
          {kLineRi, 250, L},
          {kLineRlsd, 150, L}}},
        {"no sample, no event: unknown",
         {Read(100, {tr::ReceivedByte(0x41)})},
         {{kLineCts, 150, U}, {kLineDtr, 150, U}}},
        {"an input's sample never overrides its events (the modem boxes lag)",
         {Read(100, {tr::kCtsOn}), Sampled(150, {}), Read(300, {tr::kCtsOff}),
          Sampled(350, {kLineCts})},
         {{kLineCts, 50, L}, {kLineCts, 200, H}, {kLineCts, 320, L}, {kLineCts, 400, L}}},
        {"an input's level from a stale sample is corrected by a later sample or by an event",
         {Sampled(100, {}), Sampled(200, {kLineCts}), Sampled(300, {kLineCts, kLineDsr}),
          Read(400, {tr::kDsrOff}), Sampled(500, {kLineCts}), Sampled(600, {kLineCts, kLineDsr})},
         {{kLineCts, 50, H},
          {kLineCts, 250, H},
          {kLineDsr, 50, H},
          {kLineDsr, 350, H},
          {kLineDsr, 450, L},
          {kLineDsr, 650, L},
          {kLineCts, 650, H}}},
        {"an event corrects the level a sample gave",
         {Sampled(100, {kLineRi}), Read(200, {tr::kRiOn})},
         {{kLineRi, 150, L}, {kLineRi, 250, H}}},
        {"the outputs follow the samples and the changes passed on",
         {Sampled(100, {kLineDtr, kLineRts}), Sampled(200, {kLineRts}), Read(300, {tr::kDtrOn}),
          Read(400, {tr::kRtsOff}), Sampled(500, {kLineDtr})},
         {{kLineDtr, 50, H},
          {kLineDtr, 150, H},
          {kLineDtr, 250, L},
          {kLineDtr, 350, H},
          {kLineRts, 350, H},
          {kLineRts, 450, L},
          {kLineRts, 550, L}}},
        {"connect learns the levels anew; disconnect closes them",
         {Read(100, {tr::kMarkConnected}), Read(200, {tr::kCtsOn}),
          Read(300, {tr::kMarkDisconnected}), Read(400, {tr::kMarkReconnected}),
          Sampled(450, {kLineCts, kLineDtr}), Read(500, {tr::kMarkLost})},
         {{kLineCts, 50, C},
          {kLineCts, 150, L},
          {kLineCts, 250, H},
          {kLineCts, 350, C},
          {kLineCts, 420, H},
          {kLineDsr, 150, U},
          {kLineDsr, 420, L},
          {kLineDtr, 420, H},
          {kLineCts, 600, C}}},
        {"a sample of a closed port closes every line; the next connected sample opens them",
         {Sampled(100, {kLineCts}), Closed(200), Sampled(300, {kLineDsr})},
         {{kLineCts, 150, H},
          {kLineCts, 250, C},
          {kLineCts, 350, L},
          {kLineDsr, 250, C},
          {kLineDsr, 350, H}}},
        {"an entry stamped before the latest sample counts at the sample's time",
         {Sampled(300, {kLineRts}), Read(200, {tr::kCtsOn})},
         {{kLineCts, 250, L}, {kLineCts, 300, H}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, so no level or entry carries over between cases.
        IndexFixture f;
        f.Run(c.steps);
        for (const Expect& e : c.expect) {
            EXPECT_EQ(Name(f.index.LevelAt(e.line, kT + e.at)), Name(e.level))
                << "line " << int(e.line) << " at " << e.at;
        }
    }
}

// Doubled entries are merged: two kRlsdOn at 100 make one change, and the breaks and error at 200
// and 300 count as the checks below give.
TEST(LineTimelineIndexTest, TwinEntriesAreOneChangeOrBreak) {
    using namespace kestrel::ui;
    IndexFixture f;
    // Carrier detect and a received break are each entered twice; two breaks are four entries.
    f.Run({Read(100, {tr::kRlsdOn, tr::kRlsdOn}),
           Read(200, {tr::kBrk, tr::kBrk, tr::kBrk, tr::kBrk}),
           Read(300, {tr::kBrk, tr::kErr, tr::kBrk, tr::kBrk}), Read(400, {tr::kBrkForwarded})});
    // PointCount counts a starting point besides each change, so one change gives 2.
    EXPECT_EQ(f.index.PointCount(kLineRlsd), 2u) << "the start and one change";
    EXPECT_EQ(f.index.EventCount(kEventBreak), 4u);
    EXPECT_EQ(f.index.EventCount(kEventError), 1u);
    // The forwarded break read at 400 counts as a sent break.
    EXPECT_EQ(f.index.EventCount(kEventBreakSent), 1u);
    // A break this window sent has no entry; the window tells it.
    f.index.BreakSent(kT + 450);
    // BreakSent adds a sent break at the time given, with nothing appended to the store.
    EXPECT_EQ(f.index.EventCount(kEventBreakSent), 2u);

    // Events and level changes in their columns: [kT, kT + 500) in five columns of 100 us.
    std::vector<std::uint8_t> events(5);
    // Each column is 100 us wide and holds one bit per event kind: the breaks at 200 land in
    // column 2, the break and error at 300 in column 3, and the forwarded break at 400 with the
    // one sent at 450 both in column 4.
    f.index.EventColumns(kT, kT + 500, events);
    EXPECT_EQ(events, (std::vector<std::uint8_t>{0, 0, 1u << kEventBreak,
                                                 (1u << kEventBreak) | (1u << kEventError),
                                                 1u << kEventBreakSent}));
    std::vector<CLevelColumn> levels(5);
    // Columns start at 50: column 0 is [50, 150), holding the change at 100, so it goes from Low
    // to High; column 1, [150, 250), stays High with no change.
    f.index.LevelColumns(kLineRlsd, kT + 50, kT + 550, levels);
    EXPECT_EQ(levels[0].first, ELevel::Low);
    EXPECT_TRUE(levels[0].changed);
    EXPECT_EQ(levels[0].last, ELevel::High);
    EXPECT_FALSE(levels[1].changed);
    EXPECT_EQ(levels[1].first, ELevel::High);
}

TEST(LineTimelineIndexTest, ManyChangesInOneColumnShowAsAChange) {
    using namespace kestrel::ui;
    IndexFixture f;
    std::vector<Step> steps;
    // Changes at 10 to 109 us, starting with On, all fall in column 0 of [kT, kT + 330), whose
    // three columns are 110 us wide.
    for (int i = 0; i < 100; ++i) {
        steps.push_back(Read(10 + i, {i % 2 == 0 ? tr::kCtsOn : tr::kCtsOff}));
    }
    f.Run(steps);
    std::vector<CLevelColumn> columns(3);
    f.index.LevelColumns(kLineCts, kT, kT + 330, columns);
    EXPECT_TRUE(columns[0].changed);
    // The first event turns CTS on, so the level at the column's start, before it, is Low.
    EXPECT_EQ(columns[0].first, ELevel::Low);
    EXPECT_EQ(columns[0].last, ELevel::Low); // 100 changes: back where it started
    EXPECT_FALSE(columns[1].changed);
    EXPECT_FALSE(columns[2].changed);
}

// One read of rx received 0x55 bytes followed by tx forwarded 0xAA bytes.
std::vector<TraceCode> Bytes(std::size_t rx, std::size_t tx) {
    std::vector<TraceCode> codes(rx, tr::ReceivedByte(0x55));
    codes.insert(codes.end(), tx, tr::ForwardedByte(0xAA));
    return codes;
}

TEST(LineTimelineIndexTest, ActivityPerIntervalAtEveryScale) {
    struct Query {
        ArrivalTime t0;
        ArrivalTime t1;
        std::vector<std::uint64_t> rx;
        std::vector<std::uint64_t> tx;
        ArrivalTime interval;
    };
    const ArrivalTime f = CLineTimelineIndex::kFinestUs; // 4096 us
    IndexFixture fx;
    // Offsets 0 and 1000 share the first finest bucket (8 rx, 1 tx) and 5000 is in the second (2
    // tx); at 16f wide, 70000 and 300000 fall in coarse buckets 1 and 4.
    fx.Run({Read(0, Bytes(5, 0)), Read(1000, Bytes(3, 1)), Read(5000, Bytes(0, 2)),
            Read(70000, Bytes(7, 0)), Read(300000, Bytes(1, 0))});
    // In the last query the 16f buckets holding data have middles at 32768, 98304 and 294912,
    // which fall in columns 0, 1 and 4 of a span starting at 4000, so it matches the second query.
    const std::vector<Query> queries = {
        // Columns narrower than the finest interval: each interval's count spans its columns.
        {0, 2 * f, {8, 8, 8, 8, 0, 0, 0, 0}, {1, 1, 1, 1, 2, 2, 2, 2}, f},
        // Columns of 16 finest intervals: the coarser buckets, summed per column.
        {0, 8 * 16 * f, {8, 7, 0, 0, 1, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0}, 16 * f},
        // One column for everything.
        {0, 1'000'000, {16}, {3}, 1'000'000},
        // A span that starts inside a bucket: each bucket counts where its middle falls.
        {4000, 4000 + 8 * 16 * f, {8, 7, 0, 0, 1, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0}, 16 * f},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(testing::Message() << "[" << q.t0 << ", " << q.t1 << ")");
        std::vector<CActivityColumn> columns(q.rx.size());
        // The return value is the interval the counts came from: f for the 1024-us columns of the
        // first query, 16f for the second, and the column width itself for the single column.
        EXPECT_EQ(fx.index.ActivityColumns(kT + q.t0, kT + q.t1, columns), q.interval);
        std::vector<std::uint64_t> rx;
        std::vector<std::uint64_t> tx;
        for (const CActivityColumn& c : columns) {
            rx.push_back(c.rx);
            tx.push_back(c.tx);
        }
        EXPECT_EQ(rx, q.rx);
        EXPECT_EQ(tx, q.tx);
    }
}

TEST(LineTimelineIndexTest, TakesEachEntryOnceAcrossCallsAndBlocks) {
    // A read longer than the index's block of codes, then a short one; taken in two calls or
    // one, and the count never taken twice.
    IndexFixture once;
    // Only this fixture takes in part of the long read first; both must end with the same counts.
    IndexFixture twice;
    for (IndexFixture* f : {&once, &twice}) {
        const std::vector<TraceCode> big = Bytes(70000, 0);
        f->store.Append(big.data(), big.size(), kT);
        if (f == &twice) {
            // With a limit, TakeIn takes at most that many entries and returns how many it took,
            // stopping here inside the long read.
            EXPECT_EQ(f->index.TakeIn(f->source, 65536 + 10), 65536u + 10);
        }
        const std::vector<TraceCode> small = Bytes(2, 3);
        f->store.Append(small.data(), small.size(), kT + 50000);
        f->index.TakeIn(f->source);
        // 70000 from the long read plus 2 received and 3 forwarded from the short one.
        EXPECT_EQ(f->index.Taken(), 70005u);
        // With nothing new in the store, a further call takes nothing.
        EXPECT_EQ(f->index.TakeIn(f->source), 0u);
        std::vector<CActivityColumn> columns(2);
        // Two 50000-us columns: the long read at kT is all in column 0 even when taken across
        // calls, the short read at 50000 in column 1.
        f->index.ActivityColumns(kT, kT + 100000, columns);
        EXPECT_EQ(columns[0].rx, 70000u) << "all of the long read at its own time";
        EXPECT_EQ(columns[1].rx, 2u);
        EXPECT_EQ(columns[1].tx, 3u);
    }
}

TEST(LineTimelineIndexTest, ClearForgetsEverything) {
    using namespace kestrel::ui;
    IndexFixture f;
    f.Run({Sampled(10, {kLineCts}), Read(100, {tr::kBrk, tr::kBrk, tr::ReceivedByte(1)}),
           Read(200, {tr::kDsrOn})});
    // Clear drops the taken count, events, activity buckets and learnt levels.
    f.index.Clear();
    EXPECT_EQ(f.index.Taken(), 0u);
    EXPECT_EQ(f.index.EventCount(kEventBreak), 0u);
    // After Clear a line keeps only its starting point.
    EXPECT_EQ(f.index.PointCount(kLineDsr), 1u);
    // The sample at 10 is forgotten and no new one has come, so the level is unknown.
    EXPECT_EQ(f.index.LevelAt(kLineCts, kT + 300), ELevel::Unknown);
    std::vector<CActivityColumn> columns(1);
    f.index.ActivityColumns(kT, kT + 1000, columns);
    EXPECT_EQ(columns[0].rx, 0u);
    // The levels are learnt again from the next sample.
    CLineSample sample;
    // Fed straight to the index, with no entries taken in.
    sample.connected = true;
    sample.high[kLineDsr] = true;
    f.index.Sample(sample, kT + 400);
    // With nothing else known, the sample's level holds before its time too, so 300 reads High.
    EXPECT_EQ(f.index.LevelAt(kLineDsr, kT + 300), ELevel::High);
}

TEST(LineTimelineIndexTest, NearestEntryOfAMoment) {
    tr::CTraceStore store;
    tr::CStoreSource source(store);
    // Reads: entries 0-3 at 1000, 4-5 at 2000, 6 at 5000.
    const std::vector<TraceCode> four = Bytes(4, 0);
    // The three reads reuse the first 4, 2 and 1 codes of four.
    store.Append(four.data(), 4, kT + 1000);
    store.Append(four.data(), 2, kT + 2000);
    store.Append(four.data(), 1, kT + 5000);
    struct Case {
        std::int64_t first;
        std::int64_t last;
        ArrivalTime at;
        std::int64_t entry;
    };
    // A tie goes to the earlier time: 1500 is midway between 1000 and 2000 and gives 0, while 3500
    // divides 2000 from 5000; a run sharing a time answers with its first entry in range, so [2,
    // 5] at 9000 gives 4, [2, 5] at 1000 gives 2 and [5, 6] at 1900 gives 5; first above last, or
    // a negative first, gives -1.
    const std::vector<Case> cases = {
        {0, 6, 0, 0},    {0, 6, 1000, 0}, {0, 6, 1400, 0}, {0, 6, 1500, 0},  {0, 6, 1600, 4},
        {0, 6, 2000, 4}, {0, 6, 3400, 4}, {0, 6, 3600, 6}, {0, 6, 9000, 6},  {2, 5, 1000, 2},
        {5, 6, 1900, 5}, {2, 5, 9000, 4}, {3, 3, 9000, 3}, {4, 3, 1000, -1}, {-1, 6, 1000, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrel::ui::NearestEntry(source, c.first, c.last, kT + c.at), c.entry)
            << "[" << c.first << ", " << c.last << "] at " << c.at;
    }
    // A source that keeps no times has no nearest entry.
    class CNoTimes : public tr::CTraceSource {
    public:
        // Ten entries are reported, so the range [0, 9] queried below lies within the count.
        std::uint64_t Count() override { return 10; }
        std::size_t Copy(std::uint64_t, std::size_t, TraceCode*) override { return 0; }
    } noTimes;
    EXPECT_EQ(kestrel::ui::NearestEntry(noTimes, 0, 9, kT), -1);
}

} // namespace
