#pragma once
// The Send box's text turned into the bytes to send, in the two display modes.
//
// Free functions; they own nothing and may be called from any thread. A malformed hexadecimal text
// gives no bytes at all (std::nullopt), never a prefix of them.

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrel::ui {

// Hexadecimal mode: blanks and commas separate, in any number, before, between and after the
// pairs; a pair is two adjacent hexadecimal digits, the first the high half. Any other text is
// malformed.
std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text);
std::optional<std::vector<std::uint8_t>> ParseHexText(const QString& text);

// ASCII mode: every character is sent, separators included. A character up to U+00FF is one
// byte, its code (so what the grid shows in ASCII mode round-trips); a character beyond that has
// no single byte and goes out as its UTF-8 bytes, as a UTF-8 terminal would send it.
std::vector<std::uint8_t> AsciiTextBytes(const QString& text);

} // namespace kestrel::ui
