/*
 * Simulates a null-modem cable between the two ends in m_ends: a byte written at one end spends
 * one character time on the wire before landing in the other end's receive queue. Operations on an
 * end queue pending reads, writes and event waits under m_mutex. A detached thread in Run calls
 * Advance to move bytes across, finish reads, expire writes and raise events, then sleeps until
 * NextDeadline or a Wake. Completions are gathered into a list while locked and run by
 * RunCompletions after the lock is released. Modem lines are crossed: one end's RTS shows as the
 * peer's CTS, and its DTR as DSR and RLSD.
 */
#include "platform/serial/virtual/VirtualCable.h"

#include "platform/serial/CommPort.h"

#include <algorithm>
#include <thread>

namespace kestrel::platform {
namespace {

using Clock = CVirtualCable::Clock;

// Queue sizes each end gets back on every Reinitialise.
constexpr DWORD kDefaultInQueue = 4096;
constexpr DWORD kDefaultOutQueue = 1024;

// Only the framing fields are compared; any difference turns a delivered byte into a framing error
// instead of data.
bool SameLine(const DCB& a, const DCB& b) {
    return a.BaudRate == b.BaudRate && a.ByteSize == b.ByteSize && a.Parity == b.Parity &&
           a.StopBits == b.StopBits;
}

// Keeps next at the earliest candidate seen; an empty next takes the first one.
void Earliest(std::optional<Clock::time_point>& next, Clock::time_point candidate) {
    if (!next || candidate < *next) {
        next = candidate;
    }
}

} // namespace

// Starting state of both ends: 9600 8N1, binary, DTR and RTS not driven, XON 0x11 and XOFF 0x13.
DCB CVirtualCable::DefaultDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// Runs without m_mutex held: it first stores the event word of a finished wait, then signals the
// overlapped so the waiter sees the word.
void CVirtualCable::RunCompletions(const CCompletions& done) {
    for (const CCompletion& c : done) {
        if (c.word != nullptr) {
            *c.word = c.wordValue;
        }
        CompleteOverlapped(c.ov, c.error, c.bytes);
    }
}

CVirtualCable& CVirtualCable::Instance() {
    // The detached Run thread uses this object for the life of the process, so it must outlive
    // that thread.
    static CVirtualCable* cable = new CVirtualCable; // never destroyed; see the header
    return *cable;
}

CVirtualCable::CVirtualCable() {
    for (CEnd& e : m_ends) {
        e.dcb = DefaultDcb();
        Reinitialise(e);
    }
    // Started only after both ends are set up, because Run reads m_ends at once.
    std::thread([this] { Run(); }).detach();
}

// Example: 8N1 at 9600 gives halfBits = 2*(1+8+0)+2 = 20 and ns = ceil(20*500,000,000/9600) =
// 1,041,667, about 1.04 ms per byte. A rate of 0 is treated as 1 so the division stays defined.
Clock::duration CVirtualCable::CharTime(const DCB& dcb) {
    // Counted in half bits so that 1.5 stop bits stay exact.
    const std::uint64_t halfBits = 2u * (1u + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1u : 0u)) +
                                   (dcb.StopBits == ONESTOPBIT     ? 2u
                                    : dcb.StopBits == ONE5STOPBITS ? 3u
                                                                   : 4u);
    const std::uint64_t baud = dcb.BaudRate == 0 ? 1 : dcb.BaudRate;
    const std::uint64_t ns = (halfBits * 500'000'000ull + baud - 1) / baud;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

// Clears queues, lines, errors and pending operations without completing them; dcb, bRing, bOpen
// and nSession are left as they were.
void CVirtualCable::Reinitialise(CEnd& e) {
    e.nInSize = kDefaultInQueue;
    e.nOutSize = kDefaultOutQueue;
    e.bRts = e.bDtr = e.bBreak = e.bXoffHold = false;
    e.tx.clear();
    e.wire.reset();
    e.rx.clear();
    e.lastArrival = {};
    e.nErrors = e.nMask = e.nHistory = 0;
    e.wait.reset();
    e.reads.clear();
    e.writes.clear();
}

CVirtualCable::CEnd* CVirtualCable::Live(int end, std::uint64_t session) {
    // A handle is refused unless its session matches the end's current one, so a handle from an
    // earlier open gets ERROR_INVALID_HANDLE.
    if (end < 0 || end > 1 || !m_ends[end].bOpen || m_ends[end].nSession != session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &m_ends[end];
}

void CVirtualCable::Wake() {
    // The flag is what the wait predicates in Run test, so a notify is not taken for a spurious
    // wake-up.
    m_bWake = true;
    m_cvWake.notify_one();
}

void CVirtualCable::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        CCompletions done;
        Advance(Clock::now(), done);
        // After completions run, the loop advances again: time has moved on, and callers may have
        // queued more work meanwhile.
        if (!done.empty()) {
            lock.unlock();
            RunCompletions(done);
            lock.lock();
            continue;
        }
        const std::optional<Clock::time_point> next = NextDeadline();
        // Cleared before waiting; a Wake from here on ends the wait, and work from one before it
        // was already handled by the Advance just done.
        m_bWake = false;
        if (next) {
            m_cvWake.wait_until(lock, *next, [this] { return m_bWake; });
        } else {
            m_cvWake.wait(lock, [this] { return m_bWake; });
        }
    }
}

