#include "engine/Forwarding.h"
#include "engine/Host.h"
#include "engine/KestrelDoc.h"
#include "platform/ports/PortDiagnosis.h"
#include "platform/serial/rfc2217/Rfc2217Port.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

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

// Connect raises DTR, then RTS.
constexpr struct {
    DWORD function;
    const char* step;
} kRaise[] = {{SETDTR, "EscapeCommFunction (SETDTR)"}, {SETRTS, "EscapeCommFunction (SETRTS)"}};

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
    for (const auto& raise : kRaise) {
        // A port without modem lines (a pty behind a COM port, some USB adapters) says the
        // line is not supported: it is used without it.
        if (!EscapeCommFunction(m_port.hPort, raise.function) &&
            GetLastError() != ERROR_NOT_SUPPORTED) {
            if (GetLastError() != ERROR_DEVICE_NOT_CONNECTED) {
                FatalError(raise.step);
            }
            return giveUp(true);
        }
    }
    return CompleteOpen();
}

HANDLE CKestrelDoc::CompleteOpen() {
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

// ---- A remote port's Connect off the user-interface thread --------------------------------------

// Shared by the user-interface thread and the attempt's thread. The thread reads only what is set
// before it starts (and the remote attempt, which is its own to share) and writes the outcome
// before it ends; the user-interface thread reads the outcome only once the thread has ended.
struct CKestrelDoc::SConnectAttempt {
    enum class EOutcome { Open, OpenFailed, Refused, Lost, Cancelled };

    explicit SConnectAttempt(kestrel::platform::CRemoteAttempt::Clock::time_point deadline)
        : remote(deadline) {}

    CKestrelDoc* pDoc = nullptr; // only handed back to the user-interface thread, never used here
    std::string portName;
    PortInfo settings; // the document's, as they were at the start
    std::function<void(bool connected)> done;
    kestrel::platform::CRemoteAttempt remote;
    HANDLE hThread = nullptr;

    EOutcome outcome = EOutcome::Cancelled;
    DWORD dwOpenError = ERROR_SUCCESS;   // OpenFailed: CreateFileA's error
    HANDLE hPort = INVALID_HANDLE_VALUE; // Open: the port, set up, lines raised
    COMMTIMEOUTS savedTimeouts{};        // Open: as found
};

namespace {

// Waits for the attempt's thread to end and lets its handle go. User-interface thread.
void AwaitThread(HANDLE& thread) {
    if (thread == nullptr) {
        return;
    }
    if (WaitWatchingFatal(1, &thread, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CKestrelDoc::FatalError("WaitForSingleObject (Connect)");
    }
    CloseAndClear(thread);
}

} // namespace

bool CKestrelDoc::BeginOpenPort(std::function<void(bool connected)> done) {
    if (!kestrel::platform::IsRemotePortName(m_portName) || m_port.connected ||
        m_pConnecting != nullptr) {
        return false;
    }
    if (m_pView != nullptr) {
        m_pView->OnSelchangeSettings();
    }
    // The bound runs from here: the user's click.
    auto attempt = std::make_shared<SConnectAttempt>(std::chrono::steady_clock::now() +
                                                     kestrel::platform::Rfc2217ConnectLimit());
    attempt->pDoc = this;
    attempt->portName = m_portName;
    attempt->settings = m_port;
    attempt->done = std::move(done);
    // The thread's own reference, which it takes over and drops when it ends.
    auto* param = new std::shared_ptr<SConnectAttempt>(attempt);
    DWORD threadId = 0;
    attempt->hThread = CreateThread(nullptr, 0, ConnectThreadEntry, param, 0, &threadId);
    if (attempt->hThread == nullptr) {
        delete param;
        FatalError("CreateThread (Connect)");
    }
    m_pConnecting = std::move(attempt);
    return true;
}

void CKestrelDoc::CancelOpenPort() {
    if (m_pConnecting == nullptr) {
        return;
    }
    // Dropped first: the outcome the thread posts finds another attempt, or none, and does nothing.
    const std::shared_ptr<SConnectAttempt> attempt = std::move(m_pConnecting);
    m_pConnecting = nullptr;
    attempt->remote.Cancel();
    AwaitThread(attempt->hThread);
    if (attempt->outcome == SConnectAttempt::EOutcome::Open) {
        // It had got through before the cancel came: the port goes back as a disconnect leaves it,
        // quietly, since the user asked for nothing of it.
        EscapeCommFunction(attempt->hPort, CLRDTR);
        SetCommTimeouts(attempt->hPort, &attempt->savedTimeouts);
        CloseHandle(attempt->hPort);
    }
}

DWORD CKestrelDoc::ConnectThreadEntry(LPVOID param) {
    const std::shared_ptr<SConnectAttempt> attempt =
        std::move(*static_cast<std::shared_ptr<SConnectAttempt>*>(param));
    delete static_cast<std::shared_ptr<SConnectAttempt>*>(param);
    RunConnectAttempt(*attempt);
    // The document pointer is only compared here: a document deleted meanwhile is not live, and a
    // new one at its address is not running this attempt.
    g_pHost->PostToUiThread([doc = attempt->pDoc, attempt] {
        if (IsLive(doc)) {
            doc->FinishOpenPort(attempt);
        }
    });
    return 0;
}

void CKestrelDoc::RunConnectAttempt(SConnectAttempt& attempt) {
    using EOutcome = SConnectAttempt::EOutcome;
    // Every wait of the open and the settings on this thread keeps to the attempt's bound and
    // ends when it is cancelled.
    const kestrel::platform::CRemoteAttempt::CScope scope(&attempt.remote);
    const HANDLE port =
        CreateFileA(attempt.portName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        attempt.dwOpenError = GetLastError();
        attempt.outcome = attempt.remote.Cancelled() ? EOutcome::Cancelled : EOutcome::OpenFailed;
        return;
    }
    if (!GetCommTimeouts(port, &attempt.savedTimeouts)) {
        FatalError("GetCommTimeouts");
    }
    // As OpenPort: a refused setting leaves the port as it was and a lost one has nothing to
    // restore, so the handle is all there is to undo.
    const auto giveUp = [&](EOutcome outcome) {
        CloseHandle(port);
        attempt.outcome = attempt.remote.Cancelled() ? EOutcome::Cancelled : outcome;
    };
    // Both lines go up at Connect, so the settings are applied with both up.
    if (!ApplySettingsTo(port, attempt.settings, true, true)) {
        giveUp(GetLastError() == ERROR_DEVICE_NOT_CONNECTED ? EOutcome::Lost : EOutcome::Refused);
        return;
    }
    SetupComm(port, 2048, 1024);
    for (const auto& raise : kRaise) {
        if (!EscapeCommFunction(port, raise.function) && GetLastError() != ERROR_NOT_SUPPORTED) {
            if (GetLastError() != ERROR_DEVICE_NOT_CONNECTED) {
                FatalError(raise.step);
            }
            giveUp(EOutcome::Lost);
            return;
        }
    }
    attempt.hPort = port;
    attempt.outcome = EOutcome::Open;
}

void CKestrelDoc::FinishOpenPort(const std::shared_ptr<SConnectAttempt>& attempt) {
    if (attempt != m_pConnecting) {
        return; // cancelled
    }
    // The thread posts this as its last act: its end is at most a moment away.
    AwaitThread(attempt->hThread);
    m_pConnecting = nullptr;
    const std::function<void(bool)> done = std::move(attempt->done);
    const auto tell = [&done](bool connected) {
        if (done) {
            done(connected);
        }
    };
    using EOutcome = SConnectAttempt::EOutcome;
    switch (attempt->outcome) {
    case EOutcome::Open:
        m_port.hPort = attempt->hPort;
        m_port.savedTimeouts = attempt->savedTimeouts;
        m_bDtr.store(true, std::memory_order_relaxed);
        m_bRts.store(true, std::memory_order_relaxed);
        CompleteOpen();
        tell(true);
        return;
    case EOutcome::OpenFailed:
        tell(false);
        g_pHost->PortMessageBox(
            m_pView, "Unable to open port",
            kestrel::platform::ExplainOpenFailure(attempt->portName, attempt->dwOpenError));
        return;
    case EOutcome::Refused:
        tell(false);
        g_pHost->PortMessageBox(m_pView, "Unable to apply port settings",
                                RefusedSettingsText(attempt->portName, attempt->settings));
        return;
    case EOutcome::Lost:
        tell(false);
        g_pHost->PortMessageBox(m_pView, "Lost connection to port",
                                kestrel::platform::ExplainLostPort(attempt->portName));
        return;
    case EOutcome::Cancelled:
        tell(false); // only a cancel from elsewhere than CancelOpenPort gets here
        return;
    }
}

BOOL CKestrelDoc::ApplySettings() {
    return ApplySettingsTo(m_port.hPort, m_port, DtrState(), RtsState());
}

BOOL CKestrelDoc::ApplySettingsTo(HANDLE port, const PortInfo& settings, bool dtr, bool rts) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(port, &dcb)) {
        if (GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
            return FALSE;
        }
        FatalError("GetCommState");
    }
    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = settings.byteSize;
    dcb.Parity = settings.parity;
    dcb.StopBits = settings.stopBits;
    dcb.EvtChar = (settings.eventMask & EV_RXFLAG) != 0 ? settings.flagChar : char{0};
    dcb.fDtrControl = settings.dtrControl & 3;
    dcb.fRtsControl = settings.rtsControl & 3;
    // A line the user lowered stays down when other settings change: an enabled line is raised
    // by SetCommState.
    if (settings.dtrControl == DTR_CONTROL_ENABLE && !dtr) {
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
    }
    if (settings.rtsControl == RTS_CONTROL_ENABLE && !rts) {
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
    }
    dcb.fOutxCtsFlow = settings.outxCtsFlow & 1;
    dcb.fOutxDsrFlow = settings.outxDsrFlow & 1;
    dcb.fDsrSensitivity = settings.dsrSensitivity & 1;
    dcb.fOutX = settings.outX & 1;
    dcb.fInX = settings.inX & 1;
    dcb.fTXContinueOnXoff = settings.txContinueOnXoff & 1;
    dcb.XonChar = settings.xonChar;
    dcb.XoffChar = settings.xoffChar;
    dcb.XonLim = settings.xonLimit;
    dcb.XoffLim = settings.xoffLimit;
    dcb.fParity = TRUE;
    if (!SetCommState(port, &dcb)) {
        // A combination the device cannot take (1.5 stop bits with 8 data bits, baud 0 from a
        // list with no selection) is the user's to correct, not a reason to lose every trace;
        // nor is a device that went away, nor a Connect the user cancelled.
        if (GetLastError() == ERROR_INVALID_PARAMETER ||
            GetLastError() == ERROR_DEVICE_NOT_CONNECTED ||
            GetLastError() == ERROR_OPERATION_ABORTED) {
            return FALSE;
        }
        FatalError("SetCommState");
    }
    COMMTIMEOUTS timeouts = settings.portTimeouts;
    if (!SetCommTimeouts(port, &timeouts)) {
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
    return RefusedSettingsText(m_portName, m_port);
}

std::string CKestrelDoc::RefusedSettingsText(const std::string& portName,
                                             const PortInfo& settings) {
    using kestrel::platform::RefusedFlow;
    static_assert(static_cast<BYTE>(RefusedFlow::RtsCts) == FLOW_RTSCTS &&
                  static_cast<BYTE>(RefusedFlow::DsrDtr) == FLOW_DSRDTR &&
                  static_cast<BYTE>(RefusedFlow::XonXoff) == FLOW_XONXOFF);
    return kestrel::platform::ExplainRefusedSettings(
        portName, settings.baudRate, settings.byteSize, settings.parity, settings.stopBits,
        static_cast<RefusedFlow>(settings.flowControl));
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
    CancelOpenPort();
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
    // A port without modem lines has no DTR to lower.
    const BOOL lowered = EscapeCommFunction(m_port.hPort, CLRDTR);
    restored(lowered || GetLastError() == ERROR_NOT_SUPPORTED, "EscapeCommFunction(CLRDTR)");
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
