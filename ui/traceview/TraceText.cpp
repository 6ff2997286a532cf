/*
 * Turns 16-bit trace codes into the texts the grid, the clipboard and the tooltips show. Codes
 * below kForwardedBase + 256 count as bytes, with the value in their low 8 bits. Line events take
 * their text from the entry table, and markers from MarkerText. AsciiSymbol gives one form per
 * byte that both the Ascii cells and the character columns share. The clipboard writers walk the
 * run's marker list in step with the entries, so each marker is matched to its detail in a single
 * forward pass.
 */
#include "ui/traceview/TraceText.h"

#include <array>

namespace kestrel::ui {

using kestrel::trace::TraceCode;

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
constexpr char16_t kControlPictures = u'\u2400';
constexpr char16_t kDeletePicture = u'\u2421';
constexpr char16_t kBlankPicture = u'\u2423';

// The names the control pictures U+2400-U+241F stand for, in code order.
constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// True for codes below kForwardedBase and for the 256 codes from kForwardedBase up; the low 8 bits
// are taken as the byte.
bool IsByte(TraceCode code) {
    return code < kestrel::trace::kForwardedBase + 256;
}

// The code's fixed text from the entry table, taken as Latin-1.
QString StoredText(TraceCode code) {
    const std::string_view text = kestrel::trace::EntryText(code);
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// The marker's text with its detail when the list has it; the list is walked in step with the
// entries, so `next` only moves forward.
QString MarkerTextAt(TraceCode code, std::uint64_t entry,
                     const std::vector<kestrel::trace::CTraceMarker>& markers, std::size_t& next) {
    // Skips markers listed for earlier entries. Because the caller keeps next across calls, the
    // list must be in entry order, or a marker that comes later in the list is missed.
    while (next < markers.size() && markers[next].entry < entry) {
        ++next;
    }
    std::string_view detail;
    // A marker with no listed entry gets an empty detail, so MarkerText writes it without one.
    if (next < markers.size() && markers[next].entry == entry) {
        detail = markers[next].detail;
    }
    const std::string text = kestrel::trace::MarkerText(code, detail);
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

void AppendDigits(QString& text, std::uint8_t value) {
    // High nibble first, then low: 0xE9 appends 'E' then '9'.
    text += QLatin1Char(kDigits[value >> 4]);
    text += QLatin1Char(kDigits[value & 15]);
}

} // namespace

QString AsciiSymbol(std::uint8_t value) {
    if (value < 0x20) {
        return QString(QChar(char16_t(kControlPictures + value)));
    }
    if (value == 0x20) {
        return QString(QChar(kBlankPicture));
    }
    if (value == 0x7F) {
        return QString(QChar(kDeletePicture));
    }
    if (IsDigitsInAscii(value)) {
        QString digits;
        AppendDigits(digits, value);
        return digits;
    }
    // Only 0x21-0x7E reach this line, because the checks above take the lower values and
    // IsDigitsInAscii takes 0x80-0xFF; each one prints as itself.
    return QString(QLatin1Char(char(value)));
}

QString ControlPictureName(QChar symbol) {
    const char16_t c = symbol.unicode();
    // Only the 32 pictures U+2400-U+241F map by offset; U+2421 is handled next, and the blank
    // picture U+2423 gets no name.
    if (c >= kControlPictures && c < kControlPictures + kControlNames.size()) {
        return QString::fromLatin1(kControlNames[c - kControlPictures]);
    }
    if (c == kDeletePicture) {
        return QStringLiteral("DEL");
    }
    return {};
}

QString CellText(TraceCode code, bool ascii) {
    if (code >= kestrel::trace::kCodeEnd) {
        return {};
    }
    // Only codes below kForwardedBase take the Ascii form; forwarded bytes and line events keep
    // their stored text in both modes.
    if (!ascii || code >= kestrel::trace::kForwardedBase) {
        return StoredText(code);
    }
    const auto value = std::uint8_t(code);
    return AsciiSymbol(value) +
           (IsDigitsInAscii(value) ? QStringLiteral(" ") : QStringLiteral("   "));
}

QString CharColumnText(TraceCode code) {
    // A forwarded byte also shows the character of its low 8 bits, so the character columns do not
    // tell received bytes from passed-on ones.
    if (IsByte(code)) {
        return AsciiSymbol(std::uint8_t(code & 0xFFu));
    }
    // Line events below kCodeEnd and markers share the diamond; any other code gives an empty
    // text.
    if (code < kestrel::trace::kCodeEnd || kestrel::trace::IsMarker(code)) {
        return QString(QChar(kNonByteSymbol));
    }
    return {};
}

QString EntriesAsHexPairs(const TraceCode* codes, std::size_t count, std::uint64_t first,
                          const std::vector<kestrel::trace::CTraceMarker>& markers) {
    QString text;
    // Reserves room for two digits and a blank per entry; markers and events can grow the text
    // beyond that.
    text.reserve(static_cast<qsizetype>(count) * 3);
    std::size_t nextMarker = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The blank goes before every entry but the first, so the text has no trailing blank.
        if (i != 0) {
            text += QLatin1Char(' ');
        }
        const TraceCode code = codes[i];
        if (IsByte(code)) {
            AppendDigits(text, std::uint8_t(code & 0xFFu));
        } else if (kestrel::trace::IsMarker(code)) {
            // first + i is this entry's trace index, which is matched against the marker list.
            text += MarkerTextAt(code, first + i, markers, nextMarker);
        } else {
            // The stored text is trimmed so its padding blanks do not add to the single separator.
            text += StoredText(code).trimmed();
        }
    }
    return text;
}

void AppendEscapedByte(QString& text, std::uint8_t value) {
    // The backslash is escaped so that a literal "\x41" in the data cannot be read back as an
    // escape.
    switch (value) {
    case '\r':
        text += QLatin1String("\\r");
        return;
    case '\n':
        text += QLatin1String("\\n");
        return;
    case '\t':
        text += QLatin1String("\\t");
        return;
    case '\\':
        text += QLatin1String("\\\\");
        return;
    default:
        break;
    }
    // Other control bytes, DEL and 0x80-0xFF become \x with two uppercase digits: 0x1B gives
    // "\x1B".
    if (value < 0x20 || value >= 0x7F) {
        text += QLatin1String("\\x");
        AppendDigits(text, value);
    } else {
        text += QLatin1Char(char(value));
    }
}

QString EntriesAsText(const TraceCode* codes, std::size_t count, std::uint64_t first,
                      const std::vector<kestrel::trace::CTraceMarker>& markers) {
    QString text;
    // One character per entry is only the floor; escapes and markers take more.
    text.reserve(qsizetype(count));
    std::size_t nextMarker = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const TraceCode code = codes[i];
        if (IsByte(code)) {
            AppendEscapedByte(text, std::uint8_t(code & 0xFFu));
        } else if (kestrel::trace::IsMarker(code)) {
            text += MarkerTextAt(code, first + i, markers, nextMarker);
        } else {
            text += StoredText(code).trimmed();
        }
    }
    return text;
}

