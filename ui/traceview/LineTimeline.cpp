/*
 * Draws modem-line levels, break, error and connect events, and received and sent byte counts
 * against arrival time, over the span of trace entries the grid shows. TakeIn keeps m_index in
 * step with the trace source. It clears the index when the generation callback reports a new value
 * or when the source has fewer entries than were taken; Sample and NoteBreakSent add the line
 * looks and breaks that happen between entries. Span derives the time window from the grid place
 * callback, and XIn and TimeAtX map between that window and the plot's pixel columns. On each
 * paint the index gives one summary per column into the reused buffers m_levels, m_events and
 * m_activity. Tooltips and left clicks turn an x back into a time, to report the line levels or to
 * emit EntryPicked with the nearest entry.
 */
#include "ui/traceview/LineTimeline.h"

#include "ui/traceview/TraceModel.h"

#include <QDateTime>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <QToolTip>

#include <algorithm>
#include <array>
#include <cmath>

using kestrel::trace::ArrivalTime;
using kestrel::trace::CTimeMark;
using kestrel::ui::CLevelColumn;
using kestrel::ui::ELevel;
using kestrel::ui::ELine;

namespace {

// The shortest span drawn: a single read is shown in the middle of 10 ms.
constexpr ArrivalTime kMinSpanUs = 10'000;
// With nothing in the grid, the strip shows the last 10 s before the latest look at the lines.
constexpr ArrivalTime kIdleSpanUs = 10'000'000;
// Room left at either end of the span, as a part of it, so that what happens at its first or
// last moment is not drawn on the edge.
constexpr ArrivalTime kMarginParts = 40;

// Rows are drawn in this order, so a name's index is the ELine value that LineBand and DrawLevels
// multiply by the row height.
const char* const kLineNames[kestrel::ui::kLineCount] = {"CTS", "DSR", "RI", "RLSD", "DTR", "RTS"};
// Only this label joins the line names in setting the label column's width in PlotLeft.
const char* const kEventsName = "BRK";
const char* const kRxName = "RX";
const char* const kTxName = "TX";

// The inputs in green, the outputs in the grid's colour for what went out of this port.
QColor LineColour(int line) {
    // Lines before DTR are the inputs the port reads; DTR and the lines after it are outputs.
    return line < kestrel::ui::kLineDtr ? QColor(0x1B, 0x86, 0x3C)
                                        : kestrel::ui::PassedOnEntryColour();
}
const QColor kBreakColour(0xD0, 0x21, 0x21);
const QColor kErrorColour(0xE6, 0x8A, 0x00);
const QColor kConnectColour(0x1B, 0x86, 0x3C);
const QColor kDisconnectColour(0x70, 0x70, 0x70);
const QColor kOtherMarkerColour(0x8E, 0x44, 0xAD);
const QColor kUnknownColour(0xA0, 0xA0, 0xA0);
const QColor kClosedColour(0xC8, 0xC8, 0xC8);
const QColor kRxColour(0x40, 0x40, 0x40);

// "850 us", "4.1 ms", "1.2 s", "3 min".
QString DurationText(ArrivalTime us) {
    // Three significant digits above the microseconds: 850 gives "850 us", 4'100 gives "4.1 ms",
    // 1'234'567 gives "1.23 s" and 180'000'000 gives "3 min".
    if (us < 1000) {
        return QStringLiteral("%1 us").arg(us);
    }
    if (us < 1'000'000) {
        return QStringLiteral("%1 ms").arg(double(us) / 1e3, 0, 'g', 3);
    }
    if (us < 60'000'000) {
        return QStringLiteral("%1 s").arg(double(us) / 1e6, 0, 'g', 3);
    }
    return QStringLiteral("%1 min").arg(double(us) / 6e7, 0, 'g', 3);
}

// Local time of day, to the millisecond or the second.
QString ClockText(ArrivalTime us, bool withMs) {
    // Arrival times are microseconds since the epoch, so dividing by 1000 drops the
    // sub-millisecond part.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(us / 1000);
    return time.toString(withMs ? QStringLiteral("hh:mm:ss.zzz") : QStringLiteral("hh:mm:ss"));
}

QString LevelText(ELevel level) {
    // The table is indexed by the ELevel value, so its order must follow that enumeration.
    static const char* const kTexts[] = {"off", "on", "?", "closed"};
    return QLatin1String(kTexts[int(level)]);
}

} // namespace