// ---- the wire -----------------------------------------------------------------------------

void CVirtualCable::Advance(Clock::time_point now, CCompletions& done) {
    for (int sender = 0; sender < 2; ++sender) {
        CEnd& s = m_ends[sender];
        // One byte per pass. Service starts the next byte at this byte's arrival, so a late
        // wake-up delivers every byte that is due, each at its own time.
        while (s.wire && s.wire->arrival <= now) {
            const CInTransit byte = *s.wire;
            s.wire.reset();
            Deliver(1 - sender, byte, done);
            // The next byte leaves the moment this one ends, not when the thread got round to it.
            Service(sender, byte.arrival, done);
            // EV_TXEMPTY is raised only once both the wire and the transmit queue are empty.
            if (!s.wire && s.tx.empty()) {
                RaiseEvents(sender, EV_TXEMPTY, done);
            }
        }
    }
    // Reads are settled after delivery, so bytes that just arrived count toward them.
    for (int end = 0; end < 2; ++end) {
        CompleteReads(end, now, done);
        ExpireWrites(end, now, done);
    }
}

void CVirtualCable::Deliver(int end, const CInTransit& byte, CCompletions& done) {
    CEnd& e = m_ends[end];
    if (!e.bOpen) {
        return; // unplugged: the byte is lost
    }
    // A byte framed differently from the receiver's settings is dropped and flagged CE_FRAME.
    if (!SameLine(e.dcb, byte.settings)) {
        e.nErrors |= CE_FRAME;
        RaiseEvents(end, EV_ERR, done);
        return;
    }
    // A full receive queue drops the byte and flags CE_RXOVER.
    if (e.rx.size() >= e.nInSize) {
        e.nErrors |= CE_RXOVER;
        RaiseEvents(end, EV_ERR, done);
        return;
    }
    e.rx.push_back(byte.byte);
    e.lastArrival = byte.arrival;
    DWORD events = EV_RXCHAR;
    if (static_cast<char>(byte.byte) == e.dcb.EvtChar) {
        events |= EV_RXFLAG;
    }
    RaiseEvents(end, events, done);
}

bool CVirtualCable::CanTransmit(int end) const {
    const CEnd& e = m_ends[end];
    const DWORD lines = ModemStatus(end);
    // An end sends only while open, with no break and no XOFF hold, and with CTS or DSR up when
    // the matching output flow control is on.
    return e.bOpen && !e.bBreak && !e.bXoffHold && !(e.dcb.fOutxCtsFlow && !(lines & MS_CTS_ON)) &&
           !(e.dcb.fOutxDsrFlow && !(lines & MS_DSR_ON));
}

