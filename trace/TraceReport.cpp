#include "trace/TraceReport.h"

#include "platform/base/Posix.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

namespace kestrel::trace {
namespace {

constexpr std::string_view kColumnHeader =
    "00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\r\n"
    "--------------------------------------------------------------\r\n";

// The longest cell is a six-character event with its blank.
constexpr std::size_t kCellSlot = 8;
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kCodeBlock = std::size_t{1} << 16;

// Each cell padded to a fixed slot so that the body loop copies a constant 8 bytes and only
// advances by the real length.
// A code outside the set, should one ever reach the store, takes the empty last slot.
struct CCellTable {
    std::array<std::array<char, kCellSlot>, kCodeEnd + 1> cells{};
    std::array<std::uint8_t, kCodeEnd + 1> lengths{};
};

CCellTable BuildCells(bool ascii) {
    CCellTable table;
    for (TraceCode code = 0; code < kCodeEnd; ++code) {
        const std::string_view hex = EntryText(code);
        // A received byte in ASCII mode already carries its own blanks; entries passed on
        // through a link keep their text as it stands, like their ASCII form.
        const bool blank = !ascii || hex.front() == '<';
        const std::string_view text = blank ? hex : EntryAsciiText(code);
        std::memcpy(table.cells[code].data(), text.data(), text.size());
        std::size_t length = text.size();
        if (blank) {
            table.cells[code][length++] = ' ';
        }
        table.lengths[code] = std::uint8_t(length);
    }
    return table;
}

const CCellTable& Cells(bool ascii) {
    static const CCellTable hexCells = BuildCells(false);
    static const CCellTable asciiCells = BuildCells(true);
    return ascii ? asciiCells : hexCells;
}

constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

// The names come from our own tables: the user's locale must not leak into the report.
template <std::size_t N> const char* NameOf(const std::array<const char*, N>& names, int index) {
    return index >= 0 && std::size_t(index) < N ? names[std::size_t(index)] : "?";
}

} // namespace

std::string FormatReportHeading(std::string_view portName, const std::tm& localTime) {
    char timeLine[256];
    const int n = std::snprintf(
        timeLine, sizeof timeLine, "Trace created: %s, %s %02d, %d - %02d:%02d:%02d\r\n\r\n",
        NameOf(kWeekdays, localTime.tm_wday), NameOf(kMonths, localTime.tm_mon), localTime.tm_mday,
        localTime.tm_year + 1900, localTime.tm_hour, localTime.tm_min, localTime.tm_sec);
    std::string heading = "Kestrel trace of ";
    heading.append(portName);
    heading.append("\r\n\r\n");
    heading.append(timeLine, std::size_t(std::clamp(n, 0, int(sizeof timeLine) - 1)));
    return heading;
}

std::string_view ReportColumnHeader() {
    return kColumnHeader;
}

int WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = platform::RetryEintr([&] { return ::write(fd, data, size); });
        if (written < 0) {
            return errno;
        }
        if (written == 0) {
            return EIO; // a write that takes nothing and reports no error would spin forever
        }
        data += written;
        size -= std::size_t(written);
    }
    return 0;
}

