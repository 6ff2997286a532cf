/*
 * Keeps the marks in blocks of 256 reached through a directory vector, so Add appends without
 * moving earlier marks and At splits an index into block and slot. FirstFrom and Covering
 * binary-search the marks by their first entry, which relies on Add's callers keeping those firsts
 * in non-decreasing order.
 */
#include "trace/TimeIndex.h"

#include <ctime>
#include <new>

namespace kestrel::trace {

bool CTimeIndex::Add(std::uint64_t first, ArrivalTime timeUs) {
    // A block is added only when every block so far is full: at count 256 with one block, 256 >> 8
    // is 1, so a second block is made.
    if ((m_nCount >> kBlockShift) == m_blocks.size()) {
        std::unique_ptr<CTimeMark[]> block(new (std::nothrow) CTimeMark[kBlockSize]);
        if (!block) {
            return false;
        }
        // If the directory cannot grow, the new block is freed by its unique_ptr and the count
        // stays as it was.
        try {
            m_blocks.push_back(std::move(block));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    m_blocks[m_nCount >> kBlockShift][m_nCount & (kBlockSize - 1)] = CTimeMark{first, timeUs};
    ++m_nCount;
    return true;
}

const CTimeMark& CTimeIndex::At(std::size_t index) const {
    return m_blocks[index >> kBlockShift][index & (kBlockSize - 1)];
}

std::size_t CTimeIndex::FirstFrom(std::uint64_t entry) const {
    std::size_t low = 0;
    std::size_t high = m_nCount;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (At(mid).first < entry) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

std::size_t CTimeIndex::Covering(std::uint64_t entry) const {
    // The last mark with first <= entry is the one before the first with first > entry.
    const std::size_t after = entry == ~std::uint64_t{0} ? m_nCount : FirstFrom(entry + 1);
    return after == 0 ? npos : after - 1;
}

void CTimeIndex::Clear() {
    // Swapping with an empty vector gives back the directory's capacity too, which clear() would
    // keep.
    decltype(m_blocks)().swap(m_blocks);
    m_nCount = 0;
}

std::size_t CTimeIndex::MemoryBytes() const {
    return m_blocks.size() * kBlockSize * sizeof(CTimeMark) +
           m_blocks.capacity() * sizeof(m_blocks[0]);
}

ArrivalTime NowArrivalTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // One second and 5000 ns give 1000005 µs.
    return ArrivalTime(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace kestrel::trace
