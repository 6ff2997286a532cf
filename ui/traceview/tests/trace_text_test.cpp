// The grid's and the clipboard's texts of entries: Ascii mode's symbols, the character columns,
// the C-style escapes of Copy as Text (read back to the very bytes), markers with their details.

#include "ui/traceview/TraceModel.h"
#include "ui/traceview/TraceText.h"

#include <QSet>

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

using namespace kestrel::trace;
using kestrel::ui::AsciiSymbol;
using kestrel::ui::CellText;
using kestrel::ui::CharColumnText;
using kestrel::ui::ControlPictureName;
using kestrel::ui::EntriesAsHexPairs;
using kestrel::ui::EntriesAsText;

// Reads Copy as Text's escapes back into bytes, as a C-style parser with two-digit \x would;
// nothing for a text that is not made of bytes and escapes only.
std::optional<std::vector<std::uint8_t>> Unescape(const QString& text) {
    std::vector<std::uint8_t> bytes;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c > 0x7E || c < 0x20) {
            return std::nullopt;
        }
        if (c != u'\\') {
            bytes.push_back(std::uint8_t(c));
            continue;
        }
        if (++i >= text.size()) {
            return std::nullopt;
        }
        switch (text[i].unicode()) {
        case u'r':
            bytes.push_back('\r');
            break;
        case u'n':
            bytes.push_back('\n');
            break;
        case u't':
            bytes.push_back('\t');
            break;
        case u'\\':
            bytes.push_back('\\');
            break;
        case u'x': {
            bool ok = false;
            const int value = text.mid(i + 1, 2).toInt(&ok, 16);
            if (!ok || i + 2 >= text.size()) {
                return std::nullopt;
            }
            bytes.push_back(std::uint8_t(value));
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return bytes;
}

TEST(TraceTextTest, AsciiSymbolsForBytesThatPrintNothing) {
    const struct {
        int value;
        const char16_t* symbol;
        const char* name; // the control picture's name, or empty
    } cases[] = {
        {0x00, u"\u2400", "NUL"}, {0x09, u"\u2409", "HT"},  {0x0A, u"\u240A", "LF"},
        {0x0D, u"\u240D", "CR"},  {0x1B, u"\u241B", "ESC"}, {0x1F, u"\u241F", "US"},
        {0x20, u"\u2423", ""},    {0x41, u"A", ""},         {0x5C, u"\\", ""},
        {0x7E, u"~", ""},         {0x7F, u"\u2421", "DEL"}, {0x80, u"80", ""},
        {0xE9, u"E9", ""},        {0xFF, u"FF", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const QString symbol = AsciiSymbol(std::uint8_t(c.value));
        EXPECT_EQ(symbol, QString::fromUtf16(c.symbol));
        EXPECT_EQ(ControlPictureName(symbol[0]), QString::fromLatin1(c.name));
    }
    // Every byte has a symbol of its own, and none is the character columns' non-byte sign.
    QSet<QString> seen;
    for (int value = 0; value < 256; ++value) {
        const QString symbol = AsciiSymbol(std::uint8_t(value));
        EXPECT_FALSE(symbol.isEmpty()) << value;
        EXPECT_FALSE(seen.contains(symbol)) << value;
        EXPECT_NE(symbol, QString(QChar(kestrel::ui::kNonByteSymbol))) << value;
        seen.insert(symbol);
    }
}

TEST(TraceTextTest, CellTextsOfBothModesAndOfTheCharacterColumns) {
    const struct {
        TraceCode code;
        const char16_t* hex;
        const char16_t* ascii;
        const char16_t* character;
    } cases[] = {
        {ReceivedByte(0x41), u"41 ", u"A   ", u"A"},
        {ReceivedByte(0x0D), u"0D ", u"\u240D   ", u"\u240D"},
        {ReceivedByte(0x00), u"00 ", u"\u2400   ", u"\u2400"},
        {ReceivedByte(0x20), u"20 ", u"\u2423   ", u"\u2423"},
        {ReceivedByte(0xE9), u"E9 ", u"E9 ", u"E9"},
        // Passed-on bytes keep their parentheses in the cells; the character is the byte's.
        {ForwardedByte(0x0A), u"(0A) ", u"(0A) ", u"\u240A"},
        {kCtsOn, u"<CTS>", u"<CTS>", u"\u25C7"},
        {kBrkForwarded, u"(BRK)", u"(BRK)", u"\u25C7"},
        // A marker's text comes from the source, with its detail; its character is no byte's.
        {kMarkConnected, u"", u"", u"\u25C7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(CellText(c.code, false), QString::fromUtf16(c.hex));
        EXPECT_EQ(CellText(c.code, true), QString::fromUtf16(c.ascii));
        EXPECT_EQ(CharColumnText(c.code), QString::fromUtf16(c.character));
        EXPECT_EQ(kestrel::ui::CTraceModel::CharText(c.code), QString::fromUtf16(c.character));
    }
}

TEST(TraceTextTest, CopyAsTextEscapesEveryByteThatIsNotPrintable) {
    const struct {
        std::vector<TraceCode> codes;
        const char* text;
    } cases[] = {
        {{ReceivedByte('A'), ReceivedByte('T'), ReceivedByte('\r'), ReceivedByte('\n')},
         "AT\\r\\n"},
        {{ReceivedByte('\t'), ReceivedByte(0x00), ReceivedByte('1')}, "\\t\\x001"},
        {{ReceivedByte('\\'), ReceivedByte('n')}, "\\\\n"},
        {{ReceivedByte(0x1B), ReceivedByte(0x7F), ReceivedByte(0xE9), ReceivedByte(' ')},
         "\\x1B\\x7F\\xE9 "},
        // Passed-on bytes are bytes too; line events keep their texts.
        {{ForwardedByte('\r'), kCtsOn, kRtsOff, ReceivedByte('A')}, "\\r<CTS>(rts)A"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EntriesAsText(c.codes.data(), c.codes.size()), QString::fromLatin1(c.text));
    }

    // Every byte, read back from its escapes, in every order that could run two escapes
    // together.
    std::vector<TraceCode> all;
    std::vector<std::uint8_t> bytes;
    for (int value = 0; value < 256; ++value) {
        for (int next : {value, 255 - value, int('0'), int('A')}) {
            all.push_back(ReceivedByte(std::uint8_t(value)));
            all.push_back(ReceivedByte(std::uint8_t(next)));
            bytes.push_back(std::uint8_t(value));
            bytes.push_back(std::uint8_t(next));
        }
    }
    const std::optional<std::vector<std::uint8_t>> back =
        Unescape(EntriesAsText(all.data(), all.size()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
}

TEST(TraceTextTest, MarkersAreCopiedWithTheirDetails) {
    const std::vector<TraceCode> codes = {ReceivedByte(0x41), kMarkConnected, ReceivedByte(0x0D),
                                          kMarkLost, kMarkReconnected};
    // The run starts at entry 10; the reconnect's detail is not listed.
    const std::vector<CTraceMarker> markers = {{11, kMarkConnected, "115200 8N1"},
                                               {13, kMarkLost, ""}};
    EXPECT_EQ(EntriesAsHexPairs(codes.data(), codes.size(), 10, markers),
              "41 <CONNECTED 115200 8N1> 0D <LOST> <RECONNECTED>");
    EXPECT_EQ(EntriesAsText(codes.data(), codes.size(), 10, markers),
              "A<CONNECTED 115200 8N1>\\r<LOST><RECONNECTED>");
    // A list that belongs to other entries gives no detail to these.
    EXPECT_EQ(EntriesAsHexPairs(codes.data() + 1, 1, 12, markers), "<CONNECTED>");
}

} // namespace
