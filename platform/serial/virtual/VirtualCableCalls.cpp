// The port operations of the virtual cable: each takes the cable lock, brings the wire up to the
// present, acts, and completes the records it ended once the lock is released.

#include "platform/serial/CommPort.h"
#include "platform/serial/core/LineSettings.h"
#include "platform/serial/core/ReadTimeouts.h"
#include "platform/serial/virtual/VirtualCable.h"

#include <algorithm>

namespace kestrel::platform {
namespace {

using Clock = CVirtualCable::Clock;

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
constexpr DWORD kPurgeFlags = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// Every event bit up to the two provider-specific ones; Win32 refuses any other.
constexpr DWORD kKnownEvents = 0x1FFF;
// Longer time-outs count as none, which keeps deadlines inside the clock's range.
constexpr std::uint64_t kLongestTimeoutMs = 30ull * 24 * 3600 * 1000;

// Returns no deadline for 0 ms and for anything past 30 days, so such a time-out means waiting
// without limit. The argument is 64-bit, so Write's multiplier * size + constant cannot wrap
// before this check. For example, 10 ms × 100 bytes + 0 gives now + 1000 ms.
std::optional<Clock::time_point> DueAfter(Clock::time_point now, std::uint64_t ms) {
    if (ms == 0 || ms > kLongestTimeoutMs) {
        return std::nullopt;
    }
    return now + std::chrono::milliseconds(ms);
}

} // namespace

// Holds the cable lock for one call and, once it is released, completes the records the call
// ended, so that no platform event is signalled under the lock. The caller's last error
// survives the completions.
class CVirtualCable::CCall {
public:
    // Every port operation builds one of these first, so its whole body runs under m_mutex.
    explicit CCall(CVirtualCable& cable) : m_lock(cable.m_mutex) {}
    ~CCall() {
        // The lock is released before the completions run, because completing a record signals its
        // platform event. The list is empty on most read-only calls, and then the last error is
        // not touched.
        m_lock.unlock();
        if (!m_done.empty()) {
            const DWORD error = GetLastError();
            RunCompletions(m_done);
            SetLastError(error);
        }
    }
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;

    // Methods running under the lock append the records they end here; the destructor completes
    // them in this order.
    CCompletions& Done() { return m_done; }
    // Ends the call's own record with the error and reports it as the call's failure.
    BOOL Fail(OVERLAPPED* ov, DWORD error) {
        // Calls without a record, such as SetState, report only through the last error.
        if (ov != nullptr) {
            m_done.push_back({ov, error, 0, nullptr, 0});
        }
        SetLastError(error);
        return FALSE;
    }

private:
    std::unique_lock<std::mutex> m_lock;
    CCompletions m_done;
};

// An end outside 0..1 gives 0 with ERROR_FILE_NOT_FOUND before any state is touched.
std::uint64_t CVirtualCable::Open(int end) {
    CCall call(*this);
    if (end < 0 || end > 1) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    CEnd& e = m_ends[end];
    if (e.bOpen) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return 0;
    }
    // The wire is brought up to the present while the end is still closed, so bytes that arrived
    // before this moment are lost, not queued for the new owner.
    Advance(Clock::now(), call.Done());
    Reinitialise(e);
    e.bOpen = true;
    // Session numbers start at 1 and only grow, so a handle left from an earlier session never
    // matches again.
    e.nSession = m_nNextSession++;
    return e.nSession;
}

void CVirtualCable::Close(int end, std::uint64_t session) {
    CCall call(*this);
    // A wrong or stale session returns quietly. This lets a port close from both OnClose and its
    // destructor with only the first call acting.
    if (end < 0 || end > 1 || !m_ends[end].bOpen || m_ends[end].nSession != session) {
        return;
    }
    CEnd& e = m_ends[end];
    const Clock::time_point now = Clock::now();
    CCompletions& done = call.Done();
    Advance(now, done);
    AbortReads(e, nullptr, done);
    AbortWrites(e, nullptr, done);
    if (e.wait) {
        done.push_back({e.wait->ov, ERROR_OPERATION_ABORTED, 0, nullptr, 0});
    }
    // The peer's status is taken before the lines drop. RaiseModemChanges can then report the
    // falling CTS, DSR and RLSD as events there.
    const DWORD peerBefore = ModemStatus(1 - end);
    e.bOpen = false;
    e.bRts = e.bDtr = e.bBreak = false;
    RaiseModemChanges(1 - end, peerBefore, now, done);
    Reinitialise(e);
    Wake();
}