void CVirtualCable::Service(int end, Clock::time_point now, CCompletions& done) {
    CEnd& e = m_ends[end];
    for (;;) {
        while (!e.writes.empty()) {
            CPendingWrite& w = e.writes.front();
            // room is 0 when the transmit queue is at or over nOutSize, so no data is taken then.
            const std::size_t room = e.tx.size() < e.nOutSize ? e.nOutSize - e.tx.size() : 0;
            const std::size_t n = std::min(room, w.data.size() - w.taken);
            e.tx.insert(e.tx.end(), w.data.begin() + static_cast<std::ptrdiff_t>(w.taken),
                        w.data.begin() + static_cast<std::ptrdiff_t>(w.taken + n));
            w.taken += n;
            // A partly taken write stays at the head, and later writes wait behind it until the
            // queue drains.
            if (w.taken < w.data.size()) {
                break;
            }
            done.push_back({w.ov, ERROR_SUCCESS, static_cast<DWORD>(w.data.size()), nullptr, 0});
            e.writes.pop_front();
        }
        if (e.wire || e.tx.empty() || !CanTransmit(end)) {
            return;
        }
        // The byte carries the sender's settings so the receiver can check its framing on arrival.
        e.wire = CInTransit{e.tx.front(), now, now + CharTime(e.dcb), e.dcb};
        e.tx.pop_front();
    }
}

bool CVirtualCable::LineQuiet(int end, Clock::time_point since) const {
    const CEnd& peer = m_ends[1 - end];
    // The line is quiet unless the peer has a byte on the wire that started before since; a byte
    // started later did not break the gap.
    return !(peer.wire && peer.wire->start < since);
}

std::optional<DWORD> CVirtualCable::ReadyCount(int end, const CPendingRead& read,
                                               Clock::time_point now) const {
    const CEnd& e = m_ends[end];
    const std::size_t avail = e.rx.size();
    // Checks run in order: full size, full queue or any-byte read, interval gap, total deadline;
    // otherwise the read keeps waiting.
    if (avail >= read.size) {
        return read.size;
    }
    if (avail >= e.nInSize || (avail > 0 && read.bAnyByte)) {
        return static_cast<DWORD>(avail);
    }
    if (avail > 0 && read.interval != 0) {
        // Example: last byte at t with interval 5 gives since = t+5 ms; the read ends then with
        // what it has, if no peer byte began before that.
        const Clock::time_point since = e.lastArrival + std::chrono::milliseconds(read.interval);
        if (now >= since && LineQuiet(end, since)) {
            return static_cast<DWORD>(avail);
        }
    }
    if (read.due && now >= *read.due) {
        return static_cast<DWORD>(avail);
    }
    return std::nullopt;
}

void CVirtualCable::CompleteReads(int end, Clock::time_point now, CCompletions& done) {
    CEnd& e = m_ends[end];
    while (!e.reads.empty()) {
        const std::optional<DWORD> n = ReadyCount(end, e.reads.front(), now);
        if (!n) {
            return;
        }
        const CPendingRead read = e.reads.front();
        e.reads.pop_front();
        // The caller's buffer must hold read.size bytes; exactly n are copied and removed from the
        // queue.
        std::copy_n(e.rx.begin(), *n, read.buffer);
        e.rx.erase(e.rx.begin(), e.rx.begin() + *n);
        done.push_back({read.ov, ERROR_SUCCESS, *n, nullptr, 0});
    }
}

