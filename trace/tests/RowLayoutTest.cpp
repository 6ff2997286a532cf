/*
 * Checks how CRowIndex cuts a trace into rows. Each test fills a CTraceStore with reads and
 * markers at chosen arrival times, wraps it in a CStoreSource, updates an index built with a row
 * gap, and compares the row lengths with an expected list. ExpectConsistent then checks that the
 * rows tile the entries with no hole, that each row holds at most kRowEntries entries, and that
 * each row agrees with RowOf. Further tests check three things: updating piece by piece gives the
 * rows of a single update; clearing the store or changing the gap restarts the rows; and the
 * report written with times puts each row on a body line of its own.
 */
#include "trace/RowLayout.h"

#include "trace/ReportReader.h"
#include "trace/TraceReport.h"
#include "trace/tests/StoreSource.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kestrel::trace {
namespace {

// Times are in microseconds, so kMs is one millisecond. The nonzero base keeps every known time
// apart from the 0 that Fill uses for an unknown time.
constexpr ArrivalTime kStart = 1'700'000'000'000'000;
constexpr ArrivalTime kMs = 1000;

// One read: `count` bytes (or a marker when count is 0) arriving `afterUs` after the one before.
struct Read {
    std::size_t count;
    ArrivalTime afterUs;
    TraceCode marker = kMarkConnected;
};

// Each read's afterUs is added to the running time before the read is stamped, so {{4, 0}, {4, 20
// * kMs}} stamps kStart and then kStart plus 20 ms. A count of 0 appends a marker instead of
// bytes. The bytes are all 0x41, since only the layout is checked.
void Fill(CTraceStore& store, const std::vector<Read>& reads, bool knownTimes = true) {
    ArrivalTime time = kStart;
    for (const Read& read : reads) {
        time += read.afterUs;
        const ArrivalTime stamp = knownTimes ? time : 0;
        if (read.count == 0) {
            store.AppendMarker(read.marker, {}, stamp);
            continue;
        }
        const std::vector<TraceCode> codes(read.count, ReceivedByte(0x41));
        // Unknown times all share 0, so each read takes a mark of its own only when times are
        // known; that is how a trace without times looks.
        store.Append(codes.data(), codes.size(), stamp);
    }
}

// Gives each row's length in entries, the form that every expected layout below is written in.
std::vector<std::uint64_t> RowLengths(const CRowIndex& index) {
    std::vector<std::uint64_t> lengths;
    for (std::uint64_t row = 0; row < index.RowCount(); ++row) {
        lengths.push_back(index.RowEnd(row) - index.RowStart(row));
    }
    return lengths;
}

// Every entry lies in the row RowOf names, and rows follow one another without a hole.
void ExpectConsistent(const CRowIndex& index) {
    // next is where the following row must start; starting it at 0 requires the first row to begin
    // at entry 0.
    std::uint64_t next = 0;
    for (std::uint64_t row = 0; row < index.RowCount(); ++row) {
        ASSERT_EQ(index.RowStart(row), next) << "row " << row;
        ASSERT_GT(index.RowEnd(row), index.RowStart(row)) << "row " << row;
        ASSERT_LE(index.RowEnd(row) - index.RowStart(row), kRowEntries);
        for (std::uint64_t entry = index.RowStart(row); entry < index.RowEnd(row); ++entry) {
            ASSERT_EQ(index.RowOf(entry), row) << "entry " << entry;
        }
        next = index.RowEnd(row);
    }
    // The last row must end at EntryCount, so that no entry is left outside a row.
    EXPECT_EQ(next, index.EntryCount());
}

std::vector<Read> Bursts(std::size_t n, std::size_t size, ArrivalTime apartUs) {
    return std::vector<Read>(n, Read{size, apartUs});
}

using Lengths = std::vector<std::uint64_t>;

Lengths Repeat(std::uint64_t length, std::size_t n) {
    return Lengths(n, length);
}

// rows lists the expected row lengths in order; with knownTimes false, Fill stamps every read with
// 0.
struct LayoutCase {
    const char* name;
    std::vector<Read> reads;
    ArrivalTime gapUs;
    Lengths rows;
    bool knownTimes = true;
};

TEST(RowLayoutTest, RowsFollowTheGapRule) {
    // Worked example for the spanning case: 40 bytes fill rows of 16 and 16 and leave 8. The 5
    // bytes 5 ms later are under the 20 ms gap and join them, giving 13. The 3 bytes 100 ms later
    // start a new row, giving {16, 16, 13, 3}. In the clear case with gap 0, 20 bytes give 16 and
    // 4, the clear marker takes a row of 1, and the next 20 bytes start over at 16 and 4.
    const LayoutCase cases[] = {
        {"bursts of 10 bytes 150 ms apart: one row each", Bursts(8, 10, 150 * kMs), 20 * kMs,
         Repeat(10, 8)},
        {"aligned 16-byte bursts", Bursts(4, 16, 150 * kMs), 20 * kMs, Repeat(16, 4)},
        {"a read spanning rows, one close behind it, one after the gap",
         {{40, 0}, {5, 5 * kMs}, {3, 100 * kMs}},
         20 * kMs,
         {16, 16, 13, 3}},
        {"gap 0 keeps whole 16-entry rows", Bursts(8, 10, 150 * kMs), 0, {16, 16, 16, 16, 16}},
        {"a read inside a row arriving later than the gap",
         {{4, 0}, {4, 10 * kMs}, {4, 40 * kMs}, {4, 1 * kMs}},
         20 * kMs,
         {8, 8}},
        {"exactly the gap starts a row, just under does not",
         {{4, 0}, {4, 20 * kMs}, {4, 20 * kMs - 1}},
         20 * kMs,
         {4, 8}},
        {"a burst longer than a row after the gap",
         {{3, 0}, {35, 1000 * kMs}},
         20 * kMs,
         {3, 16, 16, 3}},
        {"markers count as entries and follow the rule too",
         {{0, 0},
          {13, 1},
          {0, 1 * kMs, kMarkDisconnected},
          {0, 500 * kMs, kMarkReconnected},
          {2, 1}},
         20 * kMs,
         {15, 3}},
        {"a clear read back stands alone and starts the rows again",
         {{20, 0}, {0, 1, kMarkCleared}, {20, 1}},
         0,
         {16, 4, 1, 16, 4}},
        {"times not known: no row is cut", Bursts(3, 10, 150 * kMs), 20 * kMs, {16, 14}, false},
    };
    // Each case gets a fresh store, source and index, so no rows carry over from one case to the
    // next.
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTraceStore store;
        Fill(store, c.reads, c.knownTimes);
        CStoreSource source(store);
        CRowIndex index(c.gapUs);
        index.Update(source);
        EXPECT_EQ(RowLengths(index), c.rows);
        ExpectConsistent(index);
    }
}

