#pragma once
// A trace store as a trace source, without a lock: for tests that fill a store on their own
// thread and then read it as the report, the row index or the reader's round trip would.

#include "trace/TraceSource.h"
#include "trace/TraceStore.h"

namespace kestrel::trace {

class CStoreSource : public CTraceSource {
public:
    explicit CStoreSource(const CTraceStore& store) : m_store(store) {}
    std::uint64_t Count() override { return m_store.Count(); }
    std::size_t Copy(std::uint64_t first, std::size_t count, TraceCode* out) override {
        return m_store.Copy(first, count, out);
    }
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, CTimeMark* out,
                          std::size_t max) override {
        const CTimeIndex& times = m_store.Times();
        std::size_t n = 0;
        for (std::size_t k = times.FirstFrom(first);
             k < times.Count() && n < max && times.At(k).first < end; ++k) {
            out[n++] = times.At(k);
        }
        return n;
    }
    bool MarkOf(std::uint64_t entry, CTimeMark* mark) override {
        const std::size_t k = m_store.Times().Covering(entry);
        if (entry >= m_store.Count() || k == CTimeIndex::npos) {
            return false;
        }
        *mark = m_store.Times().At(k);
        return true;
    }
    void CopyMarkers(std::uint64_t first, std::uint64_t end,
                     std::vector<CTraceMarker>* out) override {
        m_store.CopyMarkers(first, end, out);
    }

private:
    const CTraceStore& m_store;
};

} // namespace kestrel::trace
