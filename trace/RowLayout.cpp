/*
 * Maps trace entries to display rows of kRowEntries each, where a row also starts at every break:
 * a mark the gap breaker flags, and either side of a cleared marker. Each break is kept as a
 * segment of first entry and rows before it, in fixed-size blocks added as needed; segment 0 at
 * entry 0 is implicit. Update scans only the entries past m_nScanned, and a count that shrank
 * resets everything. Row and entry lookups binary search the segments, which stay in increasing
 * order.
 */
#include "trace/RowLayout.h"

#include <algorithm>
#include <new>

namespace kestrel::trace {

namespace {

// The number of marks copied from the source in one CopyMarks call.
constexpr std::size_t kMarkBlock = 4096;

std::uint64_t RowsOf(std::uint64_t entries) {
    // Ceiling division: zero entries give zero rows, and one entry past a full row gives one more
    // row.
    return (entries + kRowEntries - 1) / kRowEntries;
}

} // namespace

CRowIndex::CRowIndex(ArrivalTime gapUs) : m_nGapUs(gapUs), m_breaker(gapUs) {
    Reset();
}

void CRowIndex::Reset() {
    // Swapping with an empty vector frees the blocks and the vector's own capacity too.
    decltype(m_blocks)().swap(m_blocks);
    m_nSegments = 1;
    m_nCount = 0;
    m_nScanned = 0;
    // A fresh breaker carries no previous mark, so the first mark after a reset is judged anew.
    m_breaker = CRowBreaker(m_nGapUs);
}

void CRowIndex::SetGap(ArrivalTime gapUs) {
    m_nGapUs = gapUs;
    Reset();
}

const CRowIndex::CSegment& CRowIndex::Segment(std::size_t index) const {
    // The first segment, at entry 0, needs no room of its own.
    static constexpr CSegment kFirst{0, 0};
    if (index == 0) {
        return kFirst;
    }
    --index;
    // Stored slots are shifted down by one; the shift picks the block and the mask picks the slot
    // inside it.
    return m_blocks[index >> kBlockShift][index & (kBlockSize - 1)];
}

void CRowIndex::AddBreak(std::uint64_t entry) {
    const CSegment& last = Segment(m_nSegments - 1);
    // A row starts there anyway when the run before it fills whole rows.
    if (entry <= last.first || (entry - last.first) % kRowEntries == 0) {
        return;
    }
    // A break at last.first + kRowEntries + 5 lies in the second row of its run, so the new
    // segment has last.rowsBefore + 2 rows before it.
    const std::uint64_t rowsBefore = last.rowsBefore + RowsOf(entry - last.first);
    const std::size_t slot = m_nSegments - 1;
    if ((slot >> kBlockShift) == m_blocks.size()) {
        std::unique_ptr<CSegment[]> block(new (std::nothrow) CSegment[kBlockSize]);
        // When allocation fails the break is dropped and the rows run on unbroken, so the index
        // stays consistent.
        if (!block) {
            return;
        }
        try {
            m_blocks.push_back(std::move(block));
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    m_blocks[slot >> kBlockShift][slot & (kBlockSize - 1)] = CSegment{entry, rowsBefore};
    ++m_nSegments;
}

void CRowIndex::Update(CTraceSource& source) {
    const std::uint64_t count = source.Count();
    // Fewer entries than already counted means the source started over.
    if (count < m_nCount) {
        Reset();
    }
    if (count <= m_nScanned) {
        m_nCount = std::max(m_nCount, count);
        return;
    }
    // Marks are stored before their entries, and markers before theirs, so all of both below the
    // count just read are there to be copied.
    m_markers.clear();
    source.CopyMarkers(m_nScanned, count, &m_markers);
    std::size_t nextMarker = 0;
    // A clear read back ends the row before it, stands alone, and starts the trace's rows and the
    // gap rule again after it; marks up to the clear were taken before it.
    const auto takeClearsBefore = [&](std::uint64_t entry) {
        for (; nextMarker < m_markers.size() && m_markers[nextMarker].entry < entry; ++nextMarker) {
            const CTraceMarker& marker = m_markers[nextMarker];
            if (marker.code == kMarkCleared) {
                AddBreak(marker.entry);
                AddBreak(marker.entry + 1);
                m_breaker.Reset();
            }
        }
    };
    // With no gap rule, only cleared markers make breaks.
    if (m_nGapUs > 0) {
        m_marks.resize(kMarkBlock);
        for (std::uint64_t from = m_nScanned; from < count;) {
            const std::size_t n = source.CopyMarks(from, count, m_marks.data(), m_marks.size());
            for (std::size_t k = 0; k < n; ++k) {
                const CTimeMark& mark = m_marks[k];
                // Clears before a mark are handled first, so the breaker is reset before it judges
                // marks after the clear.
                takeClearsBefore(mark.first);
                if (m_breaker.Breaks(mark)) {
                    AddBreak(mark.first);
                }
            }
            // A short batch means every mark below count was copied; otherwise copying resumes
            // after the last mark's entry.
            if (n < m_marks.size()) {
                break;
            }
            from = m_marks[n - 1].first + 1;
        }
    }
    // Clears after the last mark, or all of them when there is no gap rule, are taken here.
    takeClearsBefore(count);
    m_nScanned = count;
    m_nCount = count;
}

std::uint64_t CRowIndex::RowCount() const {
    const CSegment& last = Segment(m_nSegments - 1);
    // Past the last segment's start the rows are counted from its entries; at or before it, its
    // rowsBefore alone.
    return m_nCount <= last.first ? last.rowsBefore
                                  : last.rowsBefore + RowsOf(m_nCount - last.first);
}

std::size_t CRowIndex::SegmentOfEntry(std::uint64_t entry) const {
    std::size_t low = 0;
    std::size_t high = m_nSegments;
    // The first segment whose first entry lies past entry, less one.
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (Segment(mid).first <= entry) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low == 0 ? 0 : low - 1;
}

std::size_t CRowIndex::SegmentOfRow(std::uint64_t row) const {
    std::size_t low = 0;
    std::size_t high = m_nSegments;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        // The last segment whose rowsBefore is not past row.
        if (Segment(mid).rowsBefore <= row) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low == 0 ? 0 : low - 1;
}

std::uint64_t CRowIndex::RowStart(std::uint64_t row) const {
    const CSegment& segment = Segment(SegmentOfRow(row));
    return segment.first + (row - segment.rowsBefore) * kRowEntries;
}

std::uint64_t CRowIndex::RowEnd(std::uint64_t row) const {
    const std::size_t index = SegmentOfRow(row);
    const CSegment& segment = Segment(index);
    std::uint64_t end = segment.first + (row - segment.rowsBefore + 1) * kRowEntries;
    if (index + 1 < m_nSegments) {
        // The end is clipped at the next segment's start and at the count, so the last row of a
        // segment or of the trace can be short.
        end = std::min(end, Segment(index + 1).first);
    }
    return std::min(end, m_nCount);
}

std::uint64_t CRowIndex::RowOf(std::uint64_t entry) const {
    const CSegment& segment = Segment(SegmentOfEntry(entry));
    return segment.rowsBefore + (entry - segment.first) / kRowEntries;
}

std::size_t CRowIndex::MemoryBytes() const {
    // Counts the segment blocks, the block pointers' capacity and both scratch buffers.
    return m_blocks.size() * kBlockSize * sizeof(CSegment) +
           m_blocks.capacity() * sizeof(m_blocks[0]) + m_marks.capacity() * sizeof(CTimeMark) +
           m_markers.capacity() * sizeof(CTraceMarker);
}

} // namespace kestrel::trace
