#include "engine/Host.h"
#include "engine/KestrelDoc.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

using kestrel::trace::ArrivalTime;
using kestrel::trace::TraceCode;

namespace {

// The time of the completion the calling thread is handling; 0 on a thread that stamps none.
thread_local ArrivalTime t_nArrivalUs = 0;
// The last time handed out. Two completions never share a time, even within one microsecond, so
// that each starts a read of its own in the time index (which merges appends of the same time).
std::atomic<ArrivalTime> g_nLastStamp{0};

ArrivalTime UniqueNow() {
    const ArrivalTime now = kestrel::trace::NowArrivalTime();
    ArrivalTime last = g_nLastStamp.load(std::memory_order_relaxed);
    for (;;) {
        const ArrivalTime stamp = std::max(now, last + 1);
        if (g_nLastStamp.compare_exchange_weak(last, stamp, std::memory_order_relaxed)) {
            return stamp;
        }
    }
}

ArrivalTime AppendTime() {
    return t_nArrivalUs != 0 ? t_nArrivalUs : UniqueNow();
}

} // namespace

ArrivalTime CKestrelDoc::StampArrival() {
    t_nArrivalUs = UniqueNow();
    return t_nArrivalUs;
}

void CKestrelDoc::AppendTraceEntry(const char* text) {
    const std::optional<TraceCode> code = kestrel::trace::ParseEntry(text != nullptr ? text : "");
    if (!code) {
        // Only the fixed set of texts can be stored. Said once, so that a faulty caller in a
        // receive loop cannot flood the debugging output.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true) && g_pHost != nullptr) {
            g_pHost->DebugOutput("Trace entry not of the known set dropped: \"" +
                                 std::string(text != nullptr ? text : "") + "\"\n");
        }
        return;
    }
    AppendTraceCode(*code);
}

void CKestrelDoc::AppendTraceCode(TraceCode code) {
    const ArrivalTime time = AppendTime();
    CCriticalSectionLock lock(m_csTrace);
    m_traceLines.Append(code, time);
}

void CKestrelDoc::AppendTraceCodes(const TraceCode* codes, std::size_t count) {
    const ArrivalTime time = AppendTime();
    CCriticalSectionLock lock(m_csTrace);
    m_traceLines.Append(codes, count, time);
}

void CKestrelDoc::AppendTraceMarker(TraceCode code, std::string_view detail) {
    if (!TraceMarkers()) {
        return;
    }
    // The time of the call itself: a marker is no part of the read the calling thread stamped.
    const ArrivalTime time = UniqueNow();
    const std::string fitted = kestrel::trace::MarkerDetail(detail);
    CCriticalSectionLock lock(m_csTrace);
    m_traceLines.AppendMarker(code, fitted, time);
}

void CKestrelDoc::CopyTraceMarkers(std::uint64_t first, std::uint64_t end,
                                   std::vector<kestrel::trace::CTraceMarker>* out) {
    CCriticalSectionLock lock(m_csTrace);
    m_traceLines.CopyMarkers(first, end, out);
}

void CKestrelDoc::ClearTrace() {
    if (m_pRecorder) {
        m_pRecorder->BeforeClear();
    }
    {
        CCriticalSectionLock lock(m_csTrace);
        m_traceLines.Clear();
        ++m_nTraceGeneration;
    }
    if (m_pRecorder) {
        m_pRecorder->AfterClear();
    }
    {
        // The port this one passes its bytes on to keeps them; its trace says where this one's
        // entries started again from 0.
        CCriticalSectionLock lock(g_linkLock);
        const auto link = g_portLinks.find(this);
        if (link != g_portLinks.end() && link->second != nullptr) {
            link->second->AppendTraceMarker(kestrel::trace::kMarkSourceCleared, m_portName);
        }
    }
    if (m_pView != nullptr) {
        m_pView->ClearList();
    }
}

std::uint64_t CKestrelDoc::GetTraceCount() {
    CCriticalSectionLock lock(m_csTrace);
    return m_traceLines.Count();
}

std::string CKestrelDoc::GetTraceEntry(std::uint64_t index) {
    const TraceCode code = GetTraceCode(index);
    if (kestrel::trace::IsMarker(code)) {
        std::vector<kestrel::trace::CTraceMarker> markers;
        CopyTraceMarkers(index, index + 1, &markers);
        return kestrel::trace::MarkerText(code,
                                          markers.empty() ? std::string() : markers.front().detail);
    }
    return std::string(kestrel::trace::EntryText(code));
}

TraceCode CKestrelDoc::GetTraceCode(std::uint64_t index) {
    CCriticalSectionLock lock(m_csTrace);
    // An index past the end is a caller's error; it reads as a code outside the set, whose text
    // is empty.
    return index < m_traceLines.Count() ? m_traceLines.At(index)
                                        : TraceCode{kestrel::trace::kCodeEnd};
}

std::size_t CKestrelDoc::CopyTraceCodes(std::uint64_t first, std::size_t count, TraceCode* out) {
    CCriticalSectionLock lock(m_csTrace);
    return m_traceLines.Copy(first, count, out);
}

std::size_t CKestrelDoc::CopyTimeMarks(std::uint64_t first, std::uint64_t end,
                                       kestrel::trace::CTimeMark* out, std::size_t max) {
    CCriticalSectionLock lock(m_csTrace);
    const kestrel::trace::CTimeIndex& times = m_traceLines.Times();
    std::size_t n = 0;
    for (std::size_t k = times.FirstFrom(first); k < times.Count() && n < max; ++k) {
        const kestrel::trace::CTimeMark& mark = times.At(k);
        if (mark.first >= end) {
            break;
        }
        out[n++] = mark;
    }
    return n;
}

bool CKestrelDoc::GetArrivalMark(std::uint64_t index, kestrel::trace::CTimeMark* mark) {
    CCriticalSectionLock lock(m_csTrace);
    const kestrel::trace::CTimeIndex& times = m_traceLines.Times();
    const std::size_t k = times.Covering(index);
    if (index >= m_traceLines.Count() || k == kestrel::trace::CTimeIndex::npos) {
        return false;
    }
    *mark = times.At(k);
    return true;
}

std::uint64_t CKestrelDoc::GetTraceGeneration() {
    CCriticalSectionLock lock(m_csTrace);
    return m_nTraceGeneration;
}
