#pragma once
// The rules that turn what a tty reports into comm events and line-error bits: modem-line
// levels (TIOCMGET), the driver's interrupt counters (TIOCGICOUNT) and the break and error
// markers of the received stream.
//
// Owns nothing. Threads: any (pure functions; the credit record belongs to its caller).
// Failures: none.

#include "platform/serial/Comm.h"

namespace kestrel::platform {

// The counters of TIOCGICOUNT that matter here. They wrap: only a difference counts.
struct SLineCounters {
    int cts = 0, dsr = 0, rng = 0, dcd = 0;
    int frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
};

struct SLineChange {
    DWORD events = 0; // EV_ bits
    DWORD errors = 0; // CE_ bits
};

// Breaks and framing/parity errors already reported from the counters whose markers have not
// yet been read from the stream.
struct SMarkerCredit {
    unsigned breaks = 0;
    unsigned errors = 0;
};

// The MS_ bits of a TIOCMGET word.
DWORD ModemStatusOf(int tiocmBits);
// A line whose level differs raises its event.
SLineChange CompareModemStatus(DWORD was, DWORD now);
// A counter that moved raises its event even when the level came back between two looks; breaks
// and errors also become CE_ bits and credit for their markers to come.
SLineChange CompareCounters(const SLineCounters& was, const SLineCounters& now,
                            SMarkerCredit& credit);
// Markers of one read: FF 00 00 (breakMarks) and FF 00 X (errorMarks). With counters, a marker
// whose break or error the counters already reported only uses up its credit, and FF 00 00 with no
// break counted is a NUL byte received with an error. Without counters FF 00 00 is a break and
// every error is taken for a framing error.
SLineChange ResolveMarkers(unsigned breakMarks, unsigned errorMarks, bool countersKnown,
                           SMarkerCredit& credit);

} // namespace kestrel::platform
