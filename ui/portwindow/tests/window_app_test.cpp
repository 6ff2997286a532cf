// The port window inside the application: the "Link With" list built from the main frame's port
// list, a saved report's path in the recent-file list, and View > Show Sent for each window.

#include "ui/tests/app_fixture.h"
#include "ui/portwindow/PortSettingsBar.h"
#include "ui/app/Profile.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QTemporaryDir>

namespace {

using apptest::AppTest;
using WindowInAppTest = AppTest;

TEST_F(WindowInAppTest, LinkWithOffersEveryListedPortButTheOwn) {
    // Ten ports: the ninth and tenth have no button but are offered all the same.
    Start({"ttyA", "vnull0", "ttyB", "ttyC", "ttyD", "ttyE", "ttyF", "ttyG", "ttyH", "vnull1"});
    Click(1);
    CChildFrame* frame = Active();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->GetDocument()->m_portName, "vnull0");
    QComboBox* link = frame->GetSettingsBar()->LinkList();
    QStringList items;
    for (int i = 0; i < link->count(); ++i) {
        items << link->itemText(i);
    }
    EXPECT_EQ(items.join(QLatin1Char(' ')),
              QStringLiteral("None ttyA ttyB ttyC ttyD ttyE ttyF ttyG ttyH vnull1"));
    EXPECT_EQ(link->currentText(), QStringLiteral("None"));
}

TEST_F(WindowInAppTest, SavedReportGoesToTheRecentFileList) {
    Start({"vnull0"});
    Click(0);
    CChildFrame* frame = Active();
    ASSERT_NE(frame, nullptr);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.txt"));
    CChildFrame::s_saveDialogHook = [&](const QString&) { return path; };
    frame->OnFileSave();
    EXPECT_EQ(CProfile().RecentFiles().value(0), path);
    EXPECT_TRUE(m_boxes.isEmpty());
}

TEST_F(WindowInAppTest, ShowSentIsOffInANewWindowAndChosenForEachWindow) {
    Start({"vnull0", "vnull1"});
    Click(0);
    CChildFrame* first = Active();
    Click(1);
    CChildFrame* second = Active();
    QAction* item = Frame()->MenuAction(kPortWindowMenu, ID_VIEW_SHOW_SENT);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isCheckable());
    // The check as the View menu shows it when opened.
    const auto shownChecked = [&] {
        for (QMenu* menu : Frame()->findChildren<QMenu*>()) {
            if (menu->actions().contains(item)) {
                emit menu->aboutToShow();
            }
        }
        return item->isChecked();
    };
    EXPECT_FALSE(shownChecked());

    item->trigger();
    EXPECT_TRUE(second->GetDocument()->ShowSent());
    EXPECT_FALSE(first->GetDocument()->ShowSent());
    EXPECT_TRUE(shownChecked());
    // The check follows the active window.
    Frame()->MdiArea()->setActiveSubWindow(first);
    EXPECT_FALSE(shownChecked());
    item->trigger();
    item->trigger();
    EXPECT_FALSE(first->GetDocument()->ShowSent());
    EXPECT_TRUE(second->GetDocument()->ShowSent());
}

} // namespace
