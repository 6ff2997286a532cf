#include "engine/Forwarding.h"
#include "engine/Host.h"
#include "engine/KestrelDoc.h"
#include "platform/ports/PortDiagnosis.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string>

namespace {

// The user-interface thread waits for workers in slices of this length, so that a worker's fatal
// error (which the worker hands over and then blocks on) is shown within one slice.
constexpr DWORD kWaitSliceMs = 100;

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// One count for every document, so a connection number never repeats in the process.
std::atomic<DWORD> g_nConnections{0};

// WaitForMultipleObjects for the user-interface thread: the same results, but a pending fatal
// error of a worker ends the process between slices instead of waiting out the time-out.
DWORD WaitWatchingFatal(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (;;) {
        DWORD slice = kWaitSliceMs;
        bool last = false;
        if (timeoutMs != INFINITE) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            const DWORD remaining =
                elapsed >= timeoutMs ? 0 : timeoutMs - static_cast<DWORD>(elapsed);
            last = remaining <= kWaitSliceMs;
            slice = std::min(slice, remaining);
        }
        const DWORD result = WaitForMultipleObjects(count, handles, waitAll, slice);
        if (result != WAIT_TIMEOUT) {
            return result;
        }
        CKestrelDoc::RunPendingFatalError();
        if (last) {
            return WAIT_TIMEOUT;
        }
    }
}

void CloseAndClear(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

} // namespace

HANDLE CKestrelDoc::OpenPort() {
    if (m_pView != nullptr) {
        m_pView->OnSelchangeSettings();
    }
    m_port.hPort =
        CreateFileA(m_portName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (m_port.hPort == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        g_pHost->PortMessageBox(m_pView, "Unable to open port",
                                kestrel::platform::ExplainOpenFailure(m_portName, error));
        return nullptr;
    }
    if (!GetCommTimeouts(m_port.hPort, &m_port.savedTimeouts)) {
        FatalError("GetCommTimeouts");
    }
    // Connect raises both lines, so the settings are applied with both up.
    m_bDtr.store(true, std::memory_order_relaxed);
    m_bRts.store(true, std::memory_order_relaxed);
    // A device that goes away while connecting (an adapter pulled out, a server that closes
    // right after answering the settings) is lost like one that goes later: the message, never
    // the fatal path. Nothing but the handle is left to undo: a refused SetCommState leaves the
    // port as it was, and a lost device has nothing to restore.
    const auto giveUp = [this](bool lost) -> HANDLE {
        CloseHandle(m_port.hPort);
        m_port.hPort = INVALID_HANDLE_VALUE;
        m_bDtr.store(false, std::memory_order_relaxed);
        m_bRts.store(false, std::memory_order_relaxed);
        if (lost) {
            g_pHost->PortMessageBox(m_pView, "Lost connection to port",
                                    kestrel::platform::ExplainLostPort(m_portName));
        } else {
            g_pHost->PortMessageBox(m_pView, "Unable to apply port settings",
                                    RefusedSettingsText());
        }
        return nullptr;
    };
    if (!ApplySettings()) {
        return giveUp(GetLastError() == ERROR_DEVICE_NOT_CONNECTED);
    }
    SetupComm(m_port.hPort, 2048, 1024);
    static constexpr struct {
        DWORD function;
        const char* step;
    } kRaise[] = {{SETDTR, "EscapeCommFunction (SETDTR)"}, {SETRTS, "EscapeCommFunction (SETRTS)"}};
    for (const auto& raise : kRaise) {
        if (!EscapeCommFunction(m_port.hPort, raise.function)) {
            if (GetLastError() != ERROR_DEVICE_NOT_CONNECTED) {
                FatalError(raise.step);
            }
            return giveUp(true);
        }
    }
    PollModemStatus(TRUE);
    m_eventModemStatus = m_modemStatus;
    // Before the reader starts, so that the marker stands before every byte of this connection.
    AppendTraceMarker(m_bLostSinceConnect ? kestrel::trace::kMarkReconnected
                                          : kestrel::trace::kMarkConnected,
                      ConnectionDetail());
    m_bLostSinceConnect = false;
    StartWorkers();
    {
        CCriticalSectionLock lock(g_linkLock);
        m_port.connected = TRUE;
    }
    return m_port.hPort;
}

BOOL CKestrelDoc::ApplySettings() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(m_port.hPort, &dcb)) {
        if (GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
            return FALSE;
        }
        FatalError("GetCommState");
    }
    dcb.BaudRate = m_port.baudRate;
    dcb.ByteSize = m_port.byteSize;
    dcb.Parity = m_port.parity;
    dcb.StopBits = m_port.stopBits;
    dcb.EvtChar = (m_port.eventMask & EV_RXFLAG) != 0 ? m_port.flagChar : char{0};
    dcb.fDtrControl = m_port.dtrControl & 3;
    dcb.fRtsControl = m_port.rtsControl & 3;
    // A line the user lowered stays down when other settings change: an enabled line is raised
    // by SetCommState.
    if (m_port.dtrControl == DTR_CONTROL_ENABLE && !DtrState()) {
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
    }
    if (m_port.rtsControl == RTS_CONTROL_ENABLE && !RtsState()) {
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
    }
    dcb.fOutxCtsFlow = m_port.outxCtsFlow & 1;
    dcb.fOutxDsrFlow = m_port.outxDsrFlow & 1;
    dcb.fDsrSensitivity = m_port.dsrSensitivity & 1;
    dcb.fOutX = m_port.outX & 1;
    dcb.fInX = m_port.inX & 1;
    dcb.fTXContinueOnXoff = m_port.txContinueOnXoff & 1;
    dcb.XonChar = m_port.xonChar;
    dcb.XoffChar = m_port.xoffChar;
    dcb.XonLim = m_port.xonLimit;
    dcb.XoffLim = m_port.xoffLimit;
    dcb.fParity = TRUE;
    if (!SetCommState(m_port.hPort, &dcb)) {
        // A combination the device cannot take (1.5 stop bits with 8 data bits, baud 0 from a
        // list with no selection) is the user's to correct, not a reason to lose every trace;
        // nor is a device that went away.
        if (GetLastError() == ERROR_INVALID_PARAMETER ||
            GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
            return FALSE;
        }
        FatalError("SetCommState");
    }
    if (!SetCommTimeouts(m_port.hPort, &m_port.portTimeouts)) {
        FatalError("SetCommTimeouts");
    }
    return TRUE;
}

