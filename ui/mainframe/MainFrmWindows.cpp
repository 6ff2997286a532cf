// The main frame's arrangement of the port windows: tiling, cascading, the icons of minimised
// windows along the bottom of the area, and the fold of their settings bars.

#include "ui/mainframe/MainFrm.h"

#include "ui/app/Profile.h"
#include "ui/portwindow/ChildFrm.h"

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QScrollBar>

#include <algorithm>

namespace {

// The port windows to arrange, the most recently active first; icons keep their places.
QList<QMdiSubWindow*> WindowsToArrange(QMdiArea* area) {
    // Tabs are not arranged: each one's window fills the area.
    if (area->viewMode() == QMdiArea::TabbedView) {
        return {};
    }
    QList<QMdiSubWindow*> windows = area->subWindowList(QMdiArea::StackingOrder);
    std::reverse(windows.begin(), windows.end());
    windows.erase(
        std::remove_if(windows.begin(), windows.end(),
                       [](QMdiSubWindow* w) { return !w->isVisible() || w->isMinimized(); }),
        windows.end());
    for (QMdiSubWindow* window : windows) {
        if (window->isMaximized()) {
            window->showNormal();
        }
    }
    return windows;
}

QSize LargestMinimum(const QList<QMdiSubWindow*>& windows) {
    QSize size(1, 1);
    for (QMdiSubWindow* window : windows) {
        size = size.expandedTo(window->minimumSize().expandedTo(window->minimumSizeHint()));
    }
    return size;
}

// Back to the top left, so that positions in the viewport are positions in the area.
void ScrollToOrigin(QMdiArea* area) {
    area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->minimum());
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->minimum());
}

} // namespace

void CMainFrame::TileHorizontally() {
    const QList<QMdiSubWindow*> windows = WindowsToArrange(m_wndMDIClient);
    if (windows.isEmpty()) {
        return;
    }
    ScrollToOrigin(m_wndMDIClient);
    const QSize minimum = LargestMinimum(windows);
    const int count = static_cast<int>(windows.size());
    // The viewport without the scroll bars that the last arrangement may have brought.
    QRect area(QPoint(0, 0), m_wndMDIClient->size());
    const int frame = m_wndMDIClient->frameWidth();
    area.adjust(frame, frame, -frame, -frame);
    const int scrollBarWidth = m_wndMDIClient->verticalScrollBar()->sizeHint().width();
    const int scrollBarHeight = m_wndMDIClient->horizontalScrollBar()->sizeHint().height();
    // Wider than the area even alone: the area scrolls sideways, and that bar takes height.
    if (minimum.width() > area.width()) {
        area.setHeight(area.height() - scrollBarHeight);
    }
    const auto mostColumns = [&] {
        return std::clamp(area.width() / std::max(1, minimum.width()), 1, count);
    };
    const auto rowsFor = [count](int columns) { return (count + columns - 1) / columns; };

    int columns = mostColumns();
    for (int c = 1; c <= columns; ++c) {
        if (rowsFor(c) * minimum.height() <= area.height()) {
            columns = c;
            break;
        }
    }
    int height = area.height() / rowsFor(columns);
    if (height < minimum.height()) {
        // Too many to fit: they keep their minimum height and the area scrolls down to them; the
        // scroll bar's width is no longer theirs, which can cost a column.
        height = minimum.height();
        const bool wasWide = minimum.width() > area.width();
        area.setWidth(area.width() - scrollBarWidth);
        if (!wasWide && minimum.width() > area.width()) {
            area.setHeight(area.height() - scrollBarHeight);
        }
        columns = mostColumns();
    }
    const int rows = rowsFor(columns);
    for (int i = 0; i < count; ++i) {
        const int row = i / columns;
        const int column = i % columns;
        // The last row's windows share its whole width.
        const int inRow = row == rows - 1 ? count - row * columns : columns;
        const int width = std::max(minimum.width(), area.width() / inRow);
        const int left = column * width;
        const int right = column == inRow - 1 ? std::max(area.width(), left + width) : left + width;
        const int top = row * height;
        const int bottom =
            row == rows - 1 && rows * height <= area.height() ? area.height() : top + height;
        windows[i]->setGeometry(QRect(left, top, right - left, bottom - top));
    }
}

void CMainFrame::CascadeWindows() {
    QList<QMdiSubWindow*> windows = WindowsToArrange(m_wndMDIClient);
    if (windows.isEmpty()) {
        return;
    }
    // The most recently active ends on top.
    std::reverse(windows.begin(), windows.end());
    ScrollToOrigin(m_wndMDIClient);
    const QRect area = m_wndMDIClient->viewport()->rect();
    const int count = static_cast<int>(windows.size());
    // Each step shows the window's title bar below the one before.
    const int step = windows.first()->height() - windows.first()->widget()->height();
    const int offset = std::max(step, 20);
    const QSize minimum = LargestMinimum(windows);
    const QSize size(std::max(minimum.width(), area.width() - (count - 1) * offset),
                     std::max(minimum.height(), area.height() - (count - 1) * offset));
    for (int i = 0; i < count; ++i) {
        windows[i]->setGeometry(QRect(QPoint(i * offset, i * offset), size));
        windows[i]->raise();
    }
    if (!windows.isEmpty()) {
        m_wndMDIClient->setActiveSubWindow(windows.last());
    }
}

void CMainFrame::ArrangeIcons() {
    const QRect area = m_wndMDIClient->viewport()->rect();
    int x = area.left();
    int y = area.bottom();
    for (QMdiSubWindow* window : m_wndMDIClient->subWindowList(QMdiArea::CreationOrder)) {
        if (!window->isVisible() || !window->isMinimized()) {
            continue;
        }
        const QSize size = window->size();
        if (x > area.left() && x + size.width() > area.right()) {
            x = area.left();
            y -= size.height();
        }
        window->move(x, y - size.height() + 1);
        x += size.width();
    }
}

void CMainFrame::SetCompactBars(bool compact) {
    m_bCompactBars = compact;
    CProfile().WriteCompactBarsDefault(compact);
    for (QMdiSubWindow* window : m_wndMDIClient->subWindowList()) {
        if (auto* child = qobject_cast<CChildFrame*>(window)) {
            child->SetCompactBar(compact);
        }
    }
    UpdateMenuChecks();
}
