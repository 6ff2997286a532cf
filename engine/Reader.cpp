// The reader and status thread of a connected port: a 512-byte read and a wait for line events
// kept outstanding at the same time, received bytes and line events turned into trace entries and
// forwarded over the port's link, and the modem status polled whenever the line is idle.
//
// The thread owns its buffer, its two operation records and their events; the operations are
// cancelled and have finished before those go. It never waits for the user-interface thread:
// what the window has to show is posted to it.

#include "engine/Forwarding.h"
#include "engine/Host.h"
#include "engine/KestrelDoc.h"

#include "platform/serial/Comm.h"

#include <algorithm>
#include <string>

using kestrel::trace::TraceCode;

namespace {

constexpr DWORD kReadSize = 512;
constexpr const char* kLineEventsUnavailable = "Line events are not available on ";
constexpr DWORD kIdleMs = 500;

// Set on the reader thread when a call on the port found the device gone (hang-up, EIO, ENXIO,
// ENODEV); members without a result (PollModemStatus, ClearLineErrors) leave the news here for
// the loop.
thread_local bool t_bPortLost = false;

// Notes a failure that means the device went away; true when the port is lost.
bool NoteLost(DWORD error) {
    if (error == ERROR_DEVICE_NOT_CONNECTED) {
        t_bPortLost = true;
    }
    return t_bPortLost;
}

// One overlapped operation of the reader with its manual-reset event.
// Owns the event. Reader thread only. Going out of scope cancels an operation still outstanding
// and waits until it has finished, so that the record and the buffer it fills are never released
// under it.
class COperation {
public:
    COperation(HANDLE hPort, const char* failureText) : m_hPort(hPort) {
        m_ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (m_ov.hEvent == nullptr) {
            CKestrelDoc::FatalError(failureText);
        }
    }
    ~COperation() {
        Finish();
        CloseHandle(m_ov.hEvent);
    }
    COperation(const COperation&) = delete;
    COperation& operator=(const COperation&) = delete;

    void Finish() {
        if (m_bPending) {
            CancelIoEx(m_hPort, &m_ov);
            DWORD ignored = 0;
            GetOverlappedResult(m_hPort, &m_ov, &ignored, TRUE);
            m_bPending = FALSE;
        }
    }

    OVERLAPPED m_ov{};
    BOOL m_bPending = FALSE;

private:
    const HANDLE m_hPort;
};

// One connection's reader loop, step by step: keep a read and a wait for line events outstanding,
// follow the document's event mask, wait for whichever completes first (or the exit event, or the
// idle period, which polls the modem status), and after a loss of the device report it and wait
// to be stopped.
// Owns the buffer and the two operations; the buffer is declared first, so that it outlives them.
// Reader thread only. Every step that finds the device gone returns false; other failures of the
// port's calls are fatal.
class CReaderLoop {
public:
    explicit CReaderLoop(CKestrelDoc& doc)
        : m_doc(doc), m_hPort(doc.m_port.hPort), m_nConnection(doc.m_nConnection),
          m_read(m_hPort, "CreateEvent (Reader Event)"),
          m_status(m_hPort, "CreateEvent (Status Event)") {}

    void Run() {
        m_doc.PollModemStatus(TRUE);
        m_doc.ClearLineErrors();
        bool bExit = false;
        while (!bExit && !t_bPortLost) {
            if (!StartRead() || !FollowEventMask() || !StartStatusWait()) {
                break;
            }
            if (m_read.m_bPending && (m_status.m_bPending || m_bNoLineEvents)) {
                bExit = AwaitCompletion();
            }
        }
        if (t_bPortLost) {
            ReportLossAndWaitForExit();
        }
    }

private:
    void Deliver(DWORD count) {
        m_doc.TraceReceivedBytes(m_buffer, static_cast<int>(count));
        kestrel::engine::ForwardReceivedBytes(m_doc, m_buffer, count);
    }

    // Issues the read unless one is outstanding; a read that completes at once is delivered.
    bool StartRead() {
        if (m_read.m_bPending) {
            return true;
        }
        if (ReadFile(m_hPort, m_buffer, kReadSize, &m_nByteCount, &m_read.m_ov)) {
            if (m_nByteCount != 0) {
                Deliver(m_nByteCount);
            }
        } else if (GetLastError() == ERROR_IO_PENDING) {
            m_read.m_bPending = TRUE;
        } else if (NoteLost(GetLastError())) {
            return false;
        } else {
            CKestrelDoc::FatalError("ReadFile in ReaderAndStatusProc");
        }
        return true;
    }

    // Hands the document's event mask to the port when it changed since the last look.
    bool FollowEventMask() {
        if (m_doc.m_port.eventMask == m_nLastMask || m_bNoLineEvents) {
            return true;
        }
        m_nLastMask = m_doc.m_port.eventMask;
        if (!SetCommMask(m_hPort, m_nLastMask)) {
            if (GetLastError() == ERROR_NOT_SUPPORTED) {
                NoLineEvents();
                return true;
            }
            if (NoteLost(GetLastError())) {
                return false;
            }
            CKestrelDoc::FatalError("SetCommMask");
        }
        return true;
    }

