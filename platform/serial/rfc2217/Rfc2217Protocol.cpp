#include "platform/serial/rfc2217/Rfc2217Protocol.h"

#include <cstring>

namespace kestrel::platform {

using namespace telnet;

std::uint32_t CRfc2217Protocol::RateOfIndex(BYTE index) {
    static constexpr struct {
        BYTE index;
        std::uint32_t rate;
    } rates[] = {{3, 300},    {4, 600},    {5, 1200},   {6, 2400},    {7, 4800},   {8, 9600},
                 {10, 19200}, {12, 38400}, {13, 57600}, {14, 115200}, {15, 230400}};
    for (const auto& r : rates) {
        if (r.index == index) {
            return r.rate;
        }
    }
    return 0;
}

void CRfc2217Protocol::Start() {
    for (SOption& o : m_options) {
        o.us.asked = true;
        SendVerb(kWill, o.code);
        // The com port option is one the client offers; the server does not offer it back.
        if (o.code != kComPort) {
            o.them.asked = true;
            SendVerb(kDo, o.code);
        }
    }
}

bool CRfc2217Protocol::Settled() const {
    for (const SOption& o : m_options) {
        if (o.us.asked || o.them.asked) {
            return false;
        }
    }
    return true;
}

bool CRfc2217Protocol::BinaryBothWays() const {
    return m_options[0].us.on && m_options[0].them.on;
}

CRfc2217Protocol::SOption* CRfc2217Protocol::Find(BYTE code) {
    for (SOption& o : m_options) {
        if (o.code == code) {
            return &o;
        }
    }
    return nullptr;
}

void CRfc2217Protocol::SendVerb(BYTE verb, BYTE option) {
    const BYTE bytes[3] = {kIac, verb, option};
    m_out.insert(m_out.end(), bytes, bytes + 3);
}

void CRfc2217Protocol::EscapeData(const BYTE* bytes, std::size_t count, std::vector<BYTE>& out) {
    const BYTE* end = bytes + count;
    while (bytes < end) {
        const void* hit = std::memchr(bytes, kIac, static_cast<std::size_t>(end - bytes));
        const BYTE* stop = hit != nullptr ? static_cast<const BYTE*>(hit) + 1 : end;
        out.insert(out.end(), bytes, stop);
        if (hit != nullptr) {
            out.push_back(kIac);
        }
        bytes = stop;
    }
}

void CRfc2217Protocol::SendCommand(BYTE command, const BYTE* value, std::size_t count) {
    const BYTE head[3] = {kIac, kSb, kComPort};
    m_out.insert(m_out.end(), head, head + 3);
    m_out.push_back(command);
    EscapeData(value, count, m_out);
    m_out.push_back(kIac);
    m_out.push_back(kSe);
}

void CRfc2217Protocol::SendBaudRate(std::uint32_t rate) {
    const BYTE value[4] = {static_cast<BYTE>(rate >> 24), static_cast<BYTE>(rate >> 16),
                           static_cast<BYTE>(rate >> 8), static_cast<BYTE>(rate)};
    SendCommand(comport::kSetBaudRate, value, 4);
}

// Each side of an option is a two-state machine with a flag for our own unanswered request
// (the simple form of the Q method): an answer to our request is never answered again, and a
// request for the state a side is already in is ignored, so no exchange can loop.
void CRfc2217Protocol::Negotiate(BYTE verb, BYTE option, std::vector<SRfc2217Note>& notes) {
    const bool positive = verb == kWill || verb == kDo;
    SOption* o = Find(option);
    if (o == nullptr) {
        if (positive) {
            SendVerb(verb == kWill ? kDont : kWont, option);
        }
        return;
    }
    // DO/DONT speak of what we do; WILL/WONT of what the server does.
    const bool aboutUs = verb == kDo || verb == kDont;
    if (option == kComPort && !aboutUs) {
        // Only the client offers the com port option; the server's offer of it is refused, as
        // for an option this client does not know.
        if (positive) {
            SendVerb(kDont, option);
        }
        return;
    }
    SSide& side = aboutUs ? o->us : o->them;
    const BYTE yes = aboutUs ? kWill : kDo;
    const BYTE no = aboutUs ? kWont : kDont;
    if (side.asked) {
        side.asked = false;
        side.on = positive;
        if (!positive && option == kComPort && aboutUs) {
            m_bComPortRefused = true;
        }
        return;
    }
    if (positive == side.on) {
        return;
    }
    side.on = positive;
    SendVerb(positive ? yes : no, option);
    if (!positive && option == kComPort && aboutUs) {
        m_bComPortRefused = true;
        notes.push_back({SRfc2217Note::EKind::ComPortOff, 0});
    }
}

void CRfc2217Protocol::EndSubnegotiation(std::vector<SRfc2217Note>& notes) {
    using K = SRfc2217Note::EKind;
    if (m_bSubTooLong || m_nSub < 2 || m_sub[0] != kComPort || m_sub[1] < comport::kServerOffset) {
        return;
    }
    const BYTE command = static_cast<BYTE>(m_sub[1] - comport::kServerOffset);
    const BYTE* value = m_sub + 2;
    const std::size_t length = m_nSub - 2;
    switch (command) {
    case comport::kSetBaudRate:
        // Four bytes by the option; some servers add four more, and some answer with one byte,
        // an index into the rate table of one maker's servers.
        if (length >= 4) {
            const std::uint32_t rate = (std::uint32_t{value[0]} << 24) |
                                       (std::uint32_t{value[1]} << 16) |
                                       (std::uint32_t{value[2]} << 8) | value[3];
            notes.push_back({K::BaudRate, rate});
        } else if (length == 1) {
            notes.push_back({K::BaudRate, RateOfIndex(value[0])});
        }
        return;
    case comport::kSetDataSize:
    case comport::kSetParity:
    case comport::kSetStopSize:
    case comport::kSetControl:
    case comport::kNotifyLineState:
    case comport::kNotifyModemState: {
        // One byte by the option; bytes a server adds after it are ignored.
        if (length < 1) {
            return;
        }
        static constexpr K kinds[] = {K::DataSize, K::Parity,    K::StopSize,
                                      K::Control,  K::LineState, K::ModemState};
        notes.push_back({kinds[command - comport::kSetDataSize], value[0]});
        return;
    }
    case comport::kFlowSuspend:
        notes.push_back({K::Suspend, 0});
        return;
    case comport::kFlowResume:
        notes.push_back({K::Resume, 0});
        return;
    default:
        return; // signature, mask and purge answers carry nothing the port needs
    }
}

void CRfc2217Protocol::Command(BYTE b, std::vector<BYTE>& data) {
    if (b == kIac) {
        data.push_back(kIac);
        m_state = EState::Data;
    } else if (b >= kWill && b <= kDont) {
        m_verb = b;
        m_state = EState::Verb;
    } else if (b == kSb) {
        m_nSub = 0;
        m_bSubTooLong = false;
        m_state = EState::Sub;
    } else {
        m_state = EState::Data; // NOP, GA, DM, BRK, ... carry nothing for a com port
    }
}

void CRfc2217Protocol::Receive(const BYTE* bytes, std::size_t count, std::vector<BYTE>& data,
                               std::vector<SRfc2217Note>& notes) {
    const BYTE* end = bytes + count;
    for (const BYTE* p = bytes; p < end; ++p) {
        const BYTE b = *p;
        switch (m_state) {
        case EState::Data: {
            // The common case: a run of payload up to the next IAC, copied at once.
            const void* hit = std::memchr(p, kIac, static_cast<std::size_t>(end - p));
            const BYTE* stop = hit != nullptr ? static_cast<const BYTE*>(hit) : end;
            data.insert(data.end(), p, stop);
            p = stop;
            if (p < end) {
                m_state = EState::Iac;
            }
            break;
        }
        case EState::Iac:
            Command(b, data);
            break;
        case EState::Verb:
            Negotiate(m_verb, b, notes);
            m_state = EState::Data;
            break;
        case EState::Sub:
            if (b == kIac) {
                m_state = EState::SubIac;
            } else if (m_nSub < kMaxSubnegotiation) {
                m_sub[m_nSub++] = b;
            } else {
                m_bSubTooLong = true;
            }
            break;
        case EState::SubIac:
            if (b == kIac) {
                if (m_nSub < kMaxSubnegotiation) {
                    m_sub[m_nSub++] = b;
                } else {
                    m_bSubTooLong = true;
                }
                m_state = EState::Sub;
            } else if (b == kSe) {
                EndSubnegotiation(notes);
                m_state = EState::Data;
            } else {
                // IAC and a command inside a subnegotiation: a broken peer. Drop what was read
                // and take the command as one outside it.
                Command(b, data);
            }
            break;
        }
    }
}

} // namespace kestrel::platform
