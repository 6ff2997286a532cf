#include "engine/Host.h"
#include "engine/KestrelDoc.h"

#include <atomic>
#include <string>

using kestrel::trace::TraceCode;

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
    CCriticalSectionLock lock(m_csTrace);
    m_traceLines.Append(code);
}

void CKestrelDoc::AppendTraceCodes(const TraceCode* codes, std::size_t count) {
    CCriticalSectionLock lock(m_csTrace);
    m_traceLines.Append(codes, count);
}

void CKestrelDoc::ClearTrace() {
    {
        CCriticalSectionLock lock(m_csTrace);
        m_traceLines.Clear();
    }
    if (m_pView != nullptr) {
        m_pView->ClearList();
    }
}

DWORD CKestrelDoc::GetTraceCount() {
    CCriticalSectionLock lock(m_csTrace);
    return static_cast<DWORD>(m_traceLines.Count());
}

std::string CKestrelDoc::GetTraceEntry(DWORD index) {
    return std::string(kestrel::trace::EntryText(GetTraceCode(index)));
}

TraceCode CKestrelDoc::GetTraceCode(DWORD index) {
    CCriticalSectionLock lock(m_csTrace);
    // An index past the end is a caller's error; it reads as a code outside the set, whose text
    // is empty.
    return index < m_traceLines.Count() ? m_traceLines.At(index)
                                        : TraceCode{kestrel::trace::kCodeEnd};
}

std::size_t CKestrelDoc::CopyTraceCodes(std::size_t first, std::size_t count, TraceCode* out) {
    CCriticalSectionLock lock(m_csTrace);
    return m_traceLines.Copy(first, count, out);
}
