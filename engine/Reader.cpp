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

using kestrel::trace::TraceCode;

namespace {

constexpr DWORD kReadSize = 512;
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

} // namespace

DWORD CKestrelDoc::ReaderThreadEntry(LPVOID param) {
    return static_cast<CKestrelDoc*>(param)->ReaderAndStatusProc();
}

DWORD CKestrelDoc::ReaderAndStatusProc() {
    t_bPortLost = false;
    const HANDLE hPort = m_port.hPort;
    const DWORD connection = m_nConnection;
    // Declared before the operations, so that it outlives them.
    BYTE buffer[kReadSize];
    COperation read(hPort, "CreateEvent (Reader Event)");
    COperation status(hPort, "CreateEvent (Status Event)");
    const HANDLE waitList[3] = {read.m_ov.hEvent, status.m_ov.hEvent, m_hThreadExitEvent};
    DWORD eventWord = 0;
    DWORD byteCount = 0;
    DWORD lastMask = 0xFFFFFFFFu;
    BOOL done = FALSE;

    const auto deliver = [&](DWORD count) {
        TraceReceivedBytes(buffer, static_cast<int>(count));
        kestrel::engine::ForwardReceivedBytes(*this, buffer, count);
    };

    PollModemStatus(TRUE);
    ClearLineErrors();

    while (!done && !t_bPortLost) {
        if (!read.m_bPending) {
            if (ReadFile(hPort, buffer, kReadSize, &byteCount, &read.m_ov)) {
                if (byteCount != 0) {
                    deliver(byteCount);
                }
            } else if (GetLastError() == ERROR_IO_PENDING) {
                read.m_bPending = TRUE;
            } else if (NoteLost(GetLastError())) {
                break;
            } else {
                FatalError("ReadFile in ReaderAndStatusProc");
            }
        }
        if (m_port.eventMask != lastMask) {
            lastMask = m_port.eventMask;
            if (!SetCommMask(hPort, lastMask)) {
                if (NoteLost(GetLastError())) {
                    break;
                }
                FatalError("SetCommMask");
            }
        }
        if (!status.m_bPending) {
            if (WaitCommEvent(hPort, &eventWord, &status.m_ov)) {
                ReportCommEvents(eventWord);
            } else if (GetLastError() == ERROR_IO_PENDING) {
                status.m_bPending = TRUE;
            } else if (NoteLost(GetLastError())) {
                break;
            } else {
                FatalError("WaitCommEvent");
            }
        }
        if (!read.m_bPending || !status.m_bPending) {
            continue;
        }
        const DWORD result = WaitForMultipleObjects(3, waitList, FALSE, kIdleMs);
        if (result == WAIT_OBJECT_0) {
            read.m_bPending = FALSE;
            if (GetOverlappedResult(hPort, &read.m_ov, &byteCount, FALSE)) {
                if (byteCount != 0) {
                    deliver(byteCount);
                }
            } else if (GetLastError() != ERROR_OPERATION_ABORTED && !NoteLost(GetLastError())) {
                FatalError("GetOverlappedResult (in Reader)");
            }
        } else if (result == WAIT_OBJECT_0 + 1) {
            status.m_bPending = FALSE;
            DWORD scratch = 0;
            if (GetOverlappedResult(hPort, &status.m_ov, &scratch, FALSE)) {
                ReportCommEvents(eventWord);
            } else if (GetLastError() != ERROR_OPERATION_ABORTED && !NoteLost(GetLastError())) {
                FatalError("GetOverlappedResult (in Reader)");
            }
        } else if (result == WAIT_OBJECT_0 + 2) {
            done = TRUE;
        } else if (result == WAIT_TIMEOUT) {
            PollModemStatus(FALSE);
            ClearLineErrors();
        } else {
            FatalError("WaitForMultipleObjects(Reader & Status handles)");
        }
    }

    if (t_bPortLost) {
        // Nothing more is asked of a vanished device. The user-interface thread disconnects the
        // port, and the exit event it sets then is all this thread still waits for.
        read.Finish();
        status.Finish();
        PostPortLost(this, connection);
        if (WaitForSingleObject(m_hThreadExitEvent, INFINITE) != WAIT_OBJECT_0) {
            FatalError("WaitForMultipleObjects(Reader & Status handles)");
        }
    }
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
    if (!GetCommModemStatus(m_port.hPort, &status)) {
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
