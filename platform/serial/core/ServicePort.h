#pragma once
// What the serial backends with a service thread (terminal devices, remote ports) share: the
// overlapped reads, writes and event wait under way, their cancel and completion, read deadlines
// from the time-outs, the input received and not yet read, the event words not yet handed out,
// and the service loop that waits in ppoll on the backend's descriptor and a wake-up eventfd. A
// backend brings what differs through the hooks below: its descriptor, how input is pulled and
// output pushed, its lines, its settings.
//
// Owns the wake-up eventfd, the service thread, the entries of the operations under way (callers
// own the OVERLAPPED records and buffers until those complete), the input queue and the event
// words. Open starts the thread once the backend's Initialise has opened the link; the backend's
// Shutdown (from OnClose and from its own destructor) stops it first (EndOperations, then
// StopService), so that no hook runs on an object half built or half destroyed.
//
// Threads: every public member may be called from any thread, concurrently. This state and the
// backend's are guarded by m_csState, which is never held while a record is completed (a
// CCompletions declared before the lock completes its records after the lock is dropped) nor
// across a call that can block. Hooks run with m_csState held, on a caller's thread or the
// service thread.
//
// Failures: members return FALSE with the last error set. Once the link is lost (HangUp), pending
// operations end with ERROR_DEVICE_NOT_CONNECTED and every later call that needs the link fails
// with it too; input received before can still be read. Once closed, every call fails with
// ERROR_INVALID_HANDLE.

#include "platform/base/Posix.h"
#include "platform/serial/CommPort.h"
#include "platform/serial/core/ReadTimeouts.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::platform {

class CServicePort : public CCommPort {
public:
    using Clock = ReadClock;

    // Opens the port (the backend's Initialise) and starts its service thread. The port as a
    // comm port, or null with the last error set when either fails (what was opened is let go).
    static std::shared_ptr<CCommPort> Open(const std::shared_ptr<CServicePort>& port,
                                           const std::string& name);

    void OnClose() final;
    BOOL GetTimeouts(COMMTIMEOUTS& timeouts) final;
    BOOL SetTimeouts(const COMMTIMEOUTS& timeouts) final;
    BOOL Purge(DWORD flags) final;
    BOOL SetMask(DWORD mask) final;
    BOOL GetMask(DWORD& mask) final;
    BOOL WaitEvent(DWORD* eventWord, OVERLAPPED* ov) final;
    BOOL ClearError(DWORD* errors, COMSTAT* stat) final;
    BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) final;
    BOOL Write(const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) final;
    BOOL Cancel(OVERLAPPED* ov) final;

