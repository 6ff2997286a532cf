#pragma once
// CTraceCellDelegate: paints a cell of the trace grid from its entry's code, with the selection
// the model holds (a run of entries, not the item view's own); sent and passed-on entries are
// drawn in their own colour (TraceModel.h), the rest in the palette's text colour. The texts are a
// fixed set, so each is laid out once (a static text per code and display mode) instead of once per
// cell and paint, which is what keeps a frame of the grid cheap however long the trace.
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

private:
    static constexpr int kCellMargin = 3;

    kestrel::ui::CTraceModel* m_pModel;
    mutable std::array<std::array<QStaticText, kestrel::trace::kCodeEnd + 1>, 2> m_texts;
};
