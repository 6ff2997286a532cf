// Many port windows in a main window of 1280x800: settings bars folded to their compact row with
// View > Compact Bars or their own button, Window > Tile filling the area in a grid that keeps
// every window at its minimum, and the fold remembered per port and as the default.

#include "ui/tests/app_fixture.h"
#include "ui/tests/port_pty.h"

#include "ui/app/Profile.h"
#include "ui/portwindow/PortSettingsBar.h"
#include "ui/traceview/kestrelView.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>

#include <map>
#include <memory>
#include <set>
#include <utility>

using apptest::AppTest;
using apptest::CrushedControls;
using apptest::WaitUntil;
using uitest::CPortPty;

namespace {

// Every visible control of the bar that falls short of its size hint or reaches past the bar, and
// the bar itself when it reaches past its window, as "name: why".
QStringList ClippedControls(CChildFrame* child) {
    PortSettingsBar* bar = child->GetSettingsBar();
    QStringList clipped;
    const QRect inWindow(bar->mapTo(child, QPoint(0, 0)), bar->size());
    if (!child->rect().contains(inWindow)) {
        clipped << QStringLiteral("bar: outside its window");
    }
    clipped << CrushedControls(bar);
    for (QWidget* control : bar->findChildren<QWidget*>()) {
        if (control->isVisibleTo(bar) && !control->objectName().startsWith(QLatin1String("qt_")) &&
            !bar->rect().contains(QRect(control->mapTo(bar, QPoint(0, 0)), control->size()))) {
            clipped << control->objectName() + QStringLiteral(": outside the bar");
        }
    }
    return clipped;
}

// A window's place and minimum, for the failure messages.
std::string Text(const QWidget* window) {
    const QRect g = window->geometry();
    return QStringLiteral("%1x%2+%3+%4 (min %5x%6)")
        .arg(g.width())
        .arg(g.height())
        .arg(g.x())
        .arg(g.y())
        .arg(window->minimumWidth())
        .arg(window->minimumHeight())
        .toStdString();
}

class TileTest : public AppTest {
protected:
    // The main window at 1280x800 with vnull0, vnull1 and `ptys` pseudo-terminals listed, and the
    // first `open` of them opened (each opening tiles).
    void OpenWindows(int ptys, int open) {
        std::vector<std::string> ports{"vnull0", "vnull1"};
        for (int i = 0; i < ptys; ++i) {
            m_ptys.push_back(std::make_unique<CPortPty>());
            ASSERT_FALSE(m_ptys.back()->Path().empty());
            ports.push_back(m_ptys.back()->Path());
        }
        Start(ports);
        Frame()->resize(1280, 800);
        ASSERT_TRUE(WaitUntil([&] { return Frame()->MdiArea()->width() > 1000; }));
        for (int i = 0; i < open; ++i) {
            Click(i);
        }
        ASSERT_EQ(Windows().size(), open);
        Settle();
    }

    // As after the user's click: the controls a new window adds to its bar are shown (Qt shows
    // them from the event loop) and the frames' minimums have followed.
    void Settle() {
        ASSERT_TRUE(WaitUntil([&] {
            for (QMdiSubWindow* window : Windows()) {
                auto* box = window->findChild<QWidget*>(QStringLiteral("reconnectAutomatically"));
                if (box == nullptr || !box->isVisible()) {
                    return false;
                }
            }
            return true;
        }));
        QTest::qWait(100);
    }

    void Command(int commandId) {
        QAction* action = Frame()->MenuAction(Frame()->CurrentMenuId(), commandId);
        ASSERT_NE(action, nullptr) << commandId;
        action->trigger();
        QCoreApplication::processEvents();
    }

