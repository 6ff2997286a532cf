#include "platform/serial/rfc2217/Rfc2217Port.h"

#include "platform/serial/core/LineSettings.h"
#include "platform/serial/rfc2217/Rfc2217Connect.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace kestrel::platform {
namespace {

// Parity and stop codes of the option against the DCB's.
BYTE ParityCodeOf(BYTE parity) {
    return static_cast<BYTE>(parity + 1); // none, odd, even, mark, space
}
BYTE ParityOfCode(BYTE code) {
    return code >= 1 && code <= 5 ? static_cast<BYTE>(code - 1) : NOPARITY;
}
BYTE StopCodeOf(BYTE stopBits) {
    return stopBits == ONESTOPBIT ? 1 : stopBits == TWOSTOPBITS ? 2 : 3;
}
BYTE StopBitsOfCode(BYTE code) {
    return code == 2 ? TWOSTOPBITS : code == 3 ? ONE5STOPBITS : ONESTOPBIT;
}

// The SET-CONTROL value of a line or break escape; 0 for one the option has no command for.
BYTE ControlOf(DWORD function) {
    static constexpr struct {
        DWORD function;
        BYTE control;
    } controls[] = {{SETRTS, comport::kRtsOn},     {CLRRTS, comport::kRtsOff},
                    {SETDTR, comport::kDtrOn},     {CLRDTR, comport::kDtrOff},
                    {SETBREAK, comport::kBreakOn}, {CLRBREAK, comport::kBreakOff}};
    for (const auto& c : controls) {
        if (c.function == function) {
            return c.control;
        }
    }
    return 0;
}

} // namespace

std::shared_ptr<CCommPort> OpenRfc2217Port(const std::string& name) {
    return CServicePort::Open(std::make_shared<CRfc2217Port>(), name);
}

DWORD CRfc2217Port::Initialise(const std::string& name) {
    SRemoteAddress address;
    if (!ParseRemotePortName(name, address)) {
        return ERROR_INVALID_NAME;
    }
    const auto deadline = Clock::now() + kConnectTimeLimit;
    if (const DWORD error = ConnectRemote(address, deadline, m_hSocket)) {
        return error;
    }
    m_dcb.DCBlength = sizeof(DCB);
    m_dcb.BaudRate = 9600;
    m_dcb.fBinary = 1;
    m_dcb.ByteSize = 8;
    m_dcb.fDtrControl = DTR_CONTROL_ENABLE;
    m_dcb.fRtsControl = RTS_CONTROL_ENABLE;
    m_dcb.XonLim = 2048;
    m_dcb.XoffLim = 512;
    if (const DWORD error = Negotiate(deadline)) {
        return error;
    }
    // The server's own settings, so that GetState reports them until the first SetState; and
    // the line levels, without events until a mask asks for them.
    for (int i = 0; i < kAnswers; ++i) {
        SendSetting(i, 0);
    }
    SendLineMasks();
    return ERROR_SUCCESS;
}

// Runs on the opening thread, before the service thread exists. Payload that comes early is
// kept as received input.
DWORD CRfc2217Port::Negotiate(Clock::time_point deadline) {
    m_proto.Start();
    CCompletions none;
    while (!(m_proto.ComPortAgreed() && m_proto.Settled())) {
        if (!FlushOutput(none)) {
            return ERROR_NOT_SUPPORTED;
        }
        if (m_proto.ComPortRefused()) {
            return ERROR_NOT_SUPPORTED;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // A server that agreed to the com port option but left another request unanswered
            // is taken as it stands.
            return m_proto.ComPortAgreed() ? ERROR_SUCCESS : ERROR_TIMEOUT;
        }
        pollfd p{m_hSocket.Get(), static_cast<short>(POLLIN | (Unsent() > 0 ? POLLOUT : 0)), 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) {
            return ERROR_GEN_FAILURE;
        }
        if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ReadInput(none);
            if (m_bHungUp) {
                // Closed before agreeing: not a com port server, or one that turned us away.
                return ERROR_NOT_SUPPORTED;
            }
        }
    }
    return ERROR_SUCCESS;
}

