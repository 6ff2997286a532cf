// The Telnet and com port option rules of the remote-port client, without a connection.

#include "platform/serial/rfc2217/Rfc2217Protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kestrel::platform::CRfc2217Protocol;
using kestrel::platform::SRfc2217Note;
using Bytes = std::vector<BYTE>;
using K = SRfc2217Note::EKind;

constexpr BYTE IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

struct SResult {
    Bytes data;
    std::vector<SRfc2217Note> notes;
    Bytes replies;
};

// Feeds the input in pieces of `piece` bytes to a client that has sent its opening requests.
SResult Feed(const Bytes& input, std::size_t piece = 1 << 20, CRfc2217Protocol* use = nullptr) {
    CRfc2217Protocol own;
    CRfc2217Protocol& p = use != nullptr ? *use : own;
    if (use == nullptr) {
        p.Start();
    }
    p.Output().clear();
    SResult r;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::size_t n = std::min(piece, input.size() - at);
        p.Receive(input.data() + at, n, r.data, r.notes);
    }
    r.replies = p.Output();
    return r;
}

TEST(Rfc2217Protocol, PayloadAndAnswersSurviveAnySplit) {
    // Data with doubled IACs, a NOP, a rate answer whose value holds 0xFF, a modem state, more
    // data.
    const Bytes input = {'a', IAC,  IAC,  'b',  IAC, 241, 'c', IAC, SB,  44,
                         101, 0x00, 0x01, 0xC2, IAC, IAC, IAC, SE,  IAC, SB,
                         44,  107,  0x31, IAC,  SE,  IAC, IAC, IAC, IAC, 'd'};
    const Bytes data = {'a', IAC, 'b', 'c', IAC, IAC, 'd'};
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u}) {
        const SResult r = Feed(input, piece);
        EXPECT_EQ(r.data, data) << "pieces of " << piece;
        ASSERT_EQ(r.notes.size(), 2u) << "pieces of " << piece;
        EXPECT_EQ(r.notes[0].kind, K::BaudRate);
        EXPECT_EQ(r.notes[0].value, 0x0001C2FFu);
        EXPECT_EQ(r.notes[1].kind, K::ModemState);
        EXPECT_EQ(r.notes[1].value, 0x31u);
        EXPECT_TRUE(r.replies.empty());
    }
}

TEST(Rfc2217Protocol, EscapeDoublesEveryIac) {
    const struct {
        Bytes in, out;
    } cases[] = {{{}, {}}, {{IAC}, {IAC, IAC}}, {{1, IAC, 2, IAC}, {1, IAC, IAC, 2, IAC, IAC}}};
    for (const auto& c : cases) {
        Bytes out;
        CRfc2217Protocol::EscapeData(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, c.out);
    }
    CRfc2217Protocol p;
    p.SendBaudRate(0xFF00FF01);
    EXPECT_EQ(p.Output(), (Bytes{IAC, SB, 44, 1, IAC, IAC, 0, IAC, IAC, 1, IAC, SE}));
}

TEST(Rfc2217Protocol, NegotiationAgreesOnceAndRefusesTheUnknown) {
    CRfc2217Protocol p;
    p.Start();
    EXPECT_EQ(p.Output(),
              (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));
    // Answers to our requests are not answered again; the server's own requests for what we
    // already agreed are not answered either. Only the client offers the com port option: the
    // server's offer of it is refused, each time it is made.
    SResult r = Feed({IAC, DO,  0,  IAC, WILL, 0,    IAC, DO,  3,  IAC, WILL,
                      3,   IAC, DO, 44,  IAC,  WILL, 44,  IAC, DO, 0},
                     1, &p);
    EXPECT_EQ(r.replies, (Bytes{IAC, DONT, 44}));
    EXPECT_EQ(Feed({IAC, WILL, 44, IAC, WONT, 44}, 1, &p).replies, (Bytes{IAC, DONT, 44}));
    EXPECT_TRUE(p.ComPortAgreed());
    EXPECT_TRUE(p.Settled());
    EXPECT_TRUE(p.BinaryBothWays());

    const struct {
        Bytes in, replies;
    } cases[] = {
        {{IAC, WILL, 1}, {IAC, DONT, 1}},   // echo: refused
        {{IAC, DO, 1}, {IAC, WONT, 1}},     // refused
        {{IAC, DO, 200}, {IAC, WONT, 200}}, // unknown: refused
        {{IAC, WONT, 200}, {}},             // nothing to refuse
        {{IAC, DONT, 200}, {}},
        {{IAC, WONT, 3}, {IAC, DONT, 3}}, // the server stops: agreed once
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Feed(c.in, 1, &p).replies, c.replies);
    }
    EXPECT_TRUE(Feed({IAC, WONT, 3}, 1, &p).replies.empty());
    r = Feed({IAC, DONT, 44}, 1, &p);
    EXPECT_EQ(r.replies, (Bytes{IAC, WONT, 44}));
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].kind, K::ComPortOff);
}