// A random trace of reads, line events and markers, with gaps around the rule's.
void RandomTrace(CTraceStore& store, std::size_t reads, unsigned seed) {
    // Each step is 1 us plus 0 to 44 ms plus 0 to 999 us, so steps fall on both sides of the 20 ms
    // gap used below. The 1 us keeps every read strictly later than the one before. One draw in 20
    // is a marker, one is a CTS event, and the rest are runs of 1 to 40 random bytes.
    std::mt19937 random(seed);
    ArrivalTime time = kStart;
    for (std::size_t r = 0; r < reads; ++r) {
        time += 1 + ArrivalTime(random() % 45) * kMs + ArrivalTime(random() % 1000);
        switch (random() % 20) {
        case 0:
            store.AppendMarker(kMarkConnected, "9600 8N1", time);
            break;
        case 1:
            store.Append(kCtsOn, time);
            break;
        default: {
            std::vector<TraceCode> codes(1 + random() % 40);
            for (TraceCode& code : codes) {
                code = ReceivedByte(std::uint8_t(random()));
            }
            store.Append(codes.data(), codes.size(), time);
        }
        }
    }
}

TEST(RowLayoutTest, IncrementalUpdatesGiveTheRowsOfOneUpdate) {
    CTraceStore full;
    RandomTrace(full, 3000, 5);
    CStoreSource fullSource(full);
    CRowIndex once(20 * kMs);
    once.Update(fullSource);
    ExpectConsistent(once);

    // The same trace grown piece by piece, the index updated between pieces, some of them empty.
    CTraceStore growing;
    CStoreSource growingSource(growing);
    CRowIndex incremental(20 * kMs);
    std::mt19937 random(9);
    // The codes and markers of the full trace are copied out so that its reads can be replayed one
    // by one into the growing store.
    std::vector<TraceCode> codes(full.Count());
    full.Copy(0, codes.size(), codes.data());
    std::vector<CTraceMarker> markers;
    full.CopyMarkers(0, full.Count(), &markers);
    const CTimeIndex& times = full.Times();
    // Each time mark starts one read, which runs up to the next mark's first entry or, for the
    // last mark, to the end of the trace.
    for (std::size_t k = 0; k < times.Count(); ++k) {
        const CTimeMark& mark = times.At(k);
        const std::uint64_t end = k + 1 < times.Count() ? times.At(k + 1).first : full.Count();
        if (IsMarker(codes[mark.first])) {
            // RandomTrace gives every marker the same detail, so the first marker's detail serves
            // for any of them.
            growing.AppendMarker(codes[mark.first], markers.front().detail, mark.timeUs);
        } else {
            growing.Append(codes.data() + mark.first, std::size_t(end - mark.first), mark.timeUs);
        }
        // About a third of the reads are followed by an update, so updates land at varied points,
        // including inside a row.
        if (random() % 3 == 0) {
            incremental.Update(growingSource);
        }
    }
    incremental.Update(growingSource);
    ASSERT_EQ(growing.Count(), full.Count());
    EXPECT_EQ(RowLengths(incremental), RowLengths(once));

    // A cleared trace starts the index again; so does another gap.
    growing.Clear();
    incremental.Update(growingSource);
    EXPECT_EQ(incremental.RowCount(), 0u);
    // With gap 0 only the 16-entry limit cuts rows; for example, 33 entries give (33 + 15) / 16 =
    // 3 rows, and the last starts at 2 * 16 = 32.
    once.SetGap(0);
    once.Update(fullSource);
    EXPECT_EQ(once.RowCount(), (full.Count() + 15) / 16);
    EXPECT_EQ(once.RowStart(once.RowCount() - 1), (once.RowCount() - 1) * 16);
}

