/*
 * Keeps, for a trace read once from start to end, an index the timeline strip can draw from at any
 * zoom: for each of the six lines a list of points where its level changes, the times of each kind
 * of event, and counts of bytes received and sent in buckets at several widths. TakeIn reads codes
 * and time marks in blocks and splits them into runs that share an arrival time. TakeRun counts
 * the data codes in a run and hands the rest to TakeEvent, which moves line levels through Change,
 * Push and Settle. Sample and BreakSent fold in what the window itself sees. Every stored time
 * passes through Forward, so each list stays sorted for the binary searches that LevelAt,
 * LevelColumns, EventColumns, ActivityColumns and NearestEntry make.
 */
#include "ui/traceview/LineTimelineIndex.h"

#include <algorithm>
#include <limits>

namespace kestrel::ui {

namespace tr = kestrel::trace;

namespace {

// Codes read per call of the source while taking in: few enough that the block's codes and its
// time marks stay small buffers, which the allocator hands back without growing the process.
constexpr std::size_t kTakeBlock = 4096;

// Time of each line's first point, earlier than any real time, so a search for the point at or
// before a moment always finds one.
constexpr ArrivalTime kBeginning = std::numeric_limits<ArrivalTime>::min();

// Adds in 64 bits and clamps, so a bucket that overflows stays at the largest count instead of
// wrapping: 4294967290 plus 10 gives 4294967295.
std::uint32_t SaturatingAdd(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t(a) + b;
    return sum > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : std::uint32_t(sum);
}

} // namespace

// Starts each line with one pending Unknown point, as after a Clear.
CLineTimelineIndex::CLineTimelineIndex() {
    Clear();
}

// Pending marks a line whose level since its last point is not known yet; the first edge, sample
// or connect settles it.
void CLineTimelineIndex::Clear() {
    m_nTaken = 0;
    m_nLatestUs = 0;
    m_nLastSampleUs = 0;
    // All ones means no break entry is waiting for its twin.
    m_nBreakPairEntry = ~std::uint64_t{0};
    for (std::vector<CPoint>& points : m_points) {
        points.assign(1, CPoint{kBeginning, ELevel::Unknown});
        points.shrink_to_fit();
    }
    m_bPending.fill(true);
    m_bFromSample.fill(false);
    for (std::vector<ArrivalTime>& events : m_events) {
        // Swapping with an empty vector gives the storage back, where clear would keep it.
        std::vector<ArrivalTime>().swap(events);
    }
    for (std::vector<CBucket>& buckets : m_buckets) {
        std::vector<CBucket>().swap(buckets);
    }
}

// Reads from the first entry not yet taken up to the smaller of the source's count and end, in
// blocks of at most kTakeBlock, and returns how many entries it took. A copy that yields nothing,
// or fewer than asked, ends the call, and the rest waits for the next one.
std::uint64_t CLineTimelineIndex::TakeIn(tr::CTraceSource& source, std::uint64_t end) {
    const std::uint64_t count = std::min(source.Count(), end);
    const std::uint64_t start = m_nTaken;
    std::vector<tr::TraceCode> codes;
    std::vector<tr::CTimeMark> marks;
    while (m_nTaken < count) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(count - m_nTaken, kTakeBlock));
        codes.resize(want);
        const std::size_t got = source.Copy(m_nTaken, want, codes.data());
        if (got == 0) {
            break;
        }
        const std::uint64_t first = m_nTaken;
        const std::uint64_t blockEnd = first + got;
        marks.resize(got);
        const std::size_t nMarks = source.CopyMarks(first, blockEnd, marks.data(), got);
        // Unless a read begins right here, the block's first entries belong to a read that began
        // in an earlier block.
        ArrivalTime time = 0;
        // Without a covering mark the run is timed 0, which Forward turns into the latest time
        // seen.
        if (nMarks == 0 || marks[0].first > first) {
            tr::CTimeMark covering{};
            time = source.MarkOf(first, &covering) ? covering.timeUs : 0;
        }
        std::size_t k = 0;
        // Each run is the stretch between one read's first entry and the next's: with reads
        // starting at 100 (time 5) and 150 (time 9) in a block of 100 to 199, entries 100 to 149
        // go in at 5 and 150 to 199 at 9.
        for (std::uint64_t at = first; at < blockEnd;) {
            while (k < nMarks && marks[k].first <= at) {
                time = marks[k].timeUs;
                ++k;
            }
            const std::uint64_t runEnd = k < nMarks ? std::min(marks[k].first, blockEnd) : blockEnd;
            TakeRun(codes.data() + (at - first), std::size_t(runEnd - at), at, time);
            at = runEnd;
        }
        // Advanced only after the whole block is indexed, so a short copy still keeps what it
        // read.
        m_nTaken = blockEnd;
        if (got < want) {
            break;
        }
    }
    return m_nTaken - start;
}