BOOL CVirtualCable::GetState(int end, std::uint64_t session, DCB& dcb) {
    CCall call(*this);
    const CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    dcb = e->dcb;
    return TRUE;
}

BOOL CVirtualCable::SetState(int end, std::uint64_t session, const DCB& dcb) {
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    // The settings are checked before Advance or any change, so a refused DCB leaves the end
    // exactly as it was.
    if (const DWORD error = CheckLineSettings(dcb)) {
        return call.Fail(nullptr, error);
    }
    const Clock::time_point now = Clock::now();
    // The time already passed is accounted under the old settings before the new ones take effect.
    Advance(now, call.Done());
    e->dcb = dcb;
    // The peer's inputs depend on this end's RTS and DTR, so they are sampled after the DCB is
    // stored but before the lines move.
    const DWORD peerBefore = ModemStatus(1 - end);
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE || dcb.fDtrControl == DTR_CONTROL_DISABLE) {
        e->bDtr = dcb.fDtrControl == DTR_CONTROL_ENABLE;
    }
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_DISABLE) {
        e->bRts = dcb.fRtsControl == RTS_CONTROL_ENABLE;
    }
    RaiseModemChanges(1 - end, peerBefore, now, call.Done());
    Service(end, now, call.Done()); // the flow-control flags may have changed
    Wake();
    return TRUE;
}

BOOL CVirtualCable::GetTimeouts(int end, std::uint64_t session, COMMTIMEOUTS& timeouts) {
    CCall call(*this);
    const CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    timeouts = e->timeouts;
    return TRUE;
}

BOOL CVirtualCable::SetTimeouts(int end, std::uint64_t session, const COMMTIMEOUTS& timeouts) {
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    // Only the all-MAXDWORD read combination is refused; every other combination, including
    // {MAXDWORD, MAXDWORD, c}, is accepted.
    if (timeouts.ReadIntervalTimeout == kMaxDword &&
        timeouts.ReadTotalTimeoutMultiplier == kMaxDword &&
        timeouts.ReadTotalTimeoutConstant == kMaxDword) {
        return call.Fail(nullptr, ERROR_INVALID_PARAMETER);
    }
    e->timeouts = timeouts; // reads and writes already under way keep the ones they began with
    return TRUE;
}

BOOL CVirtualCable::Setup(int end, std::uint64_t session, DWORD inQueue, DWORD outQueue) {
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    // Zero-sized queues are refused. Any other size is taken as given.
    if (inQueue == 0 || outQueue == 0) {
        return call.Fail(nullptr, ERROR_INVALID_PARAMETER);
    }
    const Clock::time_point now = Clock::now();
    Advance(now, call.Done());
    e->nInSize = inQueue;
    e->nOutSize = outQueue;
    // A larger transmit queue can take in waiting writes. A changed receive size can also make a
    // pending read ready, because a full receive buffer ends a read.
    Service(end, now, call.Done());
    CompleteReads(end, now, call.Done());
    Wake();
    return TRUE;
}

