#include "platform/serial/rfc2217/Rfc2217Port.h"

#include "platform/serial/rfc2217/Rfc2217Connect.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace kestrel::platform {
namespace {

// The DCB's parity and stop bits of the option's codes.
BYTE ParityOfCode(BYTE code) {
    return code >= 1 && code <= 5 ? static_cast<BYTE>(code - 1) : NOPARITY;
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
    m_name = name;
    NoteRemark(name, {});
    SRemoteAddress address;
    if (!ParseRemotePortName(name, address)) {
        return ERROR_INVALID_NAME;
    }
    // The open runs alone: no SetState can share the attempt's member before it ends.
    m_pAttempt = CRemoteAttempt::Current();
    struct SForget {
        CRemoteAttempt*& attempt;
        ~SForget() { attempt = nullptr; }
    } forget{m_pAttempt};
    auto deadline = Clock::now() + ConnectLimit();
    if (m_pAttempt != nullptr) {
        deadline = std::min(deadline, m_pAttempt->Deadline());
    }
    if (const DWORD error = ConnectRemote(address, deadline, m_hSocket, m_pAttempt)) {
        return error;
    }
    // What the option has no command for; the line settings are the server's answers.
    m_dcb.DCBlength = sizeof(DCB);
    m_dcb.BaudRate = 9600;
    m_dcb.fBinary = 1;
    m_dcb.ByteSize = 8;
    m_dcb.fDtrControl = DTR_CONTROL_ENABLE;
    m_dcb.fRtsControl = RTS_CONTROL_ENABLE;
    m_dcb.XonLim = 2048;
    m_dcb.XoffLim = 512;
    m_bOpening = true;
    DWORD error = Negotiate(deadline);
    if (error == ERROR_SUCCESS) {
        error = AwaitPortSettings(deadline);
    }
    if (error == ERROR_OPERATION_ABORTED) {
        return error; // the user's own doing: nothing to explain
    }
    if (error != ERROR_SUCCESS) {
        std::string remark = Rfc2217Remark(name);
        if (const std::string said = FirstLineReceived(); !said.empty()) {
            remark += (remark.empty() ? "" : " ") + ("The server said: " + said);
        }
        NoteRemark(name, remark);
        return error;
    }
    m_bOpening = false;
    return ERROR_SUCCESS;
}

// Runs on the opening thread, before the service thread exists. Payload that comes early is
// kept as received input.
DWORD CRfc2217Port::PumpOpening(Clock::time_point until) {
    CCompletions none;
    if (!FlushOutput(none)) {
        return ERROR_SUCCESS; // hung up: the caller sees it
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    // A cancel of the attempt ends the poll; the caller's loop sees it.
    pollfd p[2] = {{m_hSocket.Get(), static_cast<short>(POLLIN | (Unsent() > 0 ? POLLOUT : 0)), 0},
                   {m_pAttempt != nullptr ? m_pAttempt->CancelFd() : -1, POLLIN, 0}};
    const int n = poll(p, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n < 0 && errno != EINTR) {
        return ERROR_GEN_FAILURE;
    }
    // The open reads on with the hold full (ReadsInput), so every round with input reads it:
    // none returns at once for input left unread.
    if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ReadInput(none);
    }
    return ERROR_SUCCESS;
}

DWORD CRfc2217Port::Negotiate(Clock::time_point deadline) {
    m_proto.Start();
    while (!(m_proto.ComPortAgreed() && m_proto.Settled())) {
        if (Aborted()) {
            return ERROR_OPERATION_ABORTED;
        }
        // Refused, or closed before agreeing: not a com port server, or one that turned us
        // away. Closed once agreed: one that had something else to say (see AwaitPortSettings).
        if (m_bHungUp && m_proto.ComPortAgreed()) {
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        if (m_proto.ComPortRefused() || m_bHungUp) {
            return ERROR_NOT_SUPPORTED;
        }
        if (Clock::now() >= deadline) {
            // A server that agreed to the com port option but left another request unanswered
            // is taken as it stands.
            return m_proto.ComPortAgreed() ? ERROR_SUCCESS : ERROR_TIMEOUT;
        }
        if (const DWORD error = PumpOpening(deadline)) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// The port is open once the server has answered the four settings, or some of them and
// kSettleTime has passed. A server that sent text is given until then to close: a busy server
// agrees to the options, says so and closes.
DWORD CRfc2217Port::AwaitPortSettings(Clock::time_point deadline) {
    for (int i = 0; i < kAnswers; ++i) {
        SendSetting(i, 0);
    }
    // Whether the server answers flow control at all, for SetState to know its silence.
    AskControl(comport::kRequestFlow, nullptr);
    // The line levels, without events until a mask asks for them.
    SendLineMasks();
    const auto settled = std::min(deadline, Clock::now() + kSettleTime);
    for (;;) {
        if (Aborted()) {
            return ERROR_OPERATION_ABORTED;
        }
        if (m_bHungUp) {
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        int answered = 0;
        for (const unsigned awaited : m_nAwaited) {
            answered += awaited == 0 ? 1 : 0;
        }
        const auto now = Clock::now();
        if ((answered == kAnswers && (RxCount() == 0 || now >= settled)) ||
            (answered > 0 && now >= settled)) {
            break;
        }
        if (now >= deadline) {
            if (answered > 0) {
                break;
            }
            NoteRemark(m_name, "The server agreed to serve the port but did not answer the "
                               "request for its settings within " +
                                   SecondsText(ConnectLimit()) + ".");
            return ERROR_TIMEOUT;
        }
        if (const DWORD error = PumpOpening(answered > 0 ? settled : deadline)) {
            return error;
        }
    }
    // An answer to the question about flow control that comes later says no more than that.
    m_asks[kFlowKind].clear();
    return ERROR_SUCCESS;
}

// The first line of what the server sent as payload, when it reads as text.
std::string CRfc2217Port::FirstLineReceived() const {
    constexpr std::size_t kMaxLine = 160;
    const BYTE* p = m_rxData.data() + m_nRxHead;
    const BYTE* end = p + RxCount();
    while (p < end && (*p == '\r' || *p == '\n' || *p == ' ')) {
        ++p;
    }
    std::string line;
    for (; p < end && *p != '\r' && *p != '\n' && line.size() < kMaxLine; ++p) {
        if (*p < 0x20 || *p > 0x7E) {
            return {}; // not text
        }
        line += static_cast<char>(*p);
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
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
        m_bKnown[which] = true;
        if (m_nAwaited[which] > 0) {
            --m_nAwaited[which];
        }
        if (m_wanted[which] != 0 && value == m_wanted[which]) {
            m_bGotWanted[which] = true;
        }
    };
    for (const SRfc2217Note& note : m_notes) {
        const BYTE value = static_cast<BYTE>(note.value);
        switch (note.kind) {
        case K::BaudRate:
            if (note.value != 0) {
                m_dcb.BaudRate = note.value; // 0: a rate the server did not name
            }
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
            NoteControlAnswer(value);
            answered = true;
            break;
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

BOOL CRfc2217Port::GetState(DCB& dcb) {
    return CopyState(dcb, m_dcb, false);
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
            AskControl(control, nullptr);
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