CLineTimeline::CLineTimeline(kestrel::trace::CTraceSource* pSource, QWidget* parent)
    : QWidget(parent), m_pSource(pSource) {
    setObjectName(QStringLiteral("lineTimeline"));
    // The height is fixed at the value Layout computes (through sizeHint); only the width follows
    // the layout.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // paintEvent fills the whole rectangle, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::PointingHandCursor);
}

void CLineTimeline::TakeIn() {
    if (m_pSource == nullptr) {
        return;
    }
    // The generation callback is optional; without it only the shrinking check below notices a
    // restarted source.
    if (m_generation) {
        const std::uint64_t generation = m_generation();
        // The first value is only recorded; a later, different value means the trace began again,
        // so the index is rebuilt from entry zero.
        if (m_bGenerationKnown && generation != m_nGeneration) {
            m_index.Clear();
        }
        m_nGeneration = generation;
        m_bGenerationKnown = true;
    }
    if (m_pSource->Count() < m_index.Taken()) {
        m_index.Clear(); // a source that started again without a generation to tell it
    }
    // Takes in only the entries after those already indexed.
    m_index.TakeIn(*m_pSource);
}

void CLineTimeline::Sample(const kestrel::ui::CLineSample& sample, ArrivalTime at) {
    TakeIn();
    // An arrival time of 0 stands for "now".
    m_index.Sample(sample, at != 0 ? at : kestrel::trace::NowArrivalTime());
    // A hidden strip still records the sample but does not ask for a repaint.
    if (isVisible()) {
        update();
    }
}

void CLineTimeline::NoteBreakSent() {
    TakeIn();
    m_index.BreakSent(kestrel::trace::NowArrivalTime());
    update();
}

void CLineTimeline::Detach() {
    m_pSource = nullptr;
    m_place = nullptr;
    m_generation = nullptr;
    update();
}

CLineTimeline::CGridPlace CLineTimeline::Place() const {
    // With no place callback every field takes its default, and Span falls back to the latest line
    // look.
    return m_place ? m_place() : CGridPlace{};
}

// Example: first entry at 1'000'000 us and last at 1'004'000 us gives a 4'000 us span, below the
// 10'000 minimum. It is widened around its centre to 997'000..1'007'000, and a margin of 250 gives
// t0 = 996'750 and t1 = 1'007'250.
bool CLineTimeline::Span(ArrivalTime* t0, ArrivalTime* t1) const {
    const CGridPlace place = Place();
    ArrivalTime a = 0;
    ArrivalTime b = 0;
    // A row whose mark cannot be read leaves its time at zero, which the rules below treat as
    // missing.
    if (m_pSource != nullptr && place.first >= 0 && place.last >= place.first) {
        CTimeMark mark{};
        if (m_pSource->MarkOf(std::uint64_t(place.first), &mark)) {
            a = mark.timeUs;
        }
        if (m_pSource->MarkOf(std::uint64_t(place.last), &mark)) {
            b = mark.timeUs;
        }
    }
    // Showing the newest rows, the strip goes on to the latest look at the lines, so that a
    // change of DTR or RTS after the last entry is on it.
    if (place.atEnd || place.first < 0) {
        b = std::max(b, m_index.LastSampleTime());
    }
    // With no start time, the strip shows the idle 10 s that end at b; with neither time there is
    // nothing to draw.
    if (a <= 0) {
        if (b <= 0) {
            return false;
        }
        a = b - kIdleSpanUs;
    }
    // This keeps the span from going negative, e.g. when the last row's mark could not be read but
    // the first's could.
    b = std::max(a, b);
    ArrivalTime span = b - a;
    if (span < kMinSpanUs) {
        a = a + span / 2 - kMinSpanUs / 2;
        span = kMinSpanUs;
    }
    // The margin is a fortieth of the span on each side.
    const ArrivalTime margin = span / kMarginParts;
    *t0 = a - margin;
    *t1 = a + span + margin;
    return true;
}

