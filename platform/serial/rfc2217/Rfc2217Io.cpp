#include "platform/serial/rfc2217/Rfc2217Port.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel::platform {
namespace {

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
// Payload held for the reader before the server is asked to suspend and the socket is left
// unread; Setup may ask for more.
constexpr std::size_t kRxHold = std::size_t{64} * 1024;
// Data moved from pending writes into the send queue at a time; a write completes once all its
// bytes are queued, so a server that stops reading holds the writer here.
constexpr std::size_t kTxChunk = std::size_t{16} * 1024;
// A server that keeps asking for answers while reading nothing is not a com port server.
constexpr std::size_t kMaxUnsent = std::size_t{1024} * 1024;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace

void CRfc2217Port::CCompletions::Add(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    if (m_nInline < std::size(m_inline)) {
        m_inline[m_nInline++] = {ov, error, bytes};
    } else {
        m_more.push_back({ov, error, bytes});
    }
}

CRfc2217Port::CCompletions::~CCompletions() {
    if (m_nInline == 0) {
        return;
    }
    const DWORD lastError = GetLastError();
    for (std::size_t i = 0; i < m_nInline; ++i) {
        CompleteOverlapped(m_inline[i].pOv, m_inline[i].dwError, m_inline[i].nBytes);
    }
    for (const SCompletion& c : m_more) {
        CompleteOverlapped(c.pOv, c.dwError, c.nBytes);
    }
    SetLastError(lastError);
}

// The time-outs read as for every port (interval, multiplier, constant):
//   MAXDWORD, 0, 0         return at once with what has come, even nothing;
//   MAXDWORD, MAXDWORD, c  return as soon as one byte is there, or after c ms with none;
//   i, m, c otherwise      i (unless 0) is the longest quiet gap after the first byte, and
//                          m * size + c (unless 0) the longest the whole read may take.
CRfc2217Port::EReadMode CRfc2217Port::ReadMode() const {
    const COMMTIMEOUTS& t = m_timeouts;
    if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
        t.ReadTotalTimeoutConstant == 0) {
        return EReadMode::Immediate;
    }
    if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword) {
        return EReadMode::FirstByte;
    }
    return EReadMode::Interval;
}

std::optional<CRfc2217Port::Clock::time_point>
CRfc2217Port::ReadDeadline(DWORD size, Clock::time_point now) const {
    const COMMTIMEOUTS& t = m_timeouts;
    std::uint64_t ms = 0;
    if (ReadMode() == EReadMode::FirstByte) {
        ms = t.ReadTotalTimeoutConstant;
    } else {
        ms = std::uint64_t{t.ReadTotalTimeoutMultiplier} * size + t.ReadTotalTimeoutConstant;
    }
    if (ms == 0) {
        return std::nullopt;
    }
    return now + std::chrono::milliseconds(ms);
}

std::size_t CRfc2217Port::RxCapacity() const {
    std::size_t capacity = std::max<std::size_t>(kRxHold, m_nRxQueue);
    if (!m_reads.empty()) {
        capacity = std::max<std::size_t>(capacity, m_reads.front().nSize);
    }
    return capacity;
}

void CRfc2217Port::TakeRx(BYTE* out, std::size_t n) {
    if (n > 0) {
        std::memcpy(out, m_rxData.data() + m_nRxHead, n);
        m_nRxHead += n;
        if (m_nRxHead == m_rxData.size()) {
            m_rxData.clear();
            m_nRxHead = 0;
        }
    }
    // Reading the connection starts again once half the hold is free, not at every read.
    if (m_bRxHeld && RxCount() <= RxCapacity() / 2) {
        m_bRxHeld = false;
        m_bRxReleased = true;
        if (m_bAskedSuspend && !m_bHungUp) {
            m_proto.SendCommand(comport::kFlowResume, nullptr, 0);
            m_bAskedSuspend = false;
        }
    }
}

void CRfc2217Port::Absorb(const BYTE* raw, std::size_t count, CCompletions& done) {
    if (m_nRxHead > 0 && m_nRxHead >= RxCount()) {
        m_rxData.erase(m_rxData.begin(), m_rxData.begin() + static_cast<long>(m_nRxHead));
        m_nRxHead = 0;
    }
    const std::size_t old = m_rxData.size();
    m_proto.Receive(raw, count, m_rxData, m_notes);
    const std::size_t added = m_rxData.size() - old;
    if (added > 0) {
        m_lastRx = Clock::now();
        DWORD events = EV_RXCHAR;
        if ((m_dwMask & EV_RXFLAG) != 0 &&
            std::memchr(m_rxData.data() + old, static_cast<BYTE>(m_dcb.EvtChar), added)) {
            events |= EV_RXFLAG;
        }
        PushEvents(events, true, done);
    }
    HandleNotes(done);
    if (Unsent() > kMaxUnsent) {
        HangUp(done);
        return;
    }
    if (!m_bHungUp && RxCount() >= RxCapacity()) {
        m_bRxHeld = true;
        if (!m_bAskedSuspend) {
            m_proto.SendCommand(comport::kFlowSuspend, nullptr, 0);
            m_bAskedSuspend = true;
        }
    }
}

