/*
 * Turns the Send box's text into bytes to send, in hexadecimal or text mode, and words the message
 * for a hexadecimal text that does not parse. The QString parser narrows each UTF-16 unit to one
 * byte and hands it to the string_view parser, so a fault's position is also a UTF-16 index.
 * HexTextFaultMessage takes that text and fault to quote the offending character.
 */
#include "ui/portwindow/HexText.h"

#include <algorithm>

namespace kestrel::ui {

namespace {

// Returns -1 for anything that is not a hex digit; callers treat a negative result as a fault.
int HexDigitValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    return -1;
}

bool IsSeparator(char ch) {
    return ch == ' ' || ch == ',';
}

// The longest stretch of a text a message quotes, and how much of it comes before the fault.
constexpr qsizetype kQuoteChars = 40;
constexpr qsizetype kQuoteBefore = 16;

} // namespace

std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text, HexTextFault* fault) {
    const auto failAt = [fault](HexTextFault::Kind kind, std::size_t position) {
        if (fault != nullptr) {
            *fault = {kind, position};
        }
        return std::nullopt;
    };
    std::vector<std::uint8_t> bytes;
    // Each byte takes at least two characters, so half the text's length is an upper bound.
    bytes.reserve(text.size() / 2);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char ch = text[pos];
        if (IsSeparator(ch)) {
            ++pos;
            continue;
        }
        const int high = HexDigitValue(ch);
        if (high < 0) {
            return failAt(HexTextFault::NotHexDigit, pos);
        }
        if (pos + 1 >= text.size() || IsSeparator(text[pos + 1])) {
            return failAt(HexTextFault::NoSecondDigit, pos);
        }
        const int low = HexDigitValue(text[pos + 1]);
        if (low < 0) {
            return failAt(HexTextFault::NotHexDigit, pos + 1);
        }
        // For example, "3F" gives high 3 and low 15, so (3 << 4) | 15 = 0x3F.
        bytes.push_back(std::uint8_t(high << 4 | low));
        pos += 2;
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> ParseHexText(const QString& text, HexTextFault* fault) {
    // Anything outside ASCII is malformed; mapping it to a byte that is not a digit, blank or
    // comma keeps that verdict without a second parser.
    QByteArray narrow;
    narrow.reserve(text.size());
    for (const QChar ch : text) {
        narrow.append(ch.unicode() < 0x80 ? char(ch.unicode()) : '?');
    }
    return ParseHexText(std::string_view(narrow.constData(), std::size_t(narrow.size())), fault);
}

QString HexTextFaultMessage(const QString& text, const HexTextFault& fault) {
    const auto position = static_cast<qsizetype>(fault.position);
    // The character as typed: a character beyond U+FFFF takes two units.
    const qsizetype width = position + 1 < text.size() && text[position].isHighSurrogate() ? 2 : 1;
    const QString character = text.mid(position, width);
    QString quoted = text;
    if (text.size() > kQuoteChars) {
        // With a 100-character text, a fault at 50 quotes 34 to 73 with an ellipsis at each end; a
        // fault at 95 clamps to 60.
        const qsizetype first =
            std::clamp<qsizetype>(position - kQuoteBefore, 0, text.size() - kQuoteChars);
        quoted = text.mid(first, kQuoteChars);
        if (first > 0) {
            quoted.prepend(QChar(0x2026));
        }
        if (first + kQuoteChars < text.size()) {
            quoted.append(QChar(0x2026));
        }
    }
    const QString what = fault.kind == HexTextFault::NoSecondDigit
                             ? QStringLiteral("'%1' at position %2 has no second digit (a byte is "
                                              "two digits, as in 0A)")
                             : QStringLiteral("'%1' at position %2");
    return QStringLiteral("'%1' is not hex: %2. Choose Text to send it as typed")
        .arg(quoted, what.arg(character).arg(position + 1));
}

std::vector<std::uint8_t> AsciiTextBytes(const QString& text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(text.size()));
    const std::u32string codePoints = text.toStdU32String();
    for (const char32_t cp : codePoints) {
        // For example, U+00E9 goes out as the single byte 0xE9, while U+20AC goes out as its three
        // UTF-8 bytes.
        if (cp <= 0xFF) {
            bytes.push_back(std::uint8_t(cp));
            continue;
        }
        const QByteArray utf8 = QString::fromStdU32String(std::u32string(1, cp)).toUtf8();
        bytes.insert(bytes.end(), utf8.begin(), utf8.end());
    }
    return bytes;
}

} // namespace kestrel::ui