    // Issues the wait for line events unless one is outstanding; events already there are
    // reported.
    bool StartStatusWait() {
        if (m_status.m_bPending || m_bNoLineEvents) {
            return true;
        }
        if (WaitCommEvent(m_hPort, &m_nEventWord, &m_status.m_ov)) {
            m_doc.ReportCommEvents(m_nEventWord);
        } else if (GetLastError() == ERROR_IO_PENDING) {
            m_status.m_bPending = TRUE;
        } else if (GetLastError() == ERROR_NOT_SUPPORTED) {
            NoLineEvents();
        } else if (NoteLost(GetLastError())) {
            return false;
        } else {
            CKestrelDoc::FatalError("WaitCommEvent");
        }
        return true;
    }

    // A port whose driver reports no line events (a pty behind a COM port under wine, some USB
    // and virtual ports) is still read; the lines are then only polled while the line is idle.
    // The user hears of it once a connection.
    void NoLineEvents() {
        m_bNoLineEvents = true;
        CKestrelDoc* doc = &m_doc;
        const DWORD connection = m_nConnection;
        const std::string name = m_doc.m_portName;
        g_pHost->PostToUiThread([doc, connection, name] {
            if (CKestrelDoc::IsLive(doc) && doc->m_nConnection == connection) {
                g_pHost->ShowMessageBox(kLineEventsUnavailable + name +
                                        ": its driver does not report them. Received bytes are "
                                        "still shown.");
            }
        });
    }

    // The read, the wait for line events unless there are none, and the exit event: waits for
    // the first of them or the idle period. True when the exit event came.
    bool AwaitCompletion() {
        const HANDLE withEvents[3] = {m_read.m_ov.hEvent, m_status.m_ov.hEvent,
                                      m_doc.m_hThreadExitEvent};
        const HANDLE withoutEvents[2] = {m_read.m_ov.hEvent, m_doc.m_hThreadExitEvent};
        DWORD result = m_bNoLineEvents ? WaitForMultipleObjects(2, withoutEvents, FALSE, kIdleMs)
                                       : WaitForMultipleObjects(3, withEvents, FALSE, kIdleMs);
        if (m_bNoLineEvents && result == WAIT_OBJECT_0 + 1) {
            result = WAIT_OBJECT_0 + 2;
        }
        if (result == WAIT_OBJECT_0) {
            CompleteRead();
        } else if (result == WAIT_OBJECT_0 + 1) {
            CompleteStatusWait();
        } else if (result == WAIT_OBJECT_0 + 2) {
            return true;
        } else if (result == WAIT_TIMEOUT) {
            m_doc.PollModemStatus(FALSE);
            m_doc.ClearLineErrors();
        } else {
            CKestrelDoc::FatalError("WaitForMultipleObjects(Reader & Status handles)");
        }
        return false;
    }

    void CompleteRead() {
        m_read.m_bPending = FALSE;
        if (GetOverlappedResult(m_hPort, &m_read.m_ov, &m_nByteCount, FALSE)) {
            if (m_nByteCount != 0) {
                Deliver(m_nByteCount);
            }
        } else if (GetLastError() != ERROR_OPERATION_ABORTED && !NoteLost(GetLastError())) {
            CKestrelDoc::FatalError("GetOverlappedResult (in Reader)");
        }
    }

    void CompleteStatusWait() {
        m_status.m_bPending = FALSE;
        DWORD scratch = 0;
        if (GetOverlappedResult(m_hPort, &m_status.m_ov, &scratch, FALSE)) {
            m_doc.ReportCommEvents(m_nEventWord);
        } else if (GetLastError() != ERROR_OPERATION_ABORTED && !NoteLost(GetLastError())) {
            CKestrelDoc::FatalError("GetOverlappedResult (in Reader)");
        }
    }

    // Nothing more is asked of a vanished device. The user-interface thread disconnects the
    // port, and the exit event it sets then is all this thread still waits for.
    void ReportLossAndWaitForExit() {
        m_read.Finish();
        m_status.Finish();
        CKestrelDoc::PostPortLost(&m_doc, m_nConnection);
        if (WaitForSingleObject(m_doc.m_hThreadExitEvent, INFINITE) != WAIT_OBJECT_0) {
            CKestrelDoc::FatalError("WaitForMultipleObjects(Reader & Status handles)");
        }
    }

    CKestrelDoc& m_doc;
    const HANDLE m_hPort;
    const DWORD m_nConnection;
    BYTE m_buffer[kReadSize];
    COperation m_read;
    COperation m_status;
    DWORD m_nEventWord = 0;
    DWORD m_nByteCount = 0;
    DWORD m_nLastMask = 0xFFFFFFFFu;
    bool m_bNoLineEvents = false;
};

} // namespace

