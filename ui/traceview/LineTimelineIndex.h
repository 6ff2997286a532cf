#pragma once
// CLineTimelineIndex: what the line timeline draws, gathered as the trace grows, each entry looked
// at once: the levels of the six lines over time, the breaks, errors and markers with their
// times, and the bytes received and sent per interval. A frame asks for a span of time cut into
// pixel columns and gets one summary per column, at a cost set by the columns and the logarithm
// of what is held, never by the length of the trace.
//
// Levels. A line event of the trace ("<CTS>", "<dsr>") says that the line changed to that level
// at the time of its read; so until the first event after the start of the trace or a connect,
// the line stood at the other level. A connection in which a line never moved shows the level
// the window read from the port (Sample). DTR and RTS are this port's outputs: the trace holds
// only the changes a linked port passed on ("(DTR) "), so a sample that finds them otherwise is a
// change too. For CTS, DSR, RI and RLSD a sample only stands in for a level no event has told:
// the window's modem status is polled and lags the events, which are exact, so a level taken from
// a sample is corrected by a later sample that differs, or by the next event (which tells the
// level before it). Before anything is known the levels are unknown; while the port is closed (a
// marker, or a sample of a closed port) they are closed.
// Times only move forward here: an entry or sample stamped before the latest time taken counts
// at that latest time, and an entry with no known time (0) likewise.
//
// Owns its vectors. Not thread-safe: the one thread that takes in, samples and asks (the
// user-interface thread). The trace source does its own locking. Failures: none.

#include "trace/TraceSource.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrel::ui {

using kestrel::trace::ArrivalTime;

// The lines, in the order the timeline draws them.
enum ELine : int { kLineCts, kLineDsr, kLineRi, kLineRlsd, kLineDtr, kLineRts, kLineCount };

// Unknown: not learnt (yet); Closed: the port was not open.
enum class ELevel : std::uint8_t { Low, High, Unknown, Closed };

// The moments drawn as ticks, one bit each in an event column.
enum EEventKind : int {
    kEventBreak,      // "<BRK>": a break received (the trace enters each one twice)
    kEventBreakSent,  // a break that went out: "(BRK)" passed on from a linked port, or BreakSent
    kEventError,      // "<ERR>": a line error
    kEventConnect,    // "<CONNECTED ...>", "<RECONNECTED ...>"
    kEventDisconnect, // "<DISCONNECTED>", "<LOST>"
    kEventOther,      // any other marker ("<SOURCE CLEARED ...>")
    kEventKindCount
};

// What the window knows of the lines now: whether the port is open and, if so, the four inputs
// as the settings bar's modem boxes show them and the two outputs as set.
struct CLineSample {
    bool connected = false;
    std::array<bool, kLineCount> high{};
};

// One pixel column of a line: its level where the column starts and where it ends, and whether
// it changed inside the column (possibly more than once).
struct CLevelColumn {
    ELevel first = ELevel::Unknown;
    ELevel last = ELevel::Unknown;
    bool changed = false;
};

// Bytes per column: received, and sent (passed on, or this port's own sends with Show Sent).
struct CActivityColumn {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
};

class CLineTimelineIndex {
public:
    CLineTimelineIndex();

    // Takes in the source's entries from the first not yet taken up to end (at most the source's
    // count); returns how many were taken.
    std::uint64_t TakeIn(kestrel::trace::CTraceSource& source,
                         std::uint64_t end = ~std::uint64_t{0});
    std::uint64_t Taken() const { return m_nTaken; }
    // What the window saw of the lines at nowUs (see the header's note on levels).
    void Sample(const CLineSample& sample, ArrivalTime nowUs);
    // This window sent a break at atUs: the trace has no entry for it.
    void BreakSent(ArrivalTime atUs);
    // Forgets everything: the trace was cleared. Levels are unknown again until the next event or
    // sample.
    void Clear();

    // The latest time taken in or sampled; 0 before any.
    ArrivalTime LatestTime() const { return m_nLatestUs; }
    // The time of the latest sample; 0 before any.
    ArrivalTime LastSampleTime() const { return m_nLastSampleUs; }

