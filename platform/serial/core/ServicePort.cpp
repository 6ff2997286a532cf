/*
 * Runs the machinery shared by serial ports served by a background thread. Each public call goes
 * through Call, which takes m_csState, checks that the port is usable, then queues or finishes its
 * operation. Ended OVERLAPPED records are collected in a CCompletions and signalled only after the
 * lock is dropped. The service thread loops in ppoll on the backend's descriptor and an eventfd,
 * pulls input and pushes output through the backend's hooks, then completes the reads that are
 * due. Callers wake it through the eventfd when it must look at the state again. A hang-up or a
 * close ends the pending operations with their own errors.
 */
#include "platform/serial/core/ServicePort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace kestrel::platform {

void CServicePort::CCompletions::Add(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    // m_more grows only once the four slots are full, so an m_nInline of zero means nothing was
    // added; Empty and the destructor both rely on this.
    if (m_nInline < std::size(m_inline)) {
        m_inline[m_nInline++] = {ov, error, bytes};
    } else {
        m_more.push_back({ov, error, bytes});
    }
}

CServicePort::CCompletions::~CCompletions() {
    if (m_nInline == 0) {
        return;
    }
    // In Call, Fail or CheckUsable sets the last error before this destructor runs at return.
    // CompleteOverlapped may change it, so it is saved and restored to keep the call's own error
    // visible.
    const DWORD lastError = GetLastError();
    for (std::size_t i = 0; i < m_nInline; ++i) {
        // Inline records complete first and then m_more, which keeps the order in which they were
        // added.
        CompleteOverlapped(m_inline[i].pOv, m_inline[i].dwError, m_inline[i].nBytes);
    }
    for (const SCompletion& c : m_more) {
        CompleteOverlapped(c.pOv, c.dwError, c.nBytes);
    }
    SetLastError(lastError);
}

BOOL CServicePort::Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// ---- opening and closing ----------------------------------------------------------------------

