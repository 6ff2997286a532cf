#include "trace/TraceReport.h"

#include "platform/base/FileCalls.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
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
    return platform::WriteWhole(fd, data, size);
}

std::string FormatArrivalTime(ArrivalTime timeUs, int fractionDigits) {
    if (timeUs == 0) {
        return {};
    }
    fractionDigits = std::clamp(fractionDigits, 1, 6);
    const std::time_t seconds = std::time_t(timeUs / 1000000);
    int micros = int(timeUs % 1000000);
    const std::tm local = platform::LocalTimeOf(seconds);
    for (int d = 6; d > fractionDigits; --d) {
        micros /= 10;
    }
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%0*d",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec, fractionDigits, micros);
    return std::string(text, std::size_t(std::clamp(n, 0, int(sizeof text) - 1)));
}

std::string FormatRowGapLine(ArrivalTime gapUs) {
    if (gapUs <= 0) {
        return {};
    }
    char text[96];
    const long long ms = static_cast<long long>(gapUs / 1000);
    const int fraction = int(gapUs % 1000);
    int n = 0;
    if (fraction == 0) {
        n = std::snprintf(text, sizeof text, "Row gap: %lld ms\r\n\r\n", ms);
    } else {
        // Three digits, less the zeros at their end: 0.5, 0.25, 0.125.
        int digits = 3;
        int shown = fraction;
        while (shown % 10 == 0) {
            shown /= 10;
            --digits;
        }
        n = std::snprintf(text, sizeof text, "Row gap: %lld.%0*d ms\r\n\r\n", ms, digits, shown);
    }
    return std::string(text, std::size_t(std::clamp(n, 0, int(sizeof text) - 1)));
}

std::string FormatReportTop(std::string_view portName, const std::tm& localTime, bool withTimes,
                            ArrivalTime gapUs) {
    std::string top = FormatReportHeading(portName, localTime);
    if (withTimes) {
        top.append(FormatRowGapLine(gapUs));
    }
    top.append(kColumnHeader);
    return top;
}

CReportRows::CReportRows(bool ascii, bool withTimes, ArrivalTime gapUs)
    : m_bAscii(ascii), m_bWithTimes(withTimes), m_breaker(withTimes ? gapUs : 0) {}