// Never lets the index's time go back: after 500, a time of 300 is taken as 500. Points, events
// and buckets thus stay in time order.
ArrivalTime CLineTimelineIndex::Forward(ArrivalTime timeUs) {
    if (timeUs > m_nLatestUs) {
        m_nLatestUs = timeUs;
    }
    return m_nLatestUs;
}

// Codes below kForwardedBase count as received bytes, those from there up to kCtsOn as sent bytes,
// and every other code is an event, all at the run's one time.
void CLineTimelineIndex::TakeRun(const tr::TraceCode* codes, std::size_t count, std::uint64_t first,
                                 ArrivalTime timeUs) {
    const ArrivalTime t = Forward(timeUs);
    std::uint32_t rx = 0;
    std::uint32_t tx = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const tr::TraceCode code = codes[i];
        if (code < tr::kForwardedBase) {
            ++rx;
        } else if (code < tr::kCtsOn) {
            ++tx;
        } else {
            TakeEvent(code, first + i, t);
        }
    }
    // Bytes that arrive before any positive time has been seen are not counted.
    if ((rx | tx) != 0 && t > 0) {
        AddActivity(t, rx, tx);
    }
}

void CLineTimelineIndex::TakeEvent(tr::TraceCode code, std::uint64_t entry, ArrivalTime timeUs) {
    switch (code) {
    case tr::kCtsOn:
    case tr::kCtsOff:
        Change(kLineCts, code == tr::kCtsOn ? ELevel::High : ELevel::Low, timeUs);
        return;
    case tr::kDsrOn:
    case tr::kDsrOff:
        Change(kLineDsr, code == tr::kDsrOn ? ELevel::High : ELevel::Low, timeUs);
        return;
    case tr::kRiOn:
    case tr::kRiOff:
        Change(kLineRi, code == tr::kRiOn ? ELevel::High : ELevel::Low, timeUs);
        return;
    case tr::kRlsdOn:
    case tr::kRlsdOff:
        Change(kLineRlsd, code == tr::kRlsdOn ? ELevel::High : ELevel::Low, timeUs);
        return;
    case tr::kDtrOn:
    case tr::kDtrOff:
        Change(kLineDtr, code == tr::kDtrOn ? ELevel::High : ELevel::Low, timeUs);
        return;
    case tr::kRtsOn:
    case tr::kRtsOff:
        Change(kLineRts, code == tr::kRtsOn ? ELevel::High : ELevel::Low, timeUs);
        return;
    case tr::kErr:
        m_events[kEventError].push_back(timeUs);
        return;
    case tr::kBrk:
        // A received break is entered as two "<BRK>" in a row: the second is the first's twin.
        if (m_nBreakPairEntry != ~std::uint64_t{0} && entry == m_nBreakPairEntry + 1) {
            m_nBreakPairEntry = ~std::uint64_t{0};
            return;
        }
        // With breaks at entries 10, 11 and 12, 10 is counted, 11 is its twin and clears the pair,
        // and 12 counts as a new break.
        m_nBreakPairEntry = entry;
        m_events[kEventBreak].push_back(timeUs);
        return;
    case tr::kBrkForwarded:
        m_events[kEventBreakSent].push_back(timeUs);
        return;
    default:
        break;
    }
    switch (code) {
    case tr::kMarkConnected:
    case tr::kMarkReconnected:
        m_events[kEventConnect].push_back(timeUs);
        Connected(timeUs);
        return;
    case tr::kMarkDisconnected:
    case tr::kMarkLost:
        m_events[kEventDisconnect].push_back(timeUs);
        Disconnected(timeUs);
        return;
    default:
        // Other markers share one kind; codes that are neither markers nor handled above leave
        // nothing in the index.
        if (tr::IsMarker(code)) {
            m_events[kEventOther].push_back(timeUs);
        }
        return;
    }
}

