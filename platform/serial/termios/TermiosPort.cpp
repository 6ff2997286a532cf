#include "platform/serial/termios/TermiosPort.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <system_error>

namespace kestrel::platform {
namespace {

bool NoSuchIoctl(int error) {
    return error == ENOTTY || error == EINVAL;
}

bool IsHangUpError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

DWORD ErrorOfDevice(int error) {
    return IsHangUpError(error) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace

std::shared_ptr<CCommPort> OpenTermiosPort(const std::string& path) {
    return CTermiosPort::Open(path);
}

std::shared_ptr<CCommPort> CTermiosPort::Open(const std::string& path) {
    auto port = std::make_shared<CTermiosPort>();
    const DWORD error = port->Initialise(path);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    return port;
}

DWORD CTermiosPort::Initialise(const std::string& path) {
    const DWORD error = m_lock.Acquire(path);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (GetLineTermios(Fd(), m_saved) != 0) {
        return ERROR_NOT_SUPPORTED;
    }
    int lines = 0;
    if (ioctl(Fd(), TIOCMGET, &lines) == 0) {
        m_nSavedLines = lines & (TIOCM_DTR | TIOCM_RTS);
        m_dwLines = ModemStatusOf(lines);
    } else {
        m_bModemLines = false;
    }
    m_bCounters = ReadCounters(m_counters) == 0;

    // Until the first SetState the port keeps the device's own rate and word format, in raw mode.
    m_dcb.DCBlength = sizeof(DCB);
    m_dcb.fDtrControl = DTR_CONTROL_ENABLE;
    m_dcb.fRtsControl = RTS_CONTROL_ENABLE;
    m_dcb.XonLim = 2048;
    m_dcb.XoffLim = 512;
    TermiosToDcb(m_saved, false, m_dcb);
    // A tty comes with IXON on for terminal use; on a data line 0x11 and 0x13 are bytes like any
    // other until software flow control is asked for.
    m_dcb.fOutX = 0;
    m_dcb.fInX = 0;
    if (m_dcb.BaudRate == 0) {
        m_dcb.BaudRate = 9600; // B0 means "hang up", not a rate to keep
    }
    SLineTermios raw = m_saved;
    if (ApplyDcbToTermios(m_dcb, raw) != ERROR_SUCCESS || SetLineTermios(Fd(), raw) != 0) {
        return ERROR_GEN_FAILURE;
    }
    m_bConfigured = true;

    m_hWake.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_hWake.IsValid()) {
        return ERROR_GEN_FAILURE;
    }
    try {
        m_thread = std::thread(&CTermiosPort::ServiceLoop, this);
    } catch (const std::system_error&) {
        return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
}

CTermiosPort::~CTermiosPort() {
    Shutdown();
}

void CTermiosPort::OnClose() {
    Shutdown();
}

void CTermiosPort::Shutdown() {
    {
        CCompletions done;
        std::lock_guard lock(m_csState);
        m_bClosed = true;
        AbortReads(ERROR_OPERATION_ABORTED, done);
        AbortWrites(ERROR_OPERATION_ABORTED, done);
        AbortWait(ERROR_OPERATION_ABORTED, done);
    }
    if (m_thread.joinable()) {
        Wake();
        m_thread.join();
    }
    // Waits for a SETBREAK still draining the output before the descriptor goes.
    std::unique_lock fdLock(m_csFd);
    if (m_bConfigured) {
        // TCSETS2, not tcsetattr: glibc's record would lose a rate outside the Bxxx table.
        SetLineTermios(Fd(), m_saved);
        if (m_bModemLines) {
            int raise = m_nSavedLines;
            int lower = (TIOCM_DTR | TIOCM_RTS) & ~m_nSavedLines;
            ioctl(Fd(), TIOCMBIS, &raise);
            ioctl(Fd(), TIOCMBIC, &lower);
        }
        m_bConfigured = false;
    }
    m_lock.Release();
}

bool CTermiosPort::CheckUsable(bool needsDevice) {
    if (m_bClosed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (needsDevice && m_bHungUp) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    return true;
}

BOOL CTermiosPort::GetState(DCB& dcb) {
    std::lock_guard lock(m_csState);
    if (!CheckUsable(true)) {
        return FALSE;
    }
    SLineTermios t;
    if (const int error = GetLineTermios(Fd(), t)) {
        return Fail(ErrorOfDevice(error));
    }
    DCB held = m_dcb;
    TermiosToDcb(t, m_lock.IsPseudoTerminal(), held);
    held.DCBlength = sizeof(DCB);
    dcb = held;
    return TRUE;
}

BOOL CTermiosPort::SetState(const DCB& dcb) {
    std::lock_guard lock(m_csState);
    if (!CheckUsable(true)) {
        return FALSE;
    }
    SLineTermios current;
    if (const int error = GetLineTermios(Fd(), current)) {
        return Fail(ErrorOfDevice(error));
    }
    SLineTermios asked = current;
    if (const DWORD error = ApplyDcbToTermios(dcb, asked)) {
        return Fail(error);
    }
    // Drivers clamp or round what they cannot do and still report success, so only reading the
    // record back tells a refused setting. A pty stores the rate, stop bits and parity kind but
    // forces 8 data bits and no parity: it carries no real line, so its word format is taken as
    // nominal (the port reports the one asked for) and the engine can still connect to it with,
    // say, 7 data bits and odd parity.
    SLineTermios got;
    int error = SetLineTermios(Fd(), asked);
    if (error == 0) {
        error = GetLineTermios(Fd(), got);
    }
    if (error != 0 || !DriverKeptSettings(asked, got, m_lock.IsPseudoTerminal())) {
        SetLineTermios(Fd(), current);
        return Fail(error == 0 || error == EINVAL ? ERROR_INVALID_PARAMETER : ErrorOfDevice(error));
    }
    m_dcb = dcb;
    m_dcb.DCBlength = sizeof(DCB);
    m_dcb.fBinary = 1;

    if (m_bModemLines) {
        // DTR handshake has no kernel support: the line is simply held up. RTS toggle (up only
        // while sending) is approximated by holding it down; RTS handshake is the kernel's.
        int raise = 0;
        int lower = 0;
        (dcb.fDtrControl == DTR_CONTROL_DISABLE ? lower : raise) |= TIOCM_DTR;
        if (dcb.fRtsControl == RTS_CONTROL_ENABLE) {
            raise |= TIOCM_RTS;
        } else if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
            lower |= TIOCM_RTS;
        }
        if ((raise != 0 && ioctl(Fd(), TIOCMBIS, &raise) != 0) ||
            (lower != 0 && ioctl(Fd(), TIOCMBIC, &lower) != 0)) {
            if (!NoSuchIoctl(errno)) {
                return Fail(ErrorOfDevice(errno));
            }
            m_bModemLines = false;
        }
    }
    return TRUE;
}

BOOL CTermiosPort::GetTimeouts(COMMTIMEOUTS& timeouts) {
    std::lock_guard lock(m_csState);
    if (!CheckUsable(false)) {
        return FALSE;
    }
    timeouts = m_timeouts;
    return TRUE;
}

BOOL CTermiosPort::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(false)) {
            return FALSE;
        }
        m_timeouts = timeouts;
    }
    Wake();
    return TRUE;
}

