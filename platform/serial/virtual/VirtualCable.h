#pragma once
// The cable of the built-in virtual null-modem pair: both ends' settings, lines, queues and
// outstanding operations, and the thread that moves bytes along the wire at the baud pace.
//
// Owns: one state record per end (kept across opens: line settings and time-outs survive a
// close, as on a real UART) and one cable thread. The cable is created on first use and never
// destroyed, because worker threads may still call into it while exit() runs static destructors.
//
// Wiring: RTS of one end is CTS of the other; DTR of one end is DSR and RLSD of the other; a
// break held on one end is a break at the other. An end that is not open holds its lines low and
// loses what arrives. A byte takes (start + data + parity + stop bits) / baud on the wire; when
// the ends' baud, data bits, parity or stop bits differ it arrives as a framing error.
//
// Read time-outs: {1, 0, 0, 0, 0} completes a read once a byte has come and no further byte has
// started for 1 ms after the last one ended (idle line, so a back-to-back burst at any rate
// lands in one read), or once the read's size or the receive buffer is full. Generally: a
// non-zero interval is that idle time; multiplier * size + constant, when non-zero, ends the read
// with what has come by then (possibly nothing); {MAXDWORD, 0, 0} returns at once;
// {MAXDWORD, MAXDWORD, c} returns as soon as any byte is there, or after c ms. Write time-outs
// (multiplier * size + constant) end a write that has not been taken into the transmit queue by
// then, with the count taken so far. A read or write that times out succeeds with fewer bytes.
//
// Flow control: CTS and DSR output flow and SETXOFF hold the transmitter, as does a held break.
// In-band XON/XOFF characters are carried as data and not acted on. RTS/DTR control modes:
// ENABLE raises the line, DISABLE lowers it, HANDSHAKE and TOGGLE leave it as it is.
//
// Threads: every member may be called from any thread. One mutex guards all state; records are
// completed (CompleteOverlapped) after it is released, so platform events are never signalled
// under it. Failures return FALSE with the last error set and leave the state as it was.

#include "platform/serial/Comm.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrel::platform {

class CVirtualCable {
public:
    using Clock = std::chrono::steady_clock;

    static CVirtualCable& Instance();

    // A session number (never 0) for the new owner of the end; 0 with ERROR_SHARING_VIOLATION
    // when the end is open.
    std::uint64_t Open(int end);
    // Ends the session: pending operations end with ERROR_OPERATION_ABORTED, lines drop, queues
    // are emptied. A session that has already ended is ignored.
    void Close(int end, std::uint64_t session);

    // Every call below fails with ERROR_INVALID_HANDLE once the session has ended.
    BOOL GetState(int end, std::uint64_t session, DCB& dcb);
    BOOL SetState(int end, std::uint64_t session, const DCB& dcb);
    BOOL GetTimeouts(int end, std::uint64_t session, COMMTIMEOUTS& timeouts);
    BOOL SetTimeouts(int end, std::uint64_t session, const COMMTIMEOUTS& timeouts);
    BOOL Setup(int end, std::uint64_t session, DWORD inQueue, DWORD outQueue);
    BOOL Escape(int end, std::uint64_t session, DWORD function);
    BOOL Purge(int end, std::uint64_t session, DWORD flags);
    BOOL SetMask(int end, std::uint64_t session, DWORD mask);
    BOOL GetMask(int end, std::uint64_t session, DWORD& mask);
    BOOL WaitEvent(int end, std::uint64_t session, DWORD* eventWord, OVERLAPPED* ov);
    BOOL GetModemStatus(int end, std::uint64_t session, DWORD& status);
    BOOL ClearError(int end, std::uint64_t session, DWORD* errors, COMSTAT* stat);
    BOOL Read(int end, std::uint64_t session, void* buffer, DWORD size, DWORD* done,
              OVERLAPPED* ov);
    BOOL Write(int end, std::uint64_t session, const void* data, DWORD size, DWORD* done,
               OVERLAPPED* ov);
    BOOL Cancel(int end, std::uint64_t session, OVERLAPPED* ov);

