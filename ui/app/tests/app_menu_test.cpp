/*
 * Tests the main frame's menu bar, keys and dialogs through the AppTest fixture. Start opens the
 * app with the given port names, and Click(n) opens a port window for the nth listed port, which
 * becomes the active one. The bar switches between menu 128 (no port window) and menu 129 (a port
 * window is active). Save and print dialogs are replaced by CChildFrame's static hooks, and modal
 * dialogs are driven from zero-delay timers that run inside their loops.
 */
#include "ui/tests/app_fixture.h"

#include "ui/portwindow/PortSettingsBar.h"
#include "ui/traceview/kestrelView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPrinter>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

using apptest::AppTest;
using apptest::WaitUntil;

namespace {

// "&File: E&xit" lines of the menu bar as shown, one per item; separators as "-".
QStringList MenuItems(QMenuBar* bar) {
    // Labels keep their & markers and the tab-separated shortcut, so the lists compare against
    // exact text. Each top-level action is taken to have a submenu.
    QStringList items;
    for (QAction* top : bar->actions()) {
        for (QAction* item : top->menu()->actions()) {
            items << top->text() + QStringLiteral(": ") +
                         (item->isSeparator() ? QStringLiteral("-") : item->text());
        }
    }
    return items;
}

// Returns the first item in bar order whose full label, markers and shortcut included, equals
// text; returns null if there is none.
QAction* FindItem(QMenuBar* bar, const QString& text) {
    for (QAction* top : bar->actions()) {
        for (QAction* item : top->menu()->actions()) {
            if (item->text() == text) {
                return item;
            }
        }
    }
    return nullptr;
}

} // namespace

TEST_F(AppTest, MenusFollowTheActiveWindow) {
    Start({"vnull0", "vnull1"});
    // The bar with no port window open; menu129 is the bar once a port window is active. The names
    // match CurrentMenuId's values.
    const QStringList menu128 = {"&File: &Open Report...\tCtrl+O",
                                 "&File: Add &Port...",
                                 "&File: -",
                                 "&File: E&xit",
                                 "&View: &Status Bar",
                                 "&View: &Compact Bars",
                                 "&Help: &About kestrel..."};
    const QStringList menu129 = {"&File: &Close",
                                 "&File: &Save\tCtrl+S",
                                 "&File: Save &As...",
                                 "&File: &Record to File...",
                                 "&File: -",
                                 "&File: &Open Report...\tCtrl+O",
                                 "&File: Add &Port...",
                                 "&File: -",
                                 "&File: E&xit",
                                 "&Edit: &Copy\tCtrl+C",
                                 "&Edit: Copy as &Text\tCtrl+Shift+C",
                                 "&Edit: Select &All\tCtrl+A",
                                 "&Edit: -",
                                 "&Edit: &Find...\tCtrl+F",
                                 "&Edit: Find &Next\tF3",
                                 "&Edit: Find &Previous\tShift+F3",
                                 "&View: &Ascii data",
                                 "&View: Show &Times",
                                 "&View: Row &Gap...",
                                 "&View: He&x and Ascii",
                                 "&View: Show S&ent",
                                 "&View: &Line Timeline",
                                 "&View: &Compact Bars",
                                 "&View: &Status Bar",
                                 "&Window: &Cascade",
                                 "&Window: &Tile",
                                 "&Window: &Arrange Icons",
                                 "&Window: Ta&bbed",
                                 "&Help: &About kestrel..."};
    EXPECT_EQ(MenuItems(Frame()->menuBar()), menu128);
    EXPECT_EQ(Frame()->windowTitle(), "kestrel");

    // The frame's title becomes "kestrel - " plus the active window's title.
    Click(0);
    EXPECT_EQ(MenuItems(Frame()->menuBar()), menu129);
    EXPECT_EQ(Frame()->windowTitle(), "kestrel - Kestrel1 (vnull0)");
    // A second window keeps menu 129; the bar does not switch back and forth between windows.
    Click(1);
    EXPECT_EQ(Frame()->CurrentMenuId(), 129);

    // File, Close closes the active port window only; the last one closing brings back 128.
    FindItem(Frame()->menuBar(), "&Close")->trigger();
    // Close acts on the active window, which is vnull1's since it was clicked last. Windows shrink
    // only after the close is processed, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return Windows().size() == 1; }));
    EXPECT_FALSE(g_openPorts.IsOpen("vnull1"));
    EXPECT_EQ(Frame()->CurrentMenuId(), 129);
    FindItem(Frame()->menuBar(), "&Close")->trigger();
    ASSERT_TRUE(WaitUntil([&] { return Windows().isEmpty(); }));
    EXPECT_EQ(MenuItems(Frame()->menuBar()), menu128);
    EXPECT_EQ(Frame()->windowTitle(), "kestrel");
}

