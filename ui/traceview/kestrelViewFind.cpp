// The trace view's find: the find bar in a strip of its own above the grid, and the search of the
// whole trace on a thread of its own, whose result comes back through the event loop, selects the
// match and scrolls it into view.

#include "ui/traceview/kestrelView.h"

#include "trace/TraceSearch.h"
#include "ui/traceview/FindBar.h"
#include "ui/traceview/TraceColumnHeader.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>

#include <algorithm>
#include <optional>
#include <vector>

void CKestrelView::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    PlaceFindBar();
}

void CKestrelView::PlaceFindBar() {
    if (m_pFindBar == nullptr || m_pColumnHeader == nullptr) {
        return;
    }
    // The bar spans the row header and the rows; its height follows that width (a long status
    // wraps onto a second line rather than being cut).
    int height = 0;
    if (m_pFindBar->isVisibleTo(this)) {
        const int width = std::max(viewport()->geometry().right() + 1 - frameWidth(), 1);
        height = m_pFindBar->heightForWidth(width);
        if (height <= 0) {
            height = m_pFindBar->sizeHint().height();
        }
    }
    if (height != m_pColumnHeader->StripHeight()) {
        m_pColumnHeader->SetStripHeight(height);
        updateGeometries();
    }
}

void CKestrelView::updateGeometries() {
    // The table lays the rows out below the header's height with the strip; the header then goes
    // to the strip's bottom and the bar into the strip.
    QTableView::updateGeometries();
    const int strip = m_pColumnHeader != nullptr ? m_pColumnHeader->StripHeight() : 0;
    if (strip <= 0 || m_pFindBar == nullptr) {
        return;
    }
    const QRect rows = viewport()->geometry();
    const int header = m_pColumnHeader->HeaderHeight();
    m_pColumnHeader->setGeometry(rows.left(), rows.top() - header, rows.width(), header);
    const int rowHeaderWidth = verticalHeader()->width();
    for (QAbstractButton* corner :
         findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        corner->setGeometry(rows.left() - rowHeaderWidth, rows.top() - header, rowHeaderWidth,
                            header);
    }
    const int left = frameWidth();
    m_pFindBar->setGeometry(left, rows.top() - header - strip, rows.right() + 1 - left, strip);
    m_pFindBar->raise();
}

bool CKestrelView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pFindBar && (event->type() == QEvent::Show || event->type() == QEvent::Hide ||
                                  event->type() == QEvent::LayoutRequest)) {
        PlaceFindBar();
    }
    return QTableView::eventFilter(watched, event);
}

void CKestrelView::OnFind() {
    m_pFindBar->Open(m_bAsciiData);
}

void CKestrelView::CancelSearch() {
    if (m_pSearchCancel) {
        m_pSearchCancel->store(true);
    }
    if (m_searchThread.joinable()) {
        m_searchThread.join();
    }
    m_pSearchCancel.reset();
    m_bSearching = false;
}

void CKestrelView::OnFindNext(bool bForward) {
    if (m_pSource == nullptr) {
        return;
    }
    if (m_pFindBar->TextBox()->text().isEmpty()) {
        OnFind();
        return;
    }
    const std::optional<std::vector<std::uint8_t>> pattern = m_pFindBar->Pattern();
    if (!pattern) {
        return;
    }
    CancelSearch();
    const std::int64_t selected = m_pModel->SelectionFirst();
    const std::uint64_t from = bForward        ? std::uint64_t(selected + 1)
                               : selected >= 0 ? std::uint64_t(selected)
                                               : ~std::uint64_t{0};
    const std::uint64_t search = ++m_nSearch;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_pSearchCancel = cancel;
    m_bSearching = true;
    m_pFindBar->SetStatus(QStringLiteral("Searching..."));
    // The whole trace is searched off the user-interface thread, so the window never waits for
    // it; the result comes back through the event loop.
    m_searchThread =
        std::thread([this, source = m_pSource, cancel, bytes = *pattern, from, bForward, search] {
            std::optional<std::uint64_t> found =
                kestrel::trace::FindBytes(*source, bytes, from, bForward, cancel.get());
            bool wrapped = false;
            if (!found && !cancel->load()) {
                // The wrapped pass covers only what the first one did not.
                found = kestrel::trace::FindBytes(*source, bytes, bForward ? 0 : ~std::uint64_t{0},
                                                  bForward, cancel.get(), from);
                wrapped = found.has_value();
            }
            if (cancel->load()) {
                return;
            }
            const std::int64_t at = found ? std::int64_t(*found) : -1;
            const std::size_t length = bytes.size();
            QMetaObject::invokeMethod(
                this,
                [this, search, at, length, wrapped] { OnSearchDone(search, at, length, wrapped); },
                Qt::QueuedConnection);
        });
}

void CKestrelView::OnSearchDone(std::uint64_t search, std::int64_t found, std::size_t length,
                                bool wrapped) {
    if (search != m_nSearch || !m_bSearching) {
        return;
    }
    if (m_searchThread.joinable()) {
        m_searchThread.join();
    }
    m_pSearchCancel.reset();
    m_bSearching = false;
    if (found < 0) {
        m_pFindBar->SetStatus(QStringLiteral("Not found"));
        return;
    }
    const std::int64_t last = found + std::int64_t(length) - 1;
    if (last > m_nLastShown) {
        OnTimer(); // the match is newer than the last tick
    }
    m_nSelAnchor = found;
    SelectEntries(found, last);
    // The status first: a longer one may make the bar taller and the grid shorter.
    m_pFindBar->SetStatus(QStringLiteral("Found at entry 0x%1%2")
                              .arg(QString::number(qulonglong(found), 16).toUpper(),
                                   wrapped ? QStringLiteral(" (wrapped)") : QString()));
    PlaceFindBar();
    const QModelIndex at = m_pModel->IndexOfEntry(found);
    if (at.isValid()) {
        // Into view with the least horizontal move, then to the middle of the rows (the table's
        // own centring would centre the column too, hiding the row's start).
        executeDelayedItemsLayout();
        scrollTo(at, QAbstractItemView::EnsureVisible);
        const int rowHeight = std::max(1, verticalHeader()->defaultSectionSize());
        const int visibleRows = viewport()->height() / rowHeight;
        if (verticalScrollMode() == QAbstractItemView::ScrollPerItem) {
            verticalScrollBar()->setValue(std::max(0, at.row() - visibleRows / 2));
        } else {
            verticalScrollBar()->setValue(
                std::max(0, at.row() * rowHeight - (viewport()->height() - rowHeight) / 2));
        }
    }
    DumpGridForTests();
}