// Adds the counts at every level at once; each level's bucket is four times as wide as the one
// below, so a level-2 bucket covers 16 finest ones. Times never go back, so a bucket whose slot is
// not past the last one's falls into that last bucket.
void CLineTimelineIndex::AddActivity(ArrivalTime timeUs, std::uint32_t rx, std::uint32_t tx) {
    for (int k = 0; k < kBucketLevels; ++k) {
        std::vector<CBucket>& buckets = m_buckets[std::size_t(k)];
        const std::int64_t slot = timeUs >> (kFinestShift + 2 * k);
        if (!buckets.empty() && buckets.back().slot >= slot) {
            buckets.back().rx = SaturatingAdd(buckets.back().rx, rx);
            buckets.back().tx = SaturatingAdd(buckets.back().tx, tx);
        } else {
            buckets.push_back(CBucket{slot, rx, tx});
        }
    }
}

// Records that a line takes a level at a moment. The same level again is dropped. A change at or
// before the last point's time rewrites that point instead, and if that brings it back to the
// level before, the point goes: High at 100 then Low at 100, after Low, leaves the line Low with
// no blip. The size check keeps the first point at kBeginning.
void CLineTimelineIndex::Push(ELine line, ArrivalTime timeUs, ELevel level) {
    std::vector<CPoint>& points = m_points[line];
    if (points.back().level == level) {
        return;
    }
    if (points.size() > 1 && points.back().timeUs >= timeUs) {
        // Two words at one moment: the later one stands.
        points.back().level = level;
        if (points[points.size() - 2].level == level) {
            points.pop_back();
        }
        return;
    }
    points.push_back(CPoint{timeUs, level});
}

// Fixes, after the fact, the level the line held since its last point, then drops that point if it
// now repeats the one before.
void CLineTimelineIndex::Settle(ELine line, ELevel level) {
    std::vector<CPoint>& points = m_points[line];
    m_bPending[line] = false;
    points.back().level = level;
    if (points.size() > 1 && points[points.size() - 2].level == level) {
        points.pop_back();
    }
}

// An edge tells what came before it: CTS on at 50, after a connect left CTS unknown, makes it Low
// from the connect and High from 50. A level taken from a sample is corrected the same way.
void CLineTimelineIndex::Change(ELine line, ELevel level, ArrivalTime timeUs) {
    // The line stood at the other level until now.
    if (m_bPending[line] || m_bFromSample[line]) {
        Settle(line, level == ELevel::High ? ELevel::Low : ELevel::High);
        m_bFromSample[line] = false;
    }
    Push(line, timeUs, level);
}

// Each line becomes Unknown and pending at the connect, until an edge or a sample says which level
// it has.
void CLineTimelineIndex::Connected(ArrivalTime timeUs) {
    for (int line = 0; line < kLineCount; ++line) {
        // Before a connect the port was closed, even where the trace does not say so.
        if (m_bPending[std::size_t(line)]) {
            Settle(ELine(line), ELevel::Closed);
        }
        Push(ELine(line), timeUs, ELevel::Unknown);
        m_bPending[std::size_t(line)] = true;
        m_bFromSample[std::size_t(line)] = false;
    }
}

// After a disconnect each line is Closed, and nothing more is needed to settle it.
void CLineTimelineIndex::Disconnected(ArrivalTime timeUs) {
    for (int line = 0; line < kLineCount; ++line) {
        m_bPending[std::size_t(line)] = false;
        m_bFromSample[std::size_t(line)] = false;
        Push(ELine(line), timeUs, ELevel::Closed);
    }
}

// Applies what the window sees at a moment, passed through Forward. For the inputs a sample only
// fills in what the trace does not say: a pending line, or one last set by a sample, takes the
// sampled level back to its last point, a Closed line opens at that moment, and a level known from
// trace edges is left alone.
void CLineTimelineIndex::Sample(const CLineSample& sample, ArrivalTime nowUs) {
    const ArrivalTime t = Forward(nowUs);
    m_nLastSampleUs = t;
    if (!sample.connected) {
        Disconnected(t);
        return;
    }
    for (int i = 0; i < kLineCount; ++i) {
        const ELine line = ELine(i);
        const ELevel level = sample.high[std::size_t(i)] ? ELevel::High : ELevel::Low;
        if (line == kLineDtr || line == kLineRts) {
            // The outputs are what the window set.
            if (m_bPending[line]) {
                Settle(line, level);
            } else {
                Push(line, t, level);
            }
        } else if (m_bPending[line] || m_bFromSample[line]) {
            Settle(line, level);
            m_bFromSample[line] = true;
        } else if (m_points[line].back().level == ELevel::Closed) {
            // A connection that no marker announced.
            Push(line, t, level);
            m_bFromSample[line] = true;
        }
    }
}

