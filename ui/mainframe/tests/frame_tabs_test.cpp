// The main frame's tabs (Window > Tabbed) with the mark of a port that received data in the
// background, lost connections told in the windows rather than in boxes, and the frame's own
// state (geometry, maximised, the ports bar's page, the tabbed choice) brought back at a restart.

#include "ui/tests/app_fixture.h"
#include "ui/tests/port_pty.h"

#include "ui/portwindow/PortSettingsBar.h"

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QPushButton>
#include <QTabBar>

#include <memory>

using apptest::AppTest;
using apptest::MissingPortsThenVirtualPair;
using apptest::WaitUntil;
using uitest::CPortPty;

namespace {

class FrameTabsTest : public AppTest {
protected:
    CChildFrame* OpenPort(const std::string& name) {
        Frame()->OpenPortWindow(name);
        CChildFrame* frame = Active();
        EXPECT_NE(frame, nullptr);
        EXPECT_EQ(frame != nullptr ? frame->GetDocument()->PortName() : "", name);
        return frame;
    }
    static void Connect(CChildFrame* frame) {
        frame->GetSettingsBar()->ConnectButton()->click();
        ASSERT_TRUE(frame->GetDocument()->IsConnected());
    }
    QAction* WindowCommand(int commandId) const {
        return Frame()->MenuAction(kPortWindowMenu, commandId);
    }
    QStringList TabTexts() const {
        QStringList texts;
        if (QTabBar* bar = Frame()->TabBar()) {
            for (int i = 0; i < bar->count(); ++i) {
                texts << bar->tabText(i);
            }
        }
        return texts;
    }
    // Whether the tab's icon, as the tab bar draws it, shows anything (the mark's dot).
    bool TabShowsMark(int index) const {
        const QImage image =
            Frame()->TabBar()->tabIcon(index).pixmap(16, 16).toImage().convertToFormat(
                QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(image.pixel(x, y)) != 0) {
                    return true;
                }
            }
        }
        return false;
    }
};

TEST_F(FrameTabsTest, TabsMarkAPortThatReceivedInTheBackgroundAndGoBackToTiledWindows) {
    CPortPty pty;
    ASSERT_TRUE(pty.Ok()) << pty.Error();
    Start({pty.Path(), "vnull0", "vnull1"});
    CChildFrame* ptyWindow = OpenPort(pty.Path());
    Connect(ptyWindow);
    CChildFrame* quiet = OpenPort("vnull0");
    OpenPort("vnull1");

    WindowCommand(ID_WINDOW_TABBED)->trigger();
    ASSERT_TRUE(Frame()->IsTabbed());
    EXPECT_EQ(Frame()->MdiArea()->viewMode(), QMdiArea::TabbedView);
    EXPECT_TRUE(WindowCommand(ID_WINDOW_TABBED)->isChecked());
    EXPECT_FALSE(WindowCommand(ID_WINDOW_TILE_HORZ)->isEnabled());
    EXPECT_FALSE(WindowCommand(ID_WINDOW_CASCADE)->isEnabled());
    // One tab per window, titled as the window is; what the traces held before is not news.
    const QStringList titles{
        QStringLiteral("Kestrel1 (%1)").arg(QString::fromStdString(pty.Path())),
        QStringLiteral("Kestrel2 (vnull0)"), QStringLiteral("Kestrel3 (vnull1)")};
    EXPECT_EQ(TabTexts(), titles);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(TabShowsMark(i)) << i;
        // A title shortened to fit is whole in the tool tip.
        EXPECT_EQ(Frame()->TabBar()->tabToolTip(i), titles[i]);
    }

    // Data for a port whose tab is not the current one marks its tab, and only its tab.
    ASSERT_TRUE(pty.Write("AB"));
    ASSERT_TRUE(WaitUntil([&] { return TabShowsMark(0); }));
    EXPECT_TRUE(Frame()->IsTabMarked(ptyWindow));
    EXPECT_FALSE(TabShowsMark(1));
    EXPECT_FALSE(TabShowsMark(2));
    // Choosing another unmarked tab leaves the mark; choosing the marked one takes it away.
    Frame()->MdiArea()->setActiveSubWindow(quiet);
    Frame()->UpdateTabMarks();
    EXPECT_TRUE(TabShowsMark(0));
    Frame()->TabBar()->setCurrentIndex(0);
    ASSERT_EQ(Active(), ptyWindow);
    EXPECT_FALSE(TabShowsMark(0));
    // Data for the port on show marks nothing.
    ASSERT_TRUE(pty.Write("C"));
    ASSERT_TRUE(WaitUntil([&] { return ptyWindow->GetDocument()->GetTraceCount() >= 3; }));
    Frame()->UpdateTabMarks();
    EXPECT_FALSE(TabShowsMark(0));

    // Unticked: windows again, side by side, and Tile is offered again.
    WindowCommand(ID_WINDOW_TABBED)->trigger();
    EXPECT_EQ(Frame()->MdiArea()->viewMode(), QMdiArea::SubWindowView);
    EXPECT_EQ(Frame()->TabBar(), nullptr);
    EXPECT_FALSE(WindowCommand(ID_WINDOW_TABBED)->isChecked());
    EXPECT_TRUE(WindowCommand(ID_WINDOW_TILE_HORZ)->isEnabled());
    const QList<QMdiSubWindow*> windows = Windows();
    ASSERT_EQ(windows.size(), 3);
    for (int i = 0; i < windows.size(); ++i) {
        EXPECT_FALSE(windows[i]->isMaximized()) << i;
        for (int j = i + 1; j < windows.size(); ++j) {
            EXPECT_FALSE(windows[i]->geometry().intersects(windows[j]->geometry())) << i << j;
        }
    }
}

