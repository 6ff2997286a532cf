#pragma once
// The trace report: banner, time line, column header, rule, and the entries 16 to a line, every
// line ended by CR LF.
//
// Free functions, callable from any thread; they own nothing beyond the call. The writer neither
// opens nor closes the file: after a failed write the file holds whatever went out before it.

#include "trace/TraceEntry.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrel::trace {

// Where the report reads its entries: the count is asked anew as the writing goes on, so that
// entries appended meanwhile are included up to the moment the last line is written.
class CTraceSource {
public:
    virtual ~CTraceSource() = default;
    virtual std::size_t Count() = 0;
    virtual std::size_t Copy(std::size_t first, std::size_t count, TraceCode* out) = 0;
};

// "Kestrel trace of <port>\r\n\r\nTrace created: <time>\r\n\r\n", the time in the classic "C"
// locale whatever the user's locale.
std::string FormatReportHeading(std::string_view portName, const std::tm& localTime);

// Writes the whole report to an open file descriptor. Returns 0 on success or the errno of the
// write that failed (ENOMEM when its buffers could not be had, before anything was written). The
// source is read in blocks from the calling thread; it must do its own locking.
int WriteTraceReport(int fd, std::string_view portName, const std::tm& localTime, bool ascii,
                     CTraceSource& source);

} // namespace kestrel::trace
