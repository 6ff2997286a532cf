#pragma once
// The client side of the Telnet Com Port Control Option, without any I/O: it turns what the
// server sends into payload bytes and notes (option answers, line and modem states, flow
// requests), and what the port wants into the bytes to send. The remote-port backend runs one
// per connection; the fuzzer and the table tests drive it directly.
//
// Owns: the Telnet parser state, the option states, the subnegotiation being read (at most
// kMaxSubnegotiation bytes) and the queue of bytes to send. Threads: one at a time (the port
// calls it under its state lock). Failures: none; hostile input is absorbed: overlong
// subnegotiations are dropped whole, unknown options refused (and the server's offer of the com
// port option, which only the client offers), unknown commands ignored, and nothing grows with
// the input except the output queue, which the caller drains and bounds. Answers are taken
// liberally: a rate of four bytes or more (the first four count) or of one (RateOfIndex), any
// other value from its first byte, in any order, asked for or not.

#include "platform/base/Types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::platform {

namespace telnet {
inline constexpr BYTE kIac = 255;
inline constexpr BYTE kDont = 254;
inline constexpr BYTE kDo = 253;
inline constexpr BYTE kWont = 252;
inline constexpr BYTE kWill = 251;
inline constexpr BYTE kSb = 250;
inline constexpr BYTE kSe = 240;
inline constexpr BYTE kBinary = 0;
inline constexpr BYTE kSuppressGoAhead = 3;
inline constexpr BYTE kComPort = 44;
} // namespace telnet

// Commands of the com port option, client to server; the server answers with the code + 100.
namespace comport {
inline constexpr BYTE kSignature = 0;
inline constexpr BYTE kSetBaudRate = 1;
inline constexpr BYTE kSetDataSize = 2;
inline constexpr BYTE kSetParity = 3;
inline constexpr BYTE kSetStopSize = 4;
inline constexpr BYTE kSetControl = 5;
inline constexpr BYTE kNotifyLineState = 6;
inline constexpr BYTE kNotifyModemState = 7;
inline constexpr BYTE kFlowSuspend = 8;
inline constexpr BYTE kFlowResume = 9;
inline constexpr BYTE kSetLineStateMask = 10;
inline constexpr BYTE kSetModemStateMask = 11;
inline constexpr BYTE kPurgeData = 12;
inline constexpr BYTE kServerOffset = 100;

// SET-CONTROL values
inline constexpr BYTE kRequestFlow = 0;
inline constexpr BYTE kOutNoFlow = 1;
inline constexpr BYTE kOutXonXoff = 2;
inline constexpr BYTE kOutHardware = 3;
inline constexpr BYTE kRequestBreak = 4;
inline constexpr BYTE kBreakOn = 5;
inline constexpr BYTE kBreakOff = 6;
inline constexpr BYTE kRequestDtr = 7;
inline constexpr BYTE kDtrOn = 8;
inline constexpr BYTE kDtrOff = 9;
inline constexpr BYTE kRequestRts = 10;
inline constexpr BYTE kRtsOn = 11;
inline constexpr BYTE kRtsOff = 12;
inline constexpr BYTE kRequestInboundFlow = 13;
inline constexpr BYTE kInNoFlow = 14;
inline constexpr BYTE kInXonXoff = 15;
inline constexpr BYTE kInHardware = 16;
inline constexpr BYTE kOutDcdFlow = 17;
inline constexpr BYTE kInDtrFlow = 18;
inline constexpr BYTE kOutDsrFlow = 19;

// Line state bits
inline constexpr BYTE kLineBreak = 0x10;
inline constexpr BYTE kLineFraming = 0x08;
inline constexpr BYTE kLineParity = 0x04;
inline constexpr BYTE kLineOverrun = 0x02;
// Modem state bits
inline constexpr BYTE kModemCd = 0x80;
inline constexpr BYTE kModemRi = 0x40;
inline constexpr BYTE kModemDsr = 0x20;
inline constexpr BYTE kModemCts = 0x10;
inline constexpr BYTE kModemDeltaCd = 0x08;
inline constexpr BYTE kModemRiTrailingEdge = 0x04;
inline constexpr BYTE kModemDeltaDsr = 0x02;
inline constexpr BYTE kModemDeltaCts = 0x01;

// PURGE-DATA values
inline constexpr BYTE kPurgeReceive = 1;  // the server's buffer of data from the line (to us)
inline constexpr BYTE kPurgeTransmit = 2; // the server's buffer of data to the line (from us)
inline constexpr BYTE kPurgeBoth = 3;
} // namespace comport

