// The read time-outs as every backend reads them: the kind of read a record asks for, the total
// and gap times, whether a read ends at once, and when a read under way is due.

#include "platform/serial/core/ReadTimeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using kestrel::platform::EReadMode;
using kestrel::platform::ReadClock;
using kestrel::platform::SReadProgress;

constexpr DWORD kMax = 0xFFFFFFFFu;

COMMTIMEOUTS Timeouts(DWORD interval, DWORD multiplier, DWORD constant) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    t.WriteTotalTimeoutConstant = 777; // write time-outs play no part in reads
    return t;
}

TEST(ReadTimeouts, ModeTotalAndGapOfEachRecord) {
    struct Case {
        const char* name;
        COMMTIMEOUTS t;
        DWORD size;
        EReadMode mode;
        std::uint64_t totalMs;
        DWORD gapMs;
    } cases[] = {
        {"return at once", Timeouts(kMax, 0, 0), 100, EReadMode::Immediate, 0, 0},
        {"first byte, no limit", Timeouts(kMax, kMax, 0), 100, EReadMode::FirstByte, 0, 0},
        // The multiplier of a first-byte read is a marker, not a time per byte.
        {"first byte within 250", Timeouts(kMax, kMax, 250), 100, EReadMode::FirstByte, 250, 0},
        {"constant only", Timeouts(kMax, 0, 100), 100, EReadMode::Interval, 100, 0},
        {"per byte only", Timeouts(kMax, 3, 0), 100, EReadMode::Interval, 300, 0},
        {"wait for the size", Timeouts(0, 0, 0), 100, EReadMode::Interval, 0, 0},
        {"engine's 1 ms gap", Timeouts(1, 0, 0), 512, EReadMode::Interval, 0, 1},
        {"gap and total", Timeouts(20, 10, 5), 100, EReadMode::Interval, 1005, 20},
        // Only with the interval at MAXDWORD does a MAXDWORD multiplier mean "first byte".
        {"huge multiplier with a gap", Timeouts(20, kMax, 0), 2, EReadMode::Interval,
         2 * std::uint64_t{kMax}, 20},
        {"largest total", Timeouts(0, kMax, kMax), kMax, EReadMode::Interval,
         std::uint64_t{kMax} * kMax + kMax, 0},
    };
    const ReadClock::time_point now{std::chrono::seconds(1000)};
    for (const Case& c : cases) {
        EXPECT_EQ(kestrel::platform::ReadModeOf(c.t), c.mode) << c.name;
        EXPECT_EQ(kestrel::platform::ReadTotalMs(c.t, c.size), c.totalMs) << c.name;
        EXPECT_EQ(kestrel::platform::ReadGapMs(c.t), c.gapMs) << c.name;
        // The largest total lies past the clock's range: its deadline is not compared.
        if (c.totalMs == 0) {
            EXPECT_EQ(kestrel::platform::ReadDeadline(c.t, c.size, now), std::nullopt) << c.name;
        } else if (c.totalMs <= 2 * std::uint64_t{kMax}) {
            EXPECT_EQ(kestrel::platform::ReadDeadline(c.t, c.size, now),
                      now + std::chrono::milliseconds(c.totalMs))
                << c.name;
        }
    }
}

TEST(ReadTimeouts, WhichReadsEndWithoutWaiting) {
    struct Case {
        const char* name;
        COMMTIMEOUTS t;
        std::size_t have;
        DWORD size;
        bool lost;
        bool endsAtOnce;
    } cases[] = {
        {"immediate with nothing", Timeouts(kMax, 0, 0), 0, 10, false, true},
        {"first byte with nothing", Timeouts(kMax, kMax, 50), 0, 10, false, false},
        {"first byte with one", Timeouts(kMax, kMax, 50), 1, 10, false, true},
        {"interval short of the size", Timeouts(1, 0, 0), 9, 10, false, false},
        {"interval with the size", Timeouts(1, 0, 0), 10, 10, false, true},
        {"more than the size", Timeouts(0, 0, 0), 12, 10, false, true},
        {"empty read", Timeouts(0, 0, 0), 0, 0, false, true},
        {"lost with some", Timeouts(0, 0, 0), 3, 10, true, true},
        // Nothing and no link: the read fails rather than ending empty.
        {"lost with nothing", Timeouts(0, 0, 0), 0, 10, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrel::platform::ReadEndsAtOnce(c.t, c.have, c.size, c.lost), c.endsAtOnce)
            << c.name;
    }
}

TEST(ReadTimeouts, WhenAReadUnderWayIsDue) {
    const ReadClock::time_point t0{std::chrono::seconds(1000)};
    using Due = std::optional<ReadClock::time_point>;
    struct Case {
        const char* name;
        COMMTIMEOUTS t;
        SReadProgress read;
        Due due;
    } cases[] = {
        {"filled", Timeouts(0, 0, 0), {10, 10, false, t0, std::nullopt, t0 + 5ms}, t0},
        {"lost with nothing", Timeouts(1, 0, 0), {10, 0, true, t0, t0 + 50ms, t0}, t0},
        {"immediate", Timeouts(kMax, 0, 0), {10, 0, false, t0, std::nullopt, t0}, t0},
        {"first byte waiting",
         Timeouts(kMax, kMax, 50),
         {10, 0, false, t0, t0 + 50ms, t0},
         t0 + 50ms},
        {"first byte there", Timeouts(kMax, kMax, 50), {10, 1, false, t0, t0 + 50ms, t0 + 2ms}, t0},
        {"no byte yet, no limit",
         Timeouts(1, 0, 0),
         {10, 0, false, t0, std::nullopt, t0},
         std::nullopt},
        {"gap after the last byte",
         Timeouts(1, 0, 0),
         {10, 3, false, t0, std::nullopt, t0 + 5ms},
         t0 + 6ms},
        // Bytes that came before the read began: the gap counts from its start.
        {"gap from the start",
         Timeouts(4, 0, 0),
         {10, 3, false, t0, std::nullopt, t0 - 9ms},
         t0 + 4ms},
        {"total before the gap",
         Timeouts(50, 0, 20),
         {10, 3, false, t0, t0 + 20ms, t0 + 5ms},
         t0 + 20ms},
        {"gap before the total",
         Timeouts(5, 0, 100),
         {10, 3, false, t0, t0 + 100ms, t0 + 5ms},
         t0 + 10ms},
        {"total only",
         Timeouts(kMax, 0, 100),
         {10, 3, false, t0, t0 + 100ms, t0 + 5ms},
         t0 + 100ms},
        {"wait for the size",
         Timeouts(0, 0, 0),
         {10, 3, false, t0, std::nullopt, t0 + 5ms},
         std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrel::platform::ReadDue(c.t, c.read), c.due) << c.name;
    }
}

} // namespace
