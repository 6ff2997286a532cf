#pragma once
// The serial backend for terminal devices (UARTs, USB adapters, pseudo-terminals) over termios2 and
// the tty ioctls, with the overlapped semantics of the comm services; the operations under way,
// the input queue and the service thread are CServicePort's.
//
// Owns the exclusive hold on the device (CPortLock), the settings found at open (restored at
// close), the marker decoder between the device and the input queue, and the line state at the
// last look. Callers own the OVERLAPPED records and buffers of their operations until those
// complete.
//
// Threads: every member may be called from any thread, concurrently. The state below is guarded by
// m_csState, which is never held while a record is completed (the caller's event is set after the
// lock is dropped) nor across a call that can block: SETBREAK waits for the output to drain, so it
// runs under m_csFd alone, which OnClose takes before it closes the descriptor.
//
// Failures: members return FALSE with the last error set. After the device hangs up or disappears,
// pending operations end with ERROR_DEVICE_NOT_CONNECTED and every later call that needs the device
// fails with it too, event waits included; input decoded before the hang-up can still be read.
// After OnClose every call fails with ERROR_INVALID_HANDLE.

#include "platform/serial/core/ServicePort.h"
#include "platform/serial/termios/Parmrk.h"
#include "platform/serial/termios/PortLock.h"
#include "platform/serial/termios/TermiosEvents.h"
#include "platform/serial/termios/TermiosSettings.h"

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kestrel::platform {

class CTermiosPort final : public CServicePort {
public:
    CTermiosPort() : CServicePort(false) {}
    ~CTermiosPort() override;

    // The rate and word format as the device holds them; what termios has no place for (the event
    // character, the XON/XOFF limits) as last set.
    BOOL GetState(DCB& dcb) override;
    // Refused with ERROR_INVALID_PARAMETER, the device left as it was, unless the driver keeps
    // what was asked. DSR/DTR flow control is always refused: the kernel has none.
    BOOL SetState(const DCB& dcb) override;
    BOOL Setup(DWORD inQueue, DWORD outQueue) override;
    // SETBREAK returns once the output has drained and the break is on.
    BOOL Escape(DWORD function) override;
    BOOL GetModemStatus(DWORD& status) override;

private:
    // Opens the device (the path OpenTermiosPort was given) and configures it: raw mode, marked
    // errors, its current rate and word format.
    DWORD Initialise(const std::string& path) override;
    // Restores the device as it was found and lets it go.
    void Shutdown() override;
    DWORD ApplyState(const DCB& dcb);
    DWORD DriveLine(DWORD function); // XON/XOFF, RTS, DTR
    int Fd() const { return m_lock.Fd(); }

    // Input: reads what the device has into the decoded queue, resolving markers into events.
    void ReadInput(CCompletions& done);
    std::size_t RxRoom() const;
    bool WantsInput() const;
    // Input held by the decoder as the start of a marker: data once the line has been quiet.
    std::optional<Clock::time_point> HeldInputDue() const;
    void ReleaseHeldInput(Clock::time_point now, CCompletions& done);
    // Output: writes what the device accepts of the pending writes, oldest first.
    void PumpWrites(CCompletions& done);
    // Modem lines and counters: turns changes since the last look into events and errors.
    void PollLineState(CCompletions& done);
    // Resolves the break and error markers of one decoded read into events and error bits.
    void NoteMarkers(unsigned breakMarks, unsigned errorMarks, CCompletions& done);
    int ReadCounters(SLineCounters& counters) const; // 0 or errno
    bool WantsLinePolling() const;

    // CServicePort
    int LinkFd() const override { return Fd(); }
    short PollEvents() const override;
    std::optional<Clock::time_point> PollDeadline() const override;
    void PullInput(CCompletions& done) override { ReadInput(done); }
    bool InputFull() const override { return RxRoom() == 0; }
    void PushOutput(short revents, CCompletions& done) override;
    void Tend(Clock::time_point now, CCompletions& done) override;
    void LinkLost(CCompletions& done) override;
    void BeforeRead(DWORD size, CCompletions& done) override;
    DWORD StartWrite(const BYTE* data, DWORD size, DWORD& taken, CCompletions& done) override;
    bool WakeForQueued() const override { return PollFallsShort(); }
    bool WaitQueued() override;
    void SampleLines(CCompletions& done) override;
    DWORD PurgeLink(bool input, bool output) override;
    void AddQueueCounts(COMSTAT& stat) const override;

    std::shared_mutex m_csFd;
    CPortLock m_lock;

    SLineTermios m_saved;       // found at open, restored at close
    int m_nSavedLines = 0;      // DTR and RTS as found at open
    DCB m_dcb{};                // last settings; holds what the kernel has no place for
    DWORD m_dwLines = 0;        // MS_ bits at the last look
    SLineCounters m_counters;   // at the last look
    SMarkerCredit m_credit;     // counted breaks and errors whose markers are still to come
    bool m_bModemLines = true;  // TIOCMGET works on this device
    bool m_bCounters = true;    // TIOCGICOUNT works on this device
    bool m_bConfigured = false; // the device holds our settings, not m_saved

    CParmrkDecoder m_decoder;
    std::size_t m_nRxCapacity = 4096;
    Clock::time_point m_nextLinePoll{};
};

} // namespace kestrel::platform
