// The trace view's selection and copy: a run of entries chosen with the pointer (click,
// shift-click, drag past the edges) or Select All, in the entry cells or the character columns,
// copied as hexadecimal pairs or as text, and the place of the entry under the pointer in the
// tooltip and the status bar, with the meaning of its colour (and in Ascii, of its symbols) in the
// tooltip.

#include "ui/traceview/kestrelView.h"

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <vector>

using kestrel::trace::TraceCode;

std::int64_t CKestrelView::EntryAt(const QPoint& point) const {
    return m_pModel->EntryOf(indexAt(point));
}

namespace {

// The entry a press or drag on the grid reaches: the one in the cell, or for an empty cell after
// the end of its row the row's last entry; -1 off the grid.
std::int64_t ReachedEntry(const QModelIndex& index, const kestrel::ui::CTraceModel& model) {
    if (!index.isValid()) {
        return -1;
    }
    const std::int64_t entry = model.EntryOf(index);
    return entry >= 0 ? entry : model.RowEnd(index.row()) - 1;
}

} // namespace

QString CKestrelView::PlaceText(std::int64_t entry) const {
    kestrel::trace::CTimeMark mark{};
    const kestrel::trace::ArrivalTime time = m_pModel->ArrivalMark(entry, &mark) ? mark.timeUs : 0;
    return kestrel::ui::EntryPlaceText(entry, time);
}

void CKestrelView::SelectEntries(std::int64_t first, std::int64_t last) {
    if (m_nLastShown < 0) {
        m_pModel->SetSelection(-1, -1);
    } else {
        first = std::clamp<std::int64_t>(first, 0, m_nLastShown);
        last = std::clamp<std::int64_t>(last, 0, m_nLastShown);
        m_pModel->SetSelection(first, last);
    }
    viewport()->update();
}

void CKestrelView::OnSelectAll() {
    m_nSelAnchor = 0;
    SelectEntries(0, m_nLastShown);
}

QString CKestrelView::SelectionText(bool bAsText) const {
    const std::int64_t first = m_pModel->SelectionFirst();
    const std::int64_t last = m_pModel->SelectionLast();
    if (first < 0 || m_pModel->Source() == nullptr) {
        return {};
    }
    std::vector<TraceCode> codes(std::size_t(last - first + 1));
    const std::size_t got =
        m_pModel->Source()->Copy(std::uint64_t(first), codes.size(), codes.data());
    // Markers are written with their details.
    std::vector<kestrel::trace::CTraceMarker> markers;
    m_pModel->Source()->CopyMarkers(std::uint64_t(first), std::uint64_t(first) + got, &markers);
    return bAsText
               ? kestrel::ui::EntriesAsText(codes.data(), got, std::uint64_t(first), markers)
               : kestrel::ui::EntriesAsHexPairs(codes.data(), got, std::uint64_t(first), markers);
}

void CKestrelView::OnEditCopy(bool bAsText) {
    const QString text = SelectionText(bAsText);
    if (!text.isEmpty()) {
        QApplication::clipboard()->setText(text);
    }
}

void CKestrelView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QTableView::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const std::int64_t entry = ReachedEntry(indexAt(event->position().toPoint()), *m_pModel);
    if (entry < 0) {
        return;
    }
    if ((event->modifiers() & Qt::ShiftModifier) != 0 && m_nSelAnchor >= 0) {
        SelectEntries(m_nSelAnchor, entry);
    } else {
        m_nSelAnchor = entry;
        SelectEntries(entry, entry);
    }
    m_bDragging = true;
}

void CKestrelView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    if (m_bDragging && (event->buttons() & Qt::LeftButton) != 0) {
        // Dragging past the top or bottom edge scrolls a row at a time.
        if (point.y() < 0) {
            verticalScrollBar()->setValue(verticalScrollBar()->value() - 1);
        } else if (point.y() >= viewport()->height()) {
            verticalScrollBar()->setValue(verticalScrollBar()->value() + 1);
        }
        const QPoint inside(std::clamp(point.x(), 0, viewport()->width() - 1),
                            std::clamp(point.y(), 0, viewport()->height() - 1));
        const std::int64_t entry = ReachedEntry(indexAt(inside), *m_pModel);
        if (entry >= 0) {
            SelectEntries(m_nSelAnchor, entry);
        }
        return;
    }
    const std::int64_t entry = EntryAt(point);
    ShowStatus(entry >= 0 ? PlaceText(entry) : QString());
    QTableView::mouseMoveEvent(event);
}

void CKestrelView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_bDragging = false;
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

bool CKestrelView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        const std::int64_t entry = m_pModel->EntryOf(index);
        if (entry >= 0) {
            // The place, then what the entry's colour means, and in Ascii the key to its symbols.
            QString tip = PlaceText(entry);
            const TraceCode code = m_pModel->CodeAt(entry);
            const bool ascii =
                m_pModel->IsAsciiCells() || kestrel::ui::CTraceModel::IsCharColumn(index.column());
            QString legend = kestrel::ui::EntryLegendText(code, ascii);
            if (kestrel::trace::IsMarker(code)) {
                // With its detail, as the cell shows it.
                const QString generic = kestrel::ui::EntryLegendText(code, false);
                const QString shown = m_pModel->EntryText(entry);
                legend = shown + generic.mid(generic.indexOf(QLatin1Char('>')) + 1);
            }
            if (!legend.isEmpty()) {
                tip += QLatin1Char('\n') + legend;
            }
            if (ascii) {
                tip += QLatin1Char('\n') + kestrel::ui::AsciiLegendText();
            }
            QToolTip::showText(help->globalPos(), tip, viewport());
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    if (event->type() == QEvent::Leave) {
        ShowStatus(QString());
    }
    return QTableView::viewportEvent(event);
}
