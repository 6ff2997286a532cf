/*
 * Checks the text forms of trace codes. Received bytes, forwarded bytes and line events each have
 * a hex text and an ASCII text, and EntryDisplayText picks between the two with its flag.
 * ParseEntry must read each hex text back to its code and reject texts that differ from it
 * slightly. Markers must format and parse back to their code and detail, and never be taken for
 * entries, nor entries for markers.
 */
#include "trace/TraceEntry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kestrel::trace {
namespace {

struct EntryCase {
    TraceCode code;
    std::string_view hex;
    std::string_view ascii;
};

// The ASCII form of a received byte is the raw byte itself: build those expectations by hand.
const std::string kAsciiFF = std::string(1, '\xFF') + "   ";
// A received byte's ASCII text is the byte itself followed by three spaces, while the table below
// expects an empty ASCII text for the zero byte.
const std::string kAsciiLf = std::string(1, '\n') + "   ";

// Line events and forwarded bytes have the same text in both forms; only received bytes differ
// between hex and ASCII.
const EntryCase kEntryCases[] = {
    {ReceivedByte(0x00), "00 ", ""},
    {ReceivedByte(0x0A), "0A ", kAsciiLf},
    {ReceivedByte(0x41), "41 ", "A   "},
    {ReceivedByte(0x7E), "7E ", "~   "},
    {ReceivedByte(0xFF), "FF ", kAsciiFF},
    {ForwardedByte(0x00), "(00) ", "(00) "},
    {ForwardedByte(0x41), "(41) ", "(41) "},
    {ForwardedByte(0xFF), "(FF) ", "(FF) "},
    {kCtsOn, "<CTS>", "<CTS>"},
    {kCtsOff, "<cts>", "<cts>"},
    {kRtsOn, "(RTS) ", "(RTS) "},
    {kRtsOff, "(rts) ", "(rts) "},
    {kDsrOn, "<DSR>", "<DSR>"},
    {kDsrOff, "<dsr>", "<dsr>"},
    {kDtrOn, "(DTR) ", "(DTR) "},
    {kDtrOff, "(dtr) ", "(dtr) "},
    {kErr, "<ERR>", "<ERR>"},
    {kRiOn, "<RI>", "<RI>"},
    {kRiOff, "<ri>", "<ri>"},
    {kRlsdOn, "<RLSD>", "<RLSD>"},
    {kRlsdOff, "<rlsd>", "<rlsd>"},
    {kBrk, "<BRK>", "<BRK>"},
    {kBrkForwarded, "(BRK)", "(BRK)"},
    {kNull, "<NULL>", "<NULL>"},
};

TEST(TraceEntryTest, TextsAndAsciiForms) {
    for (const EntryCase& c : kEntryCases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
        EXPECT_EQ(EntryText(c.code), c.hex);
        EXPECT_EQ(EntryAsciiText(c.code), c.ascii);
        EXPECT_EQ(EntryDisplayText(c.code, false), c.hex);
        EXPECT_EQ(EntryDisplayText(c.code, true), c.ascii);
    }
}

// Every byte value must give two uppercase hex digits and a space, as "%2.2X " prints; forwarded
// bytes give the same digits in parentheses.
TEST(TraceEntryTest, EveryReceivedByteMatchesPrintf) {
    for (unsigned v = 0; v < 256; ++v) {
        char hex[8];
        char fwd[8];
        std::snprintf(hex, sizeof hex, "%2.2X ", v);
        std::snprintf(fwd, sizeof fwd, "(%2.2X) ", v);
        EXPECT_EQ(EntryText(ReceivedByte(std::uint8_t(v))), hex);
        EXPECT_EQ(EntryText(ForwardedByte(std::uint8_t(v))), fwd);
        const std::string_view ascii = EntryAsciiText(ReceivedByte(std::uint8_t(v)));
        if (v == 0) {
            EXPECT_TRUE(ascii.empty());
        } else {
            EXPECT_EQ(ascii, std::string(1, char(v)) + "   ");
        }
    }
}

// Codes from kCodeEnd up, 0xFFFF among them, lie outside the entry set and give empty text.
TEST(TraceEntryTest, CodeOutsideTheSetHasNoText) {
    EXPECT_EQ(EntryText(kCodeEnd), "");
    EXPECT_EQ(EntryAsciiText(kCodeEnd), "");
    EXPECT_EQ(EntryText(0xFFFF), "");
}

// Every code below kCodeEnd must read back from its own hex text.
TEST(TraceEntryTest, ParseEntryRoundTripsEveryCode) {
    for (TraceCode code = 0; code < kCodeEnd; ++code) {
        const std::optional<TraceCode> parsed = ParseEntry(EntryText(code));
        ASSERT_TRUE(parsed.has_value()) << EntryText(code);
        EXPECT_EQ(*parsed, code) << EntryText(code);
    }
}

// Each text fails in one way: a missing or extra space, lowercase hex, a digit that is not hex,
// the wrong brackets, a trailing space after an event text that has none, the wrong letter case, a
// missing closing bracket, or an ASCII form.
TEST(TraceEntryTest, ParseEntryRejectsNearMisses) {
    for (std::string_view text :
         {"", "41", "(41)", "<cts >", "41  ", " 41", "0a ", "(0a) ", "G1 ", "(4G) ", "[41] ",
          "<CTS> ", "<BRK> ", "(BRK) ", "(RTS)", "<Cts>", "<NULL", "A   "}) {
        EXPECT_FALSE(ParseEntry(text).has_value()) << '"' << text << '"';
    }
}

// Markers read back to their code and detail, and are never taken for an entry of the set, nor
// the other way round.
TEST(TraceEntryTest, MarkersRoundTripAndStandApart) {
    // Every marker code is tried with an empty detail, a short detail and a path containing
    // spaces.
    for (TraceCode code = kMarkerBase; code < kMarkerEnd; ++code) {
        for (std::string_view detail : {"", "115200 8N1", "/dev/serial/by-id/usb-x port0"}) {
            const std::string text = MarkerText(code, detail);
            SCOPED_TRACE(text);
            EXPECT_EQ(text.front(), '<');
            const std::optional<CParsedMarker> parsed = ParseMarker(text);
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->code, code);
            EXPECT_EQ(parsed->detail, detail);
            EXPECT_FALSE(ParseEntry(text).has_value());
        }
        EXPECT_TRUE(IsMarker(code));
        EXPECT_EQ(EntryText(code), "");
    }
    // The exact form of one marker: '<', its name, a space, the detail, and '>'.
    EXPECT_EQ(MarkerText(kMarkSourceCleared, "vnull0"), "<SOURCE CLEARED vnull0>");
    // No code of the entry set counts as a marker, and no entry text parses as one.
    for (TraceCode code = 0; code < kCodeEnd; ++code) {
        EXPECT_FALSE(IsMarker(code));
        EXPECT_FALSE(ParseMarker(EntryText(code)).has_value()) << EntryText(code);
    }
    for (std::string_view text : {"<CONNECTED >", "<CONNECTEDX>", "<CONNECTED", "CONNECTED>",
                                  "<connected>", "<CLEARED x>>", "<>", "<FOO bar>"}) {
        EXPECT_FALSE(ParseMarker(text).has_value()) << '"' << text << '"';
    }
    // A detail never ends the marker early nor breaks its line, and stays short.
    EXPECT_EQ(MarkerDetail("a>b\r\n\x7F\xC3\xA9"), "a?b?????");
    EXPECT_EQ(MarkerDetail(std::string(100, 'x')).size(), kMaxMarkerDetail);
}

} // namespace
} // namespace kestrel::trace
