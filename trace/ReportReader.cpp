/*
 * Reads a trace report's text back into a CTraceStore: heading lines until the column header and
 * its rule, then body lines that are time lines or rows of cells. Feed appends bytes to m_buffer
 * and hands each CRLF-ended line to Line. A last line still unfinished goes to Tail, which appends
 * the cells already complete and records in m_nLineDone how far it got, so the finished line
 * resumes there. The body's mode, hex or ASCII, stays Unknown until CellsOf meets a line that
 * parses in only one mode; after that it never changes. BeginRow opens a row and SettleRow closes
 * it, padding ASCII rows with zero bytes. End flushes the last line and row, and a header and rule
 * repeated inside the body become a cleared marker through SectionBreak.
 */
#include "trace/ReportReader.h"

#include "trace/TraceReport.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrel::trace {

namespace {

// Only CRLF ends a line; a bare LF stays part of the line's text.
constexpr std::string_view kLineEnd = "\r\n";
// An unfinished line longer than this is counted as skipped once, and its bytes are then dropped
// until its line end.
constexpr std::size_t kMaxLine = std::size_t{1} << 16;
constexpr std::string_view kBanner = "Kestrel trace of ";
constexpr std::string_view kCreated = "Trace created: ";
constexpr std::string_view kRowGap = "Row gap: ";
// "[2004-06-07 14:03:59.000001]": 'd' stands for a digit.
constexpr std::string_view kTimePattern = "[dddd-dd-dd dd:dd:dd.dddddd]";

// Ordered as std::tm counts them: index 0 is Sunday in tm_wday and January in tm_mon.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// The column header text is taken as header line, CRLF, rule, CRLF; this is the part before the
// first CRLF.
std::string_view HeaderLine() {
    const std::string_view both = ReportColumnHeader();
    return both.substr(0, both.find(kLineEnd));
}

// The text between the first CRLF and the trailing CRLF, which this code assumes the header text
// ends with.
std::string_view RuleLine() {
    const std::string_view both = ReportColumnHeader();
    const std::size_t at = both.find(kLineEnd) + kLineEnd.size();
    return both.substr(at, both.size() - at - kLineEnd.size());
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Only uppercase letters are accepted, so a lowercase digit makes a hex cell Bad.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The number that digits spell, or -1 when they are not all digits.
int Number(std::string_view digits) {
    // More than nine digits are refused so the value cannot overflow int; "007" gives 7 and ""
    // gives -1.
    if (digits.empty() || digits.size() > 9) {
        return -1;
    }
    int value = 0;
    for (char c : digits) {
        if (!IsDigit(c)) {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

template <std::size_t N>
int IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : int(it - names.begin());
}

// "Monday, June 07, 2004 - 14:03:59"
bool ParseCreated(std::string_view text, std::tm* tm) {
    const std::size_t comma = text.find(", ");
    const std::size_t space = text.find(' ', comma + 2);
    // Worked case "Monday, June 07, 2004 - 14:03:59": comma is 6 and space is 12, so the size must
    // be 32, ", " sits at 15, " - " at 21, and the colons at 26 and 29.
    if (comma == std::string_view::npos || space == std::string_view::npos ||
        text.size() != space + 20 || text.substr(space + 3, 2) != ", " ||
        text.substr(space + 9, 3) != " - " || text[space + 14] != ':' || text[space + 17] != ':') {
        return false;
    }
    std::tm out{};
    // Names must match exactly, case included; an unknown name gives -1 and rejects the whole
    // line.
    out.tm_wday = IndexOf(kWeekdays, text.substr(0, comma));
    out.tm_mon = IndexOf(kMonths, text.substr(comma + 2, space - comma - 2));
    out.tm_mday = Number(text.substr(space + 1, 2));
    const int year = Number(text.substr(space + 5, 4));
    out.tm_hour = Number(text.substr(space + 12, 2));
    out.tm_min = Number(text.substr(space + 15, 2));
    out.tm_sec = Number(text.substr(space + 18, 2));
    if (out.tm_wday < 0 || out.tm_mon < 0 || out.tm_mday < 0 || year < 0 || out.tm_hour < 0 ||
        out.tm_min < 0 || out.tm_sec < 0) {
        return false;
    }
    // std::tm counts years from 1900; tm_isdst and tm_yday stay zero.
    out.tm_year = year - 1900;
    *tm = out;
    return true;
}

// "20 ms", "0.5 ms"
bool ParseGap(std::string_view text, ArrivalTime* gapUs) {
    if (!text.ends_with(" ms")) {
        return false;
    }
    text.remove_suffix(3);
    const std::size_t dot = text.find('.');
    // Without a dot, substr(0, npos) is the whole number, so "20" gives whole 20; an empty number
    // gives -1 and fails below.
    const int whole = Number(text.substr(0, dot));
    int fraction = 0;
    if (dot != std::string_view::npos) {
        const std::string_view digits = text.substr(dot + 1);
        fraction = Number(digits);
        // The gap is held in whole microseconds, so more than three fraction digits cannot be held
        // and are refused.
        if (digits.size() > 3 || fraction < 0) {
            return false;
        }
        // Scales the fraction to microseconds: "0.5 ms" gives fraction 5, then 500, so *gapUs is 0
        // * 1000 + 500.
        for (std::size_t d = digits.size(); d < 3; ++d) {
            fraction *= 10;
        }
    }
    if (whole < 0) {
        return false;
    }
    *gapUs = ArrivalTime(whole) * 1000 + fraction;
    return true;
}

// True when text could still become a line that is not a row of cells: a time line, the column
// header or the rule.
bool MayBecomeOtherLine(std::string_view text) {
    // Any prefix of the header or the rule counts, so an empty text always returns true and Tail
    // leaves an empty tail alone.
    if (HeaderLine().starts_with(text) || RuleLine().starts_with(text)) {
        return true;
    }
    if (text.size() > kTimePattern.size()) {
        return false;
    }
    // Each 'd' in the pattern matches one digit and every other character must match exactly, so
    // "[2004-0" may still become a time line.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char want = kTimePattern[i];
        if (want == 'd' ? !IsDigit(text[i]) : text[i] != want) {
            return false;
        }
    }
    return true;
}

using Parse = CReportReader::Parse;
using Mode = CReportReader::Mode;

// An event or a marker from "<" at p: its text up to ">", which the caller then checks.
Parse AngleEntry(std::string_view s, std::size_t p, TraceCode* code, std::string_view* detail,
                 std::size_t* length) {
    // A "<...>" text already longer than kLongest without its ">" can no longer become valid, so
    // it is Bad rather than waiting for more.
    constexpr std::size_t kLongest = 2 + 16 + kMaxMarkerDetail;
    const std::size_t close = s.find('>', p);
    if (close == std::string_view::npos) {
        return s.size() - p <= kLongest ? Parse::NeedMore : Parse::Bad;
    }
    const std::string_view text = s.substr(p, close + 1 - p);
    // Events are tried before markers; a marker's detail is a view into s, so it lasts only as
    // long as that text does.
    if (const std::optional<TraceCode> event = ParseEntry(text)) {
        *code = *event;
        *detail = {};
    } else if (const std::optional<CParsedMarker> marker = ParseMarker(text)) {
        *code = marker->code;
        *detail = marker->detail;
    } else {
        return Parse::Bad;
    }
    *length = text.size();
    return Parse::Done;
}

// An entry passed on through a link, from "(" at p: "(41) ", "(RTS) " or "(BRK)".
Parse LinkEntry(std::string_view s, std::size_t p, TraceCode* code, std::size_t* length) {
    const std::size_t close = s.find(')', p);
    if (close == std::string_view::npos) {
        // "(41) " and "(RTS) " are six characters with their blank, so a shorter text without ")"
        // may still grow and waits.
        return s.size() - p < 6 ? Parse::NeedMore : Parse::Bad;
    }
    if (s.substr(p, close + 1 - p) == "(BRK)") {
        *code = kBrkForwarded;
        *length = 5;
        return Parse::Done;
    }
    // Entries other than "(BRK)" include the blank after ")" in the text given to ParseEntry, so
    // one more character must be present.
    if (close + 1 >= s.size()) {
        return Parse::NeedMore;
    }
    const std::optional<TraceCode> entry = ParseEntry(s.substr(p, close + 2 - p));
    if (!entry) {
        return Parse::Bad;
    }
    *code = *entry;
    *length = close + 2 - p;
    return Parse::Done;
}

// Needs `blanks` blanks at s[p, p + blanks).
Parse Blanks(std::string_view s, std::size_t p, std::size_t blanks) {
    for (std::size_t k = 0; k < blanks; ++k) {
        if (p + k >= s.size()) {
            return Parse::NeedMore;
        }
        if (s[p + k] != ' ') {
            return Parse::Bad;
        }
    }
    return Parse::Done;
}

// One cell at s[p]; its length in *length.
Parse Cell(std::string_view s, std::size_t p, Mode mode, CReportReader::CCell* cell,
           std::size_t* length, bool* distinct) {
    const char c = s[p];
    const bool more = p + 1 < s.size();
    cell->detail = {};
    Parse parse = Parse::Done;
    std::size_t entry = 0;
    // In ASCII, "<" or "(" followed by a blank is a received byte with its three blanks, so it is
    // read as an entry only in hex or when the next character is not a blank; at the text's end
    // this cannot be told yet.
    if (c == '<' && (mode == Mode::Hex || !more || s[p + 1] != ' ')) {
        if (!more) {
            return Parse::NeedMore;
        }
        parse = AngleEntry(s, p, &cell->code, &cell->detail, &entry);
    } else if (c == '(' && (mode == Mode::Hex || !more || s[p + 1] != ' ')) {
        if (!more) {
            return Parse::NeedMore;
        }
        parse = LinkEntry(s, p, &cell->code, &entry);
        *distinct = *distinct || parse == Parse::Done;
        // The ASCII link text already ends in its blank, so no further cell blank is required.
        if (parse == Parse::Done && mode == Mode::Ascii) {
            // In ASCII the entry stands as its text is, its own blank included.
            *length = entry;
            return Parse::Done;
        }
    } else if (mode == Mode::Hex) {
        // A hex byte is "4F" and a blank; with fewer than three characters left, the digits
        // present decide: a character that is not a hex digit is Bad at once, anything else waits.
        if (!more || p + 2 >= s.size()) {
            return HexValue(c) < 0 || (more && HexValue(s[p + 1]) < 0) ? Parse::Bad
                                                                       : Parse::NeedMore;
        }
        const int hi = HexValue(c);
        const int lo = HexValue(s[p + 1]);
        if (hi < 0 || lo < 0 || s[p + 2] != ' ') {
            return Parse::Bad;
        }
        // "4F " gives hi 4 and lo 15, so byte 0x4F; with the cell blank checked below, the cell is
        // four characters long.
        cell->code = ReceivedByte(std::uint8_t(hi * 16 + lo));
        entry = 3;
        *distinct = true;
    } else {
        // A received byte in ASCII: the byte itself and three blanks. A zero byte has no text.
        if (c == '\0') {
            return Parse::Bad;
        }
        // "A   " gives the byte 'A' and a length of four; the blanks decide whether the cell is
        // Done, NeedMore or Bad.
        cell->code = ReceivedByte(std::uint8_t(c));
        const Parse blanks = Blanks(s, p + 1, 3);
        *distinct = *distinct || blanks == Parse::Done;
        *length = 4;
        return blanks;
    }
    if (parse != Parse::Done) {
        return parse;
    }
    // The cell's own blank after the entry.
    *length = entry + 1;
    return Blanks(s, p + entry, 1);
}

} // namespace

CReportReader::CReportReader(CTraceStore& store) : m_store(store) {}

Parse CReportReader::ParseCells(std::string_view text, std::size_t* pos, Mode mode,
                                std::vector<CCell>* cells, bool* distinct) {
    // Stops at the first cell that is not Done; the cells before it stay in *cells and *pos is
    // left at that cell's start, which lets Tail take a complete front part.
    while (*pos < text.size()) {
        CCell cell{};
        std::size_t length = 0;
        const Parse parse = Cell(text, *pos, mode, &cell, &length, distinct);
        if (parse != Parse::Done) {
            return parse;
        }
        cells->push_back(cell);
        *pos += length;
    }
    return Parse::Done;
}

void CReportReader::Feed(std::string_view bytes) {
    m_buffer.append(bytes);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = m_buffer.find(kLineEnd, start);
        if (end == std::string::npos) {
            break;
        }
        // The line end that follows a skipped long line closes it, and whatever was kept of it is
        // dropped, not read.
        if (m_bSkippingLong) {
            m_bSkippingLong = false;
        } else {
            Line(std::string_view(m_buffer).substr(start, end - start));
        }
        start = end + kLineEnd.size();
    }
    // Consumed lines are erased once, after the loop, because Line was given views into m_buffer.
    m_buffer.erase(0, start);
    // While skipping, unfinished bytes are dropped except a trailing CR, so a CRLF split across
    // two feeds still ends the skipped line.
    if (m_bSkippingLong) {
        // Keeps a CR that may begin the line end.
        m_buffer.erase(0, m_buffer.size() - (m_buffer.ends_with('\r') ? 1 : 0));
    } else if (m_buffer.size() > kMaxLine) {
        // m_nLineDone is reset so nothing resumes inside the dropped line.
        ++m_nSkipped;
        m_nLineDone = 0;
        m_bSkippingLong = true;
        m_buffer.erase(0, m_buffer.size() - (m_buffer.ends_with('\r') ? 1 : 0));
    } else if (!m_buffer.empty()) {
        // Only what is left after the last line end reaches Tail, which takes its complete cells.
        Tail();
    }
}

void CReportReader::End() {
    // The unfinished last line is read as a complete line, so a cell cut short there counts as
    // Bad.
    if (!m_buffer.empty() && !m_bSkippingLong) {
        Line(m_buffer);
    }
    m_buffer.clear();
    m_bSkippingLong = false;
    if (m_bAwaitRule) {
        ++m_nSkipped; // a column header with no rule under it
        m_bAwaitRule = false;
    }
    // In hex a time line with no row after it has nothing to stand for and is counted as skipped.
    if (m_bTimePending && m_mode == Mode::Ascii) {
        // A last row of zero bytes only: its time line went out, its empty line did not.
        BeginRow();
    } else if (m_bTimePending) {
        ++m_nSkipped;
    }
    m_bTimePending = false;
    // Closes the final row as the last, so in ASCII it is padded only as far as the last-row rule
    // allows.
    SettleRow(0, true);
}

void CReportReader::Line(std::string_view line) {
    if (m_bBody) {
        BodyLine(line);
    } else {
        HeadingLine(line);
    }
    // After each complete line the next one starts at offset 0 with nothing taken yet.
    m_nLineDone = 0;
}

void CReportReader::HeadingLine(std::string_view line) {
    // The rule must come right after the header; otherwise the header is counted as skipped and
    // the current line is read again as a heading line.
    if (m_bAwaitRule) {
        m_bAwaitRule = false;
        if (line == RuleLine()) {
            m_bBody = true;
            return;
        }
        ++m_nSkipped; // the column header line was something else
    }
    if (line.empty()) {
        return;
    }
    // A "Trace created:" or "Row gap:" line that fails to parse falls through the later tests and
    // is counted as skipped.
    if (line.starts_with(kBanner)) {
        m_heading.portName = line.substr(kBanner.size());
    } else if (line.starts_with(kCreated) &&
               ParseCreated(line.substr(kCreated.size()), &m_heading.created)) {
        m_heading.bCreated = true;
    } else if (line.starts_with(kRowGap) &&
               ParseGap(line.substr(kRowGap.size()), &m_heading.gapUs)) {
        m_heading.bWithTimes = true;
    } else if (line == HeaderLine()) {
        m_bAwaitRule = true;
    } else {
        ++m_nSkipped;
    }
}

bool CReportReader::TimeLine(std::string_view line, ArrivalTime* timeUs) {
    // Only a line of the pattern's full length that matches it everywhere is taken, so digits are
    // known before Number is called.
    if (line.size() != kTimePattern.size() || !MayBecomeOtherLine(line) || line[0] != '[') {
        return false;
    }
    const std::string_view prefix = line.substr(1, 19);
    // mktime is costly, so the second is cached by its "YYYY-MM-DD HH:MM:SS" prefix; time lines
    // within one second only read their microseconds, e.g. "000001" from position 21.
    if (m_nCachedSecond < 0 || prefix != std::string_view(m_cachedPrefix, 19)) {
        std::tm local{};
        local.tm_year = Number(prefix.substr(0, 4)) - 1900;
        local.tm_mon = Number(prefix.substr(5, 2)) - 1;
        local.tm_mday = Number(prefix.substr(8, 2));
        local.tm_hour = Number(prefix.substr(11, 2));
        local.tm_min = Number(prefix.substr(14, 2));
        local.tm_sec = Number(prefix.substr(17, 2));
        // -1 lets mktime decide daylight saving itself when converting local time.
        local.tm_isdst = -1;
        const std::time_t second = std::mktime(&local);
        if (second == std::time_t(-1)) {
            return false;
        }
        m_nCachedSecond = second;
        std::memcpy(m_cachedPrefix, prefix.data(), 19);
    }
    *timeUs = ArrivalTime(m_nCachedSecond) * 1000000 + Number(line.substr(21, 6));
    // SettleRow and m_nTime use 0 for no time, so a time of zero or less is not taken as a time
    // line.
    return *timeUs > 0;
}

void CReportReader::BodyLine(std::string_view line) {
    // A header and rule inside the body mark a Clear of the recording, so they become a section
    // break instead of a skipped line.
    if (m_bAwaitRule) {
        m_bAwaitRule = false;
        if (line == RuleLine()) {
            SectionBreak();
            return;
        }
        ++m_nSkipped;
    }
    // Only a line of which Tail took nothing can be a header, a time line or an empty row; once
    // cells were taken, the line is a row.
    if (m_nLineDone == 0) {
        ArrivalTime timeUs = 0;
        if (line == HeaderLine()) {
            m_bAwaitRule = true;
            return;
        }
        if (TimeLine(line, &timeUs)) {
            // The previous row is closed first, with this line's time so the gap rule can judge
            // it; the row that follows belongs to this time.
            SettleRow(timeUs, false);
            m_nTime = timeUs;
            m_bTimePending = true;
            m_heading.bWithTimes = true;
            return;
        }
        if (line.empty()) {
            // A row of zero bytes in ASCII, which only the ASCII form leaves without text.
            if (m_mode == Mode::Hex) {
                ++m_nSkipped;
                return;
            }
            // An empty body line can only be written in ASCII, so it settles the mode for the rest
            // of the body.
            m_mode = Mode::Ascii;
            m_heading.bAscii = true;
            BeginRow();
            m_bRowEmptyLine = true;
            return;
        }
    }
    std::size_t end = 0;
    const Parse parse = CellsOf(line, true, &m_cells, &end);
    // When Tail already took part of this line, CellsOf resumed at m_nLineDone and m_cells holds
    // only the new cells, so the row limit is checked on both together.
    const std::size_t before = m_nLineDone == 0 ? 0 : m_nRowEntries;
    if (parse != Parse::Done || before + m_cells.size() > kRowEntries ||
        (m_nLineDone == 0 && m_cells.empty())) {
        ++m_nSkipped;
        return;
    }
    // A line that Tail began already has its row open.
    if (m_nLineDone == 0) {
        BeginRow();
    }
    AppendCells(m_cells);
}

void CReportReader::Tail() {
    // Nothing is taken from a partial line before the body begins or while the rule is awaited.
    if (!m_bBody || m_bAwaitRule) {
        return;
    }
    const std::string_view text = m_buffer;
    // A partial line that could still become a time line, header or rule is left whole, e.g.
    // "[2004-0" waits for its line end.
    if (m_nLineDone == 0 && MayBecomeOtherLine(text)) {
        return;
    }
    std::size_t end = 0;
    const Parse parse = CellsOf(text, false, &m_cells, &end);
    const std::size_t before = m_nLineDone == 0 ? 0 : m_nRowEntries;
    if (parse == Parse::Bad || m_cells.empty() || before + m_cells.size() > kRowEntries) {
        return; // judged when the line is complete
    }
    if (m_nLineDone == 0) {
        BeginRow();
    }
    AppendCells(m_cells);
    // Later calls resume here, so no cell is appended twice when the line grows or completes.
    m_nLineDone = end;
}

Parse CReportReader::CellsOf(std::string_view text, bool complete, std::vector<CCell>* cells,
                             std::size_t* end) {
    // Each pass starts again at m_nLineDone and, on a complete line, turns NeedMore into Bad.
    const auto run = [&](Mode mode, std::vector<CCell>* out, std::size_t* pos, bool* distinct) {
        out->clear();
        *pos = m_nLineDone;
        *distinct = false;
        Parse parse = ParseCells(text, pos, mode, out, distinct);
        if (parse == Parse::NeedMore && complete) {
            parse = Parse::Bad;
        }
        return parse;
    };
    bool distinct = false;
    if (m_mode != Mode::Unknown) {
        return run(m_mode, cells, end, &distinct);
    }
    std::vector<CCell> ascii;
    std::size_t asciiEnd = 0;
    bool asciiDistinct = false;
    // With the mode unknown both are tried; a mode is chosen only when it parses, the other fails,
    // and it met a cell only it writes. "41  " is hex byte 0x41 but Bad in ASCII, since '1' is not
    // a blank; "A   " is Bad in hex and the byte 'A' in ASCII.
    const Parse hexParse = run(Mode::Hex, cells, end, &distinct);
    const Parse asciiParse = run(Mode::Ascii, &ascii, &asciiEnd, &asciiDistinct);
    if (hexParse != Parse::Bad && asciiParse == Parse::Bad && distinct) {
        m_mode = Mode::Hex;
        return hexParse;
    }
    if (asciiParse != Parse::Bad && hexParse == Parse::Bad && asciiDistinct) {
        m_mode = Mode::Ascii;
        m_heading.bAscii = true;
        *cells = std::move(ascii);
        *end = asciiEnd;
        return asciiParse;
    }
    if (hexParse == Parse::Done && asciiParse == Parse::Done) {
        return Parse::Done; // events and markers only, the same in both modes
    }
    // Not told yet: a complete line that is cells in neither mode is damaged; a line still being
    // written waits for more.
    cells->clear();
    return complete ? Parse::Bad : Parse::NeedMore;
}

void CReportReader::BeginRow() {
    // An open row is closed as not last and with no time line after it, so in ASCII it is padded
    // to kRowEntries.
    if (m_bRow) {
        SettleRow(0, false);
    }
    m_bRow = true;
    m_bTimePending = false;
    m_bRowEmptyLine = false;
    m_nRowEntries = 0;
}

void CReportReader::SettleRow(ArrivalTime nextTime, bool last) {
    if (!m_bRow) {
        return;
    }
    m_bRow = false;
    if (m_mode != Mode::Ascii) {
        return; // every entry has its text: the row is as the line shows it
    }
    if (last && m_bRowEmptyLine) {
        // An empty line goes out only when a row follows it, and none did that has a line: a
        // full row of zero bytes, and after it a last one of zero bytes only.
        AppendZeros(kRowEntries - m_nRowEntries);
        AppendZeros(1);
        return;
    }
    // The gap rule as the writer would apply it to the marks read back: the previous mark is the
    // time line before (m_nTime), since reads inside a row left none.
    const ArrivalTime gap = m_heading.gapUs;
    // Example with a gap of 20000 µs and the previous time line at 1000000: a next one at 1030000
    // is 30000 apart, so the row may have been cut and keeps its count; one at 1010000 means the
    // row was full and is padded. With no previous time, any next time may cut.
    const bool gapMayCut = gap > 0 && nextTime != 0 && (m_nTime == 0 || nextTime - m_nTime >= gap);
    const std::size_t target =
        last || gapMayCut ? std::max<std::size_t>(1, m_nRowEntries) : kRowEntries;
    if (m_nRowEntries < target) {
        AppendZeros(target - m_nRowEntries);
    }
}

void CReportReader::AppendCells(const std::vector<CCell>& cells) {
    // Consecutive non-marker entries go to the store in one Append; each marker flushes the batch
    // first, so the store keeps the line's order, all at m_nTime.
    m_codes.clear();
    for (const CCell& cell : cells) {
        if (IsMarker(cell.code)) {
            if (!m_codes.empty()) {
                m_store.Append(m_codes.data(), m_codes.size(), m_nTime);
                m_codes.clear();
            }
            m_store.AppendMarker(cell.code, cell.detail, m_nTime);
            m_heading.bWithTimes = true;
        } else {
            m_codes.push_back(cell.code);
        }
    }
    if (!m_codes.empty()) {
        m_store.Append(m_codes.data(), m_codes.size(), m_nTime);
    }
    m_nRowEntries += cells.size();
}

void CReportReader::AppendZeros(std::size_t count) {
    m_codes.assign(count, ReceivedByte(0));
    m_store.Append(m_codes.data(), m_codes.size(), m_nTime);
    m_nRowEntries += count;
}

void CReportReader::SectionBreak() {
    if (m_bTimePending) {
        BeginRow(); // a time line whose row of zero bytes ended the section
    }
    SettleRow(0, true);
    // The cleared marker carries the ended section's time, and m_nTime is then reset so the gap
    // rule sees no previous time in the next section.
    m_store.AppendMarker(kMarkCleared, {}, m_nTime);
    m_nTime = 0;
    ++m_nClears;
}

} // namespace kestrel::trace
