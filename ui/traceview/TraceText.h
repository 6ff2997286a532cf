#pragma once
// The texts the trace grid and the clipboard make of entries: the cell texts of the two display
// modes and of the character columns (Hex and Ascii), Ascii mode's symbols for the bytes that print
// nothing, the clipboard's two forms, the tooltip's legend and the pointer's place text.
//
// Free functions over the entry tables (trace/TraceEntry.h); they own nothing and any thread may
// call them.
// Failures: a code outside the entry set and the markers gives an empty text.

#include "trace/TraceReport.h"

#include <QColor>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::ui {

// Ascii mode's form of a byte, one symbol or two digits: printable ASCII as itself, 0x00-0x1F as
// its control picture (U+2400 + b: U+240D for CR, U+240A for LF, U+2409 for TAB, U+2400 for NUL),
// 0x7F as U+2421, the blank 0x20 as U+2423 (an open box), and 0x80-0xFF as two hexadecimal
// digits, which the grid draws in ByteDigitsColour() so that they never read as characters.
QString AsciiSymbol(std::uint8_t value);
// Bytes Ascii mode shows as their digits.
constexpr bool IsDigitsInAscii(std::uint8_t value) {
    return value >= 0x80;
}
// The short name a control picture stands for ("CR", "NUL", "DEL"); empty for any other
// character. The grid draws control pictures from these names itself, so that they read the same
// whether or not the font has the glyphs.
QString ControlPictureName(QChar symbol);

// A grid cell's text in a display mode. Hexadecimal: the entry's stored text ("41 ", "(41) ",
// "<CTS>"). Ascii: a received byte as its AsciiSymbol and three blanks for a symbol ("A   ",
// "\u240D   "), its digits and one blank for 0x80-0xFF ("E9 "); everything else as stored.
// Markers are not in the set: their text, with its detail, comes from the trace source.
QString CellText(kestrel::trace::TraceCode code, bool ascii);
// A character column's text (Hex and Ascii): a byte, received or passed on, as its AsciiSymbol; a
// line event or marker as U+25C7 (a white diamond), which no byte shows as.
QString CharColumnText(kestrel::trace::TraceCode code);
inline constexpr char16_t kNonByteSymbol = u'\u25C7';

// Entries as the clipboard takes them. markers lists the run's markers with their details, as
// CTraceSource::CopyMarkers gives them, and first is the trace index of codes[0]; a marker not
// listed is written without its detail.
// Hexadecimal: bytes (received or passed on) as two digits, line events and markers as their
// texts, separated by blanks ("41 42 <CTS> 0D").
QString EntriesAsHexPairs(const kestrel::trace::TraceCode* codes, std::size_t count,
                          std::uint64_t first = 0,
                          const std::vector<kestrel::trace::CTraceMarker>& markers = {});
// Text: bytes as C-style escapes, so that a paste keeps every byte: printable ASCII as itself,
// "\\" for a backslash, "\r", "\n", "\t", and "\xNN" (always two digits) for every other byte;
// line events and markers as their texts; nothing between entries.
QString EntriesAsText(const kestrel::trace::TraceCode* codes, std::size_t count,
                      std::uint64_t first = 0,
                      const std::vector<kestrel::trace::CTraceMarker>& markers = {});
// One byte as EntriesAsText writes it, appended to text.
void AppendEscapedByte(QString& text, std::uint8_t value);

// "Entry 26 (0x1A), arrived 2004-06-07 14:03:59.123" (local time); without the time when it is not
// known.
QString EntryPlaceText(std::int64_t entry, kestrel::trace::ArrivalTime timeUs);

// Entries whose text begins with "(" went out of this port: its own sends (with Show Sent) and
// the bytes, line changes and breaks passed on from a linked port. The grid draws them in
// PassedOnEntryColour(), a blue that reads on the usual light and dark backgrounds; received
// bytes, line events and markers keep the palette's text colour (black).
bool IsPassedOnEntry(kestrel::trace::TraceCode code);
QColor PassedOnEntryColour();
// The lighter ink of the digits of bytes 0x80-0xFF in Ascii mode and of U+25C7 in the character
// columns: halfway between the palette's text and base colours.
QColor ByteDigitsColour(const QColor& text, const QColor& base);
// The legend line of an entry's tooltip, with the entry as the grid shows it:
// "(41) in blue: sent or passed on from a linked port", "41 in black: received on this port",
// "<CTS> in black: line event on this port", "\u240D in black: received on this port (0D, CR)",
// "E9 in grey: received on this port (a byte above 7F)", "<LOST> in black: marker on this port,
// not a received byte". Empty for a code outside the set.
QString EntryLegendText(kestrel::trace::TraceCode code, bool ascii);
// The tooltip's key to Ascii mode's symbols, one line.
QString AsciiLegendText();

} // namespace kestrel::ui