BOOL CVirtualCable::Escape(int end, std::uint64_t session, DWORD function) {
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    const Clock::time_point now = Clock::now();
    CCompletions& done = call.Done();
    Advance(now, done);
    switch (function) {
    case SETRTS:
    case CLRRTS:
    case SETDTR:
    case CLRDTR: {
        const DWORD peerBefore = ModemStatus(1 - end);
        if (function == SETRTS || function == CLRRTS) {
            e->bRts = function == SETRTS;
        } else {
            e->bDtr = function == SETDTR;
        }
        RaiseModemChanges(1 - end, peerBefore, now, done);
        break;
    }
    case SETBREAK:
        // A second SETBREAK while the break is held adds no CE_BREAK and no event. A closed peer
        // records nothing.
        if (!e->bBreak) {
            e->bBreak = true;
            CEnd& peer = m_ends[1 - end];
            if (peer.bOpen) {
                peer.nErrors |= CE_BREAK;
                RaiseEvents(1 - end, EV_BREAK, done);
            }
        }
        break;
    case CLRBREAK:
        e->bBreak = false;
        // A held break holds the transmitter, so releasing it lets queued bytes start.
        Service(end, now, done);
        break;
    case SETXOFF:
    case SETXON:
        // SETXOFF holds the transmitter and SETXON releases it. Service then starts or keeps the
        // flow accordingly.
        e->bXoffHold = function == SETXOFF;
        Service(end, now, done);
        break;
    default:
        // Unknown functions are refused with ERROR_INVALID_PARAMETER.
        return call.Fail(nullptr, ERROR_INVALID_PARAMETER);
    }
    Wake();
    return TRUE;
}

BOOL CVirtualCable::Purge(int end, std::uint64_t session, DWORD flags) {
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    // Any bit beyond the four purge flags refuses the whole call before anything is aborted or
    // cleared.
    if ((flags & ~kPurgeFlags) != 0) {
        return call.Fail(nullptr, ERROR_INVALID_PARAMETER);
    }
    const Clock::time_point now = Clock::now();
    CCompletions& done = call.Done();
    Advance(now, done);
    if (flags & PURGE_TXABORT) {
        AbortWrites(*e, nullptr, done);
    }
    if (flags & PURGE_RXABORT) {
        AbortReads(*e, nullptr, done);
    }
    if (flags & PURGE_TXCLEAR) {
        e->tx.clear(); // the byte already on the wire still goes out, as from a UART
    }
    if (flags & PURGE_RXCLEAR) {
        e->rx.clear();
    }
    // Clearing the transmit queue frees room, so pending writes may be taken in now.
    Service(end, now, done);
    Wake();
    return TRUE;
}

BOOL CVirtualCable::SetMask(int end, std::uint64_t session, DWORD mask) {
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    // Bits above the thirteen known events are refused and leave the mask unchanged.
    if ((mask & ~kKnownEvents) != 0) {
        return call.Fail(nullptr, ERROR_INVALID_PARAMETER);
    }
    e->nMask = mask;
    // Events kept under the old mask are dropped, so a wait never reports something the new mask
    // does not ask for.
    e->nHistory = 0;
    if (e->wait) {
        // A pending wait ends successfully with an event word of 0, as the mask test expects.
        call.Done().push_back({e->wait->ov, ERROR_SUCCESS, sizeof(DWORD), e->wait->word, 0});
        e->wait.reset();
    }
    return TRUE;
}

BOOL CVirtualCable::GetMask(int end, std::uint64_t session, DWORD& mask) {
    CCall call(*this);
    const CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    mask = e->nMask;
    return TRUE;
}

BOOL CVirtualCable::WaitEvent(int end, std::uint64_t session, DWORD* eventWord, OVERLAPPED* ov) {
    // The record is prepared before any path can complete it, including the failing paths below.
    BeginOverlapped(ov);
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return call.Fail(ov, ERROR_INVALID_HANDLE);
    }
    // One wait at a time, and only with a mask, as Win32 has it.
    if (e->wait || e->nMask == 0) {
        return call.Fail(ov, ERROR_INVALID_PARAMETER);
    }
    Advance(Clock::now(), call.Done());
    // Events kept since the last wait are reported at once: TRUE is returned, the record completes
    // with that word, and the history starts again empty.
    if (e->nHistory != 0) {
        call.Done().push_back({ov, ERROR_SUCCESS, sizeof(DWORD), eventWord, e->nHistory});
        e->nHistory = 0;
        return TRUE;
    }
    // The stored wait is completed later by RaiseEvents, SetMask, Cancel or Close.
    e->wait = CPendingWait{ov, eventWord};
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL CVirtualCable::GetModemStatus(int end, std::uint64_t session, DWORD& status) {
    CCall call(*this);
    if (Live(end, session) == nullptr) {
        return FALSE;
    }
    status = ModemStatus(end);
    return TRUE;
}

