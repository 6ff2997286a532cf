/*
 * Turns a tty's reports into comm events and CE_ error bits. Line levels become MS_ bits that are
 * compared by XOR, and interrupt counters are compared by their wrapped difference. Stream markers
 * are matched against a credit: CompareCounters adds to SMarkerCredit and ResolveMarkers draws it
 * down. The counters must therefore be compared before a read's markers are resolved, or those
 * markers will not find their credit.
 */
#include "platform/serial/termios/TermiosEvents.h"

#include <sys/ioctl.h>

namespace kestrel::platform {
namespace {

// The count of events between two readings of a wrapping counter.
unsigned Moved(int was, int now) {
    // Unsigned subtraction wraps, so a counter read as -1 and then as 1 has moved by 2.
    return static_cast<unsigned>(now) - static_cast<unsigned>(was);
}

} // namespace

DWORD ModemStatusOf(int bits) {
    DWORD status = 0;
    status |= (bits & TIOCM_CTS) ? MS_CTS_ON : 0;
    status |= (bits & TIOCM_DSR) ? MS_DSR_ON : 0;
    status |= (bits & TIOCM_RNG) ? MS_RING_ON : 0;
    status |= (bits & TIOCM_CAR) ? MS_RLSD_ON : 0;
    return status;
}

SLineChange CompareModemStatus(DWORD was, DWORD now) {
    // If the lines were CTS|DSR and are now DSR, the XOR is CTS alone, so only EV_CTS is raised.
    const DWORD changed = was ^ now;
    SLineChange change;
    change.events |= (changed & MS_CTS_ON) ? EV_CTS : 0;
    change.events |= (changed & MS_DSR_ON) ? EV_DSR : 0;
    change.events |= (changed & MS_RLSD_ON) ? EV_RLSD : 0;
    change.events |= (changed & MS_RING_ON) ? EV_RING : 0;
    return change;
}

SLineChange CompareCounters(const SLineCounters& was, const SLineCounters& now,
                            SMarkerCredit& credit) {
    SLineChange change;
    change.events |= Moved(was.cts, now.cts) ? EV_CTS : 0;
    change.events |= Moved(was.dsr, now.dsr) ? EV_DSR : 0;
    change.events |= Moved(was.dcd, now.dcd) ? EV_RLSD : 0;
    change.events |= Moved(was.rng, now.rng) ? EV_RING : 0;
    const unsigned breaks = Moved(was.brk, now.brk);
    const unsigned frames = Moved(was.frame, now.frame);
    const unsigned parities = Moved(was.parity, now.parity);
    change.errors |= breaks ? CE_BREAK : 0;
    change.errors |= frames ? CE_FRAME : 0;
    change.errors |= parities ? CE_RXPARITY : 0;
    change.errors |= Moved(was.overrun, now.overrun) ? CE_OVERRUN : 0;
    change.errors |= Moved(was.bufOverrun, now.bufOverrun) ? CE_RXOVER : 0;
    change.events |= breaks ? EV_BREAK : 0;
    // EV_ERR covers every counted error except a break, which has EV_BREAK instead; an overrun
    // alone raises EV_ERR.
    change.events |= (change.errors & ~static_cast<DWORD>(CE_BREAK)) ? EV_ERR : 0;
    // Overruns leave no marker in the stream, so only breaks and framing/parity errors wait for
    // one.
    credit.breaks += breaks;
    credit.errors += frames + parities;
    return change;
}

SLineChange ResolveMarkers(unsigned breakMarks, unsigned errorMarks, bool countersKnown,
                           SMarkerCredit& credit) {
    SLineChange change;
    // With no counters to match against, any number of markers raises each event only once.
    if (!countersKnown) {
        if (breakMarks != 0) {
            change.events |= EV_BREAK;
            change.errors |= CE_BREAK;
        }
        if (errorMarks != 0) {
            change.events |= EV_ERR;
            change.errors |= CE_FRAME;
        }
        return change;
    }
    // With 3 break marks and 1 break credit, the one credit is used up and the 2 remaining marks
    // go on to meet the error credit.
    for (; breakMarks != 0 && credit.breaks != 0; --breakMarks) {
        --credit.breaks;
    }
    errorMarks += breakMarks; // no break counted for them: NUL bytes with an error
    for (; errorMarks != 0 && credit.errors != 0; --errorMarks) {
        --credit.errors;
    }
    if (errorMarks != 0) {
        // Marked but not counted (a driver that counts late): the kind is unknown.
        change.events |= EV_ERR;
        change.errors |= CE_FRAME;
    }
    return change;
}

} // namespace kestrel::platform