void CKestrelDoc::ApplyConnectedSettings() {
    if (!m_port.connected || ApplySettings()) {
        return;
    }
    if (GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
        OnPortLost(m_nConnection); // as the reader would report it
        return;
    }
    // Disconnected before the box goes up, so that the window shows the port as it is while the
    // user reads the message.
    ShutdownPort(false);
    if (m_pView != nullptr) {
        m_pView->OnPortDisconnected();
    }
    g_pHost->PortMessageBox(m_pView, "Unable to apply port settings", RefusedSettingsText());
}

std::string CKestrelDoc::RefusedSettingsText() const {
    using kestrel::platform::RefusedFlow;
    static_assert(static_cast<BYTE>(RefusedFlow::RtsCts) == FLOW_RTSCTS &&
                  static_cast<BYTE>(RefusedFlow::DsrDtr) == FLOW_DSRDTR &&
                  static_cast<BYTE>(RefusedFlow::XonXoff) == FLOW_XONXOFF);
    return kestrel::platform::ExplainRefusedSettings(m_portName, m_port.baudRate, m_port.byteSize,
                                                     m_port.parity, m_port.stopBits,
                                                     static_cast<RefusedFlow>(m_port.flowControl));
}

void CKestrelDoc::StartWorkers() {
    m_nConnection = ++g_nConnections;
    // A writer of an earlier connection that died before StartWorkers saw its signal must not
    // make this one look ready.
    ResetEvent(m_hWriterReadyEvent);
    DWORD threadId = 0;
    m_port.hReaderThread = CreateThread(nullptr, 0, ReaderThreadEntry, this, 0, &threadId);
    if (m_port.hReaderThread == nullptr) {
        FatalError("CreateThread(Reader/Status)");
    }
    m_port.hWriterThread = CreateThread(nullptr, 0, WriterThreadEntry, this, 0, &threadId);
    if (m_port.hWriterThread == nullptr) {
        FatalError("CreateThread (Writer)");
    }
    // With the writer's handle in the wait, a writer that ended without getting ready is noticed
    // rather than waited for forever.
    const HANDLE ready[2] = {m_hWriterReadyEvent, m_port.hWriterThread};
    switch (WaitWatchingFatal(2, ready, FALSE, INFINITE)) {
    case WAIT_OBJECT_0:
        return;
    case WAIT_OBJECT_0 + 1:
        FatalError("CreateThread (Writer)");
    default:
        FatalError("WaitForMultipleObjects");
    }
}

