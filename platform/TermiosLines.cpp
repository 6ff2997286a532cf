/*
 * Turns the modem-line levels and kernel interrupt counters of a serial descriptor into the comm
 * events and CE_ error bits of a port. PollLineState samples both sources, compares them with the
 * last sample kept in m_dwLines and m_counters, and passes what changed to AddEvents. AddEvents
 * completes the pending wait once an event passes the mask. NoteMarkers handles break and error
 * markers found in received data, polling first so that the break counter can tell a break from an
 * error. A source answering ENOTTY or EINVAL has its flag cleared; EIO, ENXIO or ENODEV hangs the
 * port up.
 */
#include "platform/TermiosPort.h"

#include <cerrno>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace kestrel::platform {
namespace {

constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;

} // namespace

// Maps TIOCM bits to MS_ bits: TIOCM_CTS|TIOCM_CAR gives MS_CTS_ON|MS_RLSD_ON. Bits with no MS_
// counterpart are dropped.
DWORD CTermiosPort::LinesOf(int bits) {
    DWORD status = 0;
    status |= (bits & TIOCM_CTS) ? MS_CTS_ON : 0;
    status |= (bits & TIOCM_DSR) ? MS_DSR_ON : 0;
    status |= (bits & TIOCM_RNG) ? MS_RING_ON : 0;
    status |= (bits & TIOCM_CAR) ? MS_RLSD_ON : 0;
    return status;
}

int CTermiosPort::ReadCounters(SCounters& counters) const {
    serial_icounter_struct ic{};
    if (ioctl(Fd(), TIOCGICOUNT, &ic) != 0) {
        return errno;
    }
    counters = {ic.cts,     ic.dsr,    ic.rng, ic.dcd,        ic.frame,
                ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    return 0;
}

bool CTermiosPort::WantsLinePolling() const {
    // Polling is worth it only while a wait is pending, the mask asks for a line event, and at
    // least one source still answers.
    return m_wait && (m_dwMask & kLineEvents) != 0 && (m_bModemLines || m_bCounters) && !m_bHungUp;
}

void CTermiosPort::PollLineState(CCompletions& done) {
    DWORD events = 0;
    int failure = 0;
    int bits = 0;
    if (m_bModemLines) {
        if (ioctl(Fd(), TIOCMGET, &bits) == 0) {
            const DWORD lines = LinesOf(bits);
            // XOR keeps only the lines that moved: MS_CTS_ON before and MS_CTS_ON|MS_RLSD_ON now
            // leaves MS_RLSD_ON, so only EV_RLSD is raised.
            const DWORD changed = lines ^ m_dwLines;
            events |= (changed & MS_CTS_ON) ? EV_CTS : 0;
            events |= (changed & MS_DSR_ON) ? EV_DSR : 0;
            events |= (changed & MS_RLSD_ON) ? EV_RLSD : 0;
            events |= (changed & MS_RING_ON) ? EV_RING : 0;
            m_dwLines = lines;
        } else if (errno == ENOTTY || errno == EINVAL) {
            m_bModemLines = false;
        } else {
            failure = errno;
        }
    }
    // Counters catch what levels miss: a pulse shorter than the polling period, a break, an error.
    // They wrap, so only "different" counts, never "greater".
    SCounters now;
    if (m_bCounters) {
        // When both sources fail, the counters' errno is the one that decides the hang-up below.
        if (const int error = ReadCounters(now)) {
            if (error == ENOTTY || error == EINVAL) {
                m_bCounters = false;
            } else {
                failure = error;
            }
        } else {
            const SCounters& was = m_counters;
            events |= now.cts != was.cts ? EV_CTS : 0;
            events |= now.dsr != was.dsr ? EV_DSR : 0;
            events |= now.dcd != was.dcd ? EV_RLSD : 0;
            events |= now.rng != was.rng ? EV_RING : 0;
            DWORD errors = 0;
            errors |= now.frame != was.frame ? CE_FRAME : 0;
            errors |= now.parity != was.parity ? CE_RXPARITY : 0;
            errors |= now.overrun != was.overrun ? CE_OVERRUN : 0;
            errors |= now.bufOverrun != was.bufOverrun ? CE_RXOVER : 0;
            errors |= now.brk != was.brk ? CE_BREAK : 0;
            events |= (errors & CE_BREAK) ? EV_BREAK : 0;
            // A break alone raises EV_BREAK, not EV_ERR; any other counted error raises EV_ERR.
            events |= (errors & ~static_cast<DWORD>(CE_BREAK)) ? EV_ERR : 0;
            m_dwErrors |= errors;
            m_counters = now;
        }
    }
    AddEvents(events, done);
    if (failure == EIO || failure == ENXIO || failure == ENODEV) {
        HangUp(done);
    }
}

void CTermiosPort::NoteMarkers(unsigned breakMarks, unsigned errorMarks, CCompletions& done) {
    // FF 00 00 is a break or a NUL byte received with an error; the break counter, where the driver
    // keeps one, tells which. Without counters it is taken for a break.
    bool countedBreak = false;
    bool counted = false;
    if (m_bCounters) {
        const int breaksBefore = m_counters.brk;
        PollLineState(done);
        // The poll may have just cleared m_bCounters, so it is read again after the poll and not
        // before.
        counted = m_bCounters;
        countedBreak = m_counters.brk != breaksBefore;
    }
    DWORD events = 0;
    if (breakMarks != 0) {
        if (!counted || countedBreak) {
            events |= EV_BREAK;
            m_dwErrors |= CE_BREAK;
        } else {
            // The driver keeps a break counter and it did not move, so the marker was a NUL
            // received with an error.
            errorMarks += breakMarks;
        }
    }
    if (errorMarks != 0) {
        events |= EV_ERR;
        if ((m_dwErrors & (CE_FRAME | CE_RXPARITY)) == 0) {
            m_dwErrors |= CE_FRAME; // the kind is unknown without counters
        }
    }
    AddEvents(events, done);
}

void CTermiosPort::AddEvents(DWORD events, CCompletions& done) {
    // Events outside the mask are dropped. Masked events stay in m_dwEventsSeen until an AddEvents
    // call finds a wait to complete.
    m_dwEventsSeen |= events & m_dwMask;
    if (m_wait && m_dwEventsSeen != 0) {
        *m_wait->pWord = m_dwEventsSeen;
        m_dwEventsSeen = 0;
        done.Add(m_wait->pOv, ERROR_SUCCESS, 0);
        m_wait.reset();
    }
}

} // namespace kestrel::platform
