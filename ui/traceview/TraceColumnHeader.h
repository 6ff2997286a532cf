#pragma once
// CTraceColumnHeader: the trace grid's column header, which can ask the table for a strip of extra
// height above itself. The table lays its rows out below the height the header asks for, so the
// strip is the grid's own space, taken from no row; the view places the header back at the strip's
// bottom and the find bar in the strip.
//
// Owns nothing beyond QHeaderView's. User-interface thread only. Failures: none.

#include <QHeaderView>

class CTraceColumnHeader : public QHeaderView {
public:
    explicit CTraceColumnHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}

    // The strip's height; the caller lays the table out again.
    void SetStripHeight(int height) { m_nStripHeight = height; }
    int StripHeight() const { return m_nStripHeight; }
    // The header's own height, without the strip.
    int HeaderHeight() const { return QHeaderView::sizeHint().height(); }

    QSize sizeHint() const override {
        QSize size = QHeaderView::sizeHint();
        size.rheight() += m_nStripHeight;
        return size;
    }

private:
    int m_nStripHeight = 0;
};
