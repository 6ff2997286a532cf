/*
 * Paints the trace grid's cells: for each cell it asks the model for the entry, fills the
 * highlight if the model counts that entry selected, chooses an ink, and then draws one of three
 * things: a marker's own text, a control picture's name on a tinted box, or a cached static text.
 * The cache m_texts is indexed by kind of cell (hexadecimal, Ascii, character column) and by code.
 * Each text is laid out on its first paint and dropped again by Reset. An empty cell in a
 * hexadecimal or Ascii column draws its part of a marker that ends its row.
 */
#include "ui/traceview/TraceCellDelegate.h"

#include <QPainter>
#include <QTableView>

#include <algorithm>
#include <cmath>

using kestrel::trace::TraceCode;

namespace {

// The name font is 72% of the cell font. A font sized in pixels has no positive point size, so its
// pixel size is scaled instead, never below 6: a 12-pixel font gives 12 * 72 / 100 = 8.
QFont ControlNameFont(const QFont& font) {
    QFont small(font);
    if (font.pointSizeF() > 0) {
        small.setPointSizeF(font.pointSizeF() * 0.72);
    } else {
        small.setPixelSize(std::max(6, font.pixelSize() * 72 / 100));
    }
    return small;
}

// Padding on each side of a name's box, shared by the drawing and by ControlNameWidth so that the
// measured width matches the drawn box.
constexpr qreal kNamePadding = 2;

// The name in small letters on a tinted box of the ink's colour, which sets it apart from the
// letters of received text.
void DrawControlName(QPainter* painter, const QRectF& line, const QString& name, const QFont& font,
                     const QColor& ink) {
    const QFont small = ControlNameFont(font);
    const QFontMetricsF metrics(small);
    // The box is centred vertically on the line and is as wide as the name plus padding on both
    // sides.
    const QRectF box(line.left(), line.center().y() - metrics.height() / 2,
                     metrics.horizontalAdvance(name) + 2 * kNamePadding, metrics.height());
    QColor tint = ink;
    tint.setAlphaF(0.16);
    // save and restore keep the antialiasing, brush, font and pen set here from reaching later
    // cells.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(tint);
    painter->drawRoundedRect(box, 2, 2);
    painter->setFont(small);
    painter->setPen(ink);
    painter->drawText(box, Qt::AlignCenter, name);
    painter->restore();
}

// Draws a marker's text from x on, clipped to the cell: a marker that ends its row carries on
// over the empty cells after it, each of which draws its part.
void DrawMarkerText(QPainter* painter, const QRect& cell, int x, const QString& text) {
    painter->save();
    // The clip is intersected with the cell, and the drawing rectangle reaches 4096 pixels past
    // the cell's right edge, so the text is never cut by its own rectangle and only the part
    // inside this cell appears.
    painter->setClipRect(cell, Qt::IntersectClip);
    painter->drawText(QRect(x, cell.top(), std::max(cell.right() - x, 0) + 4096, cell.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, text);
    painter->restore();
}

} // namespace

void CTraceCellDelegate::Reset() {
    // Every cached text is marked not ready, so the next paint lays it out again with the font of
    // that paint.
    for (auto& texts : m_texts) {
        for (CCellText& cell : texts) {
            cell = CCellText();
        }
    }
}

int CTraceCellDelegate::ControlNameWidth(const QFont& font, const QString& name) {
    const QFontMetricsF metrics(ControlNameFont(font));
    // Rounded up, so the reported width is never narrower than the box DrawControlName draws.
    return int(std::ceil(metrics.horizontalAdvance(name) + 2 * kNamePadding));
}

void CTraceCellDelegate::PaintMarkerOverflow(QPainter* painter, const QStyleOptionViewItem& option,
                                             const QModelIndex& index) const {
    const int row = index.row();
    const std::int64_t first = m_pModel->RowFirst(row);
    const std::int64_t last = m_pModel->RowEnd(row) - 1;
    // Only a row whose last entry is a marker overflows; an empty row (last < first) returns here.
    if (last < first || !kestrel::trace::IsMarker(m_pModel->CodeAt(last))) {
        return;
    }
    const auto* view = qobject_cast<const QTableView*>(option.widget);
    if (view == nullptr) {
        return;
    }
    // x is where the marker's own cell starts, so this cell shows the continuation. A marker that
    // is the fourth entry of its row is in column 3, and this cell draws from that column's left
    // edge.
    const int x = view->columnViewportPosition(int(last - first)) + kCellMargin;
    painter->setFont(option.font);
    painter->setPen(option.palette.color(
        (option.state & QStyle::State_Active) != 0 ? QPalette::Active : QPalette::Inactive,
        QPalette::Text));
    DrawMarkerText(painter, option.rect, x, m_pModel->EntryText(last));
}

void CTraceCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    // -1 for a cell past its row's end, which is how overflow cells are told apart.
    const std::int64_t entry = m_pModel->EntryOf(index);
    // The selection is a run of entries the model holds, not the item view's own.
    const bool selected = entry >= 0 && m_pModel->IsSelected(entry);
    const QPalette::ColorGroup group =
        (option.state & QStyle::State_Active) != 0 ? QPalette::Active : QPalette::Inactive;
    if (selected) {
        // The highlight is filled first, so the text is drawn over it.
        painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
    }
    const bool charColumn = kestrel::ui::CTraceModel::IsCharColumn(index.column());
    if (entry < 0) {
        // Character columns never carry a marker's overflow; only hexadecimal and Ascii columns
        // do.
        if (!charColumn) {
            PaintMarkerOverflow(painter, option, index);
        }
        return;
    }
    const TraceCode code = m_pModel->CodeAt(entry);
    const bool marker = kestrel::trace::IsMarker(code);
    // Codes below kForwardedBase + 256 are treated as bytes, and code & 0xFF is the byte drawn.
    const bool byte = code < kestrel::trace::kForwardedBase + 256;
    const bool ascii = m_pModel->IsAsciiCells();

