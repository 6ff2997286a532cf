#include "platform/serial/termios/TermiosPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrel::platform {
namespace {

constexpr auto kLinePollInterval = std::chrono::milliseconds(10);
// How long a byte held as the start of a marker waits for the rest when reads set no interval.
constexpr auto kHeldInputQuiet = std::chrono::milliseconds(1);
constexpr DWORD kMaxDword = 0xFFFFFFFFu;

bool IsHangUpError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace

// The time-outs, read as the comm services define them (interval, multiplier, constant):
//   MAXDWORD, 0, 0         return at once with what has come, even nothing;
//   MAXDWORD, MAXDWORD, c  return as soon as one byte is there, or after c ms with none;
//   i, m, c otherwise      i (unless 0) is the longest quiet gap after the first byte, and
//                          m * size + c (unless 0) the longest the whole read may take.
// A full buffer always completes the read.
CTermiosPort::EReadMode CTermiosPort::ReadMode() const {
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

std::optional<CTermiosPort::Clock::time_point>
CTermiosPort::ReadDeadline(DWORD size, Clock::time_point now) const {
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

void CTermiosPort::Wake() {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong with an eventfd.
    [[maybe_unused]] const ssize_t n = write(m_hWake.Get(), &one, sizeof one);
}

void CTermiosPort::CCompletions::Add(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    if (m_nInline < std::size(m_inline)) {
        m_inline[m_nInline++] = {ov, error, bytes};
    } else {
        m_more.push_back({ov, error, bytes});
    }
}

CTermiosPort::CCompletions::~CCompletions() {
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

std::size_t CTermiosPort::RxRoom() const {
    std::size_t capacity = m_nRxCapacity;
    if (!m_reads.empty()) {
        capacity = std::max<std::size_t>(capacity, m_reads.front().nSize);
    }
    return capacity > RxCount() ? capacity - RxCount() : 0;
}

void CTermiosPort::TakeRx(BYTE* out, std::size_t n) {
    if (n == 0) {
        return;
    }
    std::memcpy(out, m_rxData.data() + m_nRxHead, n);
    m_nRxHead += n;
    if (m_nRxHead == m_rxData.size()) {
        m_rxData.clear();
        m_nRxHead = 0;
    }
}

bool CTermiosPort::WantsInput() const {
    if (m_bHungUp || RxRoom() == 0) {
        return false;
    }
    // Breaks and errors travel in the byte stream, so a wait for them reads ahead too.
    return !m_reads.empty() ||
           (m_wait && (m_dwMask & (EV_RXCHAR | EV_RXFLAG | EV_BREAK | EV_ERR)) != 0);
}

short CTermiosPort::PollEvents() const {
    return static_cast<short>((WantsInput() ? POLLIN : 0) |
                              (!m_writes.empty() && !m_bHungUp ? POLLOUT : 0));
}

std::optional<CTermiosPort::Clock::time_point> CTermiosPort::PollDeadline() const {
    std::optional<Clock::time_point> deadline = NextReadDeadline();
    if (const auto held = HeldInputDue();
        held && WantsInput() && (!deadline || *held < *deadline)) {
        deadline = held;
    }
    if (WantsLinePolling() && (!deadline || m_nextLinePoll < *deadline)) {
        deadline = m_nextLinePoll;
    }
    return deadline;
}

bool CTermiosPort::WakeNeeded() const {
    if (!m_bInPoll) {
        return false; // it looks at the whole state again before it next polls
    }
    if ((PollEvents() & ~m_nPolledEvents) != 0) {
        return true;
    }
    const std::optional<Clock::time_point> deadline = PollDeadline();
    return deadline && (!m_polledDeadline || *deadline < *m_polledDeadline);
}

void CTermiosPort::ReadInput(CCompletions& done) {
    BYTE raw[4096];
    while (!m_bHungUp) {
        const std::size_t want = std::min(RxRoom(), sizeof raw);
        if (want == 0) {
            return;
        }
        const ssize_t n = RetryEintr([&] { return read(Fd(), raw, want); });
        if (n < 0 && (errno == EAGAIN || !IsHangUpError(errno))) {
            return;
        }
        // With VMIN 1 an empty non-blocking read is EAGAIN, so 0 can only mean a hang-up.
        if (n <= 0) {
            HangUp(done);
            return;
        }
        if (m_nRxHead > 0 && m_nRxHead >= RxCount()) {
            m_rxData.erase(m_rxData.begin(), m_rxData.begin() + static_cast<long>(m_nRxHead));
            m_nRxHead = 0;
        }
        const std::size_t old = m_rxData.size();
        m_rxData.resize(old + static_cast<std::size_t>(n) + 1);
        const auto r = m_decoder.Decode(raw, static_cast<std::size_t>(n), m_rxData.data() + old);
        m_rxData.resize(old + r.bytes);
        m_lastRx = Clock::now();
        DWORD events = 0;
        if (r.bytes > 0) {
            events |= EV_RXCHAR;
            if ((m_dwMask & EV_RXFLAG) != 0 &&
                std::memchr(m_rxData.data() + old, static_cast<BYTE>(m_dcb.EvtChar), r.bytes)) {
                events |= EV_RXFLAG;
            }
        }
        AddEvents(events, done);
        if (r.breakMarks != 0 || r.errorMarks != 0) {
            NoteMarkers(r.breakMarks, r.errorMarks, done);
        }
        if (static_cast<std::size_t>(n) < want) {
            return; // drained
        }
    }
}

// The line discipline doubles every FF and hands over a marker whole, so a marker left unfinished
// once the device has nothing more to read came from bytes received before marking was switched
// on (they wait in the kernel from before the open). Its bytes are data.
std::optional<CTermiosPort::Clock::time_point> CTermiosPort::HeldInputDue() const {
    if (!m_decoder.InMarker()) {
        return std::nullopt;
    }
    const DWORD gap = m_timeouts.ReadIntervalTimeout;
    if (ReadMode() == EReadMode::Interval && gap != 0 && gap != kMaxDword) {
        return m_lastRx + std::chrono::milliseconds(gap);
    }
    return m_lastRx + kHeldInputQuiet;
}

void CTermiosPort::ReleaseHeldInput(Clock::time_point now, CCompletions& done) {
    const auto due = HeldInputDue();
    if (!due) {
        return;
    }
    int queued = 0;
    if (!m_bHungUp && (now < *due || (ioctl(Fd(), TIOCINQ, &queued) == 0 && queued > 0))) {
        return; // not quiet yet, or the rest of the marker waits to be read
    }
    BYTE held[2];
    const std::size_t n = m_decoder.TakeHeld(held);
    m_rxData.insert(m_rxData.end(), held, held + n);
    DWORD events = EV_RXCHAR;
    if ((m_dwMask & EV_RXFLAG) != 0 && std::memchr(held, static_cast<BYTE>(m_dcb.EvtChar), n)) {
        events |= EV_RXFLAG;
    }
    AddEvents(events, done);
}

std::optional<CTermiosPort::Clock::time_point> CTermiosPort::NextReadDeadline() const {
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

void CTermiosPort::CompleteReads(Clock::time_point now, CCompletions& done) {
    for (auto due = NextReadDeadline(); due && now >= *due; due = NextReadDeadline()) {
        const SRead& r = m_reads.front();
        const std::size_t n = std::min<std::size_t>(RxCount(), r.nSize);
        TakeRx(r.pBuffer, n);
        const DWORD error = (n == 0 && m_bHungUp) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_SUCCESS;
        done.Add(r.pOv, error, static_cast<DWORD>(n));
        m_reads.pop_front();
    }
}

void CTermiosPort::PumpWrites(CCompletions& done) {
    while (!m_writes.empty() && !m_bHungUp) {
        SWrite& w = m_writes.front();
        if (w.nDone < w.nSize) {
            const ssize_t n =
                RetryEintr([&] { return write(Fd(), w.pData + w.nDone, w.nSize - w.nDone); });
            if (n < 0) {
                if (errno == EAGAIN) {
                    return;
                }
                if (IsHangUpError(errno)) {
                    HangUp(done);
                    return;
                }
                done.Add(w.pOv, ERROR_GEN_FAILURE, w.nDone);
                m_writes.pop_front();
                continue;
            }
            w.nDone += static_cast<DWORD>(n);
            if (w.nDone < w.nSize) {
                return; // the device took what it could; the rest goes on POLLOUT
            }
        }
        done.Add(w.pOv, ERROR_SUCCESS, w.nDone);
        m_writes.pop_front();
    }
}

void CTermiosPort::HangUp(CCompletions& done) {
    if (m_bHungUp) {
        return;
    }
    m_bHungUp = true;
    // A read that already holds bytes ends with them; the next one reports the loss.
    ReleaseHeldInput(Clock::now(), done);
    CompleteReads(Clock::now(), done);
    AbortWrites(ERROR_DEVICE_NOT_CONNECTED, done);
    AbortWait(ERROR_DEVICE_NOT_CONNECTED, done);
}

void CTermiosPort::AbortReads(DWORD error, CCompletions& done) {
    for (const SRead& r : m_reads) {
        done.Add(r.pOv, error, 0);
    }
    m_reads.clear();
}

void CTermiosPort::AbortWrites(DWORD error, CCompletions& done) {
    for (const SWrite& w : m_writes) {
        done.Add(w.pOv, error, w.nDone);
    }
    m_writes.clear();
}

void CTermiosPort::AbortWait(DWORD error, CCompletions& done) {
    if (m_wait) {
        done.Add(m_wait->pOv, error, 0);
        m_wait.reset();
    }
}

BOOL CTermiosPort::Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
    CCompletions completions;
    bool wake = false;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(false)) {
            return FALSE;
        }
        BYTE* out = static_cast<BYTE*>(buffer);
        if (m_reads.empty()) {
            if (RxCount() < size) {
                ReadInput(completions);
                ReleaseHeldInput(Clock::now(), completions);
            }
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
                return TRUE;
            }
        }
        if (m_bHungUp) {
            return Fail(ERROR_DEVICE_NOT_CONNECTED);
        }
        BeginOverlapped(ov);
        const auto now = Clock::now();
        m_reads.push_back({out, size, ov, now, ReadDeadline(size, now)});
        wake = WakeNeeded();
    }
    if (wake) {
        Wake();
    }
    return Fail(ERROR_IO_PENDING);
}

BOOL CTermiosPort::Write(const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) {
    CCompletions completions;
    bool wake = false;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(true)) {
            return FALSE;
        }
        const BYTE* bytes = static_cast<const BYTE*>(data);
        DWORD written = 0;
        // The engine writes one byte per call: the common case is one write() and no wake-up.
        if (m_writes.empty() && size > 0) {
            const ssize_t n = RetryEintr([&] { return write(Fd(), bytes, size); });
            if (n < 0 && errno != EAGAIN) {
                if (IsHangUpError(errno)) {
                    HangUp(completions);
                    return Fail(ERROR_DEVICE_NOT_CONNECTED);
                }
                return Fail(ERROR_GEN_FAILURE);
            }
            written = n < 0 ? 0 : static_cast<DWORD>(n);
        }
        if (written == size && m_writes.empty()) {
            if (done != nullptr) {
                *done = size;
            }
            completions.Add(ov, ERROR_SUCCESS, size);
            return TRUE;
        }
        BeginOverlapped(ov);
        m_writes.push_back({bytes, size, written, ov});
        wake = WakeNeeded();
    }
    if (wake) {
        Wake();
    }
    return Fail(ERROR_IO_PENDING);
}