CLineTimeline::CLayout CLineTimeline::Layout() const {
    CLayout layout{};
    // Rows are at least 12 px high, even with a small font.
    layout.rowHeight = std::max(12, fontMetrics().height());
    layout.top = 3;
    // The line rows come first, then the BRK row, then the activity area (two rows high), then, 2
    // px below it, the scale with one row for labels and 6 px under it.
    layout.eventsTop = layout.top + kestrel::ui::kLineCount * layout.rowHeight;
    layout.activityTop = layout.eventsTop + layout.rowHeight;
    layout.activityHeight = 2 * layout.rowHeight;
    layout.scaleTop = layout.activityTop + layout.activityHeight + 2;
    layout.height = layout.scaleTop + layout.rowHeight + 6;
    return layout;
}

int CLineTimeline::PlotLeft() const {
    int widest = 0;
    for (const char* name : kLineNames) {
        widest = std::max(widest, fontMetrics().horizontalAdvance(QLatin1String(name)));
    }
    widest = std::max(widest, fontMetrics().horizontalAdvance(QLatin1String(kEventsName)));
    // 14 px leaves room for the 6 px left inset of the labels and a gap before the plot.
    return widest + 14;
}

int CLineTimeline::PlotWidth() const {
    // 8 px right margin. The minimum of 1 keeps the divisions by the width valid and the
    // per-column buffers non-empty, since DrawLevels reads m_levels[0].
    return std::max(1, width() - PlotLeft() - 8);
}

int CLineTimeline::XOfTime(ArrivalTime timeUs) const {
    ArrivalTime t0 = 0;
    ArrivalTime t1 = 0;
    if (!Span(&t0, &t1)) {
        return -1;
    }
    return XIn(timeUs, t0, t1);
}

int CLineTimeline::XIn(ArrivalTime timeUs, ArrivalTime t0, ArrivalTime t1) const {
    // Long double keeps microsecond epoch times exact enough when multiplied by the width. With t0
    // = 996'750, t1 = 1'007'250 and 420 columns, time 1'002'000 is part 0.5 and lands at
    // PlotLeft() + 210. floor puts times before t0 left of the plot.
    const long double part =
        static_cast<long double>(timeUs - t0) / static_cast<long double>(t1 - t0);
    return PlotLeft() + int(std::floor(part * PlotWidth()));
}

ArrivalTime CLineTimeline::TimeAtX(int x) const {
    ArrivalTime t0 = 0;
    ArrivalTime t1 = 0;
    if (!Span(&t0, &t1)) {
        return 0;
    }
    // Adding 0.5 takes the centre of the pixel column, so TimeAtX(XIn(t)) falls in the same column
    // as t.
    const long double column = static_cast<long double>(x - PlotLeft()) + 0.5L;
    // Returns 0 when there is no span.
    return t0 + ArrivalTime(column * static_cast<long double>(t1 - t0) / PlotWidth());
}

QRect CLineTimeline::LineBand(ELine line) const {
    const CLayout layout = Layout();
    // A line's row inset by 3 px at the top, one pixel taller than the distance between its high
    // and low levels in DrawLevels.
    return {PlotLeft(), layout.top + int(line) * layout.rowHeight + 3, PlotWidth(),
            layout.rowHeight - 6 + 1};
}

QSize CLineTimeline::sizeHint() const {
    return {400, Layout().height};
}

QSize CLineTimeline::minimumSizeHint() const {
    // The label column plus at least 100 px of plot.
    return {PlotLeft() + 100, Layout().height};
}