void CRfc2217Port::ReadInput(CCompletions& done) {
    BYTE raw[16 * 1024];
    while (!m_bHungUp && !m_bRxHeld) {
        const ssize_t n =
            RetryEintr([&] { return recv(m_hSocket.Get(), raw, sizeof raw, MSG_DONTWAIT); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            HangUp(done); // closed by the server, reset, or timed out by the network
            return;
        }
        Absorb(raw, static_cast<std::size_t>(n), done);
        if (static_cast<std::size_t>(n) < sizeof raw) {
            return;
        }
    }
}

bool CRfc2217Port::FlushOutput(CCompletions& done) {
    if (m_bHungUp) {
        return false;
    }
    std::vector<BYTE>& out = m_proto.Output();
    while (m_nOutSent < out.size()) {
        const ssize_t n = RetryEintr([&] {
            return send(m_hSocket.Get(), out.data() + m_nOutSent, out.size() - m_nOutSent,
                        MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            HangUp(done);
            return false;
        }
        m_nOutSent += static_cast<std::size_t>(n);
    }
    if (m_nOutSent == out.size()) {
        out.clear();
        m_nOutSent = 0;
    } else if (m_nOutSent >= kTxChunk) {
        out.erase(out.begin(), out.begin() + static_cast<long>(m_nOutSent));
        m_nOutSent = 0;
    }
    return true;
}

void CRfc2217Port::PumpWrites(CCompletions& done) {
    if (!FlushOutput(done)) {
        return;
    }
    while (!m_writes.empty() && !DataHeld() && Unsent() < kTxChunk) {
        SWrite& w = m_writes.front();
        const std::size_t n = std::min<std::size_t>(w.nSize - w.nDone, kTxChunk);
        CRfc2217Protocol::EscapeData(w.pData + w.nDone, n, m_proto.Output());
        w.nDone += static_cast<DWORD>(n);
        if (w.nDone == w.nSize) {
            done.Add(w.pOv, ERROR_SUCCESS, w.nDone);
            m_writes.pop_front();
        }
        if (!FlushOutput(done)) {
            return;
        }
    }
}

std::optional<CRfc2217Port::Clock::time_point> CRfc2217Port::NextReadDeadline() const {
    if (m_reads.empty()) {
        return std::nullopt;
    }
    const SRead& r = m_reads.front();
    const std::size_t have = RxCount();
    const EReadMode mode = ReadMode();
    if (have >= r.nSize || m_bHungUp || mode == EReadMode::Immediate ||
        (mode == EReadMode::FirstByte && have > 0)) {
        return r.started; // due now
    }
    std::optional<Clock::time_point> next = r.deadline;
    const DWORD gap = m_timeouts.ReadIntervalTimeout;
    if (have > 0 && mode == EReadMode::Interval && gap != 0 && gap != kMaxDword) {
        const auto quiet = std::max(m_lastRx, r.started) + std::chrono::milliseconds(gap);
        next = next ? std::min(*next, quiet) : quiet;
    }
    return next;
}

void CRfc2217Port::CompleteReads(Clock::time_point now, CCompletions& done) {
    for (auto due = NextReadDeadline(); due && now >= *due; due = NextReadDeadline()) {
        const SRead& r = m_reads.front();
        const std::size_t n = std::min<std::size_t>(RxCount(), r.nSize);
        TakeRx(r.pBuffer, n);
        const DWORD error = (n == 0 && m_bHungUp) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_SUCCESS;
        done.Add(r.pOv, error, static_cast<DWORD>(n));
        m_reads.pop_front();
    }
}

void CRfc2217Port::HangUp(CCompletions& done) {
    if (m_bHungUp) {
        return;
    }
    m_bHungUp = true;
    // A read that already holds bytes ends with them; the next one reports the loss.
    CompleteReads(Clock::now(), done);
    AbortWrites(ERROR_DEVICE_NOT_CONNECTED, done);
    if (m_events.empty()) {
        AbortWait(ERROR_DEVICE_NOT_CONNECTED, done);
    }
    m_cvAnswers.notify_all();
}

void CRfc2217Port::AbortReads(DWORD error, CCompletions& done) {
    for (const SRead& r : m_reads) {
        done.Add(r.pOv, error, 0);
    }
    m_reads.clear();
}

void CRfc2217Port::AbortWrites(DWORD error, CCompletions& done) {
    for (const SWrite& w : m_writes) {
        done.Add(w.pOv, error, w.nDone);
    }
    m_writes.clear();
}

void CRfc2217Port::AbortWait(DWORD error, CCompletions& done) {
    if (m_wait) {
        done.Add(m_wait->pOv, error, 0);
        m_wait.reset();
    }
}

BOOL CRfc2217Port::Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
    CCompletions completions;
    bool wake = false;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(false)) {
            return FALSE;
        }
        BYTE* out = static_cast<BYTE*>(buffer);
        if (m_reads.empty()) {
            m_bRxReleased = false;
            const std::size_t have = RxCount();
            const EReadMode mode = ReadMode();
            if (have >= size || (have > 0 && (m_bHungUp || mode == EReadMode::FirstByte)) ||
                mode == EReadMode::Immediate) {
                const DWORD n = static_cast<DWORD>(std::min<std::size_t>(have, size));
                TakeRx(out, n);
                if (done != nullptr) {
                    *done = n;
                }
                completions.Add(ov, ERROR_SUCCESS, n);
                wake = m_bRxReleased || Unsent() > 0;
                if (!wake) {
                    return TRUE;
                }
            }
        }
        if (!wake) {
            if (m_bHungUp) {
                return Fail(ERROR_DEVICE_NOT_CONNECTED);
            }
            BeginOverlapped(ov);
            const auto now = Clock::now();
            m_reads.push_back({out, size, ov, now, ReadDeadline(size, now)});
        }
    }
    Wake();
    if (wake) {
        return TRUE; // done at once; the service thread reads the socket again
    }
    return Fail(ERROR_IO_PENDING);
}