TEST_F(AppTest, ViewMenuTogglesStatusBarAndAsciiDisplayWithChecks) {
    Start({"vnull0"});
    QStatusBar* status = Frame()->statusBar();
    ASSERT_TRUE(status->isVisible());
    // Each indicator is a QLabel named "indicator" plus its text, for example "indicatorCAP".
    for (const char* indicator : {"CAP", "NUM", "SCRL"}) {
        const auto* pane = status->findChild<QLabel*>(QStringLiteral("indicator") + indicator);
        ASSERT_NE(pane, nullptr) << indicator;
        EXPECT_EQ(pane->text(), indicator);
    }
    QAction* statusItem = FindItem(Frame()->menuBar(), "&Status Bar");
    EXPECT_TRUE(statusItem->isChecked());
    // One trigger flips the bar's visibility and the check mark together; a second trigger
    // restores both.
    statusItem->trigger();
    EXPECT_FALSE(status->isVisible());
    EXPECT_FALSE(statusItem->isChecked());
    statusItem->trigger();
    EXPECT_TRUE(status->isVisible());
    EXPECT_TRUE(statusItem->isChecked());

    Click(0);
    QAction* ascii = FindItem(Frame()->menuBar(), "&Ascii data");
    ASSERT_NE(ascii, nullptr);
    // A new window starts without ASCII display. The check mark follows the document's IsAsciiData
    // each time.
    EXPECT_FALSE(ascii->isChecked());
    ascii->trigger();
    EXPECT_TRUE(Active()->IsAsciiData());
    EXPECT_TRUE(ascii->isChecked());
    ascii->trigger();
    EXPECT_FALSE(Active()->IsAsciiData());
    EXPECT_FALSE(ascii->isChecked());
}