// The report with times cuts its lines where the index cuts its rows: each body line that is not
// a time line holds exactly one row's cells.
TEST(RowLayoutTest, ReportLinesAreTheIndexRows) {
    // The seed depends on the gap (7, 20007, 3007), so each gap is checked against a trace of its
    // own.
    for (const ArrivalTime gap : {ArrivalTime{0}, 20 * kMs, 3 * kMs}) {
        SCOPED_TRACE(gap);
        CTraceStore store;
        RandomTrace(store, 2000, unsigned(7 + gap));
        CStoreSource source(store);
        CRowIndex index(gap);
        index.Update(source);

        const int fd = ::memfd_create("rows", 0);
        ASSERT_GE(fd, 0);
        std::tm tm{};
        ASSERT_EQ(WriteTraceReport(fd, "p", tm, false, source, true, gap), 0);
        // The report's size is found by seeking to its end, and then the whole report is read from
        // offset 0 with pread.
        std::string report(std::size_t(::lseek(fd, 0, SEEK_END)), '\0');
        ASSERT_EQ(::pread(fd, report.data(), report.size(), 0), ssize_t(report.size()));
        ::close(fd);

        const std::string_view header = ReportColumnHeader();
        // The body starts right after the column header.
        std::size_t at = report.find(header) + header.size();
        Lengths lines;
        while (at < report.size()) {
            const std::size_t end = report.find("\r\n", at);
            const std::string_view line(report.data() + at, end - at);
            at = end + 2;
            // Lines starting with '[' are time lines, which hold no cells.
            if (line.starts_with('[')) {
                continue;
            }
            std::vector<CReportReader::CCell> cells;
            std::size_t pos = 0;
            bool distinct = false;
            ASSERT_EQ(
                CReportReader::ParseCells(line, &pos, CReportReader::Mode::Hex, &cells, &distinct),
                CReportReader::Parse::Done)
                << line;
            // The number of cells on each body line must equal the length of the matching row in
            // the index.
            lines.push_back(cells.size());
        }
        EXPECT_EQ(lines, RowLengths(index));
    }
}

} // namespace
} // namespace kestrel::trace