BOOL CRfc2217Port::Write(const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) {
    CCompletions completions;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(true)) {
            return FALSE;
        }
        const BYTE* bytes = static_cast<const BYTE*>(data);
        // The engine writes one byte per call: the common case is one send() and no wake-up.
        if (m_writes.empty() && !DataHeld() && Unsent() == 0 && size <= kTxChunk) {
            CRfc2217Protocol::EscapeData(bytes, size, m_proto.Output());
            if (!FlushOutput(completions)) {
                return Fail(ERROR_DEVICE_NOT_CONNECTED);
            }
            if (done != nullptr) {
                *done = size;
            }
            completions.Add(ov, ERROR_SUCCESS, size);
            if (Unsent() == 0) {
                return TRUE;
            }
        } else {
            BeginOverlapped(ov);
            m_writes.push_back({bytes, size, 0, ov});
        }
    }
    Wake();
    if (completions.Empty()) {
        return Fail(ERROR_IO_PENDING);
    }
    return TRUE;
}

BOOL CRfc2217Port::WaitEvent(DWORD* eventWord, OVERLAPPED* ov) {
    CCompletions completions;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(false)) {
            return FALSE;
        }
        if (m_wait || m_dwMask == 0) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        // Events from before a loss are still handed out.
        if (!m_events.empty()) {
            *eventWord = m_events.front();
            m_events.pop_front();
            completions.Add(ov, ERROR_SUCCESS, 0);
            return TRUE;
        }
        if (m_bHungUp) {
            return Fail(ERROR_DEVICE_NOT_CONNECTED);
        }
        BeginOverlapped(ov);
        m_wait = SWait{eventWord, ov};
    }
    return Fail(ERROR_IO_PENDING);
}

void CRfc2217Port::ServiceLoop() {
    for (;;) {
        pollfd fds[2] = {};
        fds[1].fd = m_hWake.Get();
        fds[1].events = POLLIN;
        std::optional<Clock::time_point> deadline;
        {
            std::lock_guard lock(m_csState);
            if (m_bClosed) {
                return;
            }
            fds[0].fd = m_bHungUp ? -1 : m_hSocket.Get();
            const bool wantsOut = Unsent() > 0 || (!m_writes.empty() && !DataHeld());
            fds[0].events =
                static_cast<short>((!m_bRxHeld ? POLLIN : 0) | (wantsOut ? POLLOUT : 0));
            deadline = NextReadDeadline();
        }
        timespec timeout{};
        if (deadline) {
            const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        const int ready = ppoll(fds, 2, deadline ? &timeout : nullptr, nullptr);
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(m_hWake.Get(), &count, sizeof count);
        }

        CCompletions done;
        {
            std::lock_guard lock(m_csState);
            if (m_bClosed) {
                return; // the closing thread has ended every pending operation
            }
            const short got = ready > 0 ? fds[0].revents : short{0};
            if (!m_bHungUp && (got & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ReadInput(done);
                // With no room left the read above could not look for the loss itself.
                if (!m_bHungUp && (got & (POLLHUP | POLLERR)) != 0 && m_bRxHeld) {
                    HangUp(done);
                }
            }
            if (!m_bHungUp) {
                PumpWrites(done);
            }
            CompleteReads(Clock::now(), done);
        }
    }
}

} // namespace kestrel::platform