void CLineTimeline::paintEvent(QPaintEvent* event) {
    (void)event;
    QPainter painter(this);
    const CLayout layout = Layout();
    painter.fillRect(rect(), palette().color(QPalette::Base));
    DrawLabels(painter, layout);
    ArrivalTime t0 = 0;
    ArrivalTime t1 = 0;
    // Without a span the labels are still drawn, and the plot shows only a placeholder text.
    if (!Span(&t0, &t1)) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(QRect(PlotLeft(), layout.top, PlotWidth(), layout.scaleTop - layout.top),
                         Qt::AlignCenter, QStringLiteral("No arrival times to show yet"));
        return;
    }
    // Where the grid's selection arrived, behind what is drawn over it.
    const CGridPlace place = Place();
    CTimeMark mark{};
    // The selected entry is marked only when its arrival time lies inside [t0, t1).
    if (place.selected >= 0 && m_pSource != nullptr &&
        m_pSource->MarkOf(std::uint64_t(place.selected), &mark) && mark.timeUs >= t0 &&
        mark.timeUs < t1) {
        const int x = XIn(mark.timeUs, t0, t1);
        QColor highlight = palette().color(QPalette::Highlight);
        highlight.setAlpha(110);
        // A 3 px translucent band, painted before the levels so that they stay on top of it.
        painter.fillRect(QRect(x - 1, layout.top, 3, layout.scaleTop - layout.top), highlight);
    }
    DrawLevels(painter, layout, t0, t1);
    DrawEvents(painter, layout, t0, t1);
    DrawActivity(painter, layout, t0, t1);
    DrawScale(painter, layout, t0, t1);
}

