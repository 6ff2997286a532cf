#pragma once
// The compact trace container: one 16-bit code per entry, kept in fixed-size chunks so that
// growing never copies what is held (peak memory stays near 2 bytes per entry).
//
// Owns its chunks. Not thread-safe: the owning document guards it with its trace lock. When memory
// for a new chunk cannot be had, the entries that do not fit are dropped and counted; what is held
// stays intact and later appends try again.

#include "trace/TraceEntry.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace kestrel::trace {

class CTraceStore {
public:
    void Append(TraceCode code);
    void Append(const TraceCode* codes, std::size_t count);
    std::size_t Count() const { return m_nCount; }
    // index < Count()
    TraceCode At(std::size_t index) const;
    // Copies up to count codes from first on; returns how many were copied.
    std::size_t Copy(std::size_t first, std::size_t count, TraceCode* out) const;
    // Removes every entry and releases the memory.
    void Clear();
    // Bytes held by the store, chunks and directory included.
    std::size_t MemoryBytes() const;
    // Entries lost since the last Clear because memory ran out.
    std::size_t DroppedCount() const { return m_nDropped; }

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
    std::size_t m_nCount = 0;
    std::size_t m_nDropped = 0;
};

} // namespace kestrel::trace
