#include "platform/serial/termios/TermiosPort.h"

#include "platform/serial/termios/TermiosLineIoctl.h"

#include <cerrno>
#include <sys/ioctl.h>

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

} // namespace

std::shared_ptr<CCommPort> OpenTermiosPort(const std::string& path) {
    return CServicePort::Open(std::make_shared<CTermiosPort>(), path);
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
    if (LineIoctl(Fd(), TIOCMGET, &lines) == 0) {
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
    return ERROR_SUCCESS;
}

CTermiosPort::~CTermiosPort() {
    Shutdown();
}

void CTermiosPort::Shutdown() {
    EndOperations();
    StopService();
    // Waits for a SETBREAK still draining the output before the descriptor goes.
    std::unique_lock fdLock(m_csFd);
    if (m_bConfigured) {
        // TCSETS2, not tcsetattr: glibc's record would lose a rate outside the Bxxx table.
        SetLineTermios(Fd(), m_saved);
        if (m_bModemLines) {
            int raise = m_nSavedLines;
            int lower = (TIOCM_DTR | TIOCM_RTS) & ~m_nSavedLines;
            LineIoctl(Fd(), TIOCMBIS, &raise);
            LineIoctl(Fd(), TIOCMBIC, &lower);
        }
        m_bConfigured = false;
    }
    m_lock.Release();
}

BOOL CTermiosPort::GetState(DCB& dcb) {
    return Serve(true, [&](CCompletions& /*done*/) {
        SLineTermios t;
        if (const int error = GetLineTermios(Fd(), t)) {
            return ErrorOfDevice(error);
        }
        DCB held = m_dcb;
        TermiosToDcb(t, m_lock.IsPseudoTerminal(), held);
        held.DCBlength = sizeof(DCB);
        dcb = held;
        return ERROR_SUCCESS;
    });
}

BOOL CTermiosPort::SetState(const DCB& dcb) {
    return Serve(true, [&](CCompletions& /*done*/) { return ApplyState(dcb); });
}

DWORD CTermiosPort::ApplyState(const DCB& dcb) {
    SLineTermios current;
    if (const int error = GetLineTermios(Fd(), current)) {
        return ErrorOfDevice(error);
    }
    SLineTermios asked = current;
    if (const DWORD error = ApplyDcbToTermios(dcb, asked)) {
        return error;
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
        return error == 0 || error == EINVAL ? ERROR_INVALID_PARAMETER : ErrorOfDevice(error);
    }
    m_dcb = dcb;
    m_dcb.DCBlength = sizeof(DCB);
    m_dcb.fBinary = 1;

    if (m_bModemLines) {
        // RTS toggle (up only while sending) is approximated by holding it down; RTS handshake is
        // the kernel's. DTR handshake never gets here: the kernel has none and it is refused.
        int raise = 0;
        int lower = 0;
        (dcb.fDtrControl == DTR_CONTROL_DISABLE ? lower : raise) |= TIOCM_DTR;
        if (dcb.fRtsControl == RTS_CONTROL_ENABLE) {
            raise |= TIOCM_RTS;
        } else if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
            lower |= TIOCM_RTS;
        }
        if ((raise != 0 && LineIoctl(Fd(), TIOCMBIS, &raise) != 0) ||
            (lower != 0 && LineIoctl(Fd(), TIOCMBIC, &lower) != 0)) {
            if (!NoSuchIoctl(errno)) {
                return ErrorOfDevice(errno);
            }
            m_bModemLines = false;
        }
    }
    return ERROR_SUCCESS;
}

BOOL CTermiosPort::Setup(DWORD inQueue, DWORD /*outQueue*/) {
    // The kernel's queues have fixed sizes; the input size bounds how much decoded input this port
    // holds while no read asks for it.
    return Serve(false, [&](CCompletions& /*done*/) {
        if (inQueue > 0) {
            m_nRxCapacity = inQueue;
        }
        return ERROR_SUCCESS;
    });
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
        if (LineIoctl(Fd(), request, nullptr) != 0) {
            return Fail(ErrorOfDevice(errno));
        }
        return TRUE;
    }
    return Serve(true, [&](CCompletions& /*done*/) { return DriveLine(function); });
}

DWORD CTermiosPort::DriveLine(DWORD function) {
    int bits = 0;
    unsigned long request = TIOCMBIS;
    switch (function) {
    case SETXOFF:
    case SETXON:
        if (const int error = SuspendOutput(Fd(), function == SETXOFF)) {
            return ErrorOfDevice(error);
        }
        return ERROR_SUCCESS;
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
        return ERROR_INVALID_PARAMETER;
    }
    // A device without modem lines (a pty) has nothing to drive; that is not a failure.
    if (m_bModemLines && LineIoctl(Fd(), request, &bits) != 0) {
        if (!NoSuchIoctl(errno)) {
            return ErrorOfDevice(errno);
        }
        m_bModemLines = false;
    }
    return ERROR_SUCCESS;
}

BOOL CTermiosPort::GetModemStatus(DWORD& status) {
    return Serve(true, [&](CCompletions& /*done*/) {
        int lines = 0;
        if (m_bModemLines && LineIoctl(Fd(), TIOCMGET, &lines) != 0) {
            if (!NoSuchIoctl(errno)) {
                return ErrorOfDevice(errno);
            }
            m_bModemLines = false;
        }
        status = m_bModemLines ? ModemStatusOf(lines) : 0;
        return ERROR_SUCCESS;
    });
}

void CTermiosPort::SampleLines(CCompletions& done) {
    // Linux keeps no error state to clear and reports no line changes: the lines and counters are
    // compared with the last look.
    if (!m_bHungUp) {
        PollLineState(done);
    }
}

DWORD CTermiosPort::PurgeLink(bool input, bool output) {
    if (const int error = FlushLineQueues(Fd(), input, output)) {
        return ErrorOfDevice(error);
    }
    if (input) {
        DropRx();
        m_decoder.Reset();
        m_credit = {}; // their markers went with the flushed input
    }
    return ERROR_SUCCESS;
}

void CTermiosPort::AddQueueCounts(COMSTAT& stat) const {
    int queued = 0;
    if (ioctl(Fd(), TIOCINQ, &queued) == 0 && queued > 0) {
        stat.cbInQue += static_cast<DWORD>(queued);
    }
    if (ioctl(Fd(), TIOCOUTQ, &queued) == 0 && queued > 0) {
        stat.cbOutQue += static_cast<DWORD>(queued);
    }
}

} // namespace kestrel::platform
