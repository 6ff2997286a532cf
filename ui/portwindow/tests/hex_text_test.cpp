// The Send box's parser: separators, pairs, and the all-or-nothing rule; the ASCII mode's bytes.

#include "ui/portwindow/HexText.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct HexCase {
    const char* text;
    bool valid;
    Bytes bytes;
};

TEST(HexText, ParsesPairsBetweenSeparatorsAndRejectsAnythingElseWhole) {
    const HexCase cases[] = {
        {"01 02", true, {0x01, 0x02}},
        {", ,01,,", true, {0x01}},
        {"", true, {}},
        {"  ,,", true, {}},
        {"0A 0B,0C", true, {0x0A, 0x0B, 0x0C}},
        {"0A0B0C", true, {0x0A, 0x0B, 0x0C}},
        {"ff,Ab", true, {0xFF, 0xAB}},
        {"1", false, {}},
        {"A", false, {}},
        {"ABC", false, {}},
        {"0G", false, {}},
        {"01 0", false, {}},
        {"a b", false, {}},
        {"01\t02", false, {}},
        {"01 0x", false, {}},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = kestrel::ui::ParseHexText(QString::fromLatin1(c.text));
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*parsed, c.bytes);
        }
    }
}

TEST(HexText, CharactersBeyondAsciiAreNotDigits) {
    // U+FF10 is a full-width digit zero: it must not pass for '0'.
    EXPECT_FALSE(kestrel::ui::ParseHexText(QString::fromUtf8("\xEF\xBC\x90"
                                                             "1"))
                     .has_value());
    EXPECT_FALSE(kestrel::ui::ParseHexText(QString::fromUtf8("\xC3\xA9\x31")).has_value());
}

TEST(HexText, AsciiModeSendsEveryCharacter) {
    const struct {
        const char* utf8;
        Bytes bytes;
    } cases[] = {
        {"A B", {0x41, 0x20, 0x42}},
        {"0G,", {0x30, 0x47, 0x2C}},
        {"", {}},
        {"\xC3\xA9", {0xE9}},                 // é fits in one byte
        {"\xE2\x82\xAC", {0xE2, 0x82, 0xAC}}, // € does not: its UTF-8 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(kestrel::ui::AsciiTextBytes(QString::fromUtf8(c.utf8)), c.bytes);
    }
}

} // namespace
