// The trace view's rows and columns: the tick that takes in new entries and widens the columns
// they stand in, the row layout of Show Times and its gap, Hex and Ascii's character columns, the
// row header's width, and the texts the tests read.

#include "ui/traceview/kestrelView.h"

#include "engine/KestrelDoc.h"
#include "ui/traceview/FindBar.h"
#include "ui/traceview/TraceCellDelegate.h"

#include <QHeaderView>
#include <QInputDialog>
#include <QSaveFile>

#include <algorithm>
#include <vector>

using kestrel::trace::TraceCode;
using kestrel::ui::CTraceModel;

namespace {

constexpr int kInitialColumnWidth = 25;
constexpr int kColumnPadding = 15;
// Room either side of a character column's text.
constexpr int kCharColumnPadding = 6;
// Codes read per lock of the trace while a tick takes in new entries.
constexpr std::size_t kTickBlock = 65536;
constexpr int kMaxRowGapMs = 10000;

} // namespace

std::function<std::optional<int>(int nCurrentMs)> CKestrelView::s_rowGapDialogHook;

int CKestrelView::EntryWidth(TraceCode code) {
    const std::size_t slot = std::min<std::size_t>(code, kestrel::trace::kCodeEnd);
    int& width = m_entryWidths[slot];
    if (width < 0) {
        const QFontMetrics metrics = fontMetrics();
        const TraceCode shown = TraceCode(slot);
        width = metrics.horizontalAdvance(kestrel::ui::CellText(shown, false));
        const QString ascii = kestrel::ui::CellText(shown, true).trimmed();
        const QString name =
            ascii.isEmpty() ? QString() : kestrel::ui::ControlPictureName(ascii[0]);
        width =
            std::max(width, name.isEmpty() ? metrics.horizontalAdvance(ascii)
                                           : CTraceCellDelegate::ControlNameWidth(font(), name));
        width += kColumnPadding;
    }
    return width;
}

int CKestrelView::MarkerWidth(std::int64_t entry) {
    const std::string text = m_pSource->MarkerTextOf(std::uint64_t(entry));
    return fontMetrics().horizontalAdvance(
               QString::fromLatin1(text.data(), qsizetype(text.size()))) +
           kColumnPadding;
}

std::int64_t CKestrelView::FitColumns(std::int64_t first, std::int64_t end, bool bPrime) {
    // Widths are settled per call from the codes read: the widest entry per column, once. A marker
    // that ends its row so far carries on over the row's empty cells, so it needs only the room
    // up to the last entry column; one with an entry after it in its row gets its own column's
    // width.
    struct CLastMarker {
        std::size_t column;
        int width;
    };
    std::vector<CLastMarker> lastMarkers;
    std::array<int, kestrel::ui::kTraceColumns> needed{};
    for (int column = 0; column < kestrel::ui::kTraceColumns; ++column) {
        needed[std::size_t(column)] = columnWidth(column);
    }
    kestrel::ui::CTraceModel::CRowBounds row{-1, 0, 0};
    // A marker that ended its row at the last look, followed now.
    if (first > 0 && first < end && kestrel::trace::IsMarker(m_pModel->CodeAt(first - 1))) {
        row = m_pModel->RowBoundsOf(first);
        if (row.first < first) {
            const auto column = std::size_t(first - 1 - row.first);
            needed[column] = std::max(needed[column], MarkerWidth(first - 1));
        }
    }
    const int* const widths = m_entryWidths.data();
    std::vector<TraceCode> block(std::size_t(std::min<std::int64_t>(end - first, kTickBlock)));
    std::int64_t next = first;
    while (next < end) {
        const std::size_t want = std::size_t(std::min<std::int64_t>(end - next, kTickBlock));
        const std::size_t got = m_pSource->Copy(std::uint64_t(next), want, block.data());
        if (got == 0) {
            break;
        }
        // Row by row: within a row the column just counts up.
        for (std::size_t k = 0; k < got;) {
            if (next + std::int64_t(k) >= row.end) {
                row = row.row >= 0 && next + std::int64_t(k) == row.end
                          ? m_pModel->RowAfter(row)
                          : m_pModel->RowBoundsOf(next + std::int64_t(k));
            }
            const std::size_t stop = std::min<std::size_t>(got, std::size_t(row.end - next));
            for (auto column = std::size_t(next + std::int64_t(k) - row.first); k < stop;
                 ++k, ++column) {
                const TraceCode code = block[k];
                if (kestrel::trace::IsMarker(code)) [[unlikely]] {
                    const std::int64_t entry = next + std::int64_t(k);
                    if (entry + 1 < row.end && entry + 1 < end) {
                        needed[column] = std::max(needed[column], MarkerWidth(entry));
                    } else {
                        lastMarkers.push_back({column, MarkerWidth(entry)});
                    }
                    continue;
                }
                // The widths of the fixed set of texts are known after their first use.
                int width = widths[std::min<std::size_t>(code, kestrel::trace::kCodeEnd)];
                if (width < 0) [[unlikely]] {
                    width = EntryWidth(code);
                }
                if (width > needed[column]) {
                    needed[column] = width;
                }
            }
        }
        next += std::int64_t(got);
        if (next >= end || got < want) {
            if (bPrime) {
                // The newest codes are the ones the scroll that follows brings into view.
                m_pModel->PrimeCache(next - std::int64_t(got), block.data(), got);
            }
            break;
        }
    }
    for (const CLastMarker& marker : lastMarkers) {
        int room = 0;
        for (std::size_t column = marker.column; column < needed.size(); ++column) {
            room += needed[column];
        }
        if (room < marker.width) {
            needed[marker.column] += marker.width - room;
        }
    }
    for (int column = 0; column < kestrel::ui::kTraceColumns; ++column) {
        if (columnWidth(column) < needed[std::size_t(column)]) {
            setColumnWidth(column, needed[std::size_t(column)]);
        }
    }
    return next;
}

