#pragma once
// CTraceCellDelegate: paints a cell of the trace grid from its entry's code, with the selection
// the model holds (a run of entries, not the item view's own); sent and passed-on entries are
// drawn in their own colour, the digits of bytes above 7F in Ascii mode and the character columns'
// non-byte sign in a lighter one (TraceText.h), the rest in the palette's text colour. Ascii
// mode's control pictures are drawn as their names in small letters on a tinted box, so that they
// read the same with any font and never as received letters. Byte and line-event texts are a
// fixed set, so each is laid out once (a static text per code and kind of cell) instead of once
// per cell and paint, which is what keeps a frame of the grid cheap however long the trace. A
// marker's text, which carries a detail, is drawn as it comes; a marker that ends its row carries
// on over the row's empty cells (each empty cell draws its part, so a repaint of one cell stays
// right).
//
// Owns: the laid-out texts. Borrows the model, which the view that owns both keeps alive.
// Threads: user-interface thread only.
// Failures: a cell whose entry cannot be read shows empty (its selection still painted).

#include "trace/TraceEntry.h"
#include "ui/traceview/TraceModel.h"

#include <QStaticText>
#include <QStyledItemDelegate>

#include <array>

class CTraceCellDelegate : public QStyledItemDelegate {
public:
    explicit CTraceCellDelegate(kestrel::ui::CTraceModel* pModel, QObject* parent)
        : QStyledItemDelegate(parent), m_pModel(pModel) {}

    // The view's font changed: every text is laid out again on its next paint.
    void Reset();

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The width a control picture's name takes when drawn in a cell of this font.
    static int ControlNameWidth(const QFont& font, const QString& name);

private:
    static constexpr int kCellMargin = 3;
    void PaintMarkerOverflow(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const;
    // The kinds of cell with texts of their own: hexadecimal, Ascii, character column.
    static constexpr std::size_t kKinds = 3;

    // A code's text in one kind of cell, laid out on first use; a control picture is drawn from
    // its name instead.
    struct CCellText {
        QStaticText text;
        QString controlName;
        bool bReady = false;
    };

    kestrel::ui::CTraceModel* m_pModel;
    mutable std::array<std::array<CCellText, kestrel::trace::kCodeEnd + 1>, kKinds> m_texts;
};