BOOL CVirtualCable::ClearError(int end, std::uint64_t session, DWORD* errors, COMSTAT* stat) {
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    // The errors and counts include every byte that has arrived by now.
    Advance(Clock::now(), call.Done());
    if (errors != nullptr) {
        *errors = e->nErrors;
    }
    // Reading the errors clears them, whether or not the caller asked to see them.
    e->nErrors = 0;
    if (stat != nullptr) {
        const DWORD lines = ModemStatus(end);
        // The byte on the wire counts until its last bit is out, as a UART's shift register
        // holds it: a caller that waits for 0 before a break keeps that byte whole.
        std::size_t waiting = e->tx.size() + (e->wire ? 1 : 0);
        // Bytes of writes not yet taken into the transmit queue count as waiting too. In the CTS
        // test, four bytes held in tx give a cbOutQue of 4.
        for (const CPendingWrite& w : e->writes) {
            waiting += w.data.size() - w.taken;
        }
        *stat = COMSTAT{};
        // A hold is reported only where that flow control is enabled and the line is low.
        stat->fCtsHold = e->dcb.fOutxCtsFlow && !(lines & MS_CTS_ON);
        stat->fDsrHold = e->dcb.fOutxDsrFlow && !(lines & MS_DSR_ON);
        stat->fXoffHold = e->bXoffHold;
        stat->cbInQue = static_cast<DWORD>(e->rx.size());
        stat->cbOutQue = static_cast<DWORD>(waiting);
    }
    return TRUE;
}