BOOL CTermiosPort::WaitEvent(DWORD* eventWord, OVERLAPPED* ov) {
    CCompletions completions;
    bool wake = false;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(true)) {
            return FALSE;
        }
        if (m_wait || m_dwMask == 0) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        PollLineState(completions);
        if (m_bHungUp) {
            return Fail(ERROR_DEVICE_NOT_CONNECTED);
        }
        if (m_dwEventsSeen != 0) {
            *eventWord = m_dwEventsSeen;
            m_dwEventsSeen = 0;
            completions.Add(ov, ERROR_SUCCESS, 0);
            return TRUE;
        }
        BeginOverlapped(ov);
        m_wait = SWait{eventWord, ov};
        m_nextLinePoll = Clock::now() + kLinePollInterval;
        wake = WakeNeeded();
    }
    if (wake) {
        Wake();
    }
    return Fail(ERROR_IO_PENDING);
}

void CTermiosPort::ServiceLoop() {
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
            // A hung-up descriptor reports POLLHUP for ever: leave it out of the set.
            fds[0].fd = m_bHungUp ? -1 : Fd();
            fds[0].events = PollEvents();
            deadline = PollDeadline();
            m_bInPoll = true;
            m_nPolledEvents = fds[0].events;
            m_polledDeadline = deadline;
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
            m_bInPoll = false;
            if (m_bClosed) {
                return; // the closing thread has ended every pending operation
            }
            const short got = ready > 0 ? fds[0].revents : short{0};
            if (!m_bHungUp && (got & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ReadInput(done);
                // With no room left the read above could not look for the hang-up itself.
                if (!m_bHungUp && (got & (POLLHUP | POLLERR)) != 0 && RxRoom() == 0) {
                    HangUp(done);
                }
            }
            if (!m_bHungUp && !m_writes.empty() && (got & (POLLOUT | POLLERR)) != 0) {
                PumpWrites(done);
            }
            const auto now = Clock::now();
            ReleaseHeldInput(now, done);
            if (WantsLinePolling() && now >= m_nextLinePoll) {
                PollLineState(done);
                m_nextLinePoll = now + kLinePollInterval;
            }
            CompleteReads(now, done);
        }
    }
}

} // namespace kestrel::platform
