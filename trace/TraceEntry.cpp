/*
 * Holds the text of every entry code in compile-time tables: one for the hexadecimal form and one
 * for the ASCII form, which starts as a copy of the hexadecimal table. EntryText and
 * EntryAsciiText index those tables, and ParseEntry maps a text back to its code. Markers are kept
 * out of the tables: MarkerText builds "<" name [" " detail] ">" from their own name list,
 * MarkerDetail makes a detail fit for that text, and ParseMarker splits such a text back into code
 * and detail.
 */
#include "trace/TraceEntry.h"

#include <array>
#include <cstddef>

namespace kestrel::trace {
namespace {

// Every text lives in one constant block built at compile time, so the views handed out stay
// valid for the whole run and no initialisation order can bite a caller during start-up.
constexpr std::size_t kMaxText = 8;

// Each code owns a fixed slot of kMaxText characters, and its length is stored beside it, so Get
// needs no search and no terminator.
struct CTextTable {
    std::array<char, std::size_t{kCodeEnd} * kMaxText> chars{};
    std::array<std::uint8_t, kCodeEnd> lengths{};

    constexpr void Set(TraceCode code, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Code c's text starts at c * 8: forwarded byte 0x100 starts at 2048.
            chars[std::size_t{code} * kMaxText + i] = text[i];
        }
        lengths[code] = std::uint8_t(text.size());
    }
    constexpr std::string_view Get(TraceCode code) const {
        return {chars.data() + std::size_t{code} * kMaxText, lengths[code]};
    }
};

constexpr char kHexDigits[] = "0123456789ABCDEF";

// In code order from kCtsOn on.
constexpr std::array<std::string_view, kCodeEnd - kCtsOn> kEventTexts = {
    "<CTS>", "<cts>", "(RTS) ", "(rts) ", "<DSR>",  "<dsr>", "(DTR) ", "(dtr) ",
    "<ERR>", "<RI>",  "<ri>",   "<RLSD>", "<rlsd>", "<BRK>", "(BRK)",  "<NULL>"};

// Byte 0x3C gives hi '3' and lo 'C', so the table holds "3C " for the received byte and "(3C) "
// for the forwarded one.
constexpr CTextTable BuildHexTable() {
    CTextTable table;
    for (unsigned v = 0; v < 256; ++v) {
        const char hi = kHexDigits[v >> 4];
        const char lo = kHexDigits[v & 0xF];
        const char received[] = {hi, lo, ' '};
        const char forwarded[] = {'(', hi, lo, ')', ' '};
        table.Set(ReceivedByte(std::uint8_t(v)), {received, sizeof received});
        table.Set(ForwardedByte(std::uint8_t(v)), {forwarded, sizeof forwarded});
    }
    for (std::size_t i = 0; i < kEventTexts.size(); ++i) {
        table.Set(TraceCode(kCtsOn + i), kEventTexts[i]);
    }
    return table;
}

// Only received bytes change; forwarded bytes and line events keep the text they have in the
// hexadecimal table.
constexpr CTextTable BuildAsciiTable(const CTextTable& hex) {
    CTextTable table = hex;
    // A zero byte stays empty: the form is a C string that ends at that very byte.
    for (unsigned v = 1; v < 256; ++v) {
        const char ascii[] = {char(v), ' ', ' ', ' '};
        table.Set(ReceivedByte(std::uint8_t(v)), {ascii, sizeof ascii});
    }
    // The copy from the hexadecimal table gave byte 0 the text "00 "; setting its length to 0
    // leaves it empty.
    table.lengths[ReceivedByte(0)] = 0;
    return table;
}

constexpr CTextTable kHexTable = BuildHexTable();
constexpr CTextTable kAsciiTable = BuildAsciiTable(kHexTable);

// These checks run at compile time, so a wrong table stops the build.
static_assert(kHexTable.Get(ReceivedByte(0x0A)) == "0A ");
static_assert(kHexTable.Get(ForwardedByte(0xFF)) == "(FF) ");
static_assert(kHexTable.Get(kNull) == "<NULL>");
static_assert(kAsciiTable.Get(ReceivedByte(0x41)) == "A   ");

constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1; // lower-case digits never appear in an entry
}