void CLineTimeline::DrawLabels(QPainter& painter, const CLayout& layout) const {
    const int left = PlotLeft();
    // The label column gets the window colour, 4 px narrower than PlotLeft, which leaves a gap of
    // the base colour before the plot.
    painter.fillRect(QRect(0, 0, left - 4, height()), palette().color(QPalette::Window));
    const auto label = [&](int top, int rowHeight, const char* text, const QColor& colour) {
        painter.setPen(colour);
        painter.drawText(QRect(6, top, left - 12, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         QLatin1String(text));
    };
    for (int line = 0; line < kestrel::ui::kLineCount; ++line) {
        label(layout.top + line * layout.rowHeight, layout.rowHeight, kLineNames[line],
              LineColour(line));
    }
    label(layout.eventsTop, layout.rowHeight, kEventsName, kBreakColour);
    // RX labels the upper half of the activity area and TX the lower one, matching the bars drawn
    // above and below its middle in DrawActivity.
    label(layout.activityTop, layout.activityHeight / 2, kRxName, kRxColour);
    label(layout.activityTop + layout.activityHeight / 2, layout.activityHeight / 2, kTxName,
          kestrel::ui::PassedOnEntryColour());
    // Faint rules between the rows.
    QColor rule = palette().color(QPalette::Mid);
    rule.setAlpha(60);
    painter.setPen(rule);
    // Rules go under each line row and under the BRK row, but not inside the activity area.
    for (int row = 1; row <= kestrel::ui::kLineCount + 1; ++row) {
        const int y = layout.top + row * layout.rowHeight;
        painter.drawLine(left, y, width() - 1, y);
    }
}

void CLineTimeline::DrawLevels(QPainter& painter, const CLayout& layout, ArrivalTime t0,
                               ArrivalTime t1) {
    const int left = PlotLeft();
    const int n = PlotWidth();
    // m_levels is reused between paints, with one column per pixel. LevelColumns gives each column
    // its first and last level and whether the level changed within it.
    m_levels.resize(std::size_t(n));
    for (int line = 0; line < kestrel::ui::kLineCount; ++line) {
        m_index.LevelColumns(ELine(line), t0, t1, m_levels);
        const int rowTop = layout.top + line * layout.rowHeight;
        // High is drawn 3 px under the row's top and low 3 px over its bottom; unknown and closed
        // levels are drawn at the middle.
        const int yHigh = rowTop + 3;
        const int yLow = rowTop + layout.rowHeight - 3;
        const int yMid = (yHigh + yLow) / 2;
        const auto yOf = [&](ELevel level) {
            return level == ELevel::High ? yHigh : level == ELevel::Low ? yLow : yMid;
        };
        const auto known = [](ELevel level) {
            return level == ELevel::High || level == ELevel::Low;
        };
        QColor fill = LineColour(line);
        fill.setAlpha(45);
        std::vector<QLine> solid;
        std::array<std::vector<QLine>, 2> dotted; // unknown, closed
        // Draws the flat stretch of one level from `from` to `to`. Only high stretches get the
        // faint fill down to the low level, and only known levels are solid.
        const auto closeRun = [&](ELevel level, int from, int to) {
            if (to <= from) {
                return;
            }
            if (level == ELevel::High) {
                painter.fillRect(QRect(from, yHigh, std::max(1, to - from), yLow - yHigh), fill);
            }
            const QLine run(from, yOf(level), to, yOf(level));
            if (known(level)) {
                solid.push_back(run);
            } else {
                dotted[level == ELevel::Closed ? 1 : 0].push_back(run);
            }
        };
        // A run grows while each column starts at the run's level and has no change. Any other
        // column ends the run at its x and gets a vertical edge there.
        ELevel runLevel = m_levels[0].first;
        int runStart = left;
        for (int c = 0; c < n; ++c) {
            const CLevelColumn& column = m_levels[std::size_t(c)];
            if (column.first == runLevel && !column.changed) {
                continue;
            }
            const int x = left + c;
            closeRun(runLevel, runStart, x);
            // The edge joins the known levels before and within the column; a column that went
            // and came back (a pulse narrower than a pixel) gets the whole height.
            int yTop = yLow;
            int yBottom = yHigh;
            // Unknown or closed levels add nothing to the edge. Run low and column high gives the
            // full height from yHigh to yLow.
            for (ELevel level : {runLevel, column.first, column.last}) {
                if (known(level)) {
                    yTop = std::min(yTop, yOf(level));
                    yBottom = std::max(yBottom, yOf(level));
                }
            }
            // Example: run low, and a column that starts and ends low but changed, holds a pulse
            // narrower than a pixel, so it gets the full height even though no level differs.
            if (column.changed && column.first == column.last && known(column.first)) {
                yTop = yHigh;
                yBottom = yLow;
            }
            // With no known level involved, yTop and yBottom keep their crossed starting values
            // and no edge is drawn.
            if (yBottom > yTop) {
                solid.emplace_back(x, yTop, x, yBottom);
            }
            // The next run goes on from the level the column ended with.
            runLevel = column.last;
            runStart = x;
        }
        // The last run always reaches the plot's right end.
        closeRun(runLevel, runStart, left + n);
        // All lines of a row are collected first and drawn with one call per pen.
        painter.setPen(QPen(LineColour(line), 1.5));
        painter.drawLines(solid.data(), int(solid.size()));
        painter.setPen(QPen(kUnknownColour, 1, Qt::DotLine));
        painter.drawLines(dotted[0].data(), int(dotted[0].size()));
        painter.setPen(QPen(kClosedColour, 1, Qt::DashLine));
        painter.drawLines(dotted[1].data(), int(dotted[1].size()));
    }
}

void CLineTimeline::DrawEvents(QPainter& painter, const CLayout& layout, ArrivalTime t0,
                               ArrivalTime t1) {
    using namespace kestrel::ui;
    const int left = PlotLeft();
    const int n = PlotWidth();
    m_events.resize(std::size_t(n));
    // One byte per column, with one bit for each event kind that fell in it.
    m_index.EventColumns(t0, t1, m_events);
    const int top = layout.eventsTop + 2;
    const int mid = layout.eventsTop + layout.rowHeight / 2;
    const int bottom = layout.eventsTop + layout.rowHeight - 2;
    std::array<std::vector<QRect>, kEventKindCount> marks;
    std::vector<QLine> connects;
    std::vector<QLine> disconnects;
    const int lineBottom = layout.activityTop + layout.activityHeight;
    for (int c = 0; c < n; ++c) {
        const std::uint8_t bits = m_events[std::size_t(c)];
        if (bits == 0) {
            continue;
        }
        const int x = left + c;
        // Breaks the row's height, errors its lower half over them, each five pixels wide.
        if (bits & (1u << kEventBreak)) {
            marks[kEventBreak].emplace_back(x - 2, top, 5, bottom - top);
        }
        if (bits & (1u << kEventBreakSent)) {
            marks[kEventBreakSent].emplace_back(x - 2, top, 5, bottom - top);
        }
        if (bits & (1u << kEventError)) {
            marks[kEventError].emplace_back(x - 2, mid, 5, bottom - mid);
        }
        if (bits & (1u << kEventOther)) {
            // Other markers are a single pixel wide.
            marks[kEventOther].emplace_back(x, top, 1, bottom - top);
        }
        if (bits & (1u << kEventConnect)) {
            // Connects and disconnects are drawn as lines through the line rows, the BRK row and
            // the activity area, under the event marks.
            connects.emplace_back(x, layout.top, x, lineBottom);
        }
        if (bits & (1u << kEventDisconnect)) {
            disconnects.emplace_back(x, layout.top, x, lineBottom);
        }
    }
    painter.setPen(QPen(kConnectColour, 1, Qt::DashLine));
    painter.drawLines(connects.data(), int(connects.size()));
    painter.setPen(QPen(kDisconnectColour, 1, Qt::DashLine));
    painter.drawLines(disconnects.data(), int(disconnects.size()));
    // Indexed by event kind, so this order must follow the kind numbering used for marks.
    const QColor colours[kEventKindCount] = {kBreakColour,      PassedOnEntryColour(),
                                             kErrorColour,      kConnectColour,
                                             kDisconnectColour, kOtherMarkerColour};
    for (int kind = 0; kind < kEventKindCount; ++kind) {
        for (const QRect& mark : marks[std::size_t(kind)]) {
            painter.fillRect(mark, colours[kind]);
        }
    }
}

void CLineTimeline::DrawActivity(QPainter& painter, const CLayout& layout, ArrivalTime t0,
                                 ArrivalTime t1) {
    const int left = PlotLeft();
    const int n = PlotWidth();
    m_activity.resize(std::size_t(n));
    // Fills each column's received and sent byte counts and returns how long one column lasts.
    const ArrivalTime interval = m_index.ActivityColumns(t0, t1, m_activity);
    std::uint64_t peak = 0;
    for (const kestrel::ui::CActivityColumn& column : m_activity) {
        // The peak is taken over both directions, so RX and TX bars share one scale.
        peak = std::max({peak, column.rx, column.tx});
    }
    const int mid = layout.activityTop + layout.activityHeight / 2;
    QColor axis = palette().color(QPalette::Mid);
    painter.setPen(axis);
    painter.drawLine(left, mid, left + n - 1, mid);
    // When nothing was received or sent, only the axis is drawn, with no peak text.
    if (peak == 0) {
        return;
    }
    // A logarithmic scale, so that a few bytes beside a flood still show.
    const double full = std::log2(1.0 + double(peak));
    // Example: a row height of 14 gives an activity height of 28 and half = 12. With a peak of
    // 1023, full = 10, so 1 byte gives 1 px, 31 bytes give 6 px and 1023 give 12 px.
    const double half = double(layout.activityHeight) / 2.0 - 2.0;
    const auto height = [&](std::uint64_t bytes) {
        return bytes == 0
                   ? 0
                   : std::max(1, int(std::lround(half * std::log2(1.0 + double(bytes)) / full)));
    };
    // Bars three pixels wide at the least, so that a lone read shows.
    std::vector<QRect> rx;
    std::vector<QRect> tx;
    for (int c = 0; c < n; ++c) {
        const kestrel::ui::CActivityColumn& column = m_activity[std::size_t(c)];
        const int x = left + c;
        if (column.rx != 0) {
            const int h = height(column.rx);
            // Received bars grow up from the axis and sent bars down from just under it.
            rx.emplace_back(x - 1, mid - h, 3, h);
        }
        if (column.tx != 0) {
            tx.emplace_back(x - 1, mid + 1, 3, height(column.tx));
        }
    }
    for (const QRect& bar : rx) {
        painter.fillRect(bar, kRxColour);
    }
    for (const QRect& bar : tx) {
        painter.fillRect(bar, kestrel::ui::PassedOnEntryColour());
    }

    QFont small = font();
    // The peak text uses a font 0.85 times the widget's size.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    painter.setFont(small);
    const QString text = QStringLiteral("peak %1 B per %2")
                             .arg(peak)
                             .arg(DurationText(std::max<ArrivalTime>(1, interval)));
    // The box is right-aligned 4 px inside the plot at the top of the activity area, on a
    // translucent base so the bars under it still show.
    const QRect box = painter.fontMetrics()
                          .boundingRect(text)
                          .adjusted(-3, 0, 3, 0)
                          .translated(left + n - painter.fontMetrics().horizontalAdvance(text) - 4,
                                      layout.activityTop + painter.fontMetrics().ascent());
    QColor back = palette().color(QPalette::Base);
    back.setAlpha(200);
    painter.fillRect(box, back);
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(box, Qt::AlignCenter, text);
    // DrawScale measures its labels with the widget's font metrics, so the painter must draw with
    // the same font.
    painter.setFont(font());
}

void CLineTimeline::DrawScale(QPainter& painter, const CLayout& layout, ArrivalTime t0,
                              ArrivalTime t1) const {
    // Tick steps in microseconds, from 1 ms up to a day.
    static constexpr ArrivalTime kSteps[] = {
        1'000,          2'000,          5'000,         10'000,        20'000,        50'000,
        100'000,        200'000,        500'000,       1'000'000,     2'000'000,     5'000'000,
        10'000'000,     15'000'000,     30'000'000,    60'000'000,    120'000'000,   300'000'000,
        600'000'000,    900'000'000,    1'800'000'000, 3'600'000'000, 7'200'000'000, 10'800'000'000,
        21'600'000'000, 43'200'000'000, 86'400'000'000};
    const int left = PlotLeft();
    const int n = PlotWidth();
    // Pixels per microsecond over the span.
    const long double perUs = static_cast<long double>(n) / static_cast<long double>(t1 - t0);
    // The room a label needs, with milliseconds and without (all digits are as wide).
    const int rooms[2] = {fontMetrics().horizontalAdvance(QStringLiteral("00:00:00")) + 16,
                          fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.000")) + 16};
    // The largest step is kept when even it leaves too little room for a label.
    ArrivalTime step = kSteps[std::size(kSteps) - 1];
    for (ArrivalTime candidate : kSteps) {
        // Picks the first step whose pixel width holds a label. Steps under a second need the
        // wider label with milliseconds. Example: 10'500 us over 420 px, with a label needing 90
        // px: 1 ms is 40 px and 2 ms is 80 px, so 5 ms (200 px) is chosen.
        if (static_cast<long double>(candidate) * perUs >= rooms[candidate < 1'000'000 ? 1 : 0]) {
            step = candidate;
            break;
        }
    }
    // Only steps under a second show milliseconds in their labels.
    const bool withMs = step < 1'000'000;
    const int y = layout.scaleTop;
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawLine(left, y, left + n - 1, y);
    painter.setPen(palette().color(QPalette::Text));
    // Ticks at round times of the local clock.
    const ArrivalTime offset =
        ArrivalTime(QDateTime::fromMSecsSinceEpoch(t0 / 1000).offsetFromUtc()) * 1'000'000;
    const ArrivalTime local = t0 + offset;
    // For times after the epoch the division rounds down; a tick that falls before t0 moves one
    // step on.
    ArrivalTime tick = (local / step) * step - offset;
    if (tick < t0) {
        tick += step;
    }
    // Each label centred under its tick, or pushed inside the plot at its ends; labels never
    // overlap, and one pushed aside gives way to one in its place.
    struct CLabel {
        int left;
        int width;
        bool pushed;
        QString text;
    };
    std::vector<CLabel> labels;
    for (; tick < t1; tick += step) {
        const int x = XIn(tick, t0, t1);
        painter.drawLine(x, y, x, y + 3);
        CLabel label{0, 0, false, ClockText(tick, withMs)};
        label.width = fontMetrics().horizontalAdvance(label.text);
        // The label is kept inside the plot; pushed records whether the clamp moved it.
        label.left = std::clamp(x - label.width / 2, left, left + n - label.width);
        label.pushed = label.left != x - label.width / 2;
        // Labels must be 8 px apart. A new label that is too close is dropped, unless the previous
        // one was pushed and this one is centred, in which case the previous is dropped instead.
        // Ticks are drawn either way.
        if (!labels.empty() && label.left < labels.back().left + labels.back().width + 8) {
            if (!labels.back().pushed || label.pushed) {
                continue;
            }
            labels.pop_back();
        }
        labels.push_back(label);
    }
    for (const CLabel& label : labels) {
        painter.drawText(QRect(label.left, y + 3, label.width, layout.rowHeight), Qt::AlignCenter,
                         label.text);
    }
}

QString CLineTimeline::ToolTipAt(const QPoint& point) const {
    // Over the label column the tip explains the rows instead of reading a time.
    if (point.x() < PlotLeft()) {
        return QStringLiteral("Lines over time: CTS, DSR, RI and RLSD as the port saw them, DTR "
                              "and RTS as set; BRK: breaks (red received, blue sent) and line "
                              "errors (orange); RX and TX: bytes received and sent");
    }
    ArrivalTime t0 = 0;
    ArrivalTime t1 = 0;
    if (!Span(&t0, &t1)) {
        return {};
    }
    // The time under the pointer, and each line's level at that time from the index.
    const ArrivalTime at = TimeAtX(point.x());
    QStringList levels;
    for (int line = 0; line < kestrel::ui::kLineCount; ++line) {
        levels << QStringLiteral("%1 %2").arg(QLatin1String(kLineNames[line]),
                                              LevelText(m_index.LevelAt(ELine(line), at)));
    }
    return QStringLiteral("%1\n%2\nClick to select the entry that arrived nearest this moment")
        .arg(ClockText(at, true), levels.join(QStringLiteral(", ")));
}

bool CLineTimeline::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = ToolTipAt(help->pos());
        // An empty text, when there is no span, hides any tip already shown; the event is consumed
        // either way.
        if (text.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(event);
}

void CLineTimeline::mousePressEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    // Other buttons, clicks on the labels and a detached strip get the default handling.
    if (event->button() != Qt::LeftButton || point.x() < PlotLeft() || m_pSource == nullptr) {
        QWidget::mousePressEvent(event);
        return;
    }
    const CGridPlace place = Place();
    ArrivalTime t0 = 0;
    ArrivalTime t1 = 0;
    if (!Span(&t0, &t1)) {
        return;
    }
    // Searches only the entries the grid shows, from place.first to place.last; a negative result
    // means none was found, and nothing is emitted.
    const std::int64_t entry =
        kestrel::ui::NearestEntry(*m_pSource, place.first, place.last, TimeAtX(point.x()));
    if (entry >= 0) {
        emit EntryPicked(entry);
    }
    event->accept();
}