    // The tiled windows: each at or above its minimum, none over another, each inside the area
    // as far as the area's scroll range reaches. Without scroll bars they fill the area; with one,
    // no grid of their minimum size fits in it. Returns the columns and rows used.
    std::pair<int, int> CheckTiled() {
        QCoreApplication::processEvents();
        const QList<QMdiSubWindow*> windows = Windows();
        QMdiArea* area = Frame()->MdiArea();
        const QRect viewport = area->viewport()->rect();
        std::set<int> lefts;
        std::set<int> tops;
        QSize minimum(1, 1);
        qint64 covered = 0;
        for (int i = 0; i < windows.size(); ++i) {
            QMdiSubWindow* window = windows[i];
            SCOPED_TRACE(window->windowTitle().toStdString());
            EXPECT_GE(window->width(), window->minimumWidth());
            EXPECT_GE(window->height(), window->minimumHeight());
            minimum = minimum.expandedTo(window->minimumSize());
            for (int j = i + 1; j < windows.size(); ++j) {
                EXPECT_FALSE(window->geometry().intersects(windows[j]->geometry()))
                    << windows[j]->windowTitle().toStdString() << " " << Text(window) << " and "
                    << Text(windows[j]);
            }
            lefts.insert(window->x());
            tops.insert(window->y());
            covered += qint64(window->width()) * window->height();
        }
        const bool scrolls =
            area->verticalScrollBar()->isVisible() || area->horizontalScrollBar()->isVisible();
        const int count = static_cast<int>(windows.size());
        if (!scrolls) {
            for (QMdiSubWindow* window : windows) {
                EXPECT_TRUE(viewport.contains(window->geometry()))
                    << window->windowTitle().toStdString();
            }
            EXPECT_EQ(covered, qint64(viewport.width()) * viewport.height()) << "gaps in the area";
        } else {
            // Scrolling is only for windows that no grid keeps at their minimum in the area.
            const QRect whole = area->rect().adjusted(area->frameWidth(), area->frameWidth(),
                                                      -area->frameWidth(), -area->frameWidth());
            for (int columns = 1; columns <= count; ++columns) {
                const int rows = (count + columns - 1) / columns;
                EXPECT_FALSE(columns * minimum.width() <= whole.width() &&
                             rows * minimum.height() <= whole.height())
                    << "a grid of " << columns << " columns would fit without scrolling";
            }
        }
        return {static_cast<int>(lefts.size()), static_cast<int>(tops.size())};
    }

