#pragma once
// The serial backend for terminal devices (UARTs, USB adapters, pseudo-terminals) over termios2 and
// the tty ioctls, with the overlapped semantics of the comm services.
//
// Owns the exclusive hold on the device (CPortLock), the settings found at open (restored at
// close), a wake-up eventfd, the decoded input not yet handed to a reader, and one service thread
// that completes pending reads, writes and event waits. Callers own the OVERLAPPED records and
// buffers of their operations until those complete.
//
// Threads: every member may be called from any thread, concurrently. The state below is guarded by
// m_csState, which is never held while a record is completed (the caller's event is set after the
// lock is dropped) nor across a call that can block: SETBREAK waits for the output to drain, so it
// runs under m_csFd alone, which OnClose takes before it closes the descriptor.
//
// Failures: members return FALSE with the last error set. After the device hangs up or disappears,
// pending operations end with ERROR_DEVICE_NOT_CONNECTED and every later call that needs the device
// fails with it too; input decoded before the hang-up can still be read. After OnClose every call
// fails with ERROR_INVALID_HANDLE.

#include "platform/serial/CommPort.h"
#include "platform/serial/termios/Parmrk.h"
#include "platform/serial/termios/PortLock.h"
#include "platform/base/Posix.h"
#include "platform/serial/termios/TermiosEvents.h"
#include "platform/serial/termios/TermiosSettings.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::platform {

class CTermiosPort final : public CCommPort {
public:
    using Clock = std::chrono::steady_clock;

    // Opens and configures the device (raw mode, marked errors, current rate and word format). Null
    // with the last error set on failure.
    static std::shared_ptr<CCommPort> Open(const std::string& path);

    CTermiosPort() = default;
    ~CTermiosPort() override;

    void OnClose() override;
    BOOL GetState(DCB& dcb) override;
    BOOL SetState(const DCB& dcb) override;
    BOOL GetTimeouts(COMMTIMEOUTS& timeouts) override;
    BOOL SetTimeouts(const COMMTIMEOUTS& timeouts) override;
    BOOL Setup(DWORD inQueue, DWORD outQueue) override;
    BOOL Escape(DWORD function) override;
    BOOL Purge(DWORD flags) override;
    BOOL SetMask(DWORD mask) override;
    BOOL GetMask(DWORD& mask) override;
    BOOL WaitEvent(DWORD* eventWord, OVERLAPPED* ov) override;
    BOOL GetModemStatus(DWORD& status) override;
    BOOL ClearError(DWORD* errors, COMSTAT* stat) override;
    BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
    BOOL Write(const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) override;
    BOOL Cancel(OVERLAPPED* ov) override;

private:
    struct SRead {
        BYTE* pBuffer;
        DWORD nSize;
        OVERLAPPED* pOv;
        Clock::time_point started;
        std::optional<Clock::time_point> deadline; // from the total time-outs
    };
    struct SWrite {
        const BYTE* pData;
        DWORD nSize;
        DWORD nDone;
        OVERLAPPED* pOv;
    };
    struct SWait {
        DWORD* pWord;
        OVERLAPPED* pOv;
    };
    struct SCompletion {
        OVERLAPPED* pOv;
        DWORD dwError;
        DWORD nBytes;
    };
    // The records ended by one call, completed when it goes out of scope. Declared before the lock
    // of the state, it completes them after the lock is released; the caller's last error is kept.
    class CCompletions {
    public:
        CCompletions() = default;
        ~CCompletions();
        CCompletions(const CCompletions&) = delete;
        CCompletions& operator=(const CCompletions&) = delete;
        void Add(OVERLAPPED* ov, DWORD error, DWORD bytes);
        bool Empty() const { return m_nInline == 0; }

    private:
        // A call usually ends one record: no allocation on the one-byte write path.
        SCompletion m_inline[4] = {};
        std::size_t m_nInline = 0;
        std::vector<SCompletion> m_more;
    };

    enum class EReadMode { Immediate, FirstByte, Interval };