TEST_F(FrameTabsTest, LostConnectionsAreToldInTheirWindowsAndOnlyTheFirstComesForward) {
    auto first = std::make_unique<CPortPty>();
    auto second = std::make_unique<CPortPty>();
    ASSERT_TRUE(first->Ok() && second->Ok());
    Start({first->Path(), second->Path(), "vnull0"});
    CChildFrame* a = OpenPort(first->Path());
    Connect(a);
    CChildFrame* b = OpenPort(second->Path());
    Connect(b);
    CChildFrame* bystander = OpenPort("vnull0");
    ASSERT_EQ(Active(), bystander);

    first->CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return !a->GetDocument()->IsConnected(); }));
    second->CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return !b->GetDocument()->IsConnected(); }));
    // No box waits for an answer; each window says what befell its port, in the box's words.
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
    for (CChildFrame* frame : {a, b}) {
        const QLabel* banner = frame->GetLostBanner();
        EXPECT_TRUE(banner->isVisibleTo(frame));
        EXPECT_EQ(banner->text().section(QLatin1Char('\n'), 0, 0),
                  QStringLiteral("Lost connection to port"));
        EXPECT_TRUE(
            banner->text().contains(QString::fromStdString(frame->GetDocument()->PortName()) +
                                    QStringLiteral(" went away")))
            << banner->text().toStdString();
    }
    EXPECT_FALSE(bystander->GetLostBanner()->isVisibleTo(bystander));
    // The first lost came forward; the second left it there.
    EXPECT_EQ(Active(), a);
}

TEST_F(FrameTabsTest, FrameComesBackAsItWasLeft) {
    std::vector<std::string> ports = MissingPortsThenVirtualPair();
    Start(ports);
    const QSize size(900, 560);
    Frame()->resize(size);
    Bar()->ScrollTo(4);
    Frame()->OpenPortWindow("vnull0");
    Frame()->SetTabbed(true);

    Restart();
    EXPECT_EQ(Frame()->size(), size);
    EXPECT_FALSE(Frame()->isMaximized());
    EXPECT_EQ(Bar()->First(), 4);
    EXPECT_EQ(Bar()->PortAt(0), "/tmp/kestrel-no-port-5");
    EXPECT_TRUE(Frame()->IsTabbed());
    // A window opened now is a tab at once.
    Frame()->OpenPortWindow("vnull1");
    EXPECT_EQ(TabTexts(), QStringList{QStringLiteral("Kestrel1 (vnull1)")});

    // Maximised, untabbed, and two ports before the page's first gone: the page starts at the
    // same port, and the size before maximising is kept for when it is restored.
    Frame()->SetTabbed(false);
    Frame()->showMaximized();
    ASSERT_TRUE(WaitUntil([&] { return Frame()->isMaximized(); }));
    ports.erase(ports.begin(), ports.begin() + 2);
    m_pApp.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Start(ports);
    EXPECT_TRUE(Frame()->isMaximized());
    EXPECT_FALSE(Frame()->IsTabbed());
    EXPECT_EQ(Bar()->PortAt(0), "/tmp/kestrel-no-port-5");
    Frame()->showNormal();
    EXPECT_TRUE(WaitUntil([&] { return Frame()->size() == size; }))
        << Frame()->width() << "x" << Frame()->height();
}

} // namespace
