#include "platform/serial/termios/TermiosPort.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrel::platform {
namespace {

constexpr auto kLinePollInterval = std::chrono::milliseconds(10);
// How long a byte held as the start of a marker waits for the rest when reads set no interval.
constexpr auto kHeldInputQuiet = std::chrono::milliseconds(1);

bool IsHangUpError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

} // namespace

std::size_t CTermiosPort::RxRoom() const {
    std::size_t capacity = m_nRxCapacity;
    if (!m_reads.empty()) {
        capacity = std::max<std::size_t>(capacity, m_reads.front().nSize);
    }
    return capacity > RxCount() ? capacity - RxCount() : 0;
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
        CompactRx();
        const std::size_t old = m_rxData.size();
        m_rxData.resize(old + static_cast<std::size_t>(n) + 1);
        const auto r = m_decoder.Decode(raw, static_cast<std::size_t>(n), m_rxData.data() + old);
        m_rxData.resize(old + r.bytes);
        m_lastRx = Clock::now(); // markers included: they are the line's activity too
        if (r.bytes > 0) {
            PushEvents(ArrivalEvents(m_rxData.data() + old, r.bytes, m_dcb.EvtChar), true, done);
        }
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
    if (const DWORD gap = ReadGapMs(m_timeouts); gap != 0) {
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
    PushEvents(ArrivalEvents(held, n, m_dcb.EvtChar), true, done);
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

void CTermiosPort::PushOutput(short revents, CCompletions& done) {
    if (!m_writes.empty() && (revents & (POLLOUT | POLLERR)) != 0) {
        PumpWrites(done);
    }
}

void CTermiosPort::Tend(Clock::time_point now, CCompletions& done) {
    ReleaseHeldInput(now, done);
    if (WantsLinePolling() && now >= m_nextLinePoll) {
        PollLineState(done);
        m_nextLinePoll = now + kLinePollInterval;
    }
}

void CTermiosPort::LinkLost(CCompletions& done) {
    // Bytes held as the start of a marker will get no rest now: they are data for the last reads.
    ReleaseHeldInput(Clock::now(), done);
}

void CTermiosPort::BeforeRead(DWORD size, CCompletions& done) {
    // What the device has already is looked at first, so that a read it satisfies needs no trip
    // through the service thread.
    if (RxCount() < size) {
        ReadInput(done);
        ReleaseHeldInput(Clock::now(), done);
    }
}

DWORD CTermiosPort::StartWrite(const BYTE* data, DWORD size, DWORD& taken, CCompletions& done) {
    taken = 0;
    if (size > 0) {
        const ssize_t n = RetryEintr([&] { return write(Fd(), data, size); });
        if (n < 0 && errno != EAGAIN) {
            if (IsHangUpError(errno)) {
                HangUp(done);
                return ERROR_DEVICE_NOT_CONNECTED;
            }
            return ERROR_GEN_FAILURE;
        }
        taken = n < 0 ? 0 : static_cast<DWORD>(n);
    }
    return taken == size ? ERROR_SUCCESS : ERROR_IO_PENDING;
}

bool CTermiosPort::WaitQueued() {
    m_nextLinePoll = Clock::now() + kLinePollInterval;
    return PollFallsShort();
}

} // namespace kestrel::platform
