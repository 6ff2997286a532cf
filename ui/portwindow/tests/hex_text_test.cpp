// The Send box's parser: separators, pairs, and the all-or-nothing rule; where a malformed text
// goes wrong and how the user is told; the text mode's bytes.

#include "ui/portwindow/HexText.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct HexCase {
    const char* text;
    bool valid;
    Bytes bytes;
};

// The cases pin down the rule: spaces and commas separate, pairs of digits may also run together
// ("0A0B0C" gives three bytes), and empty or separator-only text is valid with no bytes. An odd
// digit in a run, a non-hex letter or a tab rejects the whole text.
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
        // ASSERT ends this case on a mismatch, so *parsed below is read only when a value was
        // expected and exists.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*parsed, c.bytes);
        }
    }
}

TEST(HexText, AFaultIsPlacedAndNamedForTheUser) {
    using Fault = kestrel::ui::HexTextFault;
    const struct {
        const char* text;
        Fault::Kind kind;
        std::size_t position;
        const char* message;
    } cases[] = {
        {"hello", Fault::NotHexDigit, 0,
         "'hello' is not hex: 'h' at position 1. Choose Text to send it as typed"},
        {"0G", Fault::NotHexDigit, 1,
         "'0G' is not hex: 'G' at position 2. Choose Text to send it as typed"},
        {"01\t02", Fault::NotHexDigit, 2, nullptr},
        {"1", Fault::NoSecondDigit, 0,
         "'1' is not hex: '1' at position 1 has no second digit (a byte is two digits, as in "
         "0A). Choose Text to send it as typed"},
        {"01 0", Fault::NoSecondDigit, 3, nullptr},
        {"a b", Fault::NoSecondDigit, 0, nullptr},
        {"ABC", Fault::NoSecondDigit, 2, nullptr},
        {"01 0x", Fault::NotHexDigit, 4, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Seeded with position 99, which no case expects, so each check shows that the parser
        // wrote the fault.
        Fault fault{Fault::NotHexDigit, 99};
        const QString text = QString::fromLatin1(c.text);
        ASSERT_FALSE(kestrel::ui::ParseHexText(text, &fault).has_value());
        EXPECT_EQ(fault.kind, c.kind);
        EXPECT_EQ(fault.position, c.position);
        // Cases without a message check only the kind and the place.
        if (c.message != nullptr) {
            EXPECT_EQ(kestrel::ui::HexTextFaultMessage(text, fault).toStdString(), c.message);
        }
    }

    // A long text is quoted around its fault only, and the place counts in the whole text.
    const QString longText = QString(QStringLiteral("41 ")).repeated(100) + QStringLiteral("4Z");
    Fault fault;
    ASSERT_FALSE(kestrel::ui::ParseHexText(longText, &fault).has_value());
    const QString message = kestrel::ui::HexTextFaultMessage(longText, fault);
    // The text before the fault is cut and marked with an ellipsis, which keeps the message under
    // 120 characters.
    EXPECT_TRUE(message.startsWith(QStringLiteral("'") + QChar(0x2026))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("4Z' is not hex: 'Z' at position 302.")))
        << message.toStdString();
    EXPECT_LT(message.size(), 120);
}

TEST(HexText, CharactersBeyondAsciiAreNotDigits) {
    // U+FF10 is a full-width digit zero: it must not pass for '0'.
    EXPECT_FALSE(kestrel::ui::ParseHexText(QString::fromUtf8("\xEF\xBC\x90"
                                                             "1"))
                     .has_value());
    EXPECT_FALSE(kestrel::ui::ParseHexText(QString::fromUtf8("\xC3\xA9\x31")).has_value());
    // Named as typed, even beyond U+FFFF.
    const QString emoji = QString::fromUtf8("41 \xF0\x9F\x98\x80");
    kestrel::ui::HexTextFault fault;
    ASSERT_FALSE(kestrel::ui::ParseHexText(emoji, &fault).has_value());
    // The emoji begins at index 3 and is quoted whole in the message, as position 4.
    EXPECT_EQ(fault.position, 3u);
    EXPECT_TRUE(kestrel::ui::HexTextFaultMessage(emoji, fault)
                    .contains(QString::fromUtf8(": '\xF0\x9F\x98\x80' at position 4.")));
}

// Text mode keeps separators and non-hex letters: each character becomes bytes. A character that
// fits in one byte gives that byte, and others give their UTF-8 bytes.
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
