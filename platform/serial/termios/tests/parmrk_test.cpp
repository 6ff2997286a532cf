/*
 * Checks the PARMRK marker decoder against hand-worked cases, each giving a raw stream, the data
 * expected once markers are removed, and the break and error markers expected to be counted.
 * DecodeInPieces feeds one decoder over consecutive slices, so a marker cut between two Decode
 * calls must be carried in the decoder's state. The other tests cover Reset dropping a half-read
 * marker and TakeHeld handing out the bytes of an unfinished marker as data.
 */
#include "platform/serial/termios/Parmrk.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kestrel::platform::CParmrkDecoder;
using Bytes = std::vector<std::uint8_t>;

struct SDecoded {
    Bytes data;
    unsigned breaks = 0;
    unsigned errors = 0;
};

// Feeds the stream in pieces cut at the given positions.
SDecoded DecodeInPieces(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    CParmrkDecoder decoder;
    SDecoded d;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (std::size_t to : ends) {
        // One byte more than the piece, since held bytes can come out later: "stray FF kept" cut
        // at 1 gives nothing for {FF}, then FF 41 for the one-byte piece {41}.
        Bytes out(to - from + 1);
        const auto r = decoder.Decode(stream.data() + from, to - from, out.data());
        // Only the r.bytes bytes the decoder wrote are appended; the rest of out is ignored.
        d.data.insert(d.data.end(), out.begin(), out.begin() + static_cast<long>(r.bytes));
        d.breaks += r.breakMarks;
        d.errors += r.errorMarks;
        // The pieces are consecutive and the last ends at stream.size(), so the whole stream is
        // fed; with no cuts it is a single piece.
        from = to;
    }
    return d;
}

struct SCase {
    const char* name;
    Bytes stream;
    Bytes data;
    unsigned breaks;
    unsigned errors;
};

// The tests expect FF FF to give one FF, FF 00 00 a break, FF 00 x an error with x removed, and FF
// before any other byte to stay. In "error on FF" the marked byte is FF and the FF FF after it is
// one FF.
const SCase g_cases[] = {
    {"plain", {0x41, 0x00, 0x42}, {0x41, 0x00, 0x42}, 0, 0},
    {"doubled FF is one FF", {0x41, 0xFF, 0xFF, 0x00}, {0x41, 0xFF, 0x00}, 0, 0},
    {"run of FF", {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}, 0, 0},
    {"break", {0x41, 0xFF, 0x00, 0x00, 0x42}, {0x41, 0x42}, 1, 0},
    {"error byte taken out", {0x41, 0xFF, 0x00, 0x7E, 0x42}, {0x41, 0x42}, 0, 1},
    {"error on FF", {0xFF, 0x00, 0xFF, 0xFF, 0xFF}, {0xFF}, 0, 1},
    {"break then error", {0xFF, 0x00, 0x00, 0xFF, 0x00, 0x01}, {}, 1, 1},
    {"stray FF kept", {0xFF, 0x41}, {0xFF, 0x41}, 0, 0},
    {"empty", {}, {}, 0, 0},
};

TEST(ParmrkDecoder, DecodesWholeStreams) {
    for (const SCase& c : g_cases) {
        const SDecoded d = DecodeInPieces(c.stream, {});
        EXPECT_EQ(d.data, c.data) << c.name;
        EXPECT_EQ(d.breaks, c.breaks) << c.name;
        EXPECT_EQ(d.errors, c.errors) << c.name;
    }
}

// Every marker cut at every place (and into single bytes) decodes as the whole stream does.
TEST(ParmrkDecoder, MarkersSplitAcrossReadsStillDecode) {
    for (const SCase& c : g_cases) {
        // Cuts run from 1 to size-1, so neither piece is empty; "empty" and one-byte streams skip
        // this loop.
        for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
            const SDecoded d = DecodeInPieces(c.stream, {cut});
            EXPECT_EQ(d.data, c.data) << c.name << " cut at " << cut;
            EXPECT_EQ(d.breaks, c.breaks) << c.name << " cut at " << cut;
            EXPECT_EQ(d.errors, c.errors) << c.name << " cut at " << cut;
        }
        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < c.stream.size(); ++i) {
            everyByte.push_back(i);
        }
        const SDecoded d = DecodeInPieces(c.stream, everyByte);
        EXPECT_EQ(d.data, c.data) << c.name << " byte by byte";
        EXPECT_EQ(d.breaks, c.breaks) << c.name << " byte by byte";
        EXPECT_EQ(d.errors, c.errors) << c.name << " byte by byte";
    }
}

TEST(ParmrkDecoder, ResetDropsAHalfMarker) {
    CParmrkDecoder decoder;
    const Bytes first{0x41, 0xFF, 0x00};
    Bytes out(8);
    // 41 comes out and FF 00 is held as the start of a marker.
    EXPECT_EQ(decoder.Decode(first.data(), first.size(), out.data()).bytes, 1u);
    EXPECT_TRUE(decoder.InMarker());
    decoder.Reset();
    const Bytes second{0x00, 0x42};
    // After Reset, 00 42 is plain data, not the end of a break.
    const auto r = decoder.Decode(second.data(), second.size(), out.data());
    EXPECT_EQ(r.bytes, 2u);
    EXPECT_EQ(r.breakMarks, 0u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x42);
}

// Input that ends inside a marker, with nothing more coming: what is held comes out as data, and
// the next input decodes from a clean state.
TEST(ParmrkDecoder, TakeHeldHandsOutAnUnfinishedMarkerAsData) {
    const struct {
        const char* name;
        Bytes stream;
        Bytes data; // decoded, then the held bytes
    } cases[] = {
        {"lone FF", {0x46, 0xFF}, {0x46, 0xFF}},
        {"FF 00", {0x46, 0xFF, 0x00}, {0x46, 0xFF, 0x00}},
        {"doubled FF holds nothing", {0x46, 0xFF, 0xFF}, {0x46, 0xFF}},
        {"break holds nothing", {0xFF, 0x00, 0x00}, {}},
    };
    for (const auto& c : cases) {
        CParmrkDecoder decoder;
        Bytes out(c.stream.size() + 3);
        std::size_t n = decoder.Decode(c.stream.data(), c.stream.size(), out.data()).bytes;
        // TakeHeld writes the held bytes after the decoded ones and returns how many it wrote;
        // zero for the cases whose marker was already complete.
        n += decoder.TakeHeld(out.data() + n);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.data) << c.name;
        EXPECT_FALSE(decoder.InMarker()) << c.name;
        const Bytes doubled{0xFF, 0xFF};
        // A leftover FF would join the first FF here; getting exactly one FF shows the state is
        // clean.
        EXPECT_EQ(decoder.Decode(doubled.data(), doubled.size(), out.data()).bytes, 1u) << c.name;
        EXPECT_EQ(out[0], 0xFF) << c.name;
    }
}

} // namespace