BOOL CVirtualCable::Read(int end, std::uint64_t session, void* buffer, DWORD size, DWORD* done,
                         OVERLAPPED* ov) {
    BeginOverlapped(ov);
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return call.Fail(ov, ERROR_INVALID_HANDLE);
    }
    // A null buffer is allowed only with a size of 0.
    if (buffer == nullptr && size != 0) {
        return call.Fail(ov, ERROR_INVALID_PARAMETER);
    }
    const Clock::time_point now = Clock::now();
    Advance(now, call.Done());
    const COMMTIMEOUTS& t = e->timeouts;
    // The read keeps the time-outs as they are now. In FirstByte mode it ends on the first byte.
    const EReadMode mode = ReadModeOf(t);
    CPendingRead read{ov, static_cast<BYTE*>(buffer), size, ReadGapMs(t), {}, false};
    read.bAnyByte = mode == EReadMode::FirstByte;
    // A total of 0 ms, or one past 30 days, gives no deadline.
    read.due = DueAfter(now, ReadTotalMs(t, size));
    if (mode == EReadMode::Immediate) {
        read.due = now; // return at once with what is there
    }
    // Only a read with no older read queued ahead of it may finish at once. Otherwise it would
    // take bytes ahead of the reads before it.
    if (e->reads.empty()) {
        if (const std::optional<DWORD> n = ReadyCount(end, read, now)) {
            // The read is queued and then completed by CompleteReads, so it takes the same
            // copy-and-complete path as a pending one. *done gets the count that ReadyCount found
            // ready.
            e->reads.push_back(read);
            CompleteReads(end, now, call.Done());
            if (done != nullptr) {
                *done = *n;
            }
            return TRUE;
        }
    }
    e->reads.push_back(read);
    Wake();
    if (done != nullptr) {
        *done = 0;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL CVirtualCable::Write(int end, std::uint64_t session, const void* data, DWORD size, DWORD* done,
                          OVERLAPPED* ov) {
    BeginOverlapped(ov);
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return call.Fail(ov, ERROR_INVALID_HANDLE);
    }
    if (data == nullptr && size != 0) {
        return call.Fail(ov, ERROR_INVALID_PARAMETER);
    }
    const Clock::time_point now = Clock::now();
    Advance(now, call.Done());
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // Room is 0, not a wrapped value, when tx holds more than nOutSize after Setup shrank the
    // queue. For example, a queue of 16 holding 20 bytes gives a room of 0.
    const std::size_t room = e->tx.size() < e->nOutSize ? e->nOutSize - e->tx.size() : 0;
    // The write is taken in at once only when no write waits, which keeps the order of writes. Its
    // record is completed even on this synchronous path.
    if (e->writes.empty() && size <= room) {
        e->tx.insert(e->tx.end(), bytes, bytes + size);
        Service(end, now, call.Done());
        call.Done().push_back({ov, ERROR_SUCCESS, size, nullptr, 0});
        Wake();
        if (done != nullptr) {
            *done = size;
        }
        return TRUE;
    }
    const COMMTIMEOUTS& t = e->timeouts;
    // The data is copied, so the caller's buffer is free once the call returns.
    e->writes.push_back(
        CPendingWrite{ov, std::vector<BYTE>(bytes, bytes + size), 0,
                      DueAfter(now, std::uint64_t{t.WriteTotalTimeoutMultiplier} * size +
                                        t.WriteTotalTimeoutConstant)});
    // Part of the write may be taken into the transmit queue straight away.
    Service(end, now, call.Done());
    Wake();
    if (done != nullptr) {
        *done = 0;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL CVirtualCable::Cancel(int end, std::uint64_t session, OVERLAPPED* ov) {
    CCall call(*this);
    CEnd* e = Live(end, session);
    if (e == nullptr) {
        return FALSE;
    }
    CCompletions& done = call.Done();
    // A null ov ends every read and write. Otherwise only those using that record end.
    std::size_t count = AbortReads(*e, ov, done) + AbortWrites(*e, ov, done);
    if (e->wait && (ov == nullptr || e->wait->ov == ov)) {
        done.push_back({e->wait->ov, ERROR_OPERATION_ABORTED, 0, nullptr, 0});
        e->wait.reset();
        ++count;
    }
    // Nothing matched, so the call fails with ERROR_NOT_FOUND and the last error is set.
    if (count == 0) {
        return call.Fail(nullptr, ERROR_NOT_FOUND);
    }
    Wake();
    return TRUE;
}

void CVirtualCable::SetRing(int end, bool on) {
    CCall call(*this);
    // SetRing does not check that the end is open: the level is kept while the end is closed.
    if (end < 0 || end > 1) {
        return;
    }
    const Clock::time_point now = Clock::now();
    Advance(now, call.Done());
    const DWORD before = ModemStatus(end);
    m_ends[end].bRing = on;
    RaiseModemChanges(end, before, now, call.Done());
}

void CVirtualCable::InjectLineError(int end, DWORD ceErrors) {
    CCall call(*this);
    // A closed end or an end outside 0..1 ignores the injection.
    if (end < 0 || end > 1 || !m_ends[end].bOpen) {
        return;
    }
    Advance(Clock::now(), call.Done());
    m_ends[end].nErrors |= ceErrors;
    DWORD events = 0;
    // CE_BREAK raises EV_BREAK, and any other bit raises EV_ERR; a mix raises both.
    if (ceErrors & CE_BREAK) {
        events |= EV_BREAK;
    }
    if (ceErrors & ~CE_BREAK) {
        events |= EV_ERR;
    }
    RaiseEvents(end, events, call.Done());
}

bool CVirtualCable::Reset() {
    CCall call(*this);
    // While either end is open, Reset refuses and nothing changes.
    if (m_ends[0].bOpen || m_ends[1].bOpen) {
        return false;
    }
    for (CEnd& e : m_ends) {
        Reinitialise(e);
        // Beyond Reinitialise, Reset also restores the line settings, time-outs and ring level,
        // which Close keeps.
        e.dcb = DefaultDcb();
        e.timeouts = COMMTIMEOUTS{};
        e.bRing = false;
    }
    Wake();
    return true;
}

} // namespace kestrel::platform