    // Test controls; see VirtualPort.h.
    void SetRing(int end, bool on);
    void InjectLineError(int end, DWORD ceErrors);
    bool Reset();

    // The time one character takes on the wire with these settings.
    static Clock::duration CharTime(const DCB& dcb);

private:
    struct CPendingRead {
        OVERLAPPED* ov;
        BYTE* buffer;
        DWORD size;
        DWORD interval;                       // idle time in ms that ends the read; 0: none
        std::optional<Clock::time_point> due; // total time-out
        bool bAnyByte;                        // ends as soon as one byte is there
    };
    struct CPendingWrite {
        OVERLAPPED* ov;
        std::vector<BYTE> data;
        std::size_t taken;
        std::optional<Clock::time_point> due;
    };
    struct CPendingWait {
        OVERLAPPED* ov;
        DWORD* word;
    };
    struct CInTransit {
        BYTE byte;
        Clock::time_point start;
        Clock::time_point arrival;
        DCB settings; // the sender's, as the byte was framed
    };
    struct CEnd {
        bool bOpen = false;
        std::uint64_t nSession = 0;
        DCB dcb{};
        COMMTIMEOUTS timeouts{};
        DWORD nInSize = 0;
        DWORD nOutSize = 0;
        bool bRts = false;
        bool bDtr = false;
        bool bBreak = false;
        bool bXoffHold = false;
        bool bRing = false;
        std::deque<BYTE> tx;
        std::optional<CInTransit> wire; // the byte this end is sending now
        std::deque<BYTE> rx;
        Clock::time_point lastArrival{};
        DWORD nErrors = 0;
        DWORD nMask = 0;
        DWORD nHistory = 0; // masked events not yet reported
        std::optional<CPendingWait> wait;
        std::deque<CPendingRead> reads;
        std::deque<CPendingWrite> writes;
    };
    struct CCompletion {
        OVERLAPPED* ov;
        DWORD error;
        DWORD bytes;
        DWORD* word;
        DWORD wordValue;
    };
    using CCompletions = std::vector<CCompletion>;
    class CCall;

    // Fills each event word, then completes its record. Called without m_mutex held.
    static void RunCompletions(const CCompletions& done);

    CVirtualCable();
    static DCB DefaultDcb();
    void Run();
    void Wake();

    CEnd* Live(int end, std::uint64_t session);
    static void Reinitialise(CEnd& e);

    // Everything below runs under m_mutex.
    void Advance(Clock::time_point now, CCompletions& done);
    void Deliver(int end, const CInTransit& byte, CCompletions& done);
    void Service(int end, Clock::time_point now, CCompletions& done);
    bool CanTransmit(int end) const;
    void CompleteReads(int end, Clock::time_point now, CCompletions& done);
    std::optional<DWORD> ReadyCount(int end, const CPendingRead& read, Clock::time_point now) const;
    bool LineQuiet(int end, Clock::time_point since) const;
    void ExpireWrites(int end, Clock::time_point now, CCompletions& done);
    std::optional<Clock::time_point> NextDeadline() const;

    DWORD ModemStatus(int end) const;
    void RaiseEvents(int end, DWORD events, CCompletions& done);
    void RaiseModemChanges(int end, DWORD before, Clock::time_point now, CCompletions& done);
    // Each ends the matching operations (all when ov is null) and returns how many it ended.
    static std::size_t AbortReads(CEnd& e, const OVERLAPPED* ov, CCompletions& done);
    static std::size_t AbortWrites(CEnd& e, const OVERLAPPED* ov, CCompletions& done);

    std::mutex m_mutex;
    std::condition_variable m_cvWake;
    bool m_bWake = false;
    std::uint64_t m_nNextSession = 1;
    CEnd m_ends[2];
};

} // namespace kestrel::platform