    DWORD Initialise(const std::string& path);
    // Ends pending operations, stops the service thread, restores the device and lets it go.
    void Shutdown();
    // Sets the last error and returns FALSE unless the port can serve a call; m_csState held.
    bool CheckUsable(bool needsDevice);
    int Fd() const { return m_lock.Fd(); }
    void Wake();

    // Input: reads what the device has into the decoded queue, resolving markers into events.
    void ReadInput(CCompletions& done);
    std::size_t RxCount() const { return m_rxData.size() - m_nRxHead; }
    std::size_t RxRoom() const;
    void TakeRx(BYTE* out, std::size_t n);
    void CompleteReads(Clock::time_point now, CCompletions& done);
    std::optional<Clock::time_point> NextReadDeadline() const;
    EReadMode ReadMode() const;
    std::optional<Clock::time_point> ReadDeadline(DWORD size, Clock::time_point now) const;
    bool WantsInput() const;
    // Input held by the decoder as the start of a marker: data once the line has been quiet.
    std::optional<Clock::time_point> HeldInputDue() const;
    void ReleaseHeldInput(Clock::time_point now, CCompletions& done);
    // What the service thread has to poll for now, and until when at the latest.
    short PollEvents() const;
    std::optional<Clock::time_point> PollDeadline() const;
    // Whether the service thread sits (or is about to sit) in ppoll with less than the state now
    // asks for; an operation added while it polls for enough already needs no wake-up.
    bool WakeNeeded() const;
    // Output: writes what the device accepts of the pending writes, oldest first.
    void PumpWrites(CCompletions& done);
    // Modem lines and counters: turns changes since the last look into events and errors.
    void PollLineState(CCompletions& done);
    // Resolves the break and error markers of one decoded read into events and error bits.
    void NoteMarkers(unsigned breakMarks, unsigned errorMarks, CCompletions& done);
    int ReadCounters(SLineCounters& counters) const; // 0 or errno
    bool WantsLinePolling() const;
    void AddEvents(DWORD events, CCompletions& done);
    void HangUp(CCompletions& done);
    void AbortReads(DWORD error, CCompletions& done);
    void AbortWrites(DWORD error, CCompletions& done);
    void AbortWait(DWORD error, CCompletions& done);
    void ServiceLoop();

    std::mutex m_csState;
    std::shared_mutex m_csFd;
    CPortLock m_lock;
    CUniqueFd m_hWake; // eventfd
    std::thread m_thread;

    SLineTermios m_saved;  // found at open, restored at close
    int m_nSavedLines = 0; // DTR and RTS as found at open
    DCB m_dcb{};           // last settings; holds what the kernel has no place for
    COMMTIMEOUTS m_timeouts{};
    DWORD m_dwMask = 0;
    DWORD m_dwEventsSeen = 0;  // masked events not yet reported
    DWORD m_dwErrors = 0;      // CE_ bits since the last ClearError
    DWORD m_dwLines = 0;       // MS_ bits at the last look
    SLineCounters m_counters;  // at the last look
    SMarkerCredit m_credit;    // counted breaks and errors whose markers are still to come
    bool m_bModemLines = true; // TIOCMGET works on this device
    bool m_bCounters = true;   // TIOCGICOUNT works on this device
    bool m_bHungUp = false;
    bool m_bClosed = false;
    bool m_bConfigured = false; // the device holds our settings, not m_saved

    CParmrkDecoder m_decoder;
    std::vector<BYTE> m_rxData; // decoded input from m_nRxHead on
    std::size_t m_nRxHead = 0;
    std::size_t m_nRxCapacity = 4096;
    Clock::time_point m_lastRx{}; // when input last came, markers included

    std::deque<SRead> m_reads;
    std::deque<SWrite> m_writes;
    std::optional<SWait> m_wait;
    Clock::time_point m_nextLinePoll{};

    // What the service thread's current ppoll waits for; m_bInPoll is false while it works.
    bool m_bInPoll = false;
    short m_nPolledEvents = 0;
    std::optional<Clock::time_point> m_polledDeadline;
};

} // namespace kestrel::platform
