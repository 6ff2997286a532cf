#pragma once
// The read time-outs of the comm services as arithmetic: which kind of read a COMMTIMEOUTS record
// asks for, how long a read may take, and when a read under way is due. The backends that keep
// pending reads of their own (terminal devices, remote ports, the virtual pair) all read the
// record through these functions, so that a time-out means the same on every port.
//
// The record (interval, multiplier, constant) reads as:
//   MAXDWORD, 0, 0         return at once with what has come, even nothing;
//   MAXDWORD, MAXDWORD, c  return as soon as one byte is there, or after c ms with none;
//   i, m, c otherwise      i (unless 0 or MAXDWORD) is the longest quiet gap after a byte, and
//                          m * size + c (unless 0) the longest the whole read may take.
// A full buffer always completes the read.
//
// Owns nothing. Threads: any (pure functions). Failures: none.

#include "platform/serial/Comm.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrel::platform {

enum class EReadMode {
    Immediate, // returns at once with what has come
    FirstByte, // returns as soon as one byte is there
    Interval,  // waits for the size, a quiet gap or the total time
};

using ReadClock = std::chrono::steady_clock;

EReadMode ReadModeOf(const COMMTIMEOUTS& t);

// The longest a read of `size` bytes may take in all, in ms; 0 for no limit. The product is taken
// in 64 bits, so no multiplier and size overflow it.
std::uint64_t ReadTotalMs(const COMMTIMEOUTS& t, DWORD size);

// The quiet gap after a byte that ends a read holding data, in ms; 0 when reads have none.
DWORD ReadGapMs(const COMMTIMEOUTS& t);

// When a read of `size` bytes begun at `now` ends for lack of data, from the total time-out; none
// when it has no total limit.
std::optional<ReadClock::time_point> ReadDeadline(const COMMTIMEOUTS& t, DWORD size,
                                                  ReadClock::time_point now);

// Whether a read of `size` bytes that finds `have` bytes received ends there, without waiting.
// After the link is lost a read ends with what there is, but only if there is something.
bool ReadEndsAtOnce(const COMMTIMEOUTS& t, std::size_t have, DWORD size, bool linkLost);

// A read under way, as far as its due time goes.
struct SReadProgress {
    DWORD nSize = 0;                               // bytes asked for
    std::size_t nHave = 0;                         // bytes received and not yet taken
    bool bLinkLost = false;                        // the device or connection is gone
    ReadClock::time_point started{};               // when the read was queued
    std::optional<ReadClock::time_point> deadline; // ReadDeadline when it was queued
    ReadClock::time_point lastRx{};                // when input last came
};

// When the read is due: `started` when it is due already (enough data, a lost link, or a mode
// that does not wait), else the earlier of its deadline and the end of the quiet gap after the
// last byte; none while it may wait for ever.
std::optional<ReadClock::time_point> ReadDue(const COMMTIMEOUTS& t, const SReadProgress& read);

} // namespace kestrel::platform
