// The main frame's tabbed view of the port windows (Window > Tabbed) with the mark on the tab of a
// port that received data in the background, and the frame's own state kept in the profile from
// one run to the next: its geometry and state, the ports bar's page and the tabbed choice.

#include "ui/mainframe/MainFrm.h"

#include "engine/KestrelDoc.h"
#include "ui/app/Profile.h"
#include "ui/mainframe/PortsBar.h"
#include "ui/portwindow/ChildFrm.h"

#include <QByteArray>
#include <QIcon>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>
#include <QPixmap>
#include <QTabBar>

#include <algorithm>

namespace {

constexpr int kTabIconSize = 16;

// A tab's icon: a dot for a port with data the user has not seen, or nothing of the same size, so
// that a title does not move when its mark comes and goes.
QIcon TabIcon(bool marked) {
    QPixmap pixmap(kTabIconSize, kTabIconSize);
    pixmap.fill(Qt::transparent);
    if (marked) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QColor(0x9a, 0x3b, 0x00));
        painter.setBrush(QColor(0xf0, 0x7a, 0x10));
        painter.drawEllipse(QRectF(3.5, 3.5, 9, 9));
    }
    return QIcon(pixmap);
}

QString FrameSection() {
    return QString::fromLatin1(CProfile::kFrameSection);
}

} // namespace

bool CMainFrame::IsTabbed() const {
    return m_wndMDIClient->viewMode() == QMdiArea::TabbedView;
}

QTabBar* CMainFrame::TabBar() const {
    return IsTabbed() ? m_wndMDIClient->findChild<QTabBar*>(QString(), Qt::FindDirectChildrenOnly)
                      : nullptr;
}

void CMainFrame::SetTabbed(bool tabbed) {
    if (tabbed == IsTabbed()) {
        return;
    }
    m_tabWatch.clear();
    if (tabbed) {
        m_wndMDIClient->setDocumentMode(true);
        m_wndMDIClient->setViewMode(QMdiArea::TabbedView);
        if (QTabBar* bar = TabBar()) {
            // Every tab in sight: long titles (a pty's path) are shortened in the middle, keeping
            // the window's number and the port's own name, and shown whole in the tab's tool tip.
            bar->setElideMode(Qt::ElideMiddle);
            bar->setUsesScrollButtons(false);
        }
        // What the traces hold now counts as seen.
        UpdateTabMarks();
    } else {
        m_wndMDIClient->setViewMode(QMdiArea::SubWindowView);
        // The windows' title bars show the program's icon again.
        for (QMdiSubWindow* window : m_wndMDIClient->subWindowList()) {
            window->setWindowIcon(QIcon());
        }
        TileHorizontally();
    }
    UpdateMenuChecks();
    UpdateTitle();
}

void CMainFrame::UpdateTabMarks() {
    if (!IsTabbed()) {
        return;
    }
    const QList<QMdiSubWindow*> windows = m_wndMDIClient->subWindowList();
    std::erase_if(m_tabWatch, [&windows](const auto& entry) {
        return entry.second.window.isNull() || !windows.contains(entry.second.window.data());
    });
    // The area keeps its tabs in the order the windows were made.
    QTabBar* bar = TabBar();
    const QList<QMdiSubWindow*> tabOrder = m_wndMDIClient->subWindowList(QMdiArea::CreationOrder);
    if (bar != nullptr && bar->count() == tabOrder.size()) {
        for (int i = 0; i < bar->count(); ++i) {
            if (bar->tabToolTip(i) != tabOrder[i]->windowTitle()) {
                bar->setTabToolTip(i, tabOrder[i]->windowTitle());
            }
        }
    }
    if (bar != nullptr && bar->count() > 0) {
        // Tabs too wide to fit share the bar's width evenly; left alone, the bar squeezes the last
        // ones down to a letter.
        const QString share = QStringLiteral("QTabBar::tab { max-width: %1px; }")
                                  .arg(std::max(48, m_wndMDIClient->width() / bar->count() - 24));
        if (bar->styleSheet() != share) {
            bar->setStyleSheet(share);
        }
    }
    const QMdiSubWindow* current = m_wndMDIClient->currentSubWindow();
    for (QMdiSubWindow* window : windows) {
        const auto* frame = qobject_cast<CChildFrame*>(window);
        CKestrelDoc* doc = frame != nullptr ? frame->GetDocument() : nullptr;
        const std::uint64_t count = doc != nullptr ? doc->GetTraceCount() : 0;
        const auto [found, added] =
            m_tabWatch.try_emplace(window, TabWatch{window, count, false, -1});
        TabWatch& watch = found->second;
        if (window == current) {
            watch.marked = false;
        } else if (count > watch.seenCount) {
            watch.marked = true;
        }
        // A cleared trace starts the count again.
        watch.seenCount = count;
        const int icon = watch.marked ? 1 : 0;
        if (watch.shownIcon != icon) {
            watch.shownIcon = icon;
            // The area gives the tab the window's icon.
            window->setWindowIcon(TabIcon(watch.marked));
        }
    }
}