TEST(Rfc2217Protocol, AnswersOfOtherLengthsAreTakenFromTheirFirstBytes) {
    const struct {
        Bytes in;
        K kind;
        std::uint32_t value;
    } cases[] = {
        {{IAC, SB, 44, 101, 0, 1, 0xC2, 0, IAC, SE}, K::BaudRate, 115200},
        {{IAC, SB, 44, 101, 0, 1, 0xC2, 0, 0, 0, 0, 0, IAC, SE}, K::BaudRate, 115200},
        {{IAC, SB, 44, 101, 0, 0, 0x25, 0x80, 7, IAC, SE}, K::BaudRate, 9600},
        // One byte: an index into the rate table; an index outside it names no rate.
        {{IAC, SB, 44, 101, 14, IAC, SE}, K::BaudRate, 115200},
        {{IAC, SB, 44, 101, 3, IAC, SE}, K::BaudRate, 300},
        {{IAC, SB, 44, 101, 15, IAC, SE}, K::BaudRate, 230400},
        {{IAC, SB, 44, 101, 9, IAC, SE}, K::BaudRate, 0},
        {{IAC, SB, 44, 102, 7, 0, 0, 0, IAC, SE}, K::DataSize, 7},
        {{IAC, SB, 44, 105, 3, 0, IAC, SE}, K::Control, 3},
    };
    for (const auto& c : cases) {
        const SResult r = Feed(c.in);
        ASSERT_EQ(r.notes.size(), 1u) << testing::PrintToString(c.in);
        EXPECT_EQ(r.notes[0].kind, c.kind);
        EXPECT_EQ(r.notes[0].value, c.value) << testing::PrintToString(c.in);
    }
}

TEST(Rfc2217Protocol, BrokenSubnegotiationsAreDroppedAndParsingGoesOn) {
    Bytes overlong = {IAC, SB, 44, 107};
    overlong.insert(overlong.end(), 5000, 0x11);
    overlong.insert(overlong.end(), {IAC, SE, 'x'});
    const struct {
        Bytes in;
        Bytes data;
        std::size_t notes;
    } cases[] = {
        {overlong, {'x'}, 0},
        {{IAC, SB, 44, 101, 1, 2, 3, IAC, SE, 'y'}, {'y'}, 0}, // a rate of three bytes
        {{IAC, SB, 44, 102, IAC, SE, 'y'}, {'y'}, 0},          // a data size of none
        {{IAC, SB, 44, 5, 8, IAC, SE, 'y'}, {'y'}, 0},         // a client command, not an answer
        {{IAC, SB, 24, 0, IAC, SE, 'y'}, {'y'}, 0},            // another option's
        {{IAC, SB, 44, 107, 0x10, IAC, 241, 'z'}, {'z'}, 0},   // a command inside: dropped
        {{IAC, SB, 44, 108, IAC, SE, IAC, SB, 44, 109, IAC, SE}, {}, 2}, // suspend, resume
        {{IAC, SE, IAC, 249, 'q'}, {'q'}, 0},                            // stray end, go-ahead
    };
    for (const auto& c : cases) {
        const SResult r = Feed(c.in);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(r.notes.size(), c.notes);
    }
}

} // namespace