protected:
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
        DWORD nDone; // bytes the link has taken
        OVERLAPPED* pOv;
    };
    struct SWait {
        DWORD* pWord;
        OVERLAPPED* pOv;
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
        struct SCompletion {
            OVERLAPPED* pOv;
            DWORD dwError;
            DWORD nBytes;
        };
        // A call usually ends one record: no allocation on the one-byte write path.
        SCompletion m_inline[4] = {};
        std::size_t m_nInline = 0;
        std::vector<SCompletion> m_more;
    };

    // eventsOutliveLoss: event words gathered before the link was lost are still handed out by
    // WaitEvent; otherwise WaitEvent needs the link like any call that does.
    explicit CServicePort(bool eventsOutliveLoss) : m_bEventsOutliveLoss(eventsOutliveLoss) {}
    ~CServicePort() override = default;

    static BOOL Fail(DWORD error);

    // Opens the device or connection `name` names: ERROR_SUCCESS or why it could not. Runs
    // before the service thread exists.
    virtual DWORD Initialise(const std::string& name) = 0;
    // Ends the operations under way, stops the service thread and lets the link go; a second
    // call finds nothing left to do. Called by OnClose, and by the backend's destructor.
    virtual void Shutdown() = 0;
    // For Shutdown: EndOperations marks the port closed and ends every operation under way with
    // ERROR_OPERATION_ABORTED; StopService then wakes the thread and waits for it to end.
    void EndOperations();
    void StopService();

    // Sets the last error and returns false unless the port can serve a call; m_csState held.
    bool CheckUsable(bool needsLink);
    // A call in one piece: body(done, wake) runs under m_csState once CheckUsable(needsLink)
    // passes; the service thread is woken if body sets wake, and the records in done complete,
    // after the lock is dropped. TRUE when body returns ERROR_SUCCESS, else FALSE with its error
    // (ERROR_IO_PENDING for an operation it queued) or CheckUsable's as the last error.
    template <class Body> BOOL Call(bool needsLink, Body&& body);
    // The same for a body(done) that never wakes the thread, and for one whose success always
    // does (the thread has to look at what it changed).
    template <class Body> BOOL Serve(bool needsLink, Body&& body);
    template <class Body> BOOL ServeAndWake(bool needsLink, Body&& body);
    // Copies one field of the state out under the lock, as a getter call does.
    template <class T> BOOL CopyState(T& out, const T& field, bool needsLink);
    // Makes the service thread look at the state again; any thread, with or without m_csState.
    void Wake();
    // Whether the service thread sits (or is about to sit) in ppoll with less than PollEvents and
    // PollDeadline now ask for; an operation added while it polls for enough needs no wake-up.
    bool PollFallsShort() const;

    // The input queue: received bytes from m_nRxHead on.
    std::size_t RxCount() const { return m_rxData.size() - m_nRxHead; }
    // Drops the bytes already taken, when they are as many as those left, before input is added.
    void CompactRx();
    void TakeRx(BYTE* out, std::size_t n); // then InputTaken
    void DropRx();
    // EV_RXCHAR, with EV_RXFLAG when the mask asks for it and the bytes hold the event character.
    DWORD ArrivalEvents(const BYTE* data, std::size_t n, char eventChar) const;

    // Masked events for the wait, or for a word of their own (merge: joined to the newest word).
    void PushEvents(DWORD events, bool merge, CCompletions& done);

    std::optional<Clock::time_point> NextReadDeadline() const;
    void CompleteReads(Clock::time_point now, CCompletions& done);
    // The link is gone: reads end with what they hold, writes and the wait with
    // ERROR_DEVICE_NOT_CONNECTED.
    void HangUp(CCompletions& done);
    void AbortReads(DWORD error, CCompletions& done);
    void AbortWrites(DWORD error, CCompletions& done);
    void AbortWait(DWORD error, CCompletions& done);

    // ---- hooks, all with m_csState held ----
    // The descriptor the service thread polls, and for what; PollDeadline defaults to the first
    // read's due time.
    virtual int LinkFd() const = 0;
    virtual short PollEvents() const = 0;
    virtual std::optional<Clock::time_point> PollDeadline() const { return NextReadDeadline(); }
    // Moves what the link has into the input queue; calls HangUp when the link is gone.
    virtual void PullInput(CCompletions& done) = 0;
    // Whether the input queue is full, so that PullInput cannot have looked for a hang-up.
    virtual bool InputFull() const = 0;
    // Moves pending writes to the link as far as it takes them, after a poll that reported revents.
    virtual void PushOutput(short revents, CCompletions& done) = 0;
    // Work due by time on the service thread, before reads are completed.
    virtual void Tend(Clock::time_point /*now*/, CCompletions& /*done*/) {}
    // Called as the link is found gone, before the reads end.
    virtual void LinkLost(CCompletions& /*done*/) {}
    // A read of `size` bytes with none queued before it, before it looks at the input queue.
    virtual void BeforeRead(DWORD /*size*/, CCompletions& /*done*/) {}
    // After bytes left the input queue (also with none, to look at the room again).
    virtual void InputTaken() {}
    // A write with none queued before it: sends what the link takes at once and sets taken.
    // ERROR_SUCCESS when it all went (the write is done), ERROR_IO_PENDING to queue the rest, or
    // the error the write fails with.
    virtual DWORD StartWrite(const BYTE* data, DWORD size, DWORD& taken, CCompletions& done) = 0;
    // Whether the service thread must be woken for a read or write just queued, or after one done
    // at once.
    virtual bool WakeForQueued() const = 0;
    virtual bool WakeAfterDirect() const { return false; }
    // An event wait was just queued: true when the service thread must be woken for it.
    virtual bool WaitQueued() { return false; }
    // Brings the line events up to date before the mask changes, a wait begins or errors are read.
    virtual void SampleLines(CCompletions& /*done*/) {}
    // The mask changed (m_dwMask holds the new one).
    virtual void MaskChanged() {}
    // Clears what the link holds of the input and/or output; the pending operations have been
    // dealt with. ERROR_SUCCESS or the error Purge fails with.
    virtual DWORD PurgeLink(bool input, bool output) = 0;
    // Adds what the link holds to the counts ClearError reports.
    virtual void AddQueueCounts(COMSTAT& /*stat*/) const {}

    std::mutex m_csState;
    COMMTIMEOUTS m_timeouts{};
    DWORD m_dwMask = 0;
    DWORD m_dwErrors = 0; // CE_ bits since the last ClearError
    bool m_bHungUp = false;
    bool m_bClosed = false;

    std::vector<BYTE> m_rxData; // received input from m_nRxHead on
    std::size_t m_nRxHead = 0;
    Clock::time_point m_lastRx{}; // when input last came

    std::deque<SRead> m_reads;
    std::deque<SWrite> m_writes;
    std::optional<SWait> m_wait;
    std::deque<DWORD> m_events; // event words not yet handed out, oldest first

private:
    DWORD StartService(); // ERROR_SUCCESS or ERROR_GEN_FAILURE
    void ServiceLoop();

    const bool m_bEventsOutliveLoss;
    CUniqueFd m_hWake; // eventfd
    std::thread m_thread;

    // What the service thread's current ppoll waits for; m_bInPoll is false while it works.
    bool m_bInPoll = false;
    short m_nPolledEvents = 0;
    std::optional<Clock::time_point> m_polledDeadline;
};

template <class Body> BOOL CServicePort::Call(bool needsLink, Body&& body) {
    CCompletions done;
    bool wake = false;
    DWORD result = ERROR_SUCCESS;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(needsLink)) {
            return FALSE;
        }
        result = body(done, wake);
    }
    if (wake) {
        Wake();
    }
    return result == ERROR_SUCCESS ? TRUE : Fail(result);
}

template <class Body> BOOL CServicePort::Serve(bool needsLink, Body&& body) {
    return Call(needsLink, [&](CCompletions& done, bool& /*wake*/) { return body(done); });
}

template <class Body> BOOL CServicePort::ServeAndWake(bool needsLink, Body&& body) {
    return Call(needsLink, [&](CCompletions& done, bool& wake) {
        const DWORD result = body(done);
        wake = result == ERROR_SUCCESS;
        return result;
    });
}

template <class T> BOOL CServicePort::CopyState(T& out, const T& field, bool needsLink) {
    std::lock_guard lock(m_csState);
    if (!CheckUsable(needsLink)) {
        return FALSE;
    }
    out = field;
    return TRUE;
}

} // namespace kestrel::platform