CRfc2217Port::~CRfc2217Port() {
    Shutdown();
}

void CRfc2217Port::Shutdown() {
    EndOperations();
    m_cvAnswers.notify_all();
    StopService();
    // What the engine said last (DTR down, purges) still goes out, for a short while at most.
    std::lock_guard lock(m_csState);
    if (m_hSocket.IsValid() && !m_bHungUp) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(500);
        CCompletions none;
        while (Unsent() > 0 && FlushOutput(none) && Unsent() > 0 && Clock::now() < deadline) {
            pollfd p{m_hSocket.Get(), POLLOUT, 0};
            poll(&p, 1, 50);
        }
        shutdown(m_hSocket.Get(), SHUT_RDWR);
    }
    m_hSocket.Reset();
}

void CRfc2217Port::HandleNotes(CCompletions& done) {
    using K = SRfc2217Note::EKind;
    bool answered = false;
    const auto Answered = [this](int which, std::uint32_t value) {
        m_answers[which] = value;
        if (m_nAwaited[which] > 0) {
            --m_nAwaited[which];
        }
    };
    for (const SRfc2217Note& note : m_notes) {
        const BYTE value = static_cast<BYTE>(note.value);
        switch (note.kind) {
        case K::BaudRate:
            m_dcb.BaudRate = note.value;
            Answered(kBaud, note.value);
            answered = true;
            break;
        case K::DataSize:
            m_dcb.ByteSize = value;
            Answered(kDataSize, value);
            answered = true;
            break;
        case K::Parity:
            m_dcb.Parity = ParityOfCode(value);
            Answered(kParity, value);
            answered = true;
            break;
        case K::StopSize:
            m_dcb.StopBits = StopBitsOfCode(value);
            Answered(kStopSize, value);
            answered = true;
            break;
        case K::Control:
            break; // line and flow answers: the state asked for is the state kept
        case K::LineState: {
            DWORD errors = 0;
            errors |= (value & comport::kLineBreak) != 0 ? CE_BREAK : 0;
            errors |= (value & comport::kLineFraming) != 0 ? CE_FRAME : 0;
            errors |= (value & comport::kLineParity) != 0 ? CE_RXPARITY : 0;
            errors |= (value & comport::kLineOverrun) != 0 ? CE_OVERRUN : 0;
            m_dwErrors |= errors;
            DWORD events = (errors & CE_BREAK) != 0 ? EV_BREAK : 0;
            events |= (errors & ~CE_BREAK) != 0 ? EV_ERR : 0;
            PushEvents(events, false, done);
            break;
        }
        case K::ModemState:
            NoteModemState(value, done);
            break;
        case K::Suspend:
            m_bServerSuspended = true;
            break;
        case K::Resume:
            m_bServerSuspended = false;
            break;
        case K::ComPortOff:
            HangUp(done); // the server no longer serves the port
            break;
        }
    }
    m_notes.clear();
    if (answered) {
        m_cvAnswers.notify_all();
    }
}

// A line whose level changed raises its event. A change bit with the level as it was means the
// line went and came back between two notifications: two events, so that whoever follows the
// level by its events stays in step. Ring reports its trailing edge instead of a change bit.
void CRfc2217Port::NoteModemState(BYTE state, CCompletions& done) {
    struct SLine {
        BYTE level, delta;
        DWORD status, event;
    };
    static constexpr SLine lines[] = {
        {comport::kModemCts, comport::kModemDeltaCts, MS_CTS_ON, EV_CTS},
        {comport::kModemDsr, comport::kModemDeltaDsr, MS_DSR_ON, EV_DSR},
        {comport::kModemRi, comport::kModemRiTrailingEdge, MS_RING_ON, EV_RING},
        {comport::kModemCd, comport::kModemDeltaCd, MS_RLSD_ON, EV_RLSD},
    };
    DWORD now = 0;
    DWORD changed = 0;
    DWORD pulsed = 0;
    for (const SLine& l : lines) {
        const bool on = (state & l.level) != 0;
        const bool was = (m_dwLines & l.status) != 0;
        now |= on ? l.status : 0;
        if (on != was) {
            changed |= l.event;
        } else if ((state & l.delta) != 0 && (l.event != EV_RING || !on)) {
            pulsed |= l.event;
        }
    }
    m_dwLines = now;
    PushEvents(changed | pulsed, false, done);
    PushEvents(pulsed, false, done);
}