    std::vector<std::unique_ptr<CPortPty>> m_ptys;
};

TEST_F(TileTest, FourFoldedWindowsTileTwoByTwoWithTwelveRowsAndNothingClipped) {
    OpenWindows(2, 4);
    std::map<QMdiSubWindow*, QSize> unfolded;
    for (QMdiSubWindow* window : Windows()) {
        unfolded[window] = window->minimumSize();
    }
    // The fold button takes no room of its own in the whole bar: without it the bar would be
    // just as large.
    PortSettingsBar* first = qobject_cast<CChildFrame*>(Windows().first())->GetSettingsBar();
    const QSize withButton = first->sizeHint();
    first->FoldButton()->hide();
    first->ActivateLayouts();
    EXPECT_EQ(first->sizeHint(), withButton);
    first->FoldButton()->show();

    Command(ID_VIEW_COMPACT_BARS);
    Command(ID_WINDOW_TILE_HORZ);
    EXPECT_EQ(CheckTiled(), std::make_pair(2, 2));
    for (QMdiSubWindow* window : Windows()) {
        auto* child = qobject_cast<CChildFrame*>(window);
        ASSERT_NE(child, nullptr);
        SCOPED_TRACE(child->windowTitle().toStdString());
        PortSettingsBar* bar = child->GetSettingsBar();
        EXPECT_TRUE(bar->IsCompact());
        // The compact row: the port, Connect, the summary, Send and its box, the fold button.
        QWidget* const compactRow[] = {bar->CompactPortLabel(), bar->ConnectButton(),
                                       bar->SummaryLabel(),     bar->SendButton(),
                                       bar->SendHistoryList(),  bar->FoldButton()};
        for (QWidget* control : compactRow) {
            EXPECT_TRUE(control->isVisibleTo(child)) << control->objectName().toStdString();
        }
        EXPECT_FALSE(bar->BaudList()->isVisibleTo(child));
        EXPECT_EQ(ClippedControls(child), QStringList{});
        CKestrelView* view = child->GetView();
        EXPECT_GE(view->viewport()->height(), 12 * view->verticalHeader()->defaultSectionSize());
        EXPECT_LT(window->minimumHeight(), unfolded[window].height());
    }

    // Unfolded again, each window's minimum is what it was before it was folded.
    Command(ID_VIEW_COMPACT_BARS);
    for (QMdiSubWindow* window : Windows()) {
        EXPECT_FALSE(qobject_cast<CChildFrame*>(window)->GetSettingsBar()->IsCompact());
        EXPECT_EQ(window->minimumSize(), unfolded[window]) << window->windowTitle().toStdString();
    }
    Command(ID_WINDOW_TILE_HORZ);
    CheckTiled();
    for (QMdiSubWindow* window : Windows()) {
        EXPECT_EQ(ClippedControls(qobject_cast<CChildFrame*>(window)), QStringList{});
    }
}

TEST_F(TileTest, TileKeepsTheMinimumAndScrollsOnlyWhenNoGridFits) {
    OpenWindows(6, 8);
    struct Case {
        int open; // the first windows kept open
        bool folded;
    };
    const Case cases[] = {{8, false}, {8, true}, {4, false}, {2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.open << (c.folded ? " folded" : " unfolded"));
        while (Windows().size() > c.open) {
            Windows().last()->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        ASSERT_EQ(Windows().size(), c.open);
        Frame()->SetCompactBars(c.folded);
        Command(ID_WINDOW_TILE_HORZ);
        CheckTiled();
        for (QMdiSubWindow* window : Windows()) {
            EXPECT_EQ(ClippedControls(qobject_cast<CChildFrame*>(window)), QStringList{})
                << window->windowTitle().toStdString();
        }
    }
}

TEST_F(TileTest, SummaryFollowsTheLineSettings) {
    OpenWindows(0, 1);
    PortSettingsBar* bar = Active()->GetSettingsBar();
    struct Case {
        const char* baud;
        const char* dataBits;
        const char* parity;
        const char* stopBits;
        const char* summary;
    };
    const Case cases[] = {{"115200", "8", "None", "1", "115200 8N1"},
                          {"9600", "7", "Even", "2", "9600 7E2"},
                          {"300", "5", "Odd", "1.5", "300 5O1.5"},
                          {"1200", "8", "Mark", "1", "1200 8M1"},
                          {"2400", "6", "Space", "2", "2400 6S2"}};
    for (const Case& c : cases) {
        for (auto [list, text] :
             {std::pair{bar->BaudList(), c.baud}, std::pair{bar->DataBitsList(), c.dataBits},
              std::pair{bar->ParityList(), c.parity}, std::pair{bar->StopBitsList(), c.stopBits}}) {
            ASSERT_TRUE(bar->SelectText(list, QString::fromLatin1(text))) << text;
        }
        EXPECT_EQ(bar->SummaryLabel()->text(), QString::fromLatin1(c.summary));
    }
    // A list left without a value (a profile value it does not offer) shows as a question mark.
    bar->ParityList()->setCurrentIndex(-1);
    EXPECT_EQ(bar->SummaryLabel()->text(), QStringLiteral("2400 6?2"));
}

TEST_F(TileTest, FoldIsRememberedPerPortAndCompactBarsIsTheDefaultForNewWindows) {
    OpenWindows(1, 2);
    // The fold button of vnull0's window folds that window alone and remembers it for the port.
    CChildFrame* first = qobject_cast<CChildFrame*>(Windows()[0]);
    CChildFrame* second = qobject_cast<CChildFrame*>(Windows()[1]);
    QToolButton* fold = first->GetSettingsBar()->FoldButton();
    EXPECT_EQ(fold->toolTip(), QStringLiteral("Fold the settings bar"));
    fold->click();
    EXPECT_TRUE(first->GetSettingsBar()->IsCompact());
    EXPECT_FALSE(second->GetSettingsBar()->IsCompact());
    EXPECT_EQ(fold->toolTip(), QStringLiteral("Unfold the settings bar"));
    EXPECT_TRUE(CProfile().IsCompactBar(QStringLiteral("vnull0")));
    EXPECT_FALSE(Frame()->MenuAction(kPortWindowMenu, ID_VIEW_COMPACT_BARS)->isChecked());

    Restart();
    Frame()->resize(1280, 800);
    Click(0);
    Click(1);
    ASSERT_EQ(Windows().size(), 2);
    EXPECT_TRUE(qobject_cast<CChildFrame*>(Windows()[0])->GetSettingsBar()->IsCompact());
    EXPECT_FALSE(qobject_cast<CChildFrame*>(Windows()[1])->GetSettingsBar()->IsCompact());

    // Compact Bars folds both, and after a restart a port never opened before opens folded.
    Command(ID_VIEW_COMPACT_BARS);
    EXPECT_TRUE(Frame()->MenuAction(kPortWindowMenu, ID_VIEW_COMPACT_BARS)->isChecked());
    for (QMdiSubWindow* window : Windows()) {
        EXPECT_TRUE(qobject_cast<CChildFrame*>(window)->GetSettingsBar()->IsCompact());
    }
    Restart();
    EXPECT_TRUE(Frame()->MenuAction(kMainMenu, ID_VIEW_COMPACT_BARS)->isChecked());
    Click(2);
    ASSERT_EQ(Windows().size(), 1);
    EXPECT_TRUE(Active()->GetSettingsBar()->IsCompact());
    // Unfolded by its button, that port keeps its own choice over the default.
    Active()->GetSettingsBar()->FoldButton()->click();
    Restart();
    Click(2);
    ASSERT_EQ(Windows().size(), 1);
    EXPECT_FALSE(Active()->GetSettingsBar()->IsCompact());
}

} // namespace