std::shared_ptr<CCommPort> CServicePort::Open(const std::shared_ptr<CServicePort>& port,
                                              const std::string& name) {
    // StartService runs only when Initialise succeeded, so the service thread never starts on a
    // link that failed to open.
    DWORD error = port->Initialise(name);
    if (error == ERROR_SUCCESS) {
        error = port->StartService();
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    return port;
}

void CServicePort::OnClose() {
    Shutdown();
}

DWORD CServicePort::StartService() {
    // The eventfd is non-blocking, so Wake never stalls on a full counter and the drain in
    // ServiceLoop never blocks. Close-on-exec keeps it out of child processes.
    m_hWake.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_hWake.IsValid()) {
        return ERROR_GEN_FAILURE;
    }
    try {
        // ServiceLoop polls m_hWake from its first pass, so the eventfd must exist before the
        // thread does. std::thread reports a failed start by throwing system_error, which is
        // turned into an error code here.
        m_thread = std::thread(&CServicePort::ServiceLoop, this);
    } catch (const std::system_error&) {
        return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
}

void CServicePort::EndOperations() {
    // done is declared before the lock, so the aborted records complete after m_csState is
    // released.
    CCompletions done;
    std::lock_guard lock(m_csState);
    // This flag is set under the lock the service loop reads. The loop's next check returns, and
    // every later call fails in CheckUsable.
    m_bClosed = true;
    AbortReads(ERROR_OPERATION_ABORTED, done);
    AbortWrites(ERROR_OPERATION_ABORTED, done);
    AbortWait(ERROR_OPERATION_ABORTED, done);
}

void CServicePort::StopService() {
    // joinable is false when no thread was started or an earlier call already joined it, so a
    // second Shutdown does nothing here. Wake makes ppoll return so the loop sees m_bClosed;
    // without it, a poll with no deadline would block the join indefinitely.
    if (m_thread.joinable()) {
        Wake();
        m_thread.join();
    }
}

bool CServicePort::CheckUsable(bool needsLink) {
    // Closed is checked before hung up, so a closed port reports ERROR_INVALID_HANDLE even after
    // losing its link.
    if (m_bClosed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (needsLink && m_bHungUp) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    return true;
}

void CServicePort::Wake() {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong with an eventfd.
    [[maybe_unused]] const ssize_t n = write(m_hWake.Get(), &one, sizeof one);
}

bool CServicePort::PollFallsShort() const {
    if (!m_bInPoll) {
        return false; // it looks at the whole state again before it next polls
    }
    // Any wanted event bit the current poll does not watch would never make ppoll return. For
    // example, polling POLLIN while POLLIN|POLLOUT is now wanted returns true.
    if ((PollEvents() & ~m_nPolledEvents) != 0) {
        return true;
    }
    const std::optional<Clock::time_point> deadline = PollDeadline();
    // A poll with no deadline waits indefinitely, so any new deadline is earlier. A later or equal
    // deadline is reached anyway, because the loop recomputes it on every pass.
    return deadline && (!m_polledDeadline || *deadline < *m_polledDeadline);
}

// ---- input, events and the operations under way -----------------------------------------------

void CServicePort::CompactRx() {
    // The buffer is erased only when the taken prefix is at least as long as what remains, so the
    // bytes moved never exceed the bytes dropped. For example, head 6 of size 10 moves 4.
    if (m_nRxHead > 0 && m_nRxHead >= RxCount()) {
        m_rxData.erase(m_rxData.begin(), m_rxData.begin() + static_cast<long>(m_nRxHead));
        m_nRxHead = 0;
    }
}

void CServicePort::TakeRx(BYTE* out, std::size_t n) {
    if (n > 0) {
        std::memcpy(out, m_rxData.data() + m_nRxHead, n);
        m_nRxHead += n;
        // Once every byte is taken the vector is cleared rather than erased, so draining it all
        // moves nothing.
        if (m_nRxHead == m_rxData.size()) {
            m_rxData.clear();
            m_nRxHead = 0;
        }
    }
    InputTaken();
}

void CServicePort::DropRx() {
    m_rxData.clear();
    m_nRxHead = 0;
}

DWORD CServicePort::ArrivalEvents(const BYTE* data, std::size_t n, char eventChar) const {
    DWORD events = EV_RXCHAR;
    // The event character is searched for only when the mask asks for EV_RXFLAG. EV_RXCHAR is
    // always set and is left to PushEvents to mask.
    if ((m_dwMask & EV_RXFLAG) != 0 && std::memchr(data, static_cast<BYTE>(eventChar), n)) {
        events |= EV_RXFLAG;
    }
    return events;
}

// Line events keep their order: each unmerged push is a word of its own, so that a reader
// reporting a word's events in a fixed order never reorders two notifications. The queue is
// bounded; a flood joins its last word.
void CServicePort::PushEvents(DWORD events, bool merge, CCompletions& done) {
    constexpr std::size_t kMaxWords = 256;
    // Events outside the mask are dropped before anything is queued or completed.
    events &= m_dwMask;
    if (events == 0) {
        return;
    }
    // A pending wait takes the events directly only when no older word is queued, so that it
    // cannot jump ahead of older words.
    if (m_wait && m_events.empty()) {
        *m_wait->pWord = events;
        done.Add(m_wait->pOv, ERROR_SUCCESS, 0);
        m_wait.reset();
        return;
    }
    // Beyond 256 words, new events OR into the newest word, so events arriving with no waiter
    // cannot grow the queue without bound.
    if ((merge && !m_events.empty()) || m_events.size() >= kMaxWords) {
        m_events.back() |= events;
    } else {
        m_events.push_back(events);
    }
}

std::optional<CServicePort::Clock::time_point> CServicePort::NextReadDeadline() const {
    if (m_reads.empty()) {
        return std::nullopt;
    }
    const SRead& r = m_reads.front();
    // Reads are served in queue order, so only the front read's due time is asked for. Its
    // progress counts all queued input, because earlier reads have already taken theirs.
    return ReadDue(m_timeouts, {r.nSize, RxCount(), m_bHungUp, r.started, r.deadline, m_lastRx});
}

void CServicePort::CompleteReads(Clock::time_point now, CCompletions& done) {
    // The loop repeats because ending the front read can make the next one due at once, for
    // example under Immediate time-outs or after a hang-up. Each pass recomputes the due time for
    // the new front.
    for (auto due = NextReadDeadline(); due && now >= *due; due = NextReadDeadline()) {
        const SRead& r = m_reads.front();
        const std::size_t n = std::min<std::size_t>(RxCount(), r.nSize);
        TakeRx(r.pBuffer, n);
        // A read that ends with no bytes after a hang-up reports the loss. A read that got bytes
        // succeeds with them.
        const DWORD error = (n == 0 && m_bHungUp) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_SUCCESS;
        done.Add(r.pOv, error, static_cast<DWORD>(n));
        m_reads.pop_front();
    }
}

void CServicePort::HangUp(CCompletions& done) {
    // Only the first call does the work; later calls find m_bHungUp already set.
    if (m_bHungUp) {
        return;
    }
    // This flag is set first so that LinkLost and CompleteReads see the link as gone. ReadDue then
    // makes every queued read due: the first takes any bytes, and the rest, finding none, fail
    // with ERROR_DEVICE_NOT_CONNECTED.
    m_bHungUp = true;
    LinkLost(done);
    // A read that already holds bytes ends with them; the next one reports the loss.
    CompleteReads(Clock::now(), done);
    AbortWrites(ERROR_DEVICE_NOT_CONNECTED, done);
    AbortWait(ERROR_DEVICE_NOT_CONNECTED, done); // a wait is only ever queued with no words left
}

void CServicePort::AbortReads(DWORD error, CCompletions& done) {
    for (const SRead& r : m_reads) {
        // Aborted reads report zero bytes, because a queued read copies input only when it
        // completes.
        done.Add(r.pOv, error, 0);
    }
    m_reads.clear();
}

void CServicePort::AbortWrites(DWORD error, CCompletions& done) {
    for (const SWrite& w : m_writes) {
        // Writes report nDone, the bytes the link already took, so the caller knows how far a
        // partial write got.
        done.Add(w.pOv, error, w.nDone);
    }
    m_writes.clear();
}

void CServicePort::AbortWait(DWORD error, CCompletions& done) {
    if (m_wait) {
        done.Add(m_wait->pOv, error, 0);
        m_wait.reset();
    }
}

// ---- the calls ----------------------------------------------------------------------------------

BOOL CServicePort::GetTimeouts(COMMTIMEOUTS& timeouts) {
    return CopyState(timeouts, m_timeouts, false);
}

BOOL CServicePort::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    // Queued reads keep their stored deadline but take their mode and gap from the new record. The
    // wake-up lets the loop recompute its poll deadline.
    return ServeAndWake(false, [&](CCompletions& /*done*/) {
        m_timeouts = timeouts;
        return ERROR_SUCCESS;
    });
}

BOOL CServicePort::Purge(DWORD flags) {
    // Operations aborted here complete even if PurgeLink fails, because they are already in done.
    return ServeAndWake(true, [&](CCompletions& done) {
        if (flags & PURGE_TXABORT) {
            AbortWrites(ERROR_OPERATION_ABORTED, done);
        }
        if (flags & PURGE_RXABORT) {
            AbortReads(ERROR_OPERATION_ABORTED, done);
        }
        return PurgeLink((flags & PURGE_RXCLEAR) != 0, (flags & PURGE_TXCLEAR) != 0);
    });
}

BOOL CServicePort::Cancel(OVERLAPPED* ov) {
    // A null ov cancels every pending read, write and wait.
    return Call(false, [&](CCompletions& done, bool& wake) {
        for (auto it = m_reads.begin(); it != m_reads.end();) {
            if (ov == nullptr || it->pOv == ov) {
                done.Add(it->pOv, ERROR_OPERATION_ABORTED, 0);
                it = m_reads.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_writes.begin(); it != m_writes.end();) {
            if (ov == nullptr || it->pOv == ov) {
                done.Add(it->pOv, ERROR_OPERATION_ABORTED, it->nDone);
                it = m_writes.erase(it);
            } else {
                ++it;
            }
        }
        if (m_wait && (ov == nullptr || m_wait->pOv == ov)) {
            AbortWait(ERROR_OPERATION_ABORTED, done);
        }
        // The loop is woken only when something was removed; when nothing matched, the call fails
        // with ERROR_NOT_FOUND.
        wake = !done.Empty();
        return wake ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    });
}

BOOL CServicePort::SetMask(DWORD mask) {
    return ServeAndWake(false, [&](CCompletions& done) {
        // Events from before the new mask are not reported under it.
        SampleLines(done);
        m_dwMask = mask;
        // Words gathered under the old mask are discarded, and a pending wait ends with a zero
        // word.
        m_events.clear();
        if (m_wait) {
            *m_wait->pWord = 0;
            done.Add(m_wait->pOv, ERROR_SUCCESS, 0);
            m_wait.reset();
        }
        MaskChanged();
        return ERROR_SUCCESS;
    });
}

BOOL CServicePort::GetMask(DWORD& mask) {
    return CopyState(mask, m_dwMask, false);
}

BOOL CServicePort::WaitEvent(DWORD* eventWord, OVERLAPPED* ov) {
    // The link check is skipped when event words outlive a loss, so words queued before a hang-up
    // can still be handed out.
    return Call(!m_bEventsOutliveLoss, [&](CCompletions& done, bool& wake) {
        // Only one wait may be pending, and a zero mask could never end one.
        if (m_wait || m_dwMask == 0) {
            return ERROR_INVALID_PARAMETER;
        }
        SampleLines(done);
        if (m_bHungUp && !m_bEventsOutliveLoss) {
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        if (!m_events.empty()) {
            *eventWord = m_events.front();
            m_events.pop_front();
            done.Add(ov, ERROR_SUCCESS, 0);
            return ERROR_SUCCESS;
        }
        // With no words left, a lost link fails the wait instead of queueing one that nothing
        // could end.
        if (m_bHungUp) {
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        BeginOverlapped(ov);
        m_wait = SWait{eventWord, ov};
        wake = WaitQueued();
        return ERROR_IO_PENDING;
    });
}

BOOL CServicePort::ClearError(DWORD* errors, COMSTAT* stat) {
    return Serve(true, [&](CCompletions& done) {
        SampleLines(done);
        if (errors != nullptr) {
            *errors = m_dwErrors;
        }
        // Reading the error bits clears them, so each CE_ bit is reported once.
        m_dwErrors = 0;
        if (stat != nullptr) {
            *stat = COMSTAT{};
            stat->cbInQue = static_cast<DWORD>(RxCount());
            for (const SWrite& w : m_writes) {
                // cbOutQue sums the untaken part of each queued write; a 10-byte write with 4
                // taken adds 6.
                stat->cbOutQue += w.nSize - w.nDone;
            }
            AddQueueCounts(*stat);
        }
        return ERROR_SUCCESS;
    });
}

BOOL CServicePort::Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
    return Call(false, [&](CCompletions& completions, bool& wake) {
        BYTE* out = static_cast<BYTE*>(buffer);
        // A read may finish at once only when none is queued; otherwise it would take bytes that
        // belong to earlier reads.
        if (m_reads.empty()) {
            BeforeRead(size, completions);
            const std::size_t have = RxCount();
            // After a hang-up, the read ends here only if bytes remain. With none, it falls
            // through to the failure below.
            if (ReadEndsAtOnce(m_timeouts, have, size, m_bHungUp)) {
                // For example, with 10 bytes held and a size of 4, the read takes 4 and leaves 6
                // queued.
                const DWORD n = static_cast<DWORD>(std::min<std::size_t>(have, size));
                TakeRx(out, n);
                if (done != nullptr) {
                    *done = n;
                }
                completions.Add(ov, ERROR_SUCCESS, n);
                wake = WakeAfterDirect();
                return ERROR_SUCCESS;
            }
        }
        // A lost link fails a read that would have to wait, instead of queueing it.
        if (m_bHungUp) {
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        BeginOverlapped(ov);
        const auto now = Clock::now();
        // The deadline is fixed now, from the size and the time-outs in force.
        m_reads.push_back({out, size, ov, now, ReadDeadline(m_timeouts, size, now)});
        wake = WakeForQueued();
        return ERROR_IO_PENDING;
    });
}

BOOL CServicePort::Write(const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) {
    // Unlike Read, Write needs the link, because no byte can be sent after a hang-up.
    return Call(true, [&](CCompletions& completions, bool& wake) {
        const BYTE* bytes = static_cast<const BYTE*>(data);
        DWORD taken = 0;
        // The engine writes one byte per call: the common case goes at once, with no wake-up.
        if (m_writes.empty()) {
            // StartWrite is tried only when no write is queued, so bytes keep their order. taken
            // records how much of a partly sent buffer already went.
            const DWORD result = StartWrite(bytes, size, taken, completions);
            if (result == ERROR_SUCCESS) {
                if (done != nullptr) {
                    *done = size;
                }
                completions.Add(ov, ERROR_SUCCESS, size);
                wake = WakeAfterDirect();
                return ERROR_SUCCESS;
            }
            // Any other error fails the write without queueing it.
            if (result != ERROR_IO_PENDING) {
                return result;
            }
        }
        BeginOverlapped(ov);
        // The entry is queued with the bytes already taken, so PushOutput resumes after them.
        m_writes.push_back({bytes, size, taken, ov});
        wake = WakeForQueued();
        return ERROR_IO_PENDING;
    });
}

// ---- the service thread -------------------------------------------------------------------------

void CServicePort::ServiceLoop() {
    for (;;) {
        // Slot 0 is the link and slot 1 is the wake-up eventfd.
        pollfd fds[2] = {};
        fds[1].fd = m_hWake.Get();
        fds[1].events = POLLIN;
        std::optional<Clock::time_point> deadline;
        {
            std::lock_guard lock(m_csState);
            if (m_bClosed) {
                return;
            }
            // A lost link may report POLLHUP for ever: leave it out of the set.
            fds[0].fd = m_bHungUp ? -1 : LinkFd();
            fds[0].events = PollEvents();
            deadline = PollDeadline();
            // The poll set is recorded under the lock, so PollFallsShort compares callers' changes
            // with what ppoll will wait for. A Wake made after the lock drops still ends the poll
            // through the eventfd.
            m_bInPoll = true;
            m_nPolledEvents = fds[0].events;
            m_polledDeadline = deadline;
        }
        timespec timeout{};
        if (deadline) {
            // A deadline already past gives a zero timeout, so ppoll returns at once. For example,
            // 2.5 s left becomes tv_sec 2 and tv_nsec 500000000.
            const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        // No deadline means an unbounded wait. A failing ppoll returns a negative value, which the
        // code below treats like a timeout.
        const int ready = ppoll(fds, 2, deadline ? &timeout : nullptr, nullptr);
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            // Reading the counter resets it, so one wake-up is not seen again on the next pass.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(m_hWake.Get(), &count, sizeof count);
        }

        CCompletions done;
        {
            std::lock_guard lock(m_csState);
            m_bInPoll = false;
            // The port may have been closed while the thread sat in ppoll.
            if (m_bClosed) {
                return; // the closing thread has ended every pending operation
            }
            // Without a positive result, the link's revents are ignored.
            const short got = ready > 0 ? fds[0].revents : short{0};
            // POLLHUP and POLLERR also go through PullInput, which is where the backend finds the
            // loss.
            if (!m_bHungUp && (got & (POLLIN | POLLHUP | POLLERR)) != 0) {
                PullInput(done);
                // With no room left the pull above could not look for the hang-up itself.
                if (!m_bHungUp && (got & (POLLHUP | POLLERR)) != 0 && InputFull()) {
                    HangUp(done);
                }
            }
            // PullInput or HangUp may have ended the link, so output is pushed only while it
            // remains.
            if (!m_bHungUp) {
                PushOutput(got, done);
            }
            const auto now = Clock::now();
            // Tend runs before CompleteReads, so the backend's timed work takes effect before
            // reads are judged due.
            Tend(now, done);
            CompleteReads(now, done);
        }
    }
}

} // namespace kestrel::platform
