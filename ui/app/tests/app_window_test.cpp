// Port windows inside the main frame: sizes that never crush the settings bar, tiling and
// cascading with many windows, titles that name the port, and the Window menu's list.

#include "ui/tests/app_fixture.h"
#include "ui/tests/port_pty.h"

#include "ui/portwindow/PortSettingsBar.h"
#include "ui/traceview/kestrelView.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>

#include <memory>

using apptest::AppTest;
using apptest::CrushedControls;
using apptest::WaitUntil;
using uitest::CPortPty;

namespace {

QMenu* WindowMenu(CMainFrame* frame) {
    return frame->findChild<QMenu*>(QStringLiteral("WindowMenu"));
}

// The open windows listed at the end of the Window menu, as it shows when opened.
QList<QAction*> WindowList(CMainFrame* frame) {
    QMenu* menu = WindowMenu(frame);
    emit menu->aboutToShow();
    QList<QAction*> list;
    for (QAction* action : menu->actions()) {
        if (action->property("windowNumber").isValid()) {
            list << action;
        }
    }
    return list;
}

} // namespace

TEST_F(AppTest, ManyWindowsKeepEveryControlAtItsSizeHintAndEightTraceRows) {
    std::vector<std::string> ports{"vnull0", "vnull1"};
    std::vector<std::unique_ptr<CPortPty>> ptys;
    for (int i = 0; i < 6; ++i) {
        ptys.push_back(std::make_unique<CPortPty>());
        ASSERT_FALSE(ptys.back()->Path().empty());
        ports.push_back(ptys.back()->Path());
    }
    Start(ports);
    Frame()->resize(1280, 800);
    ASSERT_TRUE(WaitUntil([&] { return Frame()->MdiArea()->width() > 1000; }));
    const auto checkAll = [&](const char* arrangement) {
        SCOPED_TRACE(arrangement);
        QCoreApplication::processEvents();
        const QList<QMdiSubWindow*> windows = Windows();
        for (QMdiSubWindow* window : windows) {
            auto* child = qobject_cast<CChildFrame*>(window);
            ASSERT_NE(child, nullptr);
            SCOPED_TRACE(child->windowTitle().toStdString());
            EXPECT_EQ(CrushedControls(child->GetSettingsBar()), QStringList{})
                << child->GetSettingsBar()->width() << "x" << child->GetSettingsBar()->height()
                << " hint " << child->GetSettingsBar()->sizeHint().width() << " win "
                << window->width() << " min " << window->minimumWidth() << " area "
                << Frame()->MdiArea()->width() << " frame " << Frame()->width();
            CKestrelView* view = child->GetView();
            EXPECT_GE(view->viewport()->height(), 8 * view->verticalHeader()->defaultSectionSize());
        }
    };
    for (int opened = 1; opened <= 8; ++opened) {
        Click(opened - 1);
        ASSERT_EQ(Windows().size(), opened);
        if (opened == 1 || opened == 4 || opened == 8) {
            checkAll("tiled as opened");
        }
    }
    // Tiled, no window covers another; the area scrolls to reach those below.
    const QList<QMdiSubWindow*> windows = Windows();
    for (int i = 0; i < windows.size(); ++i) {
        for (int j = i + 1; j < windows.size(); ++j) {
            EXPECT_FALSE(windows[i]->geometry().intersects(windows[j]->geometry())) << i << j;
        }
    }
    // Cascade keeps the minimum too.
    Frame()->OnCommand(ID_WINDOW_CASCADE);
    checkAll("cascaded");
    // And so does a user dragging a window's edge (the frame's minimum size).
    QMdiSubWindow* window = windows.first();
    window->resize(100, 100);
    EXPECT_GE(window->width(), window->minimumSizeHint().width());
    checkAll("shrunk by hand");
}

TEST_F(AppTest, WindowMenuListsTheOpenWindowsWithTheActiveOneChecked) {
    CPortPty pty;
    Start({"vnull0", "vnull1", pty.Path()});
    Frame()->resize(1280, 1000);
    Click(0);
    Click(1);
    Click(2);
    QList<QAction*> list = WindowList(Frame());
    ASSERT_EQ(list.size(), 3);
    QStringList texts;
    for (QAction* action : list) {
        texts << action->text();
        EXPECT_EQ(action->isChecked(), action == list[2]) << action->text().toStdString();
    }
    EXPECT_EQ(texts, (QStringList{"&1 Kestrel1 (vnull0)", "&2 Kestrel2 (vnull1)",
                                  "&3 Kestrel3 (" + QString::fromStdString(pty.Path()) + ")"}));

    list[0]->trigger();
    EXPECT_EQ(Active()->GetDocument()->m_portName, "vnull0");
    EXPECT_EQ(Frame()->windowTitle(), "kestrel - Kestrel1 (vnull0)");
    list = WindowList(Frame());
    ASSERT_EQ(list.size(), 3);
    EXPECT_TRUE(list[0]->isChecked());
    EXPECT_FALSE(list[2]->isChecked());
}

TEST_F(AppTest, MainTitleFollowsTheActiveWindowWithoutDoubling) {
    Start({"vnull0"});
    Click(0);
    EXPECT_EQ(Frame()->windowTitle(), "kestrel - Kestrel1 (vnull0)");

    // A save renames the window; the frame's title follows at once.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    CChildFrame::s_saveDialogHook = [&](const QString&) { return dir.filePath("k5.txt"); };
    Active()->OnFileSaveAs();
    EXPECT_EQ(Active()->windowTitle(), "k5.txt (vnull0)");
    EXPECT_EQ(Frame()->windowTitle(), "kestrel - k5.txt (vnull0)");

    // Maximised and restored, the window's title shows once.
    Active()->showMaximized();
    ASSERT_TRUE(WaitUntil([&] { return Frame()->windowTitle() == "kestrel - [k5.txt (vnull0)]"; }))
        << Frame()->windowTitle().toStdString();
    // Renamed while maximised.
    Active()->OnFileSaveAs(); // the same name again: the title must not grow
    CChildFrame::s_saveDialogHook = [&](const QString&) { return dir.filePath("k6.txt"); };
    Active()->OnFileSaveAs();
    ASSERT_TRUE(WaitUntil([&] { return Frame()->windowTitle() == "kestrel - [k6.txt (vnull0)]"; }))
        << Frame()->windowTitle().toStdString();
    Active()->showNormal();
    ASSERT_TRUE(WaitUntil([&] { return Frame()->windowTitle() == "kestrel - k6.txt (vnull0)"; }))
        << Frame()->windowTitle().toStdString();
}