void CRfc2217Port::SendSetting(int which, std::uint32_t value) {
    static constexpr BYTE commands[kAnswers] = {comport::kSetBaudRate, comport::kSetDataSize,
                                                comport::kSetParity, comport::kSetStopSize};
    if (which == kBaud) {
        m_proto.SendBaudRate(value);
    } else {
        m_proto.SendCommand(commands[which], static_cast<BYTE>(value));
    }
    ++m_nAwaited[which];
}

// Levels are always asked for (the modem status needs them); change bits and line states only
// for the events the mask wants.
void CRfc2217Port::SendLineMasks() {
    BYTE modem = comport::kModemCts | comport::kModemDsr | comport::kModemRi | comport::kModemCd;
    modem |= (m_dwMask & EV_CTS) != 0 ? comport::kModemDeltaCts : 0;
    modem |= (m_dwMask & EV_DSR) != 0 ? comport::kModemDeltaDsr : 0;
    modem |= (m_dwMask & EV_RING) != 0 ? comport::kModemRiTrailingEdge : 0;
    modem |= (m_dwMask & EV_RLSD) != 0 ? comport::kModemDeltaCd : 0;
    BYTE line = (m_dwMask & EV_BREAK) != 0 ? comport::kLineBreak : 0;
    line |= (m_dwMask & EV_ERR) != 0
                ? comport::kLineFraming | comport::kLineParity | comport::kLineOverrun
                : 0;
    if (modem != m_nModemMask) {
        m_proto.SendCommand(comport::kSetModemStateMask, modem);
        m_nModemMask = modem;
    }
    if (line != m_nLineMask) {
        m_proto.SendCommand(comport::kSetLineStateMask, line);
        m_nLineMask = line;
    }
}

void CRfc2217Port::SendControls(const DCB& dcb) {
    using namespace comport;
    BYTE out = kOutNoFlow;
    if (dcb.fOutxCtsFlow) {
        out = kOutHardware;
    } else if (dcb.fOutxDsrFlow) {
        out = kOutDsrFlow;
    } else if (dcb.fOutX) {
        out = kOutXonXoff;
    }
    BYTE in = kInNoFlow;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        in = kInHardware;
    } else if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
        in = kInDtrFlow;
    } else if (dcb.fInX) {
        in = kInXonXoff;
    }
    m_proto.SendCommand(kSetControl, out);
    m_proto.SendCommand(kSetControl, in);
    if (dcb.fDtrControl != DTR_CONTROL_HANDSHAKE) {
        m_proto.SendCommand(kSetControl, dcb.fDtrControl == DTR_CONTROL_ENABLE ? kDtrOn : kDtrOff);
    }
    if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
        // RTS toggle (up only while sending) cannot be done from here: held down.
        m_proto.SendCommand(kSetControl, dcb.fRtsControl == RTS_CONTROL_ENABLE ? kRtsOn : kRtsOff);
    }
}

BOOL CRfc2217Port::GetState(DCB& dcb) {
    return CopyState(dcb, m_dcb, false);
}

