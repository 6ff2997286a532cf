#pragma once
// The trace report: banner, time line, column header, rule, and the entries 16 to a line, every
// line ended by CR LF. Marker entries are left out, as if they were not there. The report with
// times cuts its rows by the row rule (trace/RowLayout.h), names the rule's gap in its heading
// ("Row gap: 20 ms", unless the gap is 0), puts before each row that starts at a read a line with
// that read's arrival time, so that every time line is followed by the bytes that arrived then,
// and writes markers among the entries, "<CONNECTED 115200 8N1> ".
//
// Free functions and a row formatter, callable from any thread; they own nothing beyond the call
// (the formatter its own small state). The writers neither open nor close the file: after a failed
// write the file holds whatever went out before it.

#include "trace/RowLayout.h"
#include "trace/TimeIndex.h"
#include "trace/TraceEntry.h"
#include "trace/TraceSource.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrel::trace {

inline constexpr std::size_t kEntriesPerLine = kRowEntries;

// "Kestrel trace of <port>\r\n\r\nTrace created: <time>\r\n\r\n", the time in the classic "C"
// locale whatever the user's locale.
std::string FormatReportHeading(std::string_view portName, const std::tm& localTime);
// The column header and its rule, as the report has them under the heading.
std::string_view ReportColumnHeader();

// An arrival time as local time, "2004-06-07 14:03:59.123456" (digits 1 to 6 of the fraction,
// as asked), or empty for an unknown time (0).
std::string FormatArrivalTime(ArrivalTime timeUs, int fractionDigits);

// "Row gap: 20 ms\r\n\r\n" (a fraction of a millisecond as "0.5 ms"): the heading line of a
// report with times whose rows the gap rule cut; empty for a gap of 0.
std::string FormatRowGapLine(ArrivalTime gapUs);
// The whole heading down to the rule: FormatReportHeading, in a report with times the row-gap
// line, and the column header.
std::string FormatReportTop(std::string_view portName, const std::tm& localTime, bool withTimes,
                            ArrivalTime gapUs);

// Lays out report lines entry by entry, keeping what it needs between calls, so that a recording
// can write every entry as soon as it is there. A row that is full goes out with its line end at
// once, unless it has no text at all (zero bytes in ASCII mode), because the report leaves an empty
// last line out; any other row gets its line end when the next row starts, an empty one too, or
// from Finish when it has text.
class CReportRows {
public:
    CReportRows(bool ascii, bool withTimes, ArrivalTime gapUs = 0);

    // Room one entry may take at most: the line end owed to the row before, a fresh column header
    // (a "<CLEARED>" marker), a time line, the longest cell (a marker with its detail) and the
    // row's own line end.
    static constexpr std::size_t kMaxEntryBytes = 2 + 128 + 40 + 96 + 2;

    // Lays out codes[0, count), the entries from `first` on, at out, which has room for
    // count * kMaxEntryBytes. [mark, markEnd) are time marks in entry order, [marker, markerEnd)
    // markers with their details; both pointers are moved past what lies below first + count.
    // Returns the end of what was written.
    char* Lay(char* out, const TraceCode* codes, std::size_t count, std::uint64_t first,
              const CTimeMark*& mark, const CTimeMark* markEnd, const CTraceMarker*& marker,
              const CTraceMarker* markerEnd);
    // The end of the report: the line end a last row with text still owes.
    char* Finish(char* out);

    bool Ascii() const { return m_bAscii; }
    bool WithTimes() const { return m_bWithTimes; }

private:
    // Ends the row before (its line end, if it still owes one) and begins one, with the time
    // line when it starts at a read of known time.
    char* StartRow(char* out, ArrivalTime readTime);
    char* TimeLine(char* out, ArrivalTime timeUs);
    char* MarkerEntry(char* out, TraceCode code, std::uint64_t index, bool read, bool gapBreak,
                      ArrivalTime readTime, const CTraceMarker*& marker,
                      const CTraceMarker* markerEnd);

    bool m_bAscii;
    bool m_bWithTimes;
    CRowBreaker m_breaker;
    bool m_bRow = false;   // a row has begun
    bool m_bText = false;  // the row has text
    bool m_bEnded = false; // the row's line end went out
    std::size_t m_nInRow = 0;
    std::time_t m_nCachedSecond = -1;
    char m_cachedPrefix[64] = {}; // "YYYY-MM-DD HH:MM:SS" of m_nCachedSecond
};

// Writes the rows of the entries from *next on to fd as CReportRows lays them out, reading the
// source in blocks: every entry there is, the last row's line end left open, and with bEnd then
// the report's end. Advances *next past what was written. Returns 0 or the errno of the write
// that failed (ENOMEM when its buffers could not be had, before anything was written).
int WriteReportRows(int fd, CTraceSource& source, CReportRows& rows, std::uint64_t* next,
                    bool bEnd);

// Writes the whole report to an open file descriptor. Returns 0 on success or the errno of the
// write that failed (ENOMEM when its buffers could not be had, before anything was written). The
// source is read in blocks from the calling thread; it must do its own locking.
int WriteTraceReport(int fd, std::string_view portName, const std::tm& localTime, bool ascii,
                     CTraceSource& source, bool withTimes = false, ArrivalTime gapUs = 0);

// Writes everything in full to fd; 0 or the errno of the write that failed.
int WriteAll(int fd, const char* data, std::size_t size);

} // namespace kestrel::trace