void CKestrelView::OnTimer() {
    if (m_pSource == nullptr) {
        return;
    }
    m_pModel->TakeInRows();
    const std::int64_t count = m_pModel->AvailableCount();
    const std::int64_t first = m_nLastShown + 1;
    if (first >= count) {
        return;
    }
    const std::int64_t end = FitColumns(first, count, true);
    if (end == first) {
        return;
    }

    const int digitsBefore =
        int(QString::number(qulonglong(std::max<std::int64_t>(first - 1, 0)), 16).size());
    m_nLastShown = end - 1;
    m_pModel->ShowEntries(end);
    if (int(QString::number(qulonglong(m_nLastShown), 16).size()) != digitsBefore) {
        UpdateHeaderWidth();
    }
    const int rows = m_pModel->rowCount();
    if (rows > 0) {
        EnsureVisible(rows - 1);
    }
    DumpGridForTests();
}

void CKestrelView::EnsureVisible(int nRow) {
    // Like a list view's EnsureVisible: the row comes fully into view; the horizontal position is
    // left as the user set it.
    // The rows of this tick are in the header already but not yet in the scroll range, which
    // would clamp the scroll; settle the layout first.
    executeDelayedItemsLayout();
    const int leftColumn = std::max(0, columnAt(0));
    scrollTo(m_pModel->index(nRow, leftColumn), QAbstractItemView::EnsureVisible);
}

void CKestrelView::Relayout(const std::function<void()>& change) {
    const int topRow = rowAt(0);
    const std::int64_t top = topRow >= 0 ? m_pModel->RowFirst(topRow) : -1;
    change();
    m_nLastShown = m_pModel->ShownCount() - 1;
    // Entries may stand in other columns now: the widths are settled afresh for the new layout
    // (a marker that has a row of its own no longer needs a wide column, for one).
    for (int column = 0; column < kestrel::ui::kTraceColumns; ++column) {
        setColumnWidth(column, kInitialColumnWidth);
    }
    FitColumns(0, m_pModel->ShownCount(), false);
    UpdateHeaderWidth();
    executeDelayedItemsLayout();
    const QModelIndex at = m_pModel->IndexOfEntry(top);
    if (at.isValid()) {
        scrollTo(m_pModel->index(at.row(), std::max(0, columnAt(0))),
                 QAbstractItemView::PositionAtTop);
    }
    viewport()->update();
    verticalHeader()->viewport()->update();
    DumpGridForTests();
}

void CKestrelView::OnShowTimes() {
    Relayout([this] { m_pModel->SetShowTimes(!m_pModel->IsShowTimes()); });
}

bool CKestrelView::IsShowTimes() const {
    return m_pModel->IsShowTimes();
}

void CKestrelView::SetShowTimes(bool bShow) {
    if (bShow != IsShowTimes()) {
        OnShowTimes();
    }
}

void CKestrelView::SetRowGap(kestrel::trace::ArrivalTime gapUs) {
    gapUs = std::max<kestrel::trace::ArrivalTime>(gapUs, 0);
    m_nRowGapUs = gapUs;
    if (m_pDoc != nullptr) {
        m_pDoc->SetRowGap(gapUs);
    }
    if (gapUs != m_pModel->RowGap()) {
        Relayout([this, gapUs] { m_pModel->SetRowGap(gapUs); });
    }
}

void CKestrelView::OnRowGap() {
    const int current = int(m_nRowGapUs / 1000);
    int chosen = current;
    if (s_rowGapDialogHook) {
        const std::optional<int> answer = s_rowGapDialogHook(current);
        if (!answer) {
            return;
        }
        chosen = std::clamp(*answer, 0, kMaxRowGapMs);
    } else {
        bool ok = false;
        chosen = QInputDialog::getInt(
            this, QStringLiteral("Row Gap"),
            QStringLiteral("With Show Times, a read that arrives at least this long after the "
                           "entry before it starts a new row.\nGap in ms (0: rows of 16 entries):"),
            current, 0, kMaxRowGapMs, 10, &ok);
        if (!ok) {
            return;
        }
    }
    SetRowGap(kestrel::trace::ArrivalTime(chosen) * 1000);
}