// One thing the server said, other than payload bytes, in the order it said it.
struct SRfc2217Note {
    enum class EKind : BYTE {
        BaudRate,   // value: the rate the server answered; 0 for an index not in the table
        DataSize,   // value: 5..8 as answered
        Parity,     // value: the option's parity code (1 none .. 5 space)
        StopSize,   // value: the option's stop code (1 one, 2 two, 3 one and a half)
        Control,    // value: the SET-CONTROL answer
        LineState,  // value: line state bits
        ModemState, // value: modem state bits
        Suspend,    // stop sending data
        Resume,     // send data again
        ComPortOff, // the server turned the com port option off
    };
    EKind kind;
    std::uint32_t value;
};

class CRfc2217Protocol {
public:
    // A longer subnegotiation than any the option defines is not one of its; it is dropped.
    static constexpr std::size_t kMaxSubnegotiation = 16;

    // Queues the opening requests: BINARY both ways, SUPPRESS-GO-AHEAD both ways, and WILL
    // COM-PORT-OPTION.
    void Start();

    // Parses bytes from the server: payload goes to data, everything else to notes; replies go to
    // the output queue.
    void Receive(const BYTE* bytes, std::size_t count, std::vector<BYTE>& data,
                 std::vector<SRfc2217Note>& notes);

    // Appends payload with every 0xFF doubled to out.
    static void EscapeData(const BYTE* bytes, std::size_t count, std::vector<BYTE>& out);
    // Queues IAC SB COM-PORT-OPTION command value IAC SE, with 0xFF in the value doubled.
    void SendCommand(BYTE command, const BYTE* value, std::size_t count);
    void SendCommand(BYTE command, BYTE value) { SendCommand(command, &value, 1); }
    void SendBaudRate(std::uint32_t rate);

    // The rate of a one-byte SET-BAUDRATE answer (3: 300, 4: 600 ... 8: 9600, 10: 19200,
    // 12: 38400, 13: 57600, 14: 115200, 15: 230400), as a widely used router's servers send it
    // and ser2net's library reads it; 0 for any other index.
    static std::uint32_t RateOfIndex(BYTE index);

    // The bytes queued to send, oldest first; the caller removes what it sent.
    std::vector<BYTE>& Output() { return m_out; }
    const std::vector<BYTE>& Output() const { return m_out; }

    // Negotiation: the server has agreed to the com port option, and none of our requests is
    // still unanswered.
    bool ComPortAgreed() const { return m_options[kComPortIndex].us.on; }
    bool ComPortRefused() const { return m_bComPortRefused; }
    bool Settled() const;
    bool BinaryBothWays() const;

private:
    struct SSide {
        bool on = false;
        bool asked = false; // we asked and wait for the answer
    };
    struct SOption {
        BYTE code;
        SSide us;   // WILL/WONT from us, DO/DONT from the server
        SSide them; // DO/DONT from us, WILL/WONT from the server
    };
    enum class EState : BYTE { Data, Iac, Verb, Sub, SubIac };
    static constexpr std::size_t kComPortIndex = 2;

    SOption* Find(BYTE code);
    void SendVerb(BYTE verb, BYTE option);
    void Negotiate(BYTE verb, BYTE option, std::vector<SRfc2217Note>& notes);
    // The byte after an IAC.
    void Command(BYTE b, std::vector<BYTE>& data);
    void EndSubnegotiation(std::vector<SRfc2217Note>& notes);

    SOption m_options[3] = {
        {telnet::kBinary, {}, {}}, {telnet::kSuppressGoAhead, {}, {}}, {telnet::kComPort, {}, {}}};
    EState m_state = EState::Data;
    BYTE m_verb = 0;
    BYTE m_sub[kMaxSubnegotiation] = {};
    std::size_t m_nSub = 0;
    bool m_bSubTooLong = false;
    bool m_bComPortRefused = false;
    std::vector<BYTE> m_out;
};

} // namespace kestrel::platform