TEST_F(AppTest, SaveAndPrintKeysReachTheActivePortWindow) {
    Start({"vnull0"});
    int saveAsked = 0;
    int printAsked = 0;
    // Returning an empty path or false acts as a cancel, so nothing is written or printed; the
    // counters show whether the key got through.
    CChildFrame::s_saveDialogHook = [&](const QString&) {
        ++saveAsked;
        return QString(); // cancelled
    };
    CChildFrame::s_printDialogHook = [&](QPrinter&) {
        ++printAsked;
        return false; // cancelled
    };
    // Without a port window the keys have nobody to reach.
    QTest::keyClick(Frame(), Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(Frame(), Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(saveAsked + printAsked, 0);

    Click(0);
    // With focus in the active window's view, each shortcut reaches its dialog exactly once.
    QWidget* view = Active()->GetView();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(saveAsked, 1);
    QTest::keyClick(view, Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(printAsked, 1);
}

TEST_F(AppTest, EditPaneAndNewKeysHaveNoEffect) {
    Start({"vnull0", "vnull1"});
    Click(0);
    Click(1);
    CChildFrame* active = Active();
    CKestrelDoc* doc = active->GetDocument();
    // Undo, cut, copy, paste, next and previous pane, and new, with both key forms where an action
    // has two.
    const QKeyCombination keys[] = {
        Qt::CTRL | Qt::Key_Z,       Qt::ALT | Qt::Key_Backspace, Qt::CTRL | Qt::Key_X,
        Qt::SHIFT | Qt::Key_Delete, Qt::CTRL | Qt::Key_C,        Qt::CTRL | Qt::Key_Insert,
        Qt::CTRL | Qt::Key_V,       Qt::SHIFT | Qt::Key_Insert,  Qt::Key_F6,
        Qt::SHIFT | Qt::Key_F6,     Qt::CTRL | Qt::Key_N,
    };
    // A known clipboard text, so any copy would show up as a change.
    QApplication::clipboard()->setText(QStringLiteral("clipboard before"));
    // A current cell and some text in the Send box, for the edit keys to act on if they did.
    doc->AppendTraceEntry("41 ");
    CKestrelView* view = active->GetView();
    ASSERT_TRUE(WaitUntil([&] { return view->model()->rowCount() > 0; }));
    view->setCurrentIndex(view->model()->index(0, 0));
    QLineEdit* send = active->GetSettingsBar()->SendTextBox();
    send->setText(QStringLiteral("41 42"));
    view->setFocus();
    for (const QKeyCombination key : keys) {
        const QKeySequence sequence(key);
        SCOPED_TRACE(sequence.toString().toStdString());
        // Each key goes to whichever widget has focus at that moment, or to the frame when nothing
        // has focus.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : Frame(),
                        key.key(), key.keyboardModifiers());
        QCoreApplication::processEvents();
        // After every key: the same two windows and active window, both ports still open, the
        // clipboard, trace count and Send text unchanged.
        EXPECT_EQ(WindowTitles(), (QStringList{"Kestrel1 (vnull0)", "Kestrel2 (vnull1)"}));
        EXPECT_EQ(Active(), active);
        EXPECT_EQ(g_openPorts.Count(), 2u);
        EXPECT_EQ(g_openPorts.Find("vnull1"), doc);
        EXPECT_EQ(QApplication::clipboard()->text(), "clipboard before");
        EXPECT_EQ(doc->GetTraceCount(), 1u);
        EXPECT_EQ(send->text(), "41 42");
    }
    // The fixture's m_boxes list stays empty across all eleven keys.
    EXPECT_TRUE(m_boxes.isEmpty());
}

TEST_F(AppTest, AboutBoxClosesWithOkAndWithEscape) {
    Start({});
    // Two rounds: the first closes the box with its OK button, the second with Escape.
    for (const bool useEscape : {false, true}) {
        QString shownText;
        bool closedByUs = false;
        // Runs inside the About dialog's loop. It joins the text of every label in child order and
        // closes the dialog, so trigger can return.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            for (const QLabel* label : box->findChildren<QLabel*>()) {
                shownText += label->text();
            }
            if (useEscape) {
                QTest::keyClick(box, Qt::Key_Escape);
            } else {
                QPushButton* ok = box->findChild<QPushButton*>(QStringLiteral("buttonOk"));
                ASSERT_NE(ok, nullptr);
                EXPECT_EQ(ok->text(), "OK");
                QTest::mouseClick(ok, Qt::LeftButton);
            }
            closedByUs = true;
        });
        FindItem(Frame()->menuBar(), "&About kestrel...")->trigger(); // returns when closed
        EXPECT_TRUE(closedByUs);
        EXPECT_EQ(shownText, "kestrel Version 1.0");
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

TEST_F(AppTest, ExitClosesEveryDocumentAndItsPort) {
    Start({"vnull0", "vnull1"});
    Click(0);
    Click(1);
    // Connecting vnull1 means Exit has to close a port that is connected, not just opened.
    Active()->OnConnect();
    ASSERT_TRUE(g_openPorts.Find("vnull1")->m_port.connected);
    // Exit hides the frame and closes both documents, so the open-port count drops to zero.
    FindItem(Frame()->menuBar(), "E&xit")->trigger();
    EXPECT_FALSE(Frame()->isVisible());
    EXPECT_EQ(g_openPorts.Count(), 0u);
}

TEST_F(AppTest, WindowMenuCascadesTilesAndArrangesIcons) {
    Start({"vnull0", "vnull1"});
    // Room for two port windows above each other at their smallest.
    Frame()->resize(1400, 1000);
    QCoreApplication::processEvents();
    Click(0);
    Click(1);
    // The viewport's rect is the space that tiling and icon arranging lay windows into.
    const QRect area = Frame()->MdiArea()->viewport()->rect();
    QMdiSubWindow* first = Windows()[0];
    QMdiSubWindow* second = Windows()[1];

    FindItem(Frame()->menuBar(), "&Cascade")->trigger();
    EXPECT_NE(first->pos(), second->pos());
    EXPECT_TRUE(first->geometry().intersects(second->geometry()));

    // Two tiled windows are stacked: each takes the full width and half the height. With a height
    // of 901, one gets 450 and the other 451, which the tolerance of 1 allows.
    FindItem(Frame()->menuBar(), "&Tile")->trigger();
    for (QMdiSubWindow* window : {first, second}) {
        EXPECT_EQ(window->width(), area.width());
        EXPECT_NEAR(window->height(), area.height() / 2, 1);
    }
    EXPECT_FALSE(first->geometry().intersects(second->geometry()));

    // Minimised windows go side by side along the bottom edge.
    first->showMinimized();
    second->showMinimized();
    // The first icon is moved to the centre so that Arrange Icons has to bring it back to the
    // bottom-left corner.
    first->move(area.center());
    FindItem(Frame()->menuBar(), "&Arrange Icons")->trigger();
    EXPECT_EQ(first->geometry().bottom(), area.bottom());
    EXPECT_EQ(second->geometry().bottom(), area.bottom());
    EXPECT_EQ(first->x(), area.left());
    EXPECT_FALSE(first->geometry().intersects(second->geometry()));
}
