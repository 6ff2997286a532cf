/*
 * Reads the modem lines and interrupt counters and turns what changed since the last look into
 * events and error bits. It also settles the stream's markers against what the counters reported.
 * A capability whose ioctl is missing (ENOTTY or EINVAL) is dropped for good. Any other failure is
 * kept, and one that means the device is gone ends in a hang-up after the events already found
 * have been pushed.
 */
#include "platform/serial/termios/TermiosPort.h"

#include "platform/serial/termios/TermiosLineIoctl.h"

#include <cerrno>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace kestrel::platform {
namespace {

constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;

} // namespace

int CTermiosPort::ReadCounters(SLineCounters& counters) const {
    serial_icounter_struct ic{};
    if (ioctl(Fd(), TIOCGICOUNT, &ic) != 0) {
        return errno;
    }
    // The order follows SLineCounters: the four line counters, then frame, overrun, parity, brk
    // and bufOverrun.
    counters = {ic.cts,     ic.dsr,    ic.rng, ic.dcd,        ic.frame,
                ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    return 0;
}

// Polling needs a wait that asks for a line event and at least one source that still works.
bool CTermiosPort::WantsLinePolling() const {
    return m_wait && (m_dwMask & kLineEvents) != 0 && (m_bModemLines || m_bCounters) && !m_bHungUp;
}

void CTermiosPort::PollLineState(CCompletions& done) {
    SLineChange change;
    int failure = 0;
    if (m_bModemLines) {
        int bits = 0;
        if (LineIoctl(Fd(), TIOCMGET, &bits) == 0) {
            const DWORD lines = ModemStatusOf(bits);
            change = CompareModemStatus(m_dwLines, lines);
            m_dwLines = lines;
        } else if (errno == ENOTTY || errno == EINVAL) {
            m_bModemLines = false;
        } else {
            failure = errno;
        }
    }
    if (m_bCounters) {
        SLineCounters now;
        if (const int error = ReadCounters(now)) {
            if (error == ENOTTY || error == EINVAL) {
                m_bCounters = false;
            } else {
                failure = error;
            }
        } else {
            const SLineChange counted = CompareCounters(m_counters, now, m_credit);
            change.events |= counted.events;
            change.errors |= counted.errors;
            // The baseline moves only on a good read, so counts missed by a failed look are seen
            // by the next one.
            m_counters = now;
        }
    }
    m_dwErrors |= change.errors;
    PushEvents(change.events, true, done);
    if (failure == EIO || failure == ENXIO || failure == ENODEV) {
        HangUp(done);
    }
}

void CTermiosPort::NoteMarkers(unsigned breakMarks, unsigned errorMarks, CCompletions& done) {
    // The counters first, so that what they have seen meets its markers.
    if (m_bCounters) {
        PollLineState(done);
    }
    const SLineChange change = ResolveMarkers(breakMarks, errorMarks, m_bCounters, m_credit);
    m_dwErrors |= change.errors;
    PushEvents(change.events, true, done);
}

} // namespace kestrel::platform
