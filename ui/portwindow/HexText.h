#pragma once
// The Send box's text turned into the bytes to send, in the two send modes, and what to tell the
// user about a hexadecimal text that does not parse.
//
// Free functions; they own nothing and may be called from any thread. A malformed hexadecimal text
// gives no bytes at all (std::nullopt), never a prefix of them.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrel::ui {

// Where a hexadecimal text first goes wrong.
struct HexTextFault {
    enum Kind {
        NotHexDigit,   // the character is neither a digit nor a separator
        NoSecondDigit, // a digit whose pair is cut short by a separator or the end
    };
    Kind kind = NotHexDigit;
    // The offending character's index in the text (for the QString form, its index in UTF-16
    // units, as QLineEdit counts).
    std::size_t position = 0;
};

// Hexadecimal mode: blanks and commas separate, in any number, before, between and after the
// pairs; a pair is two adjacent hexadecimal digits, the first the high half. Any other text is
// malformed, and `fault`, when given, says where.
std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text,
                                                      HexTextFault* fault = nullptr);
std::optional<std::vector<std::uint8_t>> ParseHexText(const QString& text,
                                                      HexTextFault* fault = nullptr);

// The message for a malformed text, naming the character and its place (counted from 1) and the
// way out: "'hello' is not hex: 'h' at position 1. Choose Text to send it as typed". A long text
// is shown only around the fault.
QString HexTextFaultMessage(const QString& text, const HexTextFault& fault);

// Text mode: every character is sent, separators included. A character up to U+00FF is one
// byte, its code (so what the grid shows in ASCII mode round-trips); a character beyond that has
// no single byte and goes out as its UTF-8 bytes, as a UTF-8 terminal would send it.
std::vector<std::uint8_t> AsciiTextBytes(const QString& text);

} // namespace kestrel::ui