void CKestrelView::OnHexAndAscii() {
    m_pModel->SetHexAndAscii(!m_pModel->IsHexAndAscii());
    FitCharColumns();
    viewport()->update();
    DumpGridForTests();
}

bool CKestrelView::IsHexAndAscii() const {
    return m_pModel->IsHexAndAscii();
}

void CKestrelView::FitCharColumns() {
    if (!m_pModel->IsHexAndAscii()) {
        return;
    }
    // Every character column is as wide as the widest thing one may show: two digits, a control
    // picture's name, the sign of a line event.
    const QFontMetrics metrics = fontMetrics();
    int width = std::max({metrics.horizontalAdvance(QStringLiteral("FF")),
                          metrics.horizontalAdvance(QStringLiteral("W")),
                          metrics.horizontalAdvance(QChar(kestrel::ui::kNonByteSymbol)),
                          CTraceCellDelegate::ControlNameWidth(font(), QStringLiteral("NUL"))});
    width += kCharColumnPadding;
    for (int column = kestrel::ui::kTraceColumns; column < 2 * kestrel::ui::kTraceColumns;
         ++column) {
        setColumnWidth(column, width);
    }
}

void CKestrelView::UpdateHeaderWidth() {
    // Offsets take at least eight digits, as a hex dump's do, and more past 4 Gi entries.
    const int digits = std::max<int>(
        8, int(QString::number(qulonglong(std::max<std::int64_t>(m_nLastShown, 0)), 16).size()));
    QString widest(digits, QLatin1Char('0'));
    if (m_pModel->IsShowTimes()) {
        widest += QStringLiteral("  00:00:00.000");
    }
    const int width = verticalHeader()->fontMetrics().horizontalAdvance(widest) + 12;
    if (verticalHeader()->width() != width || verticalHeader()->minimumWidth() != width) {
        verticalHeader()->setFixedWidth(width);
        updateGeometries();
    }
}

QStringList CKestrelView::GridTexts() const {
    QStringList texts;
    for (int row = 0; row < m_pModel->rowCount(); ++row) {
        const std::int64_t end = m_pModel->RowEnd(row);
        for (std::int64_t entry = m_pModel->RowFirst(row); entry < end; ++entry) {
            texts << m_pModel->EntryText(entry);
        }
    }
    return texts;
}

QStringList CKestrelView::RowHeaders() const {
    QStringList headers;
    for (int row = 0; row < m_pModel->rowCount(); ++row) {
        headers << m_pModel->RowHeader(row);
    }
    return headers;
}

void CKestrelView::DumpGridForTests() const {
    // Nothing but an end-to-end test sets the variable: the real program is driven from outside
    // and this is where the test reads what the grid shows.
    static const QString folder = qEnvironmentVariable("KESTREL_GRID_DUMP");
    if (folder.isEmpty() || m_pSource == nullptr || m_portName.empty()) {
        return;
    }
    QString name = QString::fromStdString(m_portName);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const auto write = [&](const QString& suffix, const QStringList& texts) {
        QSaveFile file(folder + QLatin1Char('/') + name + suffix);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(texts.join(QLatin1Char('|')).toUtf8());
            file.commit();
        }
    };
    write(QStringLiteral(".grid"), GridTexts());
    write(QStringLiteral(".rows"), RowHeaders());
    write(QStringLiteral(".state"),
          {QStringLiteral("times=%1").arg(int(IsShowTimes())),
           QStringLiteral("gap=%1").arg(m_nRowGapUs),
           QStringLiteral("ascii=%1").arg(int(m_bAsciiData)),
           QStringLiteral("hexascii=%1").arg(int(IsHexAndAscii())),
           QStringLiteral("selection=%1-%2")
               .arg(m_pModel->SelectionFirst())
               .arg(m_pModel->SelectionLast()),
           QStringLiteral("find=") + (m_pFindBar->isVisible() ? m_pFindBar->Status() : QString())});
    // Where the cells are on the screen: the left edge of each column and the top of each row in
    // view, in screen coordinates, so that a test can point at an entry without guessing.
    QStringList columns;
    for (int column = 0; column < kestrel::ui::kTraceColumns; ++column) {
        columns << QString::number(
            viewport()->mapToGlobal(QPoint(columnViewportPosition(column), 0)).x());
    }
    QStringList rows;
    const int top = std::max(0, rowAt(0));
    for (int row = top; row < m_pModel->rowCount(); ++row) {
        const int y = rowViewportPosition(row);
        if (y < 0 || y >= viewport()->height()) {
            break;
        }
        rows << QStringLiteral("%1:%2").arg(row).arg(viewport()->mapToGlobal(QPoint(0, y)).y());
    }
    write(QStringLiteral(".cells"),
          {QStringLiteral("columns=") + columns.join(QLatin1Char(',')),
           QStringLiteral("rows=") + rows.join(QLatin1Char(',')),
           QStringLiteral("rowh=%1").arg(rowHeight(top))});
}
