#include "trace/TraceStore.h"

#include "platform/base/FileCalls.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kestrel::trace {

namespace {
constexpr std::size_t kChunkBytes = CTraceStore::ChunkSize() * sizeof(TraceCode);
}

void CTraceStore::CChunkUnmap::operator()(TraceCode* chunk) const {
    platform::GivePagesBack(chunk, kChunkBytes);
}

bool CTraceStore::Reserve() {
    if ((m_nCount >> kChunkShift) < m_chunks.size()) {
        return true;
    }
    // Chunks are taken from the system directly rather than from the heap: giving them back
    // returns the memory at once on Clear, where the heap would keep it once its mapping threshold
    // had risen. A chunk fills completely anyway, so its pages are all made present at once.
    void* mapped = platform::TakePages(kChunkBytes);
    if (mapped == nullptr) {
        return false;
    }
    ChunkPtr chunk(static_cast<TraceCode*>(mapped));
    try {
        m_chunks.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CTraceStore::Append(const TraceCode* codes, std::size_t count, ArrivalTime timeUs) {
    if (count == 0) {
        return;
    }
    // The first entry's room comes before its mark, so that a mark never points past the end.
    if (!Reserve()) {
        m_nDropped += count;
        return;
    }
    const CTimeMark* last = m_times.Last();
    if ((last == nullptr || last->timeUs != timeUs) && !m_times.Add(m_nCount, timeUs)) {
        m_nDropped += count;
        return;
    }
    while (count > 0) {
        if (!Reserve()) {
            m_nDropped += count;
            return;
        }
        const std::size_t offset = m_nCount & (kChunkSize - 1);
        const std::size_t n = std::min(count, kChunkSize - offset);
        std::memcpy(&m_chunks[m_nCount >> kChunkShift][offset], codes, n * sizeof(TraceCode));
        m_nCount += n;
        codes += n;
        count -= n;
    }
}

bool CTraceStore::AppendMarker(TraceCode code, std::string_view detail, ArrivalTime timeUs) {
    // The detail goes first, so that a marker entry is never held without it.
    try {
        m_markers.push_back(CTraceMarker{m_nCount, code, std::string(detail)});
    } catch (const std::bad_alloc&) {
        ++m_nDropped;
        return false;
    }
    const std::uint64_t before = m_nCount;
    Append(code, timeUs);
    if (m_nCount == before) {
        m_markers.pop_back();
        return false;
    }
    return true;
}

void CTraceStore::CopyMarkers(std::uint64_t first, std::uint64_t end,
                              std::vector<CTraceMarker>* out) const {
    auto it = std::lower_bound(
        m_markers.begin(), m_markers.end(), first,
        [](const CTraceMarker& marker, std::uint64_t entry) { return marker.entry < entry; });
    for (; it != m_markers.end() && it->entry < end; ++it) {
        out->push_back(*it);
    }
}

TraceCode CTraceStore::At(std::uint64_t index) const {
    return m_chunks[index >> kChunkShift][index & (kChunkSize - 1)];
}

std::size_t CTraceStore::Copy(std::uint64_t first, std::size_t count, TraceCode* out) const {
    if (first >= m_nCount) {
        return 0;
    }
    count = std::size_t(std::min<std::uint64_t>(count, m_nCount - first));
    std::size_t done = 0;
    while (done < count) {
        const std::uint64_t index = first + done;
        const std::size_t offset = std::size_t(index & (kChunkSize - 1));
        const std::size_t n = std::min(count - done, kChunkSize - offset);
        std::memcpy(out + done, &m_chunks[index >> kChunkShift][offset], n * sizeof(TraceCode));
        done += n;
    }
    return count;
}

void CTraceStore::Clear() {
    std::vector<ChunkPtr>().swap(m_chunks);
    m_times.Clear();
    std::vector<CTraceMarker>().swap(m_markers);
    m_nCount = 0;
    m_nDropped = 0;
}

std::size_t CTraceStore::MemoryBytes() const {
    return m_chunks.size() * kChunkSize * sizeof(TraceCode) +
           m_chunks.capacity() * sizeof(m_chunks[0]) + m_times.MemoryBytes() +
           m_markers.capacity() * sizeof(CTraceMarker);
}

} // namespace kestrel::trace