BOOL CTermiosPort::Setup(DWORD inQueue, DWORD /*outQueue*/) {
    // The kernel's queues have fixed sizes; the input size bounds how much decoded input this port
    // holds while no read asks for it.
    std::lock_guard lock(m_csState);
    if (!CheckUsable(false)) {
        return FALSE;
    }
    if (inQueue > 0) {
        m_nRxCapacity = inQueue;
    }
    return TRUE;
}

BOOL CTermiosPort::Escape(DWORD function) {
    if (function == SETBREAK || function == CLRBREAK) {
        // TIOCSBRK first waits for the output to drain, so neither lock of the state is held: the
        // service thread must go on completing writes meanwhile.
        std::shared_lock fdLock(m_csFd);
        {
            std::lock_guard lock(m_csState);
            if (!CheckUsable(true)) {
                return FALSE;
            }
        }
        const unsigned long request = function == SETBREAK ? TIOCSBRK : TIOCCBRK;
        if (RetryEintr([&] { return ioctl(Fd(), request); }) != 0) {
            return Fail(ErrorOfDevice(errno));
        }
        return TRUE;
    }
    std::lock_guard lock(m_csState);
    if (!CheckUsable(true)) {
        return FALSE;
    }
    int bits = 0;
    unsigned long request = TIOCMBIS;
    switch (function) {
    case SETXOFF:
    case SETXON:
        if (const int error = SuspendOutput(Fd(), function == SETXOFF)) {
            return Fail(ErrorOfDevice(error));
        }
        return TRUE;
    case SETRTS:
    case CLRRTS:
        bits = TIOCM_RTS;
        request = function == SETRTS ? TIOCMBIS : TIOCMBIC;
        break;
    case SETDTR:
    case CLRDTR:
        bits = TIOCM_DTR;
        request = function == SETDTR ? TIOCMBIS : TIOCMBIC;
        break;
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A device without modem lines (a pty) has nothing to drive; that is not a failure.
    if (m_bModemLines && ioctl(Fd(), request, &bits) != 0) {
        if (!NoSuchIoctl(errno)) {
            return Fail(ErrorOfDevice(errno));
        }
        m_bModemLines = false;
    }
    return TRUE;
}

BOOL CTermiosPort::Purge(DWORD flags) {
    CCompletions done;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(true)) {
            return FALSE;
        }
        if (flags & PURGE_TXABORT) {
            AbortWrites(ERROR_OPERATION_ABORTED, done);
        }
        if (flags & PURGE_RXABORT) {
            AbortReads(ERROR_OPERATION_ABORTED, done);
        }
        const bool rxClear = (flags & PURGE_RXCLEAR) != 0;
        if (const int error = FlushLineQueues(Fd(), rxClear, (flags & PURGE_TXCLEAR) != 0)) {
            return Fail(ErrorOfDevice(error));
        }
        if (rxClear) {
            m_rxData.clear();
            m_nRxHead = 0;
            m_decoder.Reset();
            m_credit = {}; // their markers went with the flushed input
        }
    }
    return TRUE;
}

