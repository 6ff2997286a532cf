#pragma once
// CTraceSource: where the report, the recording, the search and the row index read a trace: a
// port document's live trace, or a report read back from a file. The count is asked anew as the
// reading goes on, so that entries appended meanwhile are included up to the moment the reader
// stops.
//
// An interface; each implementation does its own locking, so any thread may call it. Every call
// copies what it returns: nothing handed out refers into the trace.

#include "trace/TimeIndex.h"
#include "trace/TraceEntry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::trace {

class CTraceSource {
public:
    virtual ~CTraceSource() = default;
    virtual std::uint64_t Count() = 0;
    virtual std::size_t Copy(std::uint64_t first, std::size_t count, TraceCode* out) = 0;
    // The time marks of the reads whose first entry lies in [first, end), in order, at most max of
    // them. A source that keeps no times has none.
    virtual std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, CTimeMark* out,
                                  std::size_t max) {
        (void)first;
        (void)end;
        (void)out;
        (void)max;
        return 0;
    }
    // The time mark of the read that brought the entry; false when not known.
    virtual bool MarkOf(std::uint64_t entry, CTimeMark* mark) {
        (void)entry;
        (void)mark;
        return false;
    }
    // Appends to out the markers whose entry lies in [first, end), in order, with their details.
    // A source that keeps no details lists none; its marker entries then read without one.
    virtual void CopyMarkers(std::uint64_t first, std::uint64_t end,
                             std::vector<CTraceMarker>* out) {
        (void)first;
        (void)end;
        (void)out;
    }

    // The text of a marker entry, "<CONNECTED 115200 8N1>"; empty for an entry that is no marker
    // or lies past the end.
    std::string MarkerTextOf(std::uint64_t entry) {
        TraceCode code = kCodeEnd;
        if (Copy(entry, 1, &code) != 1 || !IsMarker(code)) {
            return {};
        }
        std::vector<CTraceMarker> markers;
        CopyMarkers(entry, entry + 1, &markers);
        return MarkerText(code, markers.empty() ? std::string_view{} : markers.front().detail);
    }
};

} // namespace kestrel::trace
