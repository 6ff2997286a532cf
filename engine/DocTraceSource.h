#pragma once
// CDocTraceSource: a document's trace as a trace source, the one way the report, the recording,
// the grid, the row index and the search read it. The count is asked anew for every block, and
// each block, each run of time marks and each run of markers is copied under the document's trace
// lock, held for that copy only; the lock is never held while the reader writes a file or touches
// a window.
//
// Owns nothing: the document is borrowed and must outlive the source, or the source must no
// longer be read (a recording is stopped, a grid detached, a search joined) before it goes.
// Threads: any; the document does the locking.
// Failures: none; past the end of the trace nothing is copied and no mark is found.

#include "engine/KestrelDoc.h"
#include "trace/TraceReport.h"

class CDocTraceSource : public kestrel::trace::CTraceSource {
public:
    explicit CDocTraceSource(CKestrelDoc& doc) : m_doc(doc) {}

    std::uint64_t Count() override { return m_doc.GetTraceCount(); }
    std::size_t Copy(std::uint64_t first, std::size_t count,
                     kestrel::trace::TraceCode* out) override {
        return m_doc.CopyTraceCodes(first, count, out);
    }
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, kestrel::trace::CTimeMark* out,
                          std::size_t max) override {
        return m_doc.CopyTimeMarks(first, end, out, max);
    }
    bool MarkOf(std::uint64_t entry, kestrel::trace::CTimeMark* mark) override {
        return m_doc.GetArrivalMark(entry, mark);
    }
    void CopyMarkers(std::uint64_t first, std::uint64_t end,
                     std::vector<kestrel::trace::CTraceMarker>* out) override {
        m_doc.CopyTraceMarkers(first, end, out);
    }

private:
    CKestrelDoc& m_doc;
};