    // Sent and passed-on entries in their own colour; a selected cell keeps the palette's
    // highlighted text, which is what reads on the highlight.
    QColor ink = option.palette.color(group, QPalette::Text);
    if (selected) {
        ink = option.palette.color(group, QPalette::HighlightedText);
    } else if (kestrel::ui::IsPassedOnEntry(code) && (!charColumn || byte)) {
        ink = kestrel::ui::PassedOnEntryColour();
    } else if ((charColumn && !byte) ||
               (byte && kestrel::ui::IsDigitsInAscii(std::uint8_t(code & 0xFFu)) &&
                (charColumn || (ascii && code < kestrel::trace::kForwardedBase)))) {
        ink = kestrel::ui::ByteDigitsColour(ink, option.palette.color(group, QPalette::Base));
    }
    painter->setPen(ink);
    painter->setFont(option.font);
    const qreal left = option.rect.left() + kCellMargin;

    if (marker && !charColumn) {
        // Markers are few and each carries its own detail: drawn as they come.
        DrawMarkerText(painter, option.rect, int(left), m_pModel->EntryText(entry));
        return;
    }
    // All markers share the kCodeEnd slot; any other code is clamped to kCodeEnd, which keeps the
    // index inside the array of kCodeEnd + 1 texts.
    const TraceCode slot = marker ? TraceCode(kestrel::trace::kCodeEnd)
                                  : std::min<TraceCode>(code, TraceCode(kestrel::trace::kCodeEnd));
    // Kind 2 is the character column, 1 is Ascii cells and 0 is hexadecimal cells.
    CCellText& cell = m_texts[charColumn ? 2 : ascii ? 1 : 0][slot];
    if (!cell.bReady) {
        const QString shown =
            charColumn ? kestrel::ui::CTraceModel::CharText(code) : m_pModel->CodeText(slot);
        cell.bReady = true;
        // The first character of the text decides whether it is a control picture; an empty name
        // means the text is drawn as it stands.
        cell.controlName = shown.isEmpty() ? QString() : kestrel::ui::ControlPictureName(shown[0]);
        cell.text.setTextFormat(Qt::PlainText);
        cell.text.setPerformanceHint(QStaticText::AggressiveCaching);
        cell.text.setText(shown);
        // Layout is done once here, for this paint's font; later paints only draw the prepared
        // text until Reset.
        cell.text.prepare(QTransform(), option.font);
    }
    if (!cell.controlName.isEmpty()) {
        const int lineHeight = option.fontMetrics.height();
        // The name is centred on a band one text line high, centred in the cell.
        const QRectF line(left, option.rect.top() + (option.rect.height() - lineHeight) / 2.0,
                          option.rect.width(), lineHeight);
        DrawControlName(painter, line, cell.controlName, option.font, ink);
        return;
    }
    const QStaticText& text = cell.text;
    if (text.text().isEmpty()) {
        return;
    }
    // The prepared text is centred vertically in the cell.
    const qreal top = option.rect.top() + (option.rect.height() - text.size().height()) / 2;
    painter->drawStaticText(QPointF(left, top), text);
}