    ELevel LevelAt(ELine line, ArrivalTime timeUs) const;
    // Level changes of a line held (tests and memory figures).
    std::size_t PointCount(ELine line) const { return m_points[line].size(); }
    // How many events of a kind were taken in.
    std::size_t EventCount(EEventKind kind) const { return m_events[kind].size(); }

    // Summaries of [t0, t1) cut into out.size() equal columns (t1 > t0).
    void LevelColumns(ELine line, ArrivalTime t0, ArrivalTime t1,
                      std::span<CLevelColumn> out) const;
    // One bit (1 << EEventKind) per kind that happened within the column.
    void EventColumns(ArrivalTime t0, ArrivalTime t1, std::span<std::uint8_t> out) const;
    // Bytes per column. Returns the interval each figure stands for: the column's width, or the
    // finest interval the index keeps (kFinestUs) when that is wider, in which case a figure is
    // that interval's count, repeated over the columns it spans.
    ArrivalTime ActivityColumns(ArrivalTime t0, ArrivalTime t1,
                                std::span<CActivityColumn> out) const;

    // Bytes held.
    std::size_t MemoryBytes() const;

    // Activity is counted per 4.096 ms and, for longer spans, per 4 times that, again and again,
    // up to about 19 hours: a bucket exists only where bytes came.
    static constexpr int kFinestShift = 12;
    static constexpr ArrivalTime kFinestUs = ArrivalTime{1} << kFinestShift;
    static constexpr int kBucketLevels = 13;

private:
    struct CPoint {
        ArrivalTime timeUs;
        ELevel level;
    };
    struct CBucket {
        std::int64_t slot; // time >> the level's shift
        std::uint32_t rx;
        std::uint32_t tx;
    };

    // The start of column c of n over [t0, t1).
    static ArrivalTime ColumnStart(ArrivalTime t0, ArrivalTime t1, std::size_t c, std::size_t n);
    ArrivalTime Forward(ArrivalTime timeUs);
    void TakeRun(const kestrel::trace::TraceCode* codes, std::size_t count, std::uint64_t first,
                 ArrivalTime timeUs);
    void TakeEvent(kestrel::trace::TraceCode code, std::uint64_t entry, ArrivalTime timeUs);
    void AddActivity(ArrivalTime timeUs, std::uint32_t rx, std::uint32_t tx);
    void Change(ELine line, ELevel level, ArrivalTime timeUs);
    // The pending level of the line's last point is now known.
    void Settle(ELine line, ELevel level);
    // A connection begins (its levels to be learnt) or ends (levels unknown from here).
    void Connected(ArrivalTime timeUs);
    void Disconnected(ArrivalTime timeUs);
    void Push(ELine line, ArrivalTime timeUs, ELevel level);

    std::uint64_t m_nTaken = 0;
    ArrivalTime m_nLatestUs = 0;
    ArrivalTime m_nLastSampleUs = 0;
    // The entry that began the last pair of "<BRK>" entries; the next one is its twin.
    std::uint64_t m_nBreakPairEntry = ~std::uint64_t{0};
    // Per line: the level from each point's time on, in time order, no two neighbours alike;
    // the first point stands at the beginning of time.
    std::array<std::vector<CPoint>, kLineCount> m_points;
    // Per line: the last point's level is unknown for now and the next event or sample settles
    // it (the start of the trace, or of a connection).
    std::array<bool, kLineCount> m_bPending{};
    // Per input line: the last point's level is a sample's word, not an event's.
    std::array<bool, kLineCount> m_bFromSample{};
    std::array<std::vector<ArrivalTime>, kEventKindCount> m_events;
    std::array<std::vector<CBucket>, kBucketLevels> m_buckets;
};

// The entry in [first, last] that arrived nearest to timeUs: the first entry (within the range)
// of the read whose time is nearest, the earlier read on a tie; -1 for an empty range or a source
// without times.
std::int64_t NearestEntry(kestrel::trace::CTraceSource& source, std::int64_t first,
                          std::int64_t last, ArrivalTime timeUs);

} // namespace kestrel::ui
