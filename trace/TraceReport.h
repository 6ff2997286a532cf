#pragma once
// The trace report: banner, time line, column header, rule, and the entries 16 to a line, every
// line ended by CR LF. The report with times is the same, with every line in which a new read
// starts preceded by a line giving that read's arrival time.
//
// Free functions and a row formatter, callable from any thread; they own nothing beyond the call
// (the formatter its own small state). The writers neither open nor close the file: after a failed
// write the file holds whatever went out before it.

#include "trace/TimeIndex.h"
#include "trace/TraceEntry.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrel::trace {

inline constexpr std::size_t kEntriesPerLine = 16;

// Where the report reads its entries: the count is asked anew as the writing goes on, so that
// entries appended meanwhile are included up to the moment the last line is written.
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
};

// "Kestrel trace of <port>\r\n\r\nTrace created: <time>\r\n\r\n", the time in the classic "C"
// locale whatever the user's locale.
std::string FormatReportHeading(std::string_view portName, const std::tm& localTime);
// The column header and its rule, as the report has them under the heading.
std::string_view ReportColumnHeader();

// An arrival time as local time, "2004-06-07 14:03:59.123456" (digits 1 to 6 of the fraction,
// as asked), or empty for an unknown time (0).
std::string FormatArrivalTime(ArrivalTime timeUs, int fractionDigits);

// Lays out report lines one row of 16 entries at a time. Every row but the last is complete; the
// line end of a complete row goes out with it, except for a row without any text (zero bytes in
// ASCII mode), whose line end waits for the next row, because the report leaves an empty last
// line out. Finish then ends a last line that has text.
class CReportRows {
public:
    CReportRows(bool ascii, bool withTimes);

    // Room a row may take, its time line included.
    static constexpr std::size_t kMaxRowBytes = 2 + 96 + kEntriesPerLine * 8 + 2;

    // Lays out count (1 to 16) entries as one row at out; readTime is the arrival time of the
    // first read that starts in the row (0: none starts there, or its time is not known).
    // Returns the end of what was written.
    char* Row(char* out, const TraceCode* codes, std::size_t count, ArrivalTime readTime);
    // The end of the report: the line end a last row with text still owes.
    char* Finish(char* out);

private:
    char* TimeLine(char* out, ArrivalTime timeUs);

    bool m_bAscii;
    bool m_bWithTimes;
    bool m_bBreakOwed = false; // a complete row without text waits for its line end
    bool m_bOpenLine = false;  // a partial row with text waits for Finish
    std::time_t m_nCachedSecond = -1;
    char m_cachedPrefix[64] = {}; // "YYYY-MM-DD HH:MM:SS" of m_nCachedSecond
};

// Writes the rows of the entries from *next on (a multiple of 16) to fd, reading the source in
// blocks: only complete rows, or with bEnd every entry there is and then the report's end.
// Advances *next past what was written. Returns 0 or the errno of the write that failed (ENOMEM
// when its buffers could not be had, before anything was written).
int WriteReportRows(int fd, CTraceSource& source, CReportRows& rows, std::uint64_t* next,
                    bool bEnd);

// Writes the whole report to an open file descriptor. Returns 0 on success or the errno of the
// write that failed (ENOMEM when its buffers could not be had, before anything was written). The
// source is read in blocks from the calling thread; it must do its own locking.
int WriteTraceReport(int fd, std::string_view portName, const std::tm& localTime, bool ascii,
                     CTraceSource& source, bool withTimes = false);

// Writes everything in full to fd; 0 or the errno of the write that failed.
int WriteAll(int fd, const char* data, std::size_t size);

} // namespace kestrel::trace
