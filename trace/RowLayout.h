#pragma once
// How a trace is cut into rows when times are shown. A row holds at most 16 entries, and a read
// that arrives at least `gap` after the entry before it starts a new row, so that every entry of
// a row arrived within the gap of the row's time, which is always the arrival time of its first
// entry. A gap of 0 keeps whole 16-entry rows. Where a trace read back from a recording was
// cleared (its "<CLEARED>" marker), the marker stands in a row of its own and the rows after it
// start again from there, as the recording's did.
//
// CRowBreaker is the gap rule over the time marks, taken one at a time in order; the report
// writer and CRowIndex share it. CRowIndex holds the row starts of a growing trace and takes in
// only what was appended since its last update, so that the grid maps a row to its first entry
// and an entry to its row in O(log rows) without reading the trace again: 16 bytes for every
// place where the gap (or a clear) cut a row short, nothing for rows that run to 16 entries.
//
// Not thread-safe: each object belongs to one thread (the grid's, a writer's); CRowIndex reads
// its trace through a CTraceSource, which does its own locking.
// Failures: a row start that cannot be stored (no memory) is left out, so the rows there run on
// to 16 entries; the index stays consistent and keeps growing.

#include "trace/TraceSource.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel::trace {

inline constexpr std::size_t kRowEntries = 16;
// The gap that a new port window starts with: 20 ms.
inline constexpr ArrivalTime kDefaultRowGapUs = 20000;

class CRowBreaker {
public:
    explicit CRowBreaker(ArrivalTime gapUs = 0) : m_nGapUs(gapUs) {}

    // Takes the next mark; true when its read starts a new row: the gap is on, the read's time is
    // known, and it arrived at least the gap after the read before it (or that one's time was
    // not known). The first mark after construction or Reset starts a row whenever the gap is on.
    bool Breaks(const CTimeMark& mark) {
        const ArrivalTime before = m_nPreviousUs;
        m_nPreviousUs = mark.timeUs;
        return m_nGapUs > 0 && mark.timeUs != 0 &&
               (before == 0 || mark.timeUs - before >= m_nGapUs);
    }
    // Forgets the read before: the trace starts again (a clear in a recording read back).
    void Reset() { m_nPreviousUs = 0; }
    ArrivalTime Gap() const { return m_nGapUs; }

private:
    ArrivalTime m_nGapUs;
    ArrivalTime m_nPreviousUs = 0;
};

class CRowIndex {
public:
    explicit CRowIndex(ArrivalTime gapUs = kDefaultRowGapUs);

    // Takes in what the source holds now: the marks, markers and count appended since the last
    // update. A count below the last one means the trace was cleared: the index starts again.
    // A trace cleared and refilled past its old count between two updates is not noticed; the
    // owner calls Reset when it learns of a clear.
    void Update(CTraceSource& source);
    // Empty again, for a cleared trace.
    void Reset();
    // Lays the rows out again under another gap (reading every mark anew at the next Update).
    void SetGap(ArrivalTime gapUs);
    ArrivalTime Gap() const { return m_nGapUs; }

    std::uint64_t EntryCount() const { return m_nCount; }
    std::uint64_t RowCount() const;
    // row < RowCount(): the row's first entry, and one past its last.
    std::uint64_t RowStart(std::uint64_t row) const;
    std::uint64_t RowEnd(std::uint64_t row) const;
    // entry < EntryCount(): the row that holds it.
    std::uint64_t RowOf(std::uint64_t entry) const;
    std::size_t MemoryBytes() const;

private:
    // A run of rows that starts where the gap (or a clear) cut the row before it short.
    struct CSegment {
        std::uint64_t first;      // its first entry
        std::uint64_t rowsBefore; // the rows before it
    };
    // Starts a segment at entry; ignored at or before the last one's first entry.
    void AddBreak(std::uint64_t entry);
    const CSegment& Segment(std::size_t index) const;
    // The last segment whose first entry is at or before entry; whose rowsBefore is at or below
    // row.
    std::size_t SegmentOfEntry(std::uint64_t entry) const;
    std::size_t SegmentOfRow(std::uint64_t row) const;

    static constexpr std::size_t kBlockShift = 8;
    static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;
    ArrivalTime m_nGapUs;
    CRowBreaker m_breaker;
    std::vector<std::unique_ptr<CSegment[]>> m_blocks;
    std::size_t m_nSegments = 0;
    std::uint64_t m_nCount = 0;
    std::uint64_t m_nScanned = 0;        // marks and markers below this entry are taken in
    std::vector<CTimeMark> m_marks;      // scratch for Update
    std::vector<CTraceMarker> m_markers; // scratch for Update
};

} // namespace kestrel::trace
