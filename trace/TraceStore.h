#pragma once
// The compact trace container: one 16-bit code per entry, kept in fixed-size chunks so that
// growing never copies what is held (peak memory stays near 2 bytes per entry), and beside them
// the arrival times, one mark per read, and the details of the few marker entries.
//
// Owns its chunks and its time index. Not thread-safe: the owning document guards it with its
// trace lock. When memory for a new chunk or a new time mark cannot be had, the entries that do
// not fit are dropped and counted; what is held stays intact, entries and times in step, and
// later appends try again. Counts and indexes are 64-bit throughout.

#include "trace/TimeIndex.h"
#include "trace/TraceEntry.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace kestrel::trace {

class CTraceStore {
public:
    // Appends entries that arrived at timeUs. A time other than the last mark's starts a new
    // mark at the first of them; the same time continues the read the last mark began.
    void Append(const TraceCode* codes, std::size_t count, ArrivalTime timeUs);
    void Append(TraceCode code, ArrivalTime timeUs) { Append(&code, 1, timeUs); }
    // Appends with no known time.
    void Append(TraceCode code) { Append(&code, 1, 0); }
    void Append(const TraceCode* codes, std::size_t count) { Append(codes, count, 0); }
    // Appends a marker entry (code: IsMarker) with its detail (MarkerDetail's form), as Append
    // does. False when it was dropped for want of memory.
    bool AppendMarker(TraceCode code, std::string_view detail, ArrivalTime timeUs);
    std::uint64_t Count() const { return m_nCount; }
    // index < Count()
    TraceCode At(std::uint64_t index) const;
    // Copies up to count codes from first on; returns how many were copied.
    std::size_t Copy(std::uint64_t first, std::size_t count, TraceCode* out) const;
    // The arrival times, one mark per read; every mark's first entry is below Count().
    const CTimeIndex& Times() const { return m_times; }
    // Appends to out the markers whose entry lies in [first, end), in order. A marker entry that
    // was appended with Append rather than AppendMarker has no detail and is not listed.
    void CopyMarkers(std::uint64_t first, std::uint64_t end, std::vector<CTraceMarker>* out) const;
    // Removes every entry and every time and releases the memory.
    void Clear();
    // Bytes held by the store, chunks, time index and directory included.
    std::size_t MemoryBytes() const;
    // Entries lost since the last Clear because memory ran out.
    std::uint64_t DroppedCount() const { return m_nDropped; }

    static constexpr std::size_t ChunkSize() { return kChunkSize; }

private:
    // Makes room for the entry at m_nCount; false when no memory could be had.
    bool Reserve();

    struct CChunkUnmap {
        void operator()(TraceCode* chunk) const;
    };
    using ChunkPtr = std::unique_ptr<TraceCode[], CChunkUnmap>;

    static constexpr std::size_t kChunkShift = 16;
    static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkShift;
    std::vector<ChunkPtr> m_chunks;
    CTimeIndex m_times;
    std::vector<CTraceMarker> m_markers; // in entry order
    std::uint64_t m_nCount = 0;
    std::uint64_t m_nDropped = 0;
};

} // namespace kestrel::trace
