/*
 * Reduces a COMMTIMEOUTS record to a read mode, then builds the total limit, the quiet gap and the
 * due time of a pending read from that mode. Each function calls ReadModeOf again rather than
 * taking the mode as input, so any one of them can be used alone.
 */
#include "platform/serial/core/ReadTimeouts.h"

#include <algorithm>

namespace kestrel::platform {
namespace {

constexpr DWORD kMaxDword = 0xFFFFFFFFu;

} // namespace

EReadMode ReadModeOf(const COMMTIMEOUTS& t) {
    if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
        t.ReadTotalTimeoutConstant == 0) {
        return EReadMode::Immediate;
    }
    // Immediate is tested first. A record with interval MAXDWORD, multiplier 0 and a nonzero
    // constant falls through to Interval; ReadGapMs then gives it no gap, so it waits only for the
    // size or the constant.
    if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword) {
        return EReadMode::FirstByte;
    }
    return EReadMode::Interval;
}

std::uint64_t ReadTotalMs(const COMMTIMEOUTS& t, DWORD size) {
    // In FirstByte the multiplier is MAXDWORD as a marker, so it must not scale the size; only the
    // constant limits the read.
    if (ReadModeOf(t) == EReadMode::FirstByte) {
        return t.ReadTotalTimeoutConstant;
    }
    // For example, multiplier 10, size 100 and constant 50 give 10 * 100 + 50 = 1050 ms.
    return std::uint64_t{t.ReadTotalTimeoutMultiplier} * size + t.ReadTotalTimeoutConstant;
}

DWORD ReadGapMs(const COMMTIMEOUTS& t) {
    const DWORD gap = t.ReadIntervalTimeout;
    return ReadModeOf(t) == EReadMode::Interval && gap != kMaxDword ? gap : 0;
}

std::optional<ReadClock::time_point> ReadDeadline(const COMMTIMEOUTS& t, DWORD size,
                                                  ReadClock::time_point now) {
    const std::uint64_t ms = ReadTotalMs(t, size);
    // An all-zero record gives Interval mode with no total and no gap, so such a read waits until
    // its buffer is full.
    if (ms == 0) {
        return std::nullopt;
    }
    return now + std::chrono::milliseconds(ms);
}

bool ReadEndsAtOnce(const COMMTIMEOUTS& t, std::size_t have, DWORD size, bool linkLost) {
    const EReadMode mode = ReadModeOf(t);
    return have >= size || (have > 0 && (linkLost || mode == EReadMode::FirstByte)) ||
           mode == EReadMode::Immediate;
}

std::optional<ReadClock::time_point> ReadDue(const COMMTIMEOUTS& t, const SReadProgress& read) {
    if (read.bLinkLost || ReadEndsAtOnce(t, read.nHave, read.nSize, false)) {
        // started is never later than now, so a caller testing now >= due finds the read due at
        // once.
        return read.started; // due now
    }
    std::optional<ReadClock::time_point> next = read.deadline;
    if (const DWORD gap = ReadGapMs(t); read.nHave > 0 && gap != 0) {
        // The gap is counted from the later of the last byte and the read's start. Input that came
        // before the read was queued therefore does not make it due immediately.
        const auto quiet = std::max(read.lastRx, read.started) + std::chrono::milliseconds(gap);
        next = next ? std::min(*next, quiet) : quiet;
    }
    return next;
}

} // namespace kestrel::platform
