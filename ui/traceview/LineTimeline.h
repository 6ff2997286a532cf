#pragma once
// CLineTimeline: the strip under a port window's grid that draws the lines over time: CTS, DSR,
// RI and RLSD as the port saw them, DTR and RTS as this window set them (and a linked port passed
// on), the breaks, errors and connection markers, and the bytes received and sent per interval,
// over a scale of local time. Its time axis spans the arrival times of the rows the grid shows,
// and up to the latest look at the lines while the grid shows the newest entry; it moves as the
// grid scrolls and grows. A click selects the entry that arrived nearest that moment.
//
// It reads the trace only to take in what is new (CLineTimelineIndex, each entry once, whether
// the strip is shown or not, so that it has the whole story when it is switched on) and, per
// frame, the time marks of the first and last rows shown. The window tells it where the grid
// stands (PlaceOfGrid), what the trace's generation is (a Clear empties the index), and what the
// lines are now (Sample, from the settings bar's modem boxes and the document's DTR and RTS).
//
// Owns its index. Borrows the trace source, which must outlive it or be detached first (Detach).
// Threads: user-interface thread only; the source does its own locking.
// Failures: none; a strip without a source, or without times to show, draws its labels only.

#include "ui/traceview/LineTimelineIndex.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QPainter;

class CLineTimeline : public QWidget {
    Q_OBJECT
public:
    // Where the grid stands: the first and last entries of the rows it shows (-1 for none),
    // whether the last is the newest shown, and the first selected entry (-1 for none).
    struct CGridPlace {
        std::int64_t first = -1;
        std::int64_t last = -1;
        bool atEnd = false;
        std::int64_t selected = -1;
    };

    explicit CLineTimeline(kestrel::trace::CTraceSource* pSource, QWidget* parent = nullptr);

    void SetGridPlace(std::function<CGridPlace()> place) { m_place = std::move(place); }
    // The trace's count of Clears: when it moves, the index starts again.
    void SetGeneration(std::function<std::uint64_t()> generation) {
        m_generation = std::move(generation);
    }

    // Takes in the entries appended since the last call (after a Clear, from the start).
    void TakeIn();
    // Takes in, then records what the window sees of the lines as of `at` (now when 0);
    // repaints when shown.
    void Sample(const kestrel::ui::CLineSample& sample, kestrel::ui::ArrivalTime at = 0);
    // This window sent a break now (its trace has no entry for it).
    void NoteBreakSent();
    // The source is going: nothing is read from now on; the strip keeps what it drew.
    void Detach();

    const kestrel::ui::CLineTimelineIndex& Index() const { return m_index; }

    // The span of time the strip draws now; false when there is nothing to draw.
    bool Span(kestrel::ui::ArrivalTime* t0, kestrel::ui::ArrivalTime* t1) const;
    // The plot's columns: x of the first, and how many.
    int PlotLeft() const;
    int PlotWidth() const;
    // The x of a moment within the span drawn now (and back); -1 without a span.
    int XOfTime(kestrel::ui::ArrivalTime timeUs) const;
    kestrel::ui::ArrivalTime TimeAtX(int x) const;
    // The band a line is drawn in: its level high along the top, low along the bottom.
    QRect LineBand(kestrel::ui::ELine line) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // A click on the plot: the entry that arrived nearest the moment clicked.
    void EntryPicked(std::int64_t entry);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct CLayout {
        int rowHeight;
        int top;
        int eventsTop;
        int activityTop;
        int activityHeight;
        int scaleTop;
        int height;
    };
    CLayout Layout() const;
    // The x of a moment in the span [t0, t1).
    int XIn(kestrel::ui::ArrivalTime timeUs, kestrel::ui::ArrivalTime t0,
            kestrel::ui::ArrivalTime t1) const;
    CGridPlace Place() const;
    void DrawLabels(QPainter& painter, const CLayout& layout) const;
    void DrawLevels(QPainter& painter, const CLayout& layout, kestrel::ui::ArrivalTime t0,
                    kestrel::ui::ArrivalTime t1);
    void DrawEvents(QPainter& painter, const CLayout& layout, kestrel::ui::ArrivalTime t0,
                    kestrel::ui::ArrivalTime t1);
    void DrawActivity(QPainter& painter, const CLayout& layout, kestrel::ui::ArrivalTime t0,
                      kestrel::ui::ArrivalTime t1);
    void DrawScale(QPainter& painter, const CLayout& layout, kestrel::ui::ArrivalTime t0,
                   kestrel::ui::ArrivalTime t1) const;
    QString ToolTipAt(const QPoint& point) const;

    kestrel::trace::CTraceSource* m_pSource;
    kestrel::ui::CLineTimelineIndex m_index;
    std::function<CGridPlace()> m_place;
    std::function<std::uint64_t()> m_generation;
    std::uint64_t m_nGeneration = 0;
    bool m_bGenerationKnown = false;
    // Per frame, kept to spare the allocations.
    std::vector<kestrel::ui::CLevelColumn> m_levels;
    std::vector<std::uint8_t> m_events;
    std::vector<kestrel::ui::CActivityColumn> m_activity;
};
