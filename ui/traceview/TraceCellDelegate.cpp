#include "ui/traceview/TraceCellDelegate.h"

#include <QPainter>

#include <algorithm>

using kestrel::trace::TraceCode;

void CTraceCellDelegate::Reset() {
    for (auto& texts : m_texts) {
        for (QStaticText& text : texts) {
            text = QStaticText();
        }
    }
}

void CTraceCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const std::int64_t entry =
        std::int64_t(index.row()) * kestrel::ui::kTraceColumns + index.column();
    // The selection is a run of entries the model holds, not the item view's own.
    const bool selected = m_pModel->IsSelected(entry);
    const QPalette::ColorGroup group =
        (option.state & QStyle::State_Active) != 0 ? QPalette::Active : QPalette::Inactive;
    if (selected) {
        painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
    }
    if (entry >= m_pModel->ShownCount()) {
        return;
    }
    const TraceCode code = std::min<TraceCode>(m_pModel->CodeAt(entry), kestrel::trace::kCodeEnd);
    QStaticText& text = m_texts[m_pModel->IsAsciiData() ? 1 : 0][code];
    if (text.text().isEmpty()) {
        const QString shown = m_pModel->CodeText(code);
        if (shown.isEmpty()) {
            return;
        }
        text.setTextFormat(Qt::PlainText);
        text.setPerformanceHint(QStaticText::AggressiveCaching);
        text.setText(shown);
        text.prepare(QTransform(), option.font);
    }
    painter->setFont(option.font);
    // Sent and passed-on entries in their own colour; a selected cell keeps the palette's
    // highlighted text, which is what reads on the highlight.
    if (selected) {
        painter->setPen(option.palette.color(group, QPalette::HighlightedText));
    } else if (kestrel::ui::IsPassedOnEntry(code)) {
        painter->setPen(kestrel::ui::PassedOnEntryColour());
    } else {
        painter->setPen(option.palette.color(group, QPalette::Text));
    }
    const qreal top = option.rect.top() + (option.rect.height() - text.size().height()) / 2;
    painter->drawStaticText(QPointF(option.rect.left() + kCellMargin, top), text);
}