DWORD CKestrelDoc::ReaderThreadEntry(LPVOID param) {
    return static_cast<CKestrelDoc*>(param)->ReaderAndStatusProc();
}

DWORD CKestrelDoc::ReaderAndStatusProc() {
    t_bPortLost = false;
    CReaderLoop loop(*this);
    loop.Run();
    return 1;
}

void CKestrelDoc::TraceReceivedBytes(const BYTE* bytes, int count) {
    StampArrival();
    TraceCode codes[kReadSize];
    for (int done = 0; done < count;) {
        const int n = std::min(count - done, static_cast<int>(kReadSize));
        for (int i = 0; i < n; ++i) {
            codes[i] = kestrel::trace::ReceivedByte(bytes[done + i]);
        }
        AppendTraceCodes(codes, static_cast<std::size_t>(n));
        done += n;
    }
}

void CKestrelDoc::ReportCommEvents(DWORD eventWord) {
    namespace tr = kestrel::trace;
    using kestrel::engine::ForwardLineChange;
    StampArrival();
    // Each row flips its tracked bit, appends its own entries and forwards before the next row.
    if (eventWord & EV_CTS) {
        m_eventModemStatus ^= MS_CTS_ON;
        const bool on = (m_eventModemStatus & MS_CTS_ON) != 0;
        AppendTraceCode(on ? tr::kCtsOn : tr::kCtsOff);
        ForwardLineChange(*this, REQ_RTS, static_cast<BYTE>(m_eventModemStatus & MS_CTS_ON),
                          on ? tr::kRtsOn : tr::kRtsOff);
    }
    if (eventWord & EV_DSR) {
        m_eventModemStatus ^= MS_DSR_ON;
        const bool on = (m_eventModemStatus & MS_DSR_ON) != 0;
        AppendTraceCode(on ? tr::kDsrOn : tr::kDsrOff);
        ForwardLineChange(*this, REQ_DTR, static_cast<BYTE>(m_eventModemStatus & MS_DSR_ON),
                          on ? tr::kDtrOn : tr::kDtrOff);
    }
    if (eventWord & EV_ERR) {
        AppendTraceCode(tr::kErr);
    }
    if (eventWord & EV_RING) {
        m_eventModemStatus ^= MS_RING_ON;
        AppendTraceCode((m_eventModemStatus & MS_RING_ON) != 0 ? tr::kRiOn : tr::kRiOff);
    }
    if (eventWord & EV_RLSD) {
        m_eventModemStatus ^= MS_RLSD_ON;
        const TraceCode own = (m_eventModemStatus & MS_RLSD_ON) != 0 ? tr::kRlsdOn : tr::kRlsdOff;
        const TraceCode twice[2] = {own, own};
        AppendTraceCodes(twice, 2);
        // The target's DTR is set again to the tracked DSR state, not to carrier detect.
        const bool dsr = (m_eventModemStatus & MS_DSR_ON) != 0;
        ForwardLineChange(*this, REQ_DTR, static_cast<BYTE>(m_eventModemStatus & MS_DSR_ON),
                          dsr ? tr::kDtrOn : tr::kDtrOff);
    }
    if (eventWord & EV_BREAK) {
        const TraceCode twice[2] = {tr::kBrk, tr::kBrk};
        AppendTraceCodes(twice, 2);
        ForwardLineChange(*this, REQ_BREAK, 1, tr::kBrkForwarded);
    }
    if (eventWord == 0) {
        AppendTraceCode(tr::kNull);
    }
    if ((eventWord & EV_ERR) == 0) {
        ClearLineErrors();
    }
}

void CKestrelDoc::PollModemStatus(BOOL force) {
    DWORD status = 0;
    // A port without modem lines has none on.
    if (!GetCommModemStatus(m_port.hPort, &status) && GetLastError() != ERROR_NOT_SUPPORTED) {
        if (GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
            // On the reader thread the loop reports the loss; at connect the reader, started
            // next, finds it on its first poll.
            if (!g_pHost->IsUiThread()) {
                t_bPortLost = true;
            }
            return;
        }
        FatalError("GetCommModemStatus");
    }
    if (!force && status == m_modemStatus) {
        return;
    }
    if (g_pHost->IsUiThread()) {
        ShowModemStatus(status);
    } else {
        CKestrelDoc* doc = this;
        const DWORD connection = m_nConnection;
        g_pHost->PostToUiThread([doc, connection, status] {
            if (CKestrelDoc::IsLive(doc) && doc->m_nConnection == connection) {
                doc->ShowModemStatus(status);
            }
        });
    }
    m_modemStatus = status;
}

void CKestrelDoc::ShowModemStatus(DWORD modemStatus) {
    if (m_pView != nullptr) {
        m_pView->SetModemStatusChecks(modemStatus);
    }
}

void CKestrelDoc::ClearLineErrors() {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(m_port.hPort, &errors, &stat)) {
        if (GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
            if (!g_pHost->IsUiThread()) {
                t_bPortLost = true;
            }
            return;
        }
        FatalError("ClearCommError");
    }
}
