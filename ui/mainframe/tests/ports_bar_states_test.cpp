// The ports bar telling the user what happened and what is what: an adapter plugged in while the
// program runs is scrolled into view and marked for a while, one pulled out is named in the status
// bar, a port connected here is marked and its tool tip says in which window (never another
// program's), a greyed missing port keeps Remove Port and every path to "does not exist" says the
// same words, the eighth name is whole at the default size, and a tool tip goes with its button.

#include "ui/tests/app_fixture.h"

#include "platform/ports/PortDiagnosis.h"
#include "platform/ports/PortList.h"
#include "platform/ports/tests/fake_port_tree.h"
#include "tests/support/Process.h"
#include "tests/support/SocatPair.h"
#include "ui/portwindow/PortSettingsBar.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QToolTip>

#include <optional>
#include <pty.h>
#include <unistd.h>

using apptest::AppTest;
using apptest::WaitUntil;
using kestrel::platform::PortFolders;
using porttest::CFakePortTree;
using porttest::UsbAdapter;

namespace {

const QColor kGrey(170, 170, 170);
const QColor kNewPortFill(255, 214, 102);
const QColor kConnectedFill(40, 170, 60);

class PortStatesTest : public AppTest {
protected:
    void TearDown() override {
        AppTest::TearDown();
        CMainFrame::s_addPortDialogHook = nullptr;
        PortsBar::s_newPortMarkMs = m_nMarkMs;
        kestrel::platform::SetProcessPortFolders(PortFolders());
    }
    // The application with its port list on the fake tree, the profile's ports after its own.
    void StartOnTree(const QStringList& profilePorts = {}) {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vel-Mora"),
                           QStringLiteral("kestrel"));
        settings.beginGroup(QStringLiteral("SerialComm"));
        for (int i = 0; i < profilePorts.size(); ++i) {
            settings.setValue(QStringLiteral("Port%1").arg(i + 1), profilePorts[i]);
        }
        settings.endGroup();
        settings.sync();
        kestrel::platform::SetProcessPortFolders({m_tree.Sys().string(), m_tree.Dev().string()});
        StartWithDefaultPortList();
    }
    // The position whose visible button shows this port, or -1.
    int PositionOf(const std::string& name) const {
        for (int k = 0; k < PortsBar::kPositions; ++k) {
            if (Bar()->PortAt(k) == name && Bar()->Button(k)->isVisible()) {
                return k;
            }
        }
        return -1;
    }
    // The colour of the bar's own strip left of a button, where a new port's mark shows.
    QColor BesideButton(int position) const {
        return Bar()->grab().toImage().pixelColor(3,
                                                  Bar()->Button(position)->geometry().center().y());
    }
    // The colour inside the connected mark's dot, clear of its tick.
    static QColor InConnectedDot(QWidget* button) {
        return button->grab().toImage().pixelColor(button->width() - 9, button->height() - 14);
    }
    CChildFrame* WindowOf(const std::string& port) const {
        for (QMdiSubWindow* window : Windows()) {
            auto* frame = qobject_cast<CChildFrame*>(window);
            if (frame != nullptr && frame->GetDocument()->PortName() == port) {
                return frame;
            }
        }
        return nullptr;
    }
    QString StatusNote() const { return Frame()->statusBar()->currentMessage(); }

    CFakePortTree m_tree;
    int m_nMarkMs = PortsBar::s_newPortMarkMs;
};

QStringList MissingPorts(int count) {
    QStringList names;
    for (int i = 1; i <= count; ++i) {
        names << QStringLiteral("/tmp/kestrel-no-port-%1").arg(i);
    }
    return names;
}

} // namespace