void CVirtualCable::ExpireWrites(int end, Clock::time_point now, CCompletions& done) {
    auto& writes = m_ends[end].writes;
    for (auto it = writes.begin(); it != writes.end();) {
        // A write past its time-out still succeeds, reporting only the bytes taken into the
        // transmit queue.
        if (it->due && now >= *it->due) {
            done.push_back({it->ov, ERROR_SUCCESS, static_cast<DWORD>(it->taken), nullptr, 0});
            it = writes.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<Clock::time_point> CVirtualCable::NextDeadline() const {
    std::optional<Clock::time_point> next;
    for (int end = 0; end < 2; ++end) {
        const CEnd& e = m_ends[end];
        if (e.wire) {
            Earliest(next, e.wire->arrival);
        }
        if (!e.reads.empty()) {
            const CPendingRead& read = e.reads.front();
            // Same interval rule as ReadyCount, so the thread wakes when that gap ends.
            if (!e.rx.empty() && read.interval != 0) {
                const Clock::time_point since =
                    e.lastArrival + std::chrono::milliseconds(read.interval);
                if (LineQuiet(end, since)) {
                    Earliest(next, since); // otherwise the byte on its way sets the next deadline
                }
            }
            if (read.due) {
                Earliest(next, *read.due);
            }
        }
        for (const CPendingWrite& w : e.writes) {
            if (w.due) {
                Earliest(next, *w.due);
            }
        }
    }
    return next;
}

// ---- lines and events ---------------------------------------------------------------------

DWORD CVirtualCable::ModemStatus(int end) const {
    const CEnd& e = m_ends[end];
    const CEnd& peer = m_ends[1 - end];
    DWORD status = 0;
    // Crossed wiring: the peer's RTS is this end's CTS, and the peer's DTR its DSR and RLSD; a
    // closed peer drives nothing.
    if (peer.bOpen && peer.bRts) {
        status |= MS_CTS_ON;
    }
    if (peer.bOpen && peer.bDtr) {
        status |= MS_DSR_ON | MS_RLSD_ON;
    }
    if (e.bRing) {
        status |= MS_RING_ON;
    }
    return status;
}

void CVirtualCable::RaiseEvents(int end, DWORD events, CCompletions& done) {
    CEnd& e = m_ends[end];
    if (!e.bOpen) {
        return;
    }
    // Only events in the mask are kept, and they pile up in nHistory until a wait collects them
    // all at once.
    e.nHistory |= events & e.nMask;
    if (e.wait && e.nHistory != 0) {
        done.push_back({e.wait->ov, ERROR_SUCCESS, sizeof(DWORD), e.wait->word, e.nHistory});
        e.wait.reset();
        e.nHistory = 0;
    }
}

void CVirtualCable::RaiseModemChanges(int end, DWORD before, Clock::time_point now,
                                      CCompletions& done) {
    // XOR of the old and new status leaves the bits of exactly the lines that changed.
    const DWORD changed = before ^ ModemStatus(end);
    DWORD events = 0;
    if (changed & MS_CTS_ON) {
        events |= EV_CTS;
    }
    if (changed & MS_DSR_ON) {
        events |= EV_DSR;
    }
    if (changed & MS_RLSD_ON) {
        events |= EV_RLSD;
    }
    if (changed & MS_RING_ON) {
        events |= EV_RING;
    }
    RaiseEvents(end, events, done);
    Service(end, now, done); // a flow-control hold may have been released
}

std::size_t CVirtualCable::AbortReads(CEnd& e, const OVERLAPPED* ov, CCompletions& done) {
    std::size_t count = 0;
    for (auto it = e.reads.begin(); it != e.reads.end();) {
        // A null ov aborts every pending read on the end.
        if (ov == nullptr || it->ov == ov) {
            done.push_back({it->ov, ERROR_OPERATION_ABORTED, 0, nullptr, 0});
            it = e.reads.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    return count;
}

std::size_t CVirtualCable::AbortWrites(CEnd& e, const OVERLAPPED* ov, CCompletions& done) {
    std::size_t count = 0;
    for (auto it = e.writes.begin(); it != e.writes.end();) {
        // A null ov aborts every pending write on the end.
        if (ov == nullptr || it->ov == ov) {
            // Bytes already taken into the transmit queue stay there, as with the Win32 driver.
            done.push_back(
                {it->ov, ERROR_OPERATION_ABORTED, static_cast<DWORD>(it->taken), nullptr, 0});
            it = e.writes.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    return count;
}

} // namespace kestrel::platform
