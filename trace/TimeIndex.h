#pragma once
// The arrival times of a trace: one mark per read (or per burst of line events), giving the index
// of the read's first entry and the wall-clock time at which the read completed. Every entry from
// a mark's first entry up to the next mark's arrived with that read, so the index grows with the
// number of reads, not of entries: 16 bytes a read, which is 16 bytes an entry only on a line that
// brings one byte per read.
//
// Owns its blocks of marks; growing never copies them. Not thread-safe: the trace store that holds
// it is guarded by its owner's lock. A mark that cannot be stored (no memory) is refused, and the
// store then drops the entries it would have timed, so the two never fall out of step.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel::trace {

// Microseconds since the epoch (CLOCK_REALTIME); 0 stands for "not known".
using ArrivalTime = std::int64_t;

struct CTimeMark {
    std::uint64_t first; // index of the read's first entry
    ArrivalTime timeUs;
};

class CTimeIndex {
public:
    static constexpr std::size_t npos = ~std::size_t{0};

    // Adds a mark; first must not be below the last mark's first. False when no memory could be
    // had (nothing changes).
    bool Add(std::uint64_t first, ArrivalTime timeUs);
    std::size_t Count() const { return m_nCount; }
    // index < Count()
    const CTimeMark& At(std::size_t index) const;
    const CTimeMark* Last() const { return m_nCount == 0 ? nullptr : &At(m_nCount - 1); }
    // The mark whose read holds the entry (the last one with first <= entry), or npos.
    std::size_t Covering(std::uint64_t entry) const;
    // The first mark with first >= entry, or Count() when there is none.
    std::size_t FirstFrom(std::uint64_t entry) const;
    void Clear();
    std::size_t MemoryBytes() const;

private:
    // Blocks of 4 KiB: a trace of a few reads stays small, and a directory entry per 256 reads is
    // nothing beside the marks themselves.
    static constexpr std::size_t kBlockShift = 8;
    static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;
    std::vector<std::unique_ptr<CTimeMark[]>> m_blocks;
    std::size_t m_nCount = 0;
};

// The current wall-clock time in microseconds.
ArrivalTime NowArrivalTime();

} // namespace kestrel::trace
