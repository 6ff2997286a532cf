#pragma once
// CReportReader: reads a trace report (plain or with times, hexadecimal or ASCII, saved or
// recorded) back into a trace store: its entries, the arrival times its time lines give, its
// markers, and where a recording went through a Clear ("<CLEARED>"). Fed in pieces of any size,
// it reads every complete line at once and, of a last line still being written, every cell whose
// text is complete, and keeps the rest for the next piece: so it follows a recording as it grows.
//
// What the file cannot say, it settles the way the writer would read it back: a time line is the
// time of the read that starts its row (later reads inside a row left no time); in ASCII a zero
// byte has no text, so a row that must have been full (the next row starts without a new read, or
// one the gap rule would not have cut) is filled up with zero bytes at its end. Written again with
// the heading, mode and gap read here, the store gives the same bytes as the file.
//
// Owns its line buffer; writes into a store it borrows. Not thread-safe: one thread feeds it, and
// whoever shares the store locks around Feed and End.
// Failures: none are fatal. A line that is neither part of the heading nor a body line, or whose
// cells are damaged or too many, is skipped and counted (SkippedLines); a line of more than 64 KiB
// without a line end is skipped as one.

#include "trace/TraceStore.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::trace {

struct CReportHeading {
    std::string portName;  // "Kestrel trace of <port>"
    bool bCreated = false; // the "Trace created:" line was read into `created`
    std::tm created{};
    ArrivalTime gapUs = 0;   // "Row gap:"; 0 when the heading has none
    bool bWithTimes = false; // a row-gap line, a time line or a marker was read
    bool bAscii = false;     // the body is in ASCII form, as far as its lines told so far
};

class CReportReader {
public:
    explicit CReportReader(CTraceStore& store);

    // Reads the next bytes of the file.
    void Feed(std::string_view bytes);
    // The file ends here: a last line without its line end is read as it stands, and the last
    // row settled.
    void End();

    const CReportHeading& Heading() const { return m_heading; }
    // The column header and rule were read: entries follow.
    bool InBody() const { return m_bBody; }
    std::uint64_t SkippedLines() const { return m_nSkipped; }
    // The Clears a recording went through ("<CLEARED>" markers appended).
    std::uint64_t Clears() const { return m_nClears; }

    enum class Mode { Unknown, Hex, Ascii };
    enum class Parse { Done, NeedMore, Bad };
    struct CCell {
        TraceCode code;
        std::string_view detail; // a marker's, into the text parsed
    };
    // Parses the cells of a body line's text from *pos on in the given mode (not Unknown), each
    // appended to cells, *pos moved past it. Done at the end of text, NeedMore when the text ends
    // inside a cell, Bad at text that is no cell; *distinct tells whether a cell was one that
    // only this mode writes so (a byte, a passed-on entry).
    static Parse ParseCells(std::string_view text, std::size_t* pos, Mode mode,
                            std::vector<CCell>* cells, bool* distinct);

private:
    void Line(std::string_view line);
    void HeadingLine(std::string_view line);
    void BodyLine(std::string_view line);
    // The front of m_buffer is a line still being written: takes its complete cells.
    void Tail();
    // Cells of the line being read, from m_nLineDone on, in the mode known or told by them. Done,
    // NeedMore or Bad as ParseCells; a line still Unknown in both modes is left for later.
    Parse CellsOf(std::string_view text, bool complete, std::vector<CCell>* cells,
                  std::size_t* end);
    // A row line begins: the row before is settled (its next row starts without a read).
    void BeginRow();
    // The row before the next one is done: in ASCII it is filled with zero bytes to the count it
    // must have had. nextTime: the time line that follows it, 0 for none; last: nothing follows.
    void SettleRow(ArrivalTime nextTime, bool last);
    void AppendCells(const std::vector<CCell>& cells);
    void AppendZeros(std::size_t count);
    void SectionBreak();
    // The time a time line gives, or nullopt when the line is none.
    bool TimeLine(std::string_view line, ArrivalTime* timeUs);

    CTraceStore& m_store;
    CReportHeading m_heading;
    Mode m_mode = Mode::Unknown;
    std::string m_buffer;        // the bytes from the start of the line being read on
    std::size_t m_nLineDone = 0; // of that line, the bytes already taken as cells
    bool m_bSkippingLong = false;
    bool m_bBody = false;
    bool m_bAwaitRule = false;    // a column header was read: the rule comes next
    bool m_bRow = false;          // a row is open, not yet settled
    bool m_bTimePending = false;  // a time line was read, its row not yet begun
    bool m_bRowEmptyLine = false; // the open row is an empty line (zero bytes in ASCII)
    std::size_t m_nRowEntries = 0;
    ArrivalTime m_nTime = 0; // the read the entries now belong to (the last time line's)
    std::uint64_t m_nSkipped = 0;
    std::uint64_t m_nClears = 0;
    std::vector<CCell> m_cells;     // scratch
    std::vector<TraceCode> m_codes; // scratch
    std::time_t m_nCachedSecond = -1;
    char m_cachedPrefix[20] = {}; // "YYYY-MM-DD HH:MM:SS" of m_nCachedSecond
};

} // namespace kestrel::trace