DWORD CKestrelDoc::StopWorkers(DWORD timeoutMs) {
    const HANDLE threads[2] = {m_port.hReaderThread, m_port.hWriterThread};
    SetEvent(m_hThreadExitEvent);
    DWORD result = WaitWatchingFatal(2, threads, TRUE, timeoutMs);
    if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) {
        result = 0;
    } else if (result == WAIT_TIMEOUT) {
        if (WaitForSingleObject(threads[0], 0) == WAIT_TIMEOUT) {
            g_pHost->DebugOutput("Reader/Status Thread didn't exit.\n\r");
        }
        if (WaitForSingleObject(threads[1], 0) == WAIT_TIMEOUT) {
            g_pHost->DebugOutput("Writer Thread didn't exit.\n\r");
        }
    } else {
        FatalError("WaitForMultipleObjects");
    }
    ResetEvent(m_hThreadExitEvent);
    return result;
}

BOOL CKestrelDoc::ClosePort() {
    if (!m_port.connected) {
        return FALSE;
    }
    ShutdownPort(false);
    return TRUE;
}

void CKestrelDoc::ShutdownPort(bool bDeviceLost) {
    {
        // From here on no linked source forwards to this port: readers test the flag under the
        // same lock before every forwarding step.
        CCriticalSectionLock lock(g_linkLock);
        m_port.connected = FALSE;
    }
    // A source waiting for room in this port's queue gives up now rather than at the writer's end.
    kestrel::engine::NotifyForwardingRoom(*this);
    if (StopWorkers(m_nCloseTimeoutMs) != 0) {
        FatalError("Error closing port.");
    }
    // A device that vanished (unplugged, far end of a pty closed) has nothing left to restore:
    // that failure is not fatal, even when the user disconnects before the reader's report of
    // the loss has been handled. After a reported loss no failure of these steps is fatal.
    const auto restored = [this, bDeviceLost](BOOL ok, const char* step) {
        if (ok) {
            return;
        }
        const DWORD error = GetLastError();
        if (!bDeviceLost && error != ERROR_DEVICE_NOT_CONNECTED) {
            FatalError(step);
        }
        g_pHost->DebugOutput(std::string(step) + " failed on lost port " + m_portName + " (" +
                             std::to_string(error) + ")\n");
    };
    restored(EscapeCommFunction(m_port.hPort, CLRDTR), "EscapeCommFunction(CLRDTR)");
    restored(SetCommTimeouts(m_port.hPort, &m_port.savedTimeouts),
             "SetCommTimeouts (Restoration to original)");
    restored(PurgeComm(m_port.hPort, kPurgeAll), "PurgeComm");
    CloseAndClear(m_port.hPort);
    CloseAndClear(m_port.hReaderThread);
    CloseAndClear(m_port.hWriterThread);
    m_bDtr.store(false, std::memory_order_relaxed);
    m_bRts.store(false, std::memory_order_relaxed);
    // The workers have ended: the marker follows the connection's last entry.
    AppendTraceMarker(bDeviceLost ? kestrel::trace::kMarkLost : kestrel::trace::kMarkDisconnected);
}

std::string CKestrelDoc::ConnectionDetail() const {
    static constexpr char kParities[] = "NOEMS";
    static constexpr const char* kStopBits[] = {"1", "1.5", "2"};
    std::string detail = std::to_string(m_port.baudRate) + " " + std::to_string(m_port.byteSize);
    detail += m_port.parity < sizeof kParities - 1 ? kParities[m_port.parity] : '?';
    detail += m_port.stopBits < std::size(kStopBits) ? kStopBits[m_port.stopBits] : "?";
    return detail;
}

void CKestrelDoc::OnPortLost(DWORD connection) {
    if (!m_port.connected || connection != m_nConnection) {
        return;
    }
    ShutdownPort(true);
    m_bLostSinceConnect = true;
    if (m_pView != nullptr) {
        m_pView->OnPortDisconnected();
    }
    g_pHost->PortMessageBox(m_pView, "Lost connection to port",
                            kestrel::platform::ExplainLostPort(m_portName));
}

void CKestrelDoc::PostPortLost(CKestrelDoc* doc, DWORD connection) {
    g_pHost->PostToUiThread([doc, connection] {
        if (IsLive(doc)) {
            doc->OnPortLost(connection);
        }
    });
}
