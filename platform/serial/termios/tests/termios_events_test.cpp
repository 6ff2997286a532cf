/*
 * Tests the pure functions that turn modem-line bits and the kernel's line counters into comm
 * events and error flags. CompareCounters adds credit for each counted break and framing or parity
 * error, and ResolveMarkers spends that credit on markers found in the data, so that an occurrence
 * seen both ways is reported once.
 */
#include "platform/serial/termios/TermiosEvents.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/ioctl.h>

namespace {

using namespace kestrel::platform;

TEST(TermiosEvents, ModemLinesAndTheirChanges) {
    EXPECT_EQ(ModemStatusOf(TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR | TIOCM_DTR | TIOCM_RTS),
              static_cast<DWORD>(MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON));
    // DTR and RTS are lines we drive, so they map to no MS_ bit.
    EXPECT_EQ(ModemStatusOf(TIOCM_DTR | TIOCM_RTS), 0u) << "our own outputs are not inputs";
    struct Case {
        DWORD was, now, events;
    } cases[] = {
        {0, MS_CTS_ON, EV_CTS},
        {MS_CTS_ON, 0, EV_CTS},
        {MS_DSR_ON, MS_RLSD_ON, EV_DSR | EV_RLSD},
        {MS_RING_ON | MS_CTS_ON, MS_CTS_ON, EV_RING},
        {MS_CTS_ON | MS_DSR_ON, MS_CTS_ON | MS_DSR_ON, 0},
    };
    // Each status bit that differs gives its event in either direction; a ring going off also
    // gives EV_RING.
    for (const Case& c : cases) {
        const auto change = CompareModemStatus(c.was, c.now);
        EXPECT_EQ(change.events, c.events) << c.was << " -> " << c.now;
        EXPECT_EQ(change.errors, 0u);
    }
}

TEST(TermiosEvents, CounterMovesBecomeEventsErrorsAndCredit) {
    // Break credit is the brk rise (3-1 gives 2), error credit the frame plus parity rise (1+2
    // gives 3); overruns give none. A CTS count rising by 2 still gives EV_CTS though the line
    // ends where it began, and INT_MAX to INT_MIN counts as one step.
    struct Case {
        const char* name;
        SLineCounters was, now;
        DWORD events, errors;
        unsigned breakCredit, errorCredit;
    } cases[] = {
        {"nothing moved", {}, {}, 0, 0, 0, 0},
        {"a CTS pulse between looks", {.cts = 4}, {.cts = 6}, EV_CTS, 0, 0, 0},
        {"dsr dcd ring", {}, {.dsr = 1, .rng = 1, .dcd = 1}, EV_DSR | EV_RING | EV_RLSD, 0, 0, 0},
        {"two breaks", {.brk = 1}, {.brk = 3}, EV_BREAK, CE_BREAK, 2, 0},
        {"frame and parity", {}, {.frame = 1, .parity = 2}, EV_ERR, CE_FRAME | CE_RXPARITY, 0, 3},
        {"overruns leave no marker",
         {},
         {.overrun = 1, .bufOverrun = 1},
         EV_ERR,
         CE_OVERRUN | CE_RXOVER,
         0,
         0},
        {"a wrapped counter", {.frame = INT_MAX}, {.frame = INT_MIN}, EV_ERR, CE_FRAME, 0, 1},
    };
    for (const Case& c : cases) {
        // Credit starts at zero in every case, so it holds only this comparison's moves.
        SMarkerCredit credit;
        const auto change = CompareCounters(c.was, c.now, credit);
        EXPECT_EQ(change.events, c.events) << c.name;
        EXPECT_EQ(change.errors, c.errors) << c.name;
        EXPECT_EQ(credit.breaks, c.breakCredit) << c.name;
        EXPECT_EQ(credit.errors, c.errorCredit) << c.name;
    }
}

TEST(TermiosEvents, MarkersResolvedWithAndWithoutCounters) {
    // Without counters markers alone report: a break gives EV_BREAK and CE_BREAK, error marks
    // EV_ERR and CE_FRAME. With counters a marker spends matching credit and reports nothing; a
    // break mark with no break credit spends an error credit; {2,1} less one break leaves {1,1}.
    struct Case {
        const char* name;
        unsigned breakMarks, errorMarks;
        bool counters;
        SMarkerCredit credit;
        DWORD events, errors;
        SMarkerCredit left;
    } cases[] = {
        {"no counters: a break", 1, 0, false, {}, EV_BREAK, CE_BREAK, {}},
        {"no counters: an error", 0, 2, false, {}, EV_ERR, CE_FRAME, {}},
        {"counted break already reported", 1, 0, true, {1, 0}, 0, 0, {0, 0}},
        {"counted error already reported", 0, 1, true, {0, 1}, 0, 0, {0, 0}},
        {"FF 00 00 without a counted break is a NUL with an error",
         1,
         0,
         true,
         {0, 1},
         0,
         0,
         {0, 0}},
        {"marked but not yet counted", 0, 1, true, {}, EV_ERR, CE_FRAME, {}},
        {"credit left for later markers", 1, 0, true, {2, 1}, 0, 0, {1, 1}},
    };
    for (const Case& c : cases) {
        SMarkerCredit credit = c.credit;
        const auto change = ResolveMarkers(c.breakMarks, c.errorMarks, c.counters, credit);
        EXPECT_EQ(change.events, c.events) << c.name;
        EXPECT_EQ(change.errors, c.errors) << c.name;
        EXPECT_EQ(credit.breaks, c.left.breaks) << c.name;
        EXPECT_EQ(credit.errors, c.left.errors) << c.name;
    }
}

} // namespace