TEST_F(PortStatesTest, PluggedAdapterIsScrolledIntoViewAndMarkedAndAPulledOneIsNamed) {
    PortsBar::s_newPortMarkMs = 1500;
    StartOnTree(MissingPorts(9));
    ASSERT_EQ(Bar()->Ports().size(), 11u);
    // What was there at start-up is not new.
    EXPECT_FALSE(Bar()->IsMarkedNew("vnull0"));
    EXPECT_EQ(BesideButton(0), kGrey);
    // The user looks at the last page; the adapter's place in the list is above it.
    Bar()->ScrollTo(100);
    ASSERT_EQ(Bar()->First(), 3);

    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    UsbAdapter adapter;
    adapter.nodeTarget = name;
    m_tree.AddUsbAdapter(adapter);
    ASSERT_TRUE(WaitUntil([&] { return PositionOf("ttyUSB0") >= 0; }));
    EXPECT_EQ(Bar()->Ports().front(), "ttyUSB0");
    EXPECT_TRUE(Bar()->IsMarkedNew("ttyUSB0"));
    const int position = PositionOf("ttyUSB0");
    EXPECT_EQ(BesideButton(position), kNewPortFill);
    // Only the newcomer is marked.
    EXPECT_EQ(BesideButton(position + 1), kGrey);
    // The mark ends by itself.
    EXPECT_TRUE(WaitUntil([&] { return !Bar()->IsMarkedNew("ttyUSB0"); }));
    EXPECT_TRUE(WaitUntil([&] { return BesideButton(position) == kGrey; }));
    EXPECT_TRUE(StatusNote().isEmpty()) << StatusNote().toStdString();

    m_tree.RemoveUsbAdapter(adapter);
    ASSERT_TRUE(WaitUntil([&] { return Bar()->Ports().front() != "ttyUSB0"; }));
    EXPECT_EQ(StatusNote(), QStringLiteral("ttyUSB0 was unplugged"));
    close(slave);
    close(master);
}

TEST_F(PortStatesTest, PortConnectedHereIsMarkedAndItsTipSaysInWhichWindow) {
    // A socat pair is the case that was named wrongly: socat holds the pty's master and a
    // descriptor of the port beside it.
    std::optional<kestrel::test::CSocatPair> socat;
    std::vector<std::string> ports{"vnull0", "vnull1"};
    if (kestrel::test::HaveProgram("socat")) {
        socat.emplace(kestrel::test::CSocatPair::PeerEnd::Closed);
        ASSERT_TRUE(socat->Ok()) << socat->Error();
        ports.insert(ports.begin(), socat->Path());
    } else {
        std::cout << "socat is not installed: only the virtual ports are tried\n";
    }
    Start(ports);
    Frame()->resize(1200, 1000);
    for (int k = 0; k < static_cast<int>(ports.size()); ++k) {
        ASSERT_TRUE(WaitEnabled(k, true));
        Click(k);
    }
    for (int k = 0; k < static_cast<int>(ports.size()); ++k) {
        SCOPED_TRACE(ports[k]);
        CChildFrame* window = WindowOf(ports[k]);
        ASSERT_NE(window, nullptr);
        CBitmapButton* button = Bar()->Button(k);
        const QColor unmarked = InConnectedDot(button);
        window->OnConnect();
        ASSERT_TRUE(window->GetDocument()->IsConnected()) << m_boxes.join('|').toStdString();
        EXPECT_TRUE(WaitEnabled(k, false));
        EXPECT_TRUE(button->IsConnectedHere());
        EXPECT_EQ(InConnectedDot(button), kConnectedFill);
        const QString where = QStringLiteral("Connected in Kestrel%1.").arg(k + 1);
        EXPECT_TRUE(WaitUntil([&] { return button->toolTip().contains(where); }))
            << button->toolTip().toStdString();
        EXPECT_FALSE(button->toolTip().contains(QStringLiteral("another program")));
        // Only this window's port.
        for (int other = 0; other < static_cast<int>(ports.size()); ++other) {
            EXPECT_EQ(Bar()->Button(other)->IsConnectedHere(), other == k) << other;
        }

        window->OnConnect();
        EXPECT_TRUE(WaitEnabled(k, true));
        EXPECT_FALSE(button->IsConnectedHere());
        EXPECT_EQ(InConnectedDot(button), unmarked);
        EXPECT_FALSE(button->toolTip().contains(QStringLiteral("Connected in")));
    }
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

TEST_F(PortStatesTest, MissingPortKeepsRemovePortAndEveryPathSaysTheSameWords) {
    const QString missing = QStringLiteral("/tmp/kestrel-no-such-port");
    StartOnTree({missing});
    ASSERT_EQ(Bar()->PortAt(0), missing.toStdString());
    ASSERT_TRUE(WaitEnabled(0, false));
    const QString reason =
        QString::fromStdString(kestrel::platform::UnavailablePortReason(missing.toStdString()));
    ASSERT_TRUE(reason.startsWith(missing + QStringLiteral(" does not exist.")))
        << reason.toStdString();
    EXPECT_TRUE(WaitUntil([&] {
        return Bar()->Button(0)->toolTip().contains(reason.section(QLatin1Char('\n'), 0, 0));
    })) << Bar()->Button(0)->toolTip().toStdString();

    // Add Port of the same path gives the same words.
    CMainFrame::s_addPortDialogHook = [] { return QStringLiteral("/tmp/kestrel-no-such-port-2"); };
    Frame()->OnAddPort();
    ASSERT_EQ(m_boxes.size(), 1);
    EXPECT_EQ(m_boxes[0], QStringLiteral("Unable to add port\n\n") +
                              QString::fromStdString(kestrel::platform::UnavailablePortReason(
                                  "/tmp/kestrel-no-such-port-2")));
    EXPECT_TRUE(m_boxes[0].contains(QStringLiteral("/tmp/kestrel-no-such-port-2 does not exist.")));

    // A right click on the greyed button, through the window as the display delivers it, opens
    // the bar's menu, and Remove Port works.
    CBitmapButton* button = Bar()->Button(0);
    QTest::mouseClick(Frame()->windowHandle(), Qt::RightButton, {},
                      button->mapTo(Frame(), button->rect().center()));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QAction* remove = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == QStringLiteral("&Remove Port")) {
            remove = action;
        }
    }
    ASSERT_NE(remove, nullptr);
    EXPECT_TRUE(remove->isEnabled());
    remove->trigger();
    menu->close();
    EXPECT_EQ(Bar()->Ports(), (std::vector<std::string>{"vnull0", "vnull1"}));
    // Taken away by the user, not unplugged.
    EXPECT_TRUE(StatusNote().isEmpty()) << StatusNote().toStdString();
}