void CLineTimelineIndex::BreakSent(ArrivalTime atUs) {
    m_events[kEventBreakSent].push_back(Forward(atUs));
}

// Finds the last point at or before the moment; the kBeginning point means there is always one.
ELevel CLineTimelineIndex::LevelAt(ELine line, ArrivalTime timeUs) const {
    const std::vector<CPoint>& points = m_points[line];
    const auto after =
        std::upper_bound(points.begin(), points.end(), timeUs,
                         [](ArrivalTime t, const CPoint& point) { return t < point.timeUs; });
    return std::prev(after)->level;
}

// Splits [t0, t1) into n columns in long double, so the product cannot overflow 64 bits: t0 1000,
// t1 2000, n 4 gives column 1 starting at 1250, and c equal to n gives t1.
ArrivalTime CLineTimelineIndex::ColumnStart(ArrivalTime t0, ArrivalTime t1, std::size_t c,
                                            std::size_t n) {
    return t0 + ArrivalTime(static_cast<long double>(t1 - t0) * static_cast<long double>(c) /
                            static_cast<long double>(n));
}

// Fills each column with the level at its start, the level at its end and whether any point fell
// between. With points Low at kBeginning and High at 1300 and the columns above, column 1, [1250,
// 1500), gets Low, High and a change.
void CLineTimelineIndex::LevelColumns(ELine line, ArrivalTime t0, ArrivalTime t1,
                                      std::span<CLevelColumn> out) const {
    const std::vector<CPoint>& points = m_points[line];
    const auto before = [](const CPoint& point, ArrivalTime t) { return point.timeUs < t; };
    const auto notAfter = [](ArrivalTime t, const CPoint& point) { return t < point.timeUs; };
    auto from = points.begin();
    const std::size_t n = out.size();
    for (std::size_t c = 0; c < n; ++c) {
        const ArrivalTime a = ColumnStart(t0, t1, c, n);
        const ArrivalTime b = ColumnStart(t0, t1, c + 1, n);
        // The last point at or before the column's start, and the last one before its end.
        const auto atStart = std::prev(std::upper_bound(from, points.end(), a, notAfter));
        const auto atEnd = std::prev(std::lower_bound(atStart + 1, points.end(), b, before));
        out[c] = CLevelColumn{atStart->level, atEnd->level, atEnd != atStart};
        // Column starts only grow, so the next search can begin at this point.
        from = atStart;
    }
}

// Sets bit kind in a column when any event of that kind falls in the column's [start, end); events
// before t0 or at or after t1 set nothing. An error at 1300 in the columns above marks column 1.
void CLineTimelineIndex::EventColumns(ArrivalTime t0, ArrivalTime t1,
                                      std::span<std::uint8_t> out) const {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    const std::size_t n = out.size();
    for (int kind = 0; kind < kEventKindCount; ++kind) {
        const std::vector<ArrivalTime>& times = m_events[std::size_t(kind)];
        auto from = std::lower_bound(times.begin(), times.end(), t0);
        for (std::size_t c = 0; c < n && from != times.end(); ++c) {
            const auto end = std::lower_bound(from, times.end(), ColumnStart(t0, t1, c + 1, n));
            if (end != from) {
                out[c] = std::uint8_t(out[c] | (1u << kind));
            }
            from = end;
        }
    }
}