std::string FormatArrivalTime(ArrivalTime timeUs, int fractionDigits) {
    if (timeUs == 0) {
        return {};
    }
    fractionDigits = std::clamp(fractionDigits, 1, 6);
    const std::time_t seconds = std::time_t(timeUs / 1000000);
    int micros = int(timeUs % 1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    for (int d = 6; d > fractionDigits; --d) {
        micros /= 10;
    }
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%0*d",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec, fractionDigits, micros);
    return std::string(text, std::size_t(std::clamp(n, 0, int(sizeof text) - 1)));
}

CReportRows::CReportRows(bool ascii, bool withTimes) : m_bAscii(ascii), m_bWithTimes(withTimes) {}

char* CReportRows::TimeLine(char* out, ArrivalTime timeUs) {
    // Reads come many to a second: the date and time of day are made once per second.
    const std::time_t second = std::time_t(timeUs / 1000000);
    if (second != m_nCachedSecond) {
        std::tm local{};
        localtime_r(&second, &local);
        std::snprintf(m_cachedPrefix, sizeof m_cachedPrefix, "%04d-%02d-%02d %02d:%02d:%02d",
                      (local.tm_year + 1900) % 10000, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
        m_nCachedSecond = second;
    }
    const int n = std::snprintf(out, 96, "[%s.%06d]\r\n", m_cachedPrefix, int(timeUs % 1000000));
    return out + std::clamp(n, 0, 95);
}

char* CReportRows::Row(char* out, const TraceCode* codes, std::size_t count, ArrivalTime readTime) {
    if (m_bBreakOwed) {
        *out++ = '\r';
        *out++ = '\n';
        m_bBreakOwed = false;
    }
    if (m_bWithTimes && readTime > 0) {
        out = TimeLine(out, readTime);
    }
    const CCellTable& cells = Cells(m_bAscii);
    char* const lineStart = out;
    for (std::size_t k = 0; k < count; ++k) {
        const TraceCode code = std::min(codes[k], TraceCode(kCodeEnd));
        std::memcpy(out, cells.cells[code].data(), kCellSlot);
        out += cells.lengths[code];
    }
    const bool text = out != lineStart;
    if (count == kEntriesPerLine && text) {
        *out++ = '\r';
        *out++ = '\n';
    } else if (count == kEntriesPerLine) {
        m_bBreakOwed = true;
    } else {
        m_bOpenLine = text;
    }
    return out;
}

char* CReportRows::Finish(char* out) {
    if (m_bOpenLine) {
        *out++ = '\r';
        *out++ = '\n';
        m_bOpenLine = false;
    }
    m_bBreakOwed = false;
    return out;
}

int WriteReportRows(int fd, CTraceSource& source, CReportRows& rows, std::uint64_t* next,
                    bool bEnd) {
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferBytes]);
    const std::unique_ptr<TraceCode[]> codes(new (std::nothrow) TraceCode[kCodeBlock]);
    std::vector<CTimeMark> marks;
    try {
        marks.resize(kCodeBlock);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    if (!buffer || !codes) {
        return ENOMEM;
    }
    char* const flushAt = buffer.get() + kBufferBytes - CReportRows::kMaxRowBytes - 2;
    char* out = buffer.get();
    // codes[0, carry) hold the entries of a row begun in the previous block, from *next on.
    std::size_t carry = 0;
    for (;;) {
        // The count is asked anew for every block so that entries appended meanwhile still go in.
        const std::uint64_t count = source.Count();
        const std::uint64_t from = *next + carry;
        const std::uint64_t end = bEnd ? count : count / kEntriesPerLine * kEntriesPerLine;
        if (from >= end) {
            break;
        }
        const std::size_t got =
            source.Copy(from, std::size_t(std::min<std::uint64_t>(end - from, kCodeBlock - carry)),
                        codes.get() + carry);
        if (got == 0) {
            break; // the trace was cleared under us
        }
        const std::size_t held = carry + got;
        // Marks are stored before their entries, so every read that starts among the entries just
        // copied is known by now.
        const std::size_t nMarks = source.CopyMarks(*next, *next + held, marks.data(), held);
        std::size_t mark = 0;
        const std::size_t whole = held / kEntriesPerLine * kEntriesPerLine;
        for (std::size_t k = 0; k < whole; k += kEntriesPerLine) {
            const std::uint64_t rowFirst = *next + k;
            ArrivalTime readTime = 0;
            while (mark < nMarks && marks[mark].first < rowFirst) {
                ++mark;
            }
            if (mark < nMarks && marks[mark].first < rowFirst + kEntriesPerLine) {
                readTime = marks[mark].timeUs;
            }
            out = rows.Row(out, codes.get() + k, kEntriesPerLine, readTime);
            if (out >= flushAt) {
                if (int error = WriteAll(fd, buffer.get(), std::size_t(out - buffer.get()))) {
                    return error;
                }
                out = buffer.get();
            }
        }
        *next += whole;
        carry = held - whole;
        std::memmove(codes.get(), codes.get() + whole, carry * sizeof(TraceCode));
    }
    if (bEnd) {
        if (carry > 0) {
            ArrivalTime readTime = 0;
            if (source.CopyMarks(*next, *next + carry, marks.data(), 1) == 1) {
                readTime = marks[0].timeUs;
            }
            out = rows.Row(out, codes.get(), carry, readTime);
            *next += carry;
        }
        out = rows.Finish(out);
    }
    return WriteAll(fd, buffer.get(), std::size_t(out - buffer.get()));
}

int WriteTraceReport(int fd, std::string_view portName, const std::tm& localTime, bool ascii,
                     CTraceSource& source, bool withTimes) {
    CReportRows rows(ascii, withTimes);
    std::string heading = FormatReportHeading(portName, localTime);
    heading.append(kColumnHeader);
    if (int error = WriteAll(fd, heading.data(), heading.size())) {
        return error;
    }
    std::uint64_t next = 0;
    return WriteReportRows(fd, source, rows, &next, true);
}

} // namespace kestrel::trace