TEST_F(PortStatesTest, EighthNameIsWholeAtTheDefaultSizeAndATipGoesWithItsButton) {
    std::vector<std::string> ports;
    for (const QString& name : MissingPorts(8)) {
        ports.push_back(QStringLiteral("/tmp/a-rather-long-folder-name/serial/").toStdString() +
                        name.section(QLatin1Char('/'), -1).toStdString());
    }
    Start(ports);
    // From here on the list is read from `ports` as it is then.
    CMainFrame::SetPortListSource([&ports] { return ports; });
    // The main window's size on a 1280x800 screen, three quarters of it each way.
    Frame()->resize(960, 600);
    ASSERT_TRUE(WaitUntil([&] { return Bar()->height() < 584; }));
    for (int k = 0; k < PortsBar::kPositions; ++k) {
        SCOPED_TRACE(k);
        QLabel* label = Bar()->Label(k);
        EXPECT_LE(label->geometry().bottom(), Bar()->height() - 1);
        if (k > 0) {
            EXPECT_GT(Bar()->Button(k)->geometry().top(), Bar()->Label(k - 1)->geometry().bottom());
        }
        // The end of the name shows; the whole name is in both tool tips.
        const QString name = QString::fromStdString(ports[k]);
        EXPECT_TRUE(label->text().startsWith(QChar(0x2026)) && name.endsWith(label->text().mid(1)))
            << label->text().toStdString();
        EXPECT_TRUE(label->toolTip().contains(name));
        EXPECT_TRUE(Bar()->Button(k)->toolTip().contains(name));
    }

    // A tip on show stays while its button keeps its port...
    const auto showTip = [this](int position) {
        CBitmapButton* button = Bar()->Button(position);
        QToolTip::showText(button->mapToGlobal(button->rect().center()), button->toolTip(), button);
        return QToolTip::isVisible();
    };
    ASSERT_TRUE(showTip(0));
    ports.pop_back();
    Frame()->RefreshPortList();
    QTest::qWait(500);
    EXPECT_TRUE(QToolTip::isVisible());
    // ... and goes with a button that goes.
    ASSERT_TRUE(showTip(6));
    ports.pop_back();
    Frame()->RefreshPortList();
    EXPECT_FALSE(Bar()->Button(6)->isVisible());
    EXPECT_TRUE(WaitUntil([] { return !QToolTip::isVisible(); }));
    QToolTip::hideText();
}