BOOL CRfc2217Port::SetState(const DCB& dcb) {
    if (const DWORD error = CheckLineSettings(dcb)) {
        return Fail(error);
    }
    std::lock_guard settingsLock(m_csSettings);
    const std::uint32_t asked[kAnswers] = {dcb.BaudRate, dcb.ByteSize, ParityCodeOf(dcb.Parity),
                                           StopCodeOf(dcb.StopBits)};
    std::uint32_t before[kAnswers] = {};
    std::unique_lock lock(m_csState);
    if (!CheckUsable(false)) {
        return FALSE;
    }
    if (m_bHungUp) {
        return Fail(ERROR_INVALID_PARAMETER); // nobody left to answer
    }
    before[kBaud] = m_dcb.BaudRate;
    before[kDataSize] = m_dcb.ByteSize;
    before[kParity] = ParityCodeOf(m_dcb.Parity);
    before[kStopSize] = StopCodeOf(m_dcb.StopBits);
    for (int i = 0; i < kAnswers; ++i) {
        SendSetting(i, asked[i]);
    }
    Wake();
    // Earlier requests are answered first, in order: the last answers are those to this call.
    const bool answered = m_cvAnswers.wait_for(lock, kAnswerTimeLimit, [&] {
        return (m_nAwaited[0] | m_nAwaited[1] | m_nAwaited[2] | m_nAwaited[3]) == 0 || m_bHungUp ||
               m_bClosed;
    });
    if (m_bClosed) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    bool kept = answered && !m_bHungUp;
    for (int i = 0; kept && i < kAnswers; ++i) {
        kept = m_answers[i] == asked[i];
    }
    if (!kept) {
        // Put back what was there; the answers to that update the reported state. A server
        // that did not answer in time is not waited for again.
        for (int i = 0; i < kAnswers; ++i) {
            m_nAwaited[i] = 0;
            if (!m_bHungUp) {
                SendSetting(i, before[i]);
            }
        }
        Wake();
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const DCB answeredDcb = m_dcb;
    m_dcb = dcb;
    m_dcb.DCBlength = sizeof(DCB);
    m_dcb.fBinary = 1;
    m_dcb.BaudRate = answeredDcb.BaudRate;
    m_dcb.ByteSize = answeredDcb.ByteSize;
    m_dcb.Parity = answeredDcb.Parity;
    m_dcb.StopBits = answeredDcb.StopBits;
    SendControls(dcb);
    Wake();
    return TRUE;
}

BOOL CRfc2217Port::Setup(DWORD inQueue, DWORD /*outQueue*/) {
    return Serve(false, [&](CCompletions& /*done*/) {
        m_nRxQueue = inQueue;
        return ERROR_SUCCESS;
    });
}

BOOL CRfc2217Port::Escape(DWORD function) {
    return ServeAndWake(true, [&](CCompletions& done) {
        if (function == SETXOFF || function == SETXON) {
            m_bXoffHeld = function == SETXOFF;
        } else if (const BYTE control = ControlOf(function)) {
            m_proto.SendCommand(comport::kSetControl, control);
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        // The common case sends at once; the service thread sends what the socket did not take.
        return FlushOutput(done) ? ERROR_SUCCESS : ERROR_DEVICE_NOT_CONNECTED;
    });
}

BOOL CRfc2217Port::GetModemStatus(DWORD& status) {
    return CopyState(status, m_dwLines, true);
}

void CRfc2217Port::MaskChanged() {
    if (!m_bHungUp) {
        SendLineMasks();
    }
}

DWORD CRfc2217Port::PurgeLink(bool input, bool output) {
    if (input || output) {
        m_proto.SendCommand(comport::kPurgeData, input && output ? comport::kPurgeBoth
                                                 : input         ? comport::kPurgeReceive
                                                                 : comport::kPurgeTransmit);
    }
    if (input) {
        DropRx();
        InputTaken(); // lets the connection be read again
    }
    return ERROR_SUCCESS;
}

void CRfc2217Port::AddQueueCounts(COMSTAT& stat) const {
    stat.fXoffHold = DataHeld() ? 1 : 0;
    stat.cbOutQue += static_cast<DWORD>(Unsent());
}

} // namespace kestrel::platform
