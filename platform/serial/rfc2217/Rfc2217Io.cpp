#include "platform/serial/rfc2217/Rfc2217Port.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel::platform {
namespace {

// Payload held for the reader before the server is asked to suspend and the socket is left
// unread; Setup may ask for more.
constexpr std::size_t kRxHold = std::size_t{64} * 1024;
// Data moved from pending writes into the send queue at a time; a write completes once all its
// bytes are queued, so a server that stops reading holds the writer here.
constexpr std::size_t kTxChunk = std::size_t{16} * 1024;
// A server that keeps asking for answers while reading nothing is not a com port server.
constexpr std::size_t kMaxUnsent = std::size_t{1024} * 1024;
// While answers are awaited the connection is read with the hold full (the answers come behind
// the payload), and the hold takes up to this many times its size: a server asked to suspend
// sends no more than what it had under way.
constexpr std::size_t kRxOverflow = 4;

} // namespace

std::size_t CRfc2217Port::RxCapacity() const {
    std::size_t capacity = std::max<std::size_t>(kRxHold, m_nRxQueue);
    if (!m_reads.empty()) {
        capacity = std::max<std::size_t>(capacity, m_reads.front().nSize);
    }
    return capacity;
}

void CRfc2217Port::InputTaken() {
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
    CompactRx();
    const std::size_t old = m_rxData.size();
    m_proto.Receive(raw, count, m_rxData, m_notes);
    const std::size_t added = m_rxData.size() - old;
    if (added > 0) {
        m_lastRx = Clock::now();
        // Received-data events join the newest word.
        PushEvents(ArrivalEvents(m_rxData.data() + old, added, m_dcb.EvtChar), true, done);
    }
    HandleNotes(done);
    if (Unsent() > kMaxUnsent) {
        HangUp(done);
        return;
    }
    if (!m_bHungUp && RxCount() >= RxCapacity()) {
        m_bRxHeld = true;
        // Read on while answers are awaited, the hold grows to a bound; what comes beyond it is
        // lost, as when a UART's input buffer overflows.
        const std::size_t most = RxCapacity() * kRxOverflow;
        if (RxCount() > most) {
            m_rxData.resize(m_nRxHead + most);
            m_dwErrors |= CE_RXOVER;
        }
        if (!m_bAskedSuspend) {
            m_proto.SendCommand(comport::kFlowSuspend, nullptr, 0);
            m_bAskedSuspend = true;
        }
    }
}

void CRfc2217Port::ReadInput(CCompletions& done) {
    BYTE raw[16 * 1024];
    while (!m_bHungUp && ReadsInput()) {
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
        // Past a full hold one read a round, so that a flood never keeps the state locked.
        if (static_cast<std::size_t>(n) < sizeof raw || m_bRxHeld) {
            return;
        }
    }
}

void CRfc2217Port::TakeLastInput(CCompletions& done) {
    BYTE raw[16 * 1024];
    for (;;) {
        const ssize_t n =
            RetryEintr([&] { return recv(m_hSocket.Get(), raw, sizeof raw, MSG_DONTWAIT); });
        if (n <= 0) {
            return;
        }
        Absorb(raw, static_cast<std::size_t>(n), done);
        if (m_bHungUp) {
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
            // A server that said something and closed resets the connection when our bytes
            // reach it, and the send fails while its last words still wait in the socket: they
            // are taken first, as a read that met the close would have done.
            TakeLastInput(done);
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

void CRfc2217Port::BeforeRead(DWORD /*size*/, CCompletions& /*done*/) {
    m_bRxReleased = false;
}

DWORD CRfc2217Port::StartWrite(const BYTE* data, DWORD size, DWORD& taken, CCompletions& done) {
    m_bRxReleased = false;
    taken = 0;
    if (DataHeld() || Unsent() > 0 || size > kTxChunk) {
        return ERROR_IO_PENDING;
    }
    CRfc2217Protocol::EscapeData(data, size, m_proto.Output());
    if (!FlushOutput(done)) {
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    // Queued whole: done, though the service thread may still have to send the rest.
    taken = size;
    return ERROR_SUCCESS;
}

short CRfc2217Port::PollEvents() const {
    const bool wantsOut = Unsent() > 0 || (!m_writes.empty() && !DataHeld());
    return static_cast<short>((ReadsInput() ? POLLIN : 0) | (wantsOut ? POLLOUT : 0));
}

void CRfc2217Port::PushOutput(short /*revents*/, CCompletions& done) {
    PumpWrites(done);
}

void CRfc2217Port::LinkLost(CCompletions& /*done*/) {
    m_cvAnswers.notify_all(); // SetState waits for answers no more
}

} // namespace kestrel::platform
