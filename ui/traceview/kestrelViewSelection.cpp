// The trace view's selection and copy: a run of entries chosen with the pointer (click,
// shift-click, drag past the edges) or Select All, copied as hexadecimal pairs or as text, and the
// place of the entry under the pointer in the tooltip and the status bar, with the meaning of its
// colour in the tooltip.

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
    const QModelIndex index = indexAt(point);
    if (!index.isValid()) {
        return -1;
    }
    const std::int64_t entry =
        std::int64_t(index.row()) * kestrel::ui::kTraceColumns + index.column();
    return entry <= m_nLastShown ? entry : -1;
}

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
    return bAsText ? kestrel::ui::EntriesAsText(codes.data(), got)
                   : kestrel::ui::EntriesAsHexPairs(codes.data(), got);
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
    std::int64_t entry = EntryAt(event->position().toPoint());
    if (entry < 0 && indexAt(event->position().toPoint()).isValid()) {
        entry = m_nLastShown; // an empty cell after the last entry
    }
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
        std::int64_t entry = EntryAt(inside);
        if (entry < 0 && indexAt(inside).isValid()) {
            entry = m_nLastShown;
        }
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
        const std::int64_t entry = EntryAt(help->pos());
        if (entry >= 0) {
            // The place, then what the entry's colour means.
            QString tip = PlaceText(entry);
            const QString legend =
                kestrel::ui::EntryLegendText(m_pModel->CodeAt(entry), m_pModel->IsAsciiData());
            if (!legend.isEmpty()) {
                tip += QLatin1Char('\n') + legend;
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
