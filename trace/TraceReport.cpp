#include "trace/TraceReport.h"

#include "platform/Posix.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

namespace kestrel::trace {
namespace {

constexpr std::string_view kColumnHeader =
    "00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\r\n"
    "--------------------------------------------------------------\r\n";

// The longest cell is a six-character event with its blank; one CR LF may precede it.
constexpr std::size_t kCellSlot = 8;
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kCodeBlock = std::size_t{1} << 16;
constexpr std::size_t kEntriesPerLine = 16;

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

// Returns 0 or the errno of the write that failed; a short write goes on with the rest.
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

int WriteTraceReport(int fd, std::string_view portName, const std::tm& localTime, bool ascii,
                     CTraceSource& source) {
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferBytes]);
    const std::unique_ptr<TraceCode[]> codes(new (std::nothrow) TraceCode[kCodeBlock]);
    if (!buffer || !codes) {
        return ENOMEM;
    }
    const std::string heading = FormatReportHeading(portName, localTime);
    if (int error = WriteAll(fd, heading.data(), heading.size())) {
        return error;
    }
    if (int error = WriteAll(fd, kColumnHeader.data(), kColumnHeader.size())) {
        return error;
    }

    const CCellTable& cells = Cells(ascii);
    char* const flushAt = buffer.get() + kBufferBytes - 2 * kCellSlot;
    char* out = buffer.get();
    // Bytes of the current line so far: a finished line goes out even when empty, the last one
    // only when it has text.
    std::size_t lineBytes = 0;
    std::size_t index = 0;
    for (;;) {
        // The count is asked anew for every block so that entries appended meanwhile still go in.
        const std::size_t count = source.Count();
        if (index >= count) {
            break;
        }
        const std::size_t got =
            source.Copy(index, std::min(count - index, kCodeBlock), codes.get());
        if (got == 0) {
            break; // the trace was cleared under us
        }
        for (std::size_t k = 0; k < got; ++k, ++index) {
            if (index % kEntriesPerLine == 0 && index != 0) {
                *out++ = '\r';
                *out++ = '\n';
                lineBytes = 0;
            }
            const TraceCode code = std::min(codes[k], TraceCode(kCodeEnd));
            std::memcpy(out, cells.cells[code].data(), kCellSlot);
            out += cells.lengths[code];
            lineBytes += cells.lengths[code];
            if (out >= flushAt) {
                if (int error = WriteAll(fd, buffer.get(), std::size_t(out - buffer.get()))) {
                    return error;
                }
                out = buffer.get();
            }
        }
    }
    if (lineBytes > 0) {
        *out++ = '\r';
        *out++ = '\n';
    }
    return WriteAll(fd, buffer.get(), std::size_t(out - buffer.get()));
}

} // namespace kestrel::trace
