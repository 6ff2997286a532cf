#include "ui/portwindow/HexText.h"

namespace kestrel::ui {

namespace {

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

} // namespace

std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char ch = text[pos];
        if (ch == ' ' || ch == ',') {
            ++pos;
            continue;
        }
        if (pos + 1 >= text.size()) {
            return std::nullopt;
        }
        const int high = HexDigitValue(ch);
        const int low = HexDigitValue(text[pos + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(std::uint8_t(high << 4 | low));
        pos += 2;
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> ParseHexText(const QString& text) {
    // Anything outside ASCII is malformed; mapping it to a byte that is not a digit, blank or
    // comma keeps that verdict without a second parser.
    QByteArray narrow;
    narrow.reserve(text.size());
    for (const QChar ch : text) {
        narrow.append(ch.unicode() < 0x80 ? char(ch.unicode()) : '?');
    }
    return ParseHexText(std::string_view(narrow.constData(), std::size_t(narrow.size())));
}

std::vector<std::uint8_t> AsciiTextBytes(const QString& text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(text.size()));
    const std::u32string codePoints = text.toStdU32String();
    for (const char32_t cp : codePoints) {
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
