// The trace view's find: the find bar floating over the grid, and the search of the whole trace on
// a thread of its own, whose result comes back through the event loop and selects the match.

#include "ui/traceview/kestrelView.h"

#include "trace/TraceSearch.h"
#include "ui/traceview/FindBar.h"

#include <QLineEdit>

#include <algorithm>
#include <optional>
#include <vector>

void CKestrelView::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    PlaceFindBar();
}

void CKestrelView::PlaceFindBar() {
    if (m_pFindBar == nullptr) {
        return;
    }
    // Floats over the top right of the grid, below the column header.
    const QSize size = m_pFindBar->sizeHint();
    const QRect area = viewport()->geometry();
    const int width = std::min(size.width(), std::max(area.width(), 1));
    m_pFindBar->setGeometry(area.right() - width + 1, area.top(), width, size.height());
}

void CKestrelView::OnFind() {
    m_pFindBar->Open(m_bAsciiData);
    PlaceFindBar();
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
    if (m_pDoc == nullptr) {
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
    m_searchThread = std::thread([this, cancel, bytes = *pattern, from, bForward, search] {
        std::optional<std::uint64_t> found =
            kestrel::trace::FindBytes(m_source, bytes, from, bForward, cancel.get());
        bool wrapped = false;
        if (!found && !cancel->load()) {
            // The wrapped pass covers only what the first one did not.
            found = kestrel::trace::FindBytes(m_source, bytes, bForward ? 0 : ~std::uint64_t{0},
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
    scrollTo(m_pModel->index(int(found / kestrel::ui::kTraceColumns),
                             int(found % kestrel::ui::kTraceColumns)),
             QAbstractItemView::PositionAtCenter);
    m_pFindBar->SetStatus(QStringLiteral("Found at entry 0x%1%2")
                              .arg(QString::number(qulonglong(found), 16).toUpper(),
                                   wrapped ? QStringLiteral(" (wrapped)") : QString()));
}