BOOL CTermiosPort::Cancel(OVERLAPPED* ov) {
    CCompletions done;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(false)) {
            return FALSE;
        }
        for (auto it = m_reads.begin(); it != m_reads.end();) {
            if (ov == nullptr || it->pOv == ov) {
                done.Add(it->pOv, ERROR_OPERATION_ABORTED, 0);
                it = m_reads.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_writes.begin(); it != m_writes.end();) {
            if (ov == nullptr || it->pOv == ov) {
                done.Add(it->pOv, ERROR_OPERATION_ABORTED, it->nDone);
                it = m_writes.erase(it);
            } else {
                ++it;
            }
        }
        if (m_wait && (ov == nullptr || m_wait->pOv == ov)) {
            AbortWait(ERROR_OPERATION_ABORTED, done);
        }
    }
    if (done.Empty()) {
        return Fail(ERROR_NOT_FOUND);
    }
    Wake();
    return TRUE;
}

BOOL CTermiosPort::SetMask(DWORD mask) {
    CCompletions done;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(false)) {
            return FALSE;
        }
        // Events from before the new mask are not reported under it: take the lines' state now as
        // the base for later changes.
        if (!m_bHungUp) {
            PollLineState(done);
        }
        m_dwMask = mask;
        m_dwEventsSeen = 0;
        if (m_wait) {
            *m_wait->pWord = 0;
            done.Add(m_wait->pOv, ERROR_SUCCESS, 0);
            m_wait.reset();
        }
    }
    Wake();
    return TRUE;
}

BOOL CTermiosPort::GetMask(DWORD& mask) {
    std::lock_guard lock(m_csState);
    if (!CheckUsable(false)) {
        return FALSE;
    }
    mask = m_dwMask;
    return TRUE;
}

BOOL CTermiosPort::GetModemStatus(DWORD& status) {
    std::lock_guard lock(m_csState);
    if (!CheckUsable(true)) {
        return FALSE;
    }
    int lines = 0;
    if (m_bModemLines && ioctl(Fd(), TIOCMGET, &lines) != 0) {
        if (!NoSuchIoctl(errno)) {
            return Fail(ErrorOfDevice(errno));
        }
        m_bModemLines = false;
    }
    status = m_bModemLines ? ModemStatusOf(lines) : 0;
    return TRUE;
}

BOOL CTermiosPort::ClearError(DWORD* errors, COMSTAT* stat) {
    CCompletions done;
    {
        std::lock_guard lock(m_csState);
        if (!CheckUsable(true)) {
            return FALSE;
        }
        // Linux keeps no error state to clear: the counters are compared with the last look and the
        // bits gathered since the last call are handed out and forgotten.
        PollLineState(done);
        if (errors != nullptr) {
            *errors = m_dwErrors;
        }
        m_dwErrors = 0;
        if (stat != nullptr) {
            *stat = COMSTAT{};
            int queued = 0;
            stat->cbInQue = static_cast<DWORD>(RxCount());
            if (ioctl(Fd(), TIOCINQ, &queued) == 0 && queued > 0) {
                stat->cbInQue += static_cast<DWORD>(queued);
            }
            for (const SWrite& w : m_writes) {
                stat->cbOutQue += w.nSize - w.nDone;
            }
            if (ioctl(Fd(), TIOCOUTQ, &queued) == 0 && queued > 0) {
                stat->cbOutQue += static_cast<DWORD>(queued);
            }
        }
    }
    return TRUE;
}

} // namespace kestrel::platform
