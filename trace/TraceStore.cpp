#include "trace/TraceStore.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kestrel::trace {

bool CTraceStore::Reserve() {
    if ((m_nCount >> kChunkShift) < m_chunks.size()) {
        return true;
    }
    // Left uninitialised: untouched pages of a fresh chunk cost no memory until written.
    std::unique_ptr<TraceCode[]> chunk(new (std::nothrow) TraceCode[kChunkSize]);
    if (!chunk) {
        return false;
    }
    try {
        m_chunks.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CTraceStore::Append(TraceCode code) {
    if (!Reserve()) {
        ++m_nDropped;
        return;
    }
    m_chunks[m_nCount >> kChunkShift][m_nCount & (kChunkSize - 1)] = code;
    ++m_nCount;
}

void CTraceStore::Append(const TraceCode* codes, std::size_t count) {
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

TraceCode CTraceStore::At(std::size_t index) const {
    return m_chunks[index >> kChunkShift][index & (kChunkSize - 1)];
}

std::size_t CTraceStore::Copy(std::size_t first, std::size_t count, TraceCode* out) const {
    if (first >= m_nCount) {
        return 0;
    }
    count = std::min(count, m_nCount - first);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t index = first + done;
        const std::size_t offset = index & (kChunkSize - 1);
        const std::size_t n = std::min(count - done, kChunkSize - offset);
        std::memcpy(out + done, &m_chunks[index >> kChunkShift][offset], n * sizeof(TraceCode));
        done += n;
    }
    return count;
}

void CTraceStore::Clear() {
    std::vector<std::unique_ptr<TraceCode[]>>().swap(m_chunks);
    m_nCount = 0;
    m_nDropped = 0;
}

std::size_t CTraceStore::MemoryBytes() const {
    return m_chunks.size() * kChunkSize * sizeof(TraceCode) +
           m_chunks.capacity() * sizeof(m_chunks[0]);
}

} // namespace kestrel::trace