// Sums received and sent counts per column from one bucket level and returns the length of time
// each column's counts stand for.
ArrivalTime CLineTimelineIndex::ActivityColumns(ArrivalTime t0, ArrivalTime t1,
                                                std::span<CActivityColumn> out) const {
    std::fill(out.begin(), out.end(), CActivityColumn{});
    const std::size_t n = out.size();
    // Nothing to spread over: all columns stay zero and the finest width is returned.
    if (n == 0 || t1 <= t0) {
        return kFinestUs;
    }
    const long double span = static_cast<long double>(t1 - t0);
    const long double columnUs = span / static_cast<long double>(n);
    // The coarsest level whose buckets still fit in a column.
    int level = 0;
    // With columns ten times the finest width, level 1 (four times) fits and level 2 (sixteen
    // times) does not, so level 1 is read.
    while (level + 1 < kBucketLevels &&
           static_cast<long double>(kFinestUs << (2 * (level + 1))) <= columnUs) {
        ++level;
    }
    const int shift = kFinestShift + 2 * level;
    const ArrivalTime width = ArrivalTime{1} << shift;
    // Maps a moment to its column, rounding down and clamping into [0, n-1]: for t0 0, t1 1000 and
    // 10 columns, 250 falls in column 2.
    const auto columnOf = [&](ArrivalTime t) {
        const long double c = static_cast<long double>(t - t0) * static_cast<long double>(n) / span;
        return std::min(n - 1, std::size_t(std::max<long double>(c, 0)));
    };
    const std::vector<CBucket>& buckets = m_buckets[std::size_t(level)];
    // Starts at the bucket holding t0, so one that begins before the span still counts.
    const std::int64_t firstSlot = t0 >> shift;
    auto it = std::lower_bound(buckets.begin(), buckets.end(), firstSlot,
                               [](const CBucket& b, std::int64_t slot) { return b.slot < slot; });
    // Only at level 0 can a bucket be wider than a column; then its whole count is added to each
    // column it covers, not shared out.
    const bool wide = static_cast<long double>(width) > columnUs;
    for (; it != buckets.end(); ++it) {
        const ArrivalTime start = ArrivalTime(it->slot) << shift;
        if (start >= t1) {
            break;
        }
        // A bucket as wide as a column or narrower counts where its middle falls; a wider one
        // in every column it covers.
        const std::size_t cFirst = wide ? columnOf(std::max(start, t0))
                                        : columnOf(std::clamp(start + width / 2, t0, t1 - 1));
        // A narrow bucket's middle is clamped into the span, so one that straddles t0 or t1 lands
        // in the first or last column.
        const std::size_t cLast = wide ? columnOf(std::min(start + width, t1) - 1) : cFirst;
        for (std::size_t c = cFirst; c <= cLast; ++c) {
            out[c].rx += it->rx;
            out[c].tx += it->tx;
        }
    }
    // Wide buckets stand for their own width, narrow ones for a column's share of the span.
    return wide ? width : ArrivalTime(columnUs);
}

// Counts reserved capacity, not size, so storage kept after growth is included.
std::size_t CLineTimelineIndex::MemoryBytes() const {
    std::size_t bytes = sizeof(*this);
    for (const std::vector<CPoint>& points : m_points) {
        bytes += points.capacity() * sizeof(CPoint);
    }
    for (const std::vector<ArrivalTime>& events : m_events) {
        bytes += events.capacity() * sizeof(ArrivalTime);
    }
    for (const std::vector<CBucket>& buckets : m_buckets) {
        bytes += buckets.capacity() * sizeof(CBucket);
    }
    return bytes;
}

// Returns the entry in [first, last] that arrived nearest the moment, or -1 for an empty range or
// a failed look-up; the binary search relies on mark times not decreasing with entry. Reads at
// entries 10 (time 100) and 20 (time 200), range 10 to 29: at 140 entry 20 is 60 after and 10's
// read 40 before, so 10 wins; at 160 entry 20 wins.
std::int64_t NearestEntry(tr::CTraceSource& source, std::int64_t first, std::int64_t last,
                          ArrivalTime timeUs) {
    if (first < 0 || last < first) {
        return -1;
    }
    tr::CTimeMark mark{};
    // The first entry of the range that arrived at or after the moment.
    std::int64_t lo = first;
    std::int64_t hi = last + 1;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (!source.MarkOf(std::uint64_t(mid), &mark)) {
            return -1;
        }
        if (mark.timeUs >= timeUs) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (lo == first) {
        return first;
    }
    // lo - 1 arrived before the moment: its read's first entry, against lo's read.
    if (!source.MarkOf(std::uint64_t(lo - 1), &mark)) {
        return -1;
    }
    // The earlier side is the first entry of that read, kept inside the range.
    const std::int64_t earlier = std::max<std::int64_t>(first, std::int64_t(mark.first));
    const ArrivalTime before = timeUs - mark.timeUs;
    if (lo > last) {
        return earlier;
    }
    if (!source.MarkOf(std::uint64_t(lo), &mark)) {
        return -1;
    }
    // On a tie the earlier read wins.
    return mark.timeUs - timeUs < before ? lo : earlier;
}

} // namespace kestrel::ui