QString EntryPlaceText(std::int64_t entry, kestrel::trace::ArrivalTime timeUs) {
    QString text = QStringLiteral("Entry %1 (0x%2)")
                       .arg(entry)
                       .arg(QString::number(qulonglong(entry), 16).toUpper());
    const std::string time = kestrel::trace::FormatArrivalTime(timeUs, 3);
    // An empty string from FormatArrivalTime means the time is not known, so the ", arrived" part
    // is left off.
    if (!time.empty()) {
        text += QStringLiteral(", arrived ") + QString::fromLatin1(time.c_str());
    }
    return text;
}

bool IsPassedOnEntry(TraceCode code) {
    // Passed-on entries are recognised from their stored text alone, by a leading '('.
    const std::string_view text = kestrel::trace::EntryText(code);
    return !text.empty() && text.front() == '(';
}

QColor PassedOnEntryColour() {
    return QColor(0x1E, 0x64, 0xC8);
}

QColor ByteDigitsColour(const QColor& text, const QColor& base) {
    // Takes the mean of each channel with integer division: black text on a white base gives (127,
    // 127, 127).
    return QColor((text.red() + base.red()) / 2, (text.green() + base.green()) / 2,
                  (text.blue() + base.blue()) / 2);
}

QString EntryLegendText(TraceCode code, bool ascii) {
    // Markers are checked before the kCodeEnd cut-off below so that they still get a legend; it is
    // written without a detail.
    if (kestrel::trace::IsMarker(code)) {
        const std::string text = kestrel::trace::MarkerText(code, {});
        return QString::fromLatin1(text.data(), qsizetype(text.size())) +
               QStringLiteral(" in black: marker on this port, not a received byte");
    }
    if (code >= kestrel::trace::kCodeEnd) {
        return {};
    }
    // This test comes before the byte cases, so a forwarded byte is described as passed on rather
    // than as received.
    if (IsPassedOnEntry(code)) {
        return CellText(code, ascii).trimmed() +
               QStringLiteral(" in blue: sent or passed on from a linked port");
    }
    if (code >= kestrel::trace::kForwardedBase) {
        return StoredText(code) + QStringLiteral(" in black: line event on this port");
    }
    const auto value = std::uint8_t(code);
    // In hexadecimal mode, and for 0x21-0x7E in Ascii mode, the legend begins with the cell text
    // without its padding.
    if (!ascii || (value > 0x20 && value < 0x7F)) {
        return CellText(code, ascii).trimmed() + QStringLiteral(" in black: received on this port");
    }
    QString digits;
    AppendDigits(digits, value);
    if (IsDigitsInAscii(value)) {
        return digits + QStringLiteral(" in grey: received on this port (a byte above 7F)");
    }
    const QString symbol = AsciiSymbol(value);
    // The blank is named here because ControlPictureName has no name for U+2423. For example, 0x0D
    // gives "U+240D in black: received on this port (0D, CR)".
    const QString name = value == 0x20 ? QStringLiteral("blank") : ControlPictureName(symbol[0]);
    return symbol + QStringLiteral(" in black: received on this port (%1, %2)").arg(digits, name);
}

QString AsciiLegendText() {
    return QStringLiteral("Ascii: control characters 00-1F and DEL 7F show their names in small "
                          "letters (CR, LF, HT, NUL...), \u2423 is a blank (20), grey digits are "
                          "bytes 80-FF, \u25C7 a line event or marker");
}

} // namespace kestrel::ui