char* CReportRows::TimeLine(char* out, ArrivalTime timeUs) {
    // Reads come many to a second: the date and time of day are made once per second.
    const std::time_t second = std::time_t(timeUs / 1000000);
    if (second != m_nCachedSecond) {
        const std::tm local = platform::LocalTimeOf(second);
        std::snprintf(m_cachedPrefix, sizeof m_cachedPrefix, "%04d-%02d-%02d %02d:%02d:%02d",
                      (local.tm_year + 1900) % 10000, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
        m_nCachedSecond = second;
    }
    const int n = std::snprintf(out, 40, "[%s.%06d]\r\n", m_cachedPrefix, int(timeUs % 1000000));
    return out + std::clamp(n, 0, 39);
}

char* CReportRows::StartRow(char* out, ArrivalTime readTime) {
    if (m_bRow && !m_bEnded) {
        *out++ = '\r';
        *out++ = '\n';
    }
    m_bRow = true;
    m_bText = false;
    m_bEnded = false;
    m_nInRow = 0;
    if (m_bWithTimes && readTime > 0) {
        out = TimeLine(out, readTime);
    }
    return out;
}

char* CReportRows::MarkerEntry(char* out, TraceCode code, std::uint64_t index, bool read,
                               bool gapBreak, ArrivalTime readTime, const CTraceMarker*& marker,
                               const CTraceMarker* markerEnd) {
    while (marker != markerEnd && marker->entry < index) {
        ++marker;
    }
    std::string_view detail;
    if (marker != markerEnd && marker->entry == index) {
        detail = marker->detail;
        ++marker;
    }
    if (code == kMarkCleared) {
        // The trace started again here: the report ends its rows as a report ends and goes on
        // under a fresh column header, as the recording that went through the clear did.
        out = Finish(out);
        std::memcpy(out, kColumnHeader.data(), kColumnHeader.size());
        out += kColumnHeader.size();
        m_bRow = false;
        m_breaker.Reset();
        return out;
    }
    if (!m_bWithTimes) {
        return out; // the plain report is what it always was: no markers
    }
    if (!m_bRow || m_nInRow == kEntriesPerLine || gapBreak) {
        out = StartRow(out, read ? readTime : 0);
    }
    const std::string text = MarkerText(code, detail);
    out = std::copy(text.begin(), text.end(), out);
    *out++ = ' ';
    m_bText = true;
    if (++m_nInRow == kEntriesPerLine) {
        *out++ = '\r';
        *out++ = '\n';
        m_bEnded = true;
    }
    return out;
}

char* CReportRows::Lay(char* out, const TraceCode* codes, std::size_t count, std::uint64_t first,
                       const CTimeMark*& mark, const CTimeMark* markEnd,
                       const CTraceMarker*& marker, const CTraceMarker* markerEnd) {
    const CCellTable& cells = Cells(m_bAscii);
    std::size_t i = 0;
    while (i < count) {
        const std::uint64_t index = first + i;
        // Marks are fed to the gap rule in order, every one of them.
        while (mark != markEnd && mark->first < index) {
            m_breaker.Breaks(*mark++);
        }
        bool read = false;
        bool gapBreak = false;
        ArrivalTime readTime = 0;
        if (mark != markEnd && mark->first == index) {
            read = true;
            readTime = mark->timeUs;
            gapBreak = m_breaker.Breaks(*mark++);
        }
        if (IsMarker(codes[i])) {
            out = MarkerEntry(out, codes[i], index, read, gapBreak, readTime, marker, markerEnd);
            ++i;
            continue;
        }
        if (!m_bRow || m_nInRow == kEntriesPerLine || gapBreak) {
            out = StartRow(out, read ? readTime : 0);
        }
        // A run up to the row's end or the next read, whichever comes first, that stops early at
        // a marker: within it every cell is a plain copy.
        std::size_t end = std::min(count, i + (kEntriesPerLine - m_nInRow));
        if (mark != markEnd) {
            end = std::min<std::uint64_t>(end, mark->first - first);
        }
        char* const runStart = out;
        std::size_t k = i;
        for (; k < end; ++k) {
            const TraceCode code = codes[k];
            if (IsMarker(code)) {
                break;
            }
            const TraceCode slot = std::min(code, TraceCode(kCodeEnd));
            std::memcpy(out, cells.cells[slot].data(), kCellSlot);
            out += cells.lengths[slot];
        }
        m_nInRow += k - i;
        m_bText = m_bText || out != runStart;
        i = k;
        if (m_nInRow == kEntriesPerLine && m_bText) {
            *out++ = '\r';
            *out++ = '\n';
            m_bEnded = true;
        }
    }
    while (mark != markEnd && mark->first < first + count) {
        m_breaker.Breaks(*mark++);
    }
    while (marker != markerEnd && marker->entry < first + count) {
        ++marker;
    }
    return out;
}

char* CReportRows::Finish(char* out) {
    if (m_bRow && !m_bEnded && m_bText) {
        *out++ = '\r';
        *out++ = '\n';
    }
    m_bEnded = true;
    return out;
}

int WriteReportRows(int fd, CTraceSource& source, CReportRows& rows, std::uint64_t* next,
                    bool bEnd) {
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferBytes]);
    const std::unique_ptr<TraceCode[]> codes(new (std::nothrow) TraceCode[kCodeBlock]);
    std::vector<CTimeMark> marks;
    std::vector<CTraceMarker> markers;
    try {
        marks.resize(rows.WithTimes() ? kCodeBlock : 0);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    if (!buffer || !codes) {
        return ENOMEM;
    }
    char* const bufferEnd = buffer.get() + kBufferBytes;
    char* out = buffer.get();
    for (;;) {
        // The count is asked anew for every block so that entries appended meanwhile still go in.
        const std::uint64_t count = source.Count();
        if (*next >= count) {
            break;
        }
        const std::size_t got = source.Copy(
            *next, std::size_t(std::min<std::uint64_t>(count - *next, kCodeBlock)), codes.get());
        if (got == 0) {
            break; // the trace was cleared under us
        }
        // Marks are stored before their entries, and markers before theirs, so every read that
        // starts among the entries just copied is known by now, and every marker's detail.
        const std::size_t nMarks =
            rows.WithTimes() ? source.CopyMarks(*next, *next + got, marks.data(), got) : 0;
        markers.clear();
        if (std::any_of(codes.get(), codes.get() + got, IsMarker)) {
            try {
                source.CopyMarkers(*next, *next + got, &markers);
            } catch (const std::bad_alloc&) {
                markers.clear(); // the markers go out without their details
            }
        }
        const CTimeMark* mark = marks.data();
        const CTraceMarker* marker = markers.data();
        for (std::size_t k = 0; k < got;) {
            const std::size_t room = std::size_t(bufferEnd - out) / CReportRows::kMaxEntryBytes;
            if (room <= 1) {
                if (int error = WriteAll(fd, buffer.get(), std::size_t(out - buffer.get()))) {
                    return error;
                }
                out = buffer.get();
                continue;
            }
            // One entry's room is kept back for the report's end.
            const std::size_t n = std::min(got - k, room - 1);
            out = rows.Lay(out, codes.get() + k, n, *next + k, mark, marks.data() + nMarks, marker,
                           markers.data() + markers.size());
            k += n;
        }
        *next += got;
    }
    if (bEnd) {
        out = rows.Finish(out);
    }
    return WriteAll(fd, buffer.get(), std::size_t(out - buffer.get()));
}

int WriteTraceReport(int fd, std::string_view portName, const std::tm& localTime, bool ascii,
                     CTraceSource& source, bool withTimes, ArrivalTime gapUs) {
    CReportRows rows(ascii, withTimes, gapUs);
    const std::string top = FormatReportTop(portName, localTime, withTimes, gapUs);
    if (int error = WriteAll(fd, top.data(), top.size())) {
        return error;
    }
    std::uint64_t next = 0;
    return WriteReportRows(fd, source, rows, &next, true);
}

} // namespace kestrel::trace