std::optional<std::uint8_t> ParseHexByte(char hi, char lo) {
    const int h = HexValue(hi);
    const int l = HexValue(lo);
    if (h < 0 || l < 0) {
        return std::nullopt;
    }
    // "3F" gives 3 * 16 + 15 = 63.
    return std::uint8_t(h * 16 + l);
}

} // namespace

std::string_view EntryText(TraceCode code) {
    // Codes at or past kCodeEnd, markers included, have no slot and give an empty view.
    return code < kCodeEnd ? kHexTable.Get(code) : std::string_view{};
}

std::string_view EntryAsciiText(TraceCode code) {
    return code < kCodeEnd ? kAsciiTable.Get(code) : std::string_view{};
}

namespace {

// In code order from kMarkerBase on.
constexpr std::array<std::string_view, kMarkerEnd - kMarkerBase> kMarkerNames = {
    "CONNECTED", "RECONNECTED", "DISCONNECTED", "LOST", "SOURCE CLEARED", "CLEARED"};

} // namespace

std::string_view MarkerName(TraceCode code) {
    return IsMarker(code) ? kMarkerNames[code - kMarkerBase] : std::string_view{};
}

// kMarkConnected with detail "115200 8N1" gives "<CONNECTED 115200 8N1>"; with an empty detail,
// "<CONNECTED>".
std::string MarkerText(TraceCode code, std::string_view detail) {
    if (!IsMarker(code)) {
        return {};
    }
    std::string text = "<";
    text.append(MarkerName(code));
    if (!detail.empty()) {
        text.push_back(' ');
        text.append(detail);
    }
    text.push_back('>');
    return text;
}

std::string MarkerDetail(std::string_view text) {
    // The text is cut before the check. With either signedness of char, a byte above 0x7E falls
    // outside 0x20..0x7E and becomes '?'.
    std::string detail(text.substr(0, kMaxMarkerDetail));
    for (char& c : detail) {
        if (c < 0x20 || c > 0x7E || c == '>') {
            c = '?';
        }
    }
    return detail;
}

std::optional<CParsedMarker> ParseMarker(std::string_view text) {
    // At least one character must stand between the brackets.
    if (text.size() < 3 || text.front() != '<' || text.back() != '>') {
        return std::nullopt;
    }
    const std::string_view inner = text.substr(1, text.size() - 2);
    // No name is a prefix of another, so at most one name can match; one that matches with a bad
    // rest lets the loop go on and then fail.
    for (std::size_t i = 0; i < kMarkerNames.size(); ++i) {
        const std::string_view name = kMarkerNames[i];
        if (!inner.starts_with(name)) {
            continue;
        }
        const std::string_view rest = inner.substr(name.size());
        if (rest.empty()) {
            return CParsedMarker{TraceCode(kMarkerBase + i), {}};
        }
        // A detail follows one blank and holds no ">" (MarkerDetail saw to that).
        if (rest.size() >= 2 && rest.front() == ' ' && rest.find('>') == std::string_view::npos) {
            return CParsedMarker{TraceCode(kMarkerBase + i), rest.substr(1)};
        }
    }
    return std::nullopt;
}

std::optional<TraceCode> ParseEntry(std::string_view text) {
    // The fixed-length forms are tried before the events. "(BRK)" is also 5 long, but its last
    // character is ')' rather than a blank, so it fails this test and is found in the event list
    // instead.
    if (text.size() == 3 && text[2] == ' ') {
        if (auto v = ParseHexByte(text[0], text[1])) {
            return ReceivedByte(*v);
        }
        return std::nullopt;
    }
    // A 5-character text that fits the pattern but has bad digits is not refused here; it goes on
    // to the event list, where it matches nothing.
    if (text.size() == 5 && text[0] == '(' && text[3] == ')' && text[4] == ' ') {
        if (auto v = ParseHexByte(text[1], text[2])) {
            return ForwardedByte(*v);
        }
    }
    for (std::size_t i = 0; i < kEventTexts.size(); ++i) {
        if (kEventTexts[i] == text) {
            return TraceCode(kCtsOn + i);
        }
    }
    return std::nullopt;
}

} // namespace kestrel::trace