bool CMainFrame::IsTabMarked(const QMdiSubWindow* window) const {
    const auto found = m_tabWatch.find(window);
    return found != m_tabWatch.end() && found->second.marked;
}

void CMainFrame::setVisible(bool visible) {
    if (visible && !m_bFrameRestored) {
        m_bFrameRestored = true;
        RestoreFrameGeometry();
    }
    QMainWindow::setVisible(visible);
}

void CMainFrame::SaveFrameState() {
    CProfile profile;
    const QString section = FrameSection();
    profile.WriteString(section, QString::fromLatin1(CProfile::kFrameGeometryKey),
                        QString::fromLatin1(saveGeometry().toBase64()));
    profile.WriteString(section, QString::fromLatin1(CProfile::kFrameStateKey),
                        QString::fromLatin1(saveState().toBase64()));
    if (m_wndMyDialogBar != nullptr) {
        profile.WriteInt(section, QString::fromLatin1(CProfile::kPortsPageKey),
                         m_wndMyDialogBar->First());
        profile.WriteString(section, QString::fromLatin1(CProfile::kPortsPageNameKey),
                            QString::fromStdString(m_wndMyDialogBar->PortAt(0)));
    }
    profile.WriteInt(section, QString::fromLatin1(CProfile::kTabbedKey), IsTabbed() ? 1 : 0);
}

void CMainFrame::RestoreFrameGeometry() {
    const CProfile profile;
    const QString section = FrameSection();
    const QByteArray geometry = QByteArray::fromBase64(
        profile.GetString(section, QString::fromLatin1(CProfile::kFrameGeometryKey)).toLatin1());
    const QByteArray state = QByteArray::fromBase64(
        profile.GetString(section, QString::fromLatin1(CProfile::kFrameStateKey)).toLatin1());
    // Nothing saved, or saved by another version: the size the program was given stays.
    if (!geometry.isEmpty()) {
        restoreGeometry(geometry);
    }
    if (!state.isEmpty()) {
        restoreState(state);
    }
}

void CMainFrame::RestorePortsPageAndTabs() {
    const CProfile profile;
    const QString section = FrameSection();
    if (m_wndMyDialogBar != nullptr) {
        // The page starts where it did when its first port is still listed, else at the same
        // position (the bar keeps it within the list).
        const std::string first =
            profile.GetString(section, QString::fromLatin1(CProfile::kPortsPageNameKey))
                .toStdString();
        const auto found = std::find(m_portNames.begin(), m_portNames.end(), first);
        m_wndMyDialogBar->ScrollTo(
            !first.empty() && found != m_portNames.end()
                ? static_cast<int>(found - m_portNames.begin())
                : profile.GetInt(section, QString::fromLatin1(CProfile::kPortsPageKey), 0));
    }
    SetTabbed(profile.GetInt(section, QString::fromLatin1(CProfile::kTabbedKey), 0) != 0);
}
