// Ports that come and go: the bar following a fake sysfs tree, the tool tips with each port's
// facts, paging through more ports than buttons, Add Port / Remove Port, and a port window whose
// adapter is pulled out and plugged back.

#include "ui/tests/app_fixture.h"

#include "platform/ports/PortList.h"
#include "platform/ports/tests/fake_port_tree.h"
#include "ui/app/Profile.h"
#include "ui/portwindow/PortReturn.h"
#include "ui/portwindow/PortSettingsBar.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QToolButton>
#include <QWheelEvent>

#include <climits>
#include <pty.h>
#include <unistd.h>

using apptest::AppTest;
using apptest::MissingPortsThenVirtualPair;
using apptest::WaitUntil;
using kestrel::platform::PortFolders;
using porttest::CFakePortTree;
using porttest::UsbAdapter;

namespace {

// A pseudo-terminal for a fake adapter's node to lead to; closing the master is pulling it out.
struct Pty {
    Pty() {
        char name[PATH_MAX] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
        }
    }
    ~Pty() { Close(); }
    void Close() {
        if (slave >= 0) {
            close(slave);
            slave = -1;
        }
        if (master >= 0) {
            close(master);
            master = -1;
        }
    }
    int master = -1;
    int slave = -1;
    std::string path;
};

class HotPlugTest : public AppTest {
protected:
    void TearDown() override {
        AppTest::TearDown();
        CMainFrame::s_addPortDialogHook = nullptr;
        kestrel::platform::SetProcessPortFolders(PortFolders());
    }
    // The application with its port list (and port windows) on the fake tree.
    void StartOnTree() {
        kestrel::platform::SetProcessPortFolders({m_tree.Sys().string(), m_tree.Dev().string()});
        StartWithDefaultPortList();
    }
    std::vector<std::string> BarPorts() const { return Bar()->Ports(); }
    // The first position whose button shows this port, or -1.
    int PositionOf(const std::string& name) const {
        for (int k = 0; k < PortsBar::kPositions; ++k) {
            if (Bar()->PortAt(k) == name && Bar()->Button(k)->isVisible()) {
                return k;
            }
        }
        return -1;
    }
    QStringList ProfilePorts() const {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vel-Mora"),
                           QStringLiteral("kestrel"));
        settings.beginGroup(QStringLiteral("SerialComm"));
        QStringList values;
        for (const QString& key : settings.childKeys()) {
            values << settings.value(key).toString();
        }
        return values;
    }

    CFakePortTree m_tree;
};

} // namespace

TEST_F(HotPlugTest, ButtonFollowsAnAdapterPluggedAndPulled) {
    m_tree.AddBuiltInUart("ttyS0", "00:04");
    m_tree.AddPlaceholderUart("ttyS1");
    m_tree.AddVirtualConsole("tty1");
    StartOnTree();
    EXPECT_EQ(Frame()->PortWatchMethod(), QStringLiteral("inotify"));
    EXPECT_EQ(BarPorts(), (std::vector<std::string>{"ttyS0", "vnull0", "vnull1"}));

    Pty pty;
    UsbAdapter adapter;
    adapter.nodeTarget = pty.path;
    m_tree.AddUsbAdapter(adapter);
    // Hardware first, in natural order, then the virtual pair.
    ASSERT_TRUE(WaitUntil([&] { return PositionOf("ttyUSB0") == 1; }));
    EXPECT_EQ(BarPorts(), (std::vector<std::string>{"ttyS0", "ttyUSB0", "vnull0", "vnull1"}));
    // The node leads to a free pty: the button is enabled by the availability pass.
    EXPECT_TRUE(WaitEnabled(1, true));
    const QString tip = Bar()->Button(1)->toolTip();
    for (const char* fact : {"ttyUSB0", "Driver: ftdi_sio", "USB 0403:6001, interface 00",
                             "Manufacturer: FTDI", "Product: FT232R USB UART",
                             "Serial number: A50285BI", "serial/by-id/usb-FTDI_FT232R_USB_UART",
                             "serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"}) {
        EXPECT_TRUE(tip.contains(QString::fromLatin1(fact))) << fact << " in " << tip.toStdString();
    }
    EXPECT_TRUE(Bar()->Button(0)->toolTip().contains(QStringLiteral("Driver: serial")));

    m_tree.RemoveUsbAdapter(adapter);
    ASSERT_TRUE(WaitUntil([&] { return PositionOf("ttyUSB0") == -1; }));
    EXPECT_EQ(BarPorts(), (std::vector<std::string>{"ttyS0", "vnull0", "vnull1"}));
    EXPECT_FALSE(Bar()->Button(3)->isVisible());
}

TEST_F(HotPlugTest, EveryPortIsReachableWhenThereAreMoreThanButtons) {
    Start(MissingPortsThenVirtualPair());
    // Eight buttons at the default size, inside the bar, the arrows outside their places.
    for (int k = 0; k < PortsBar::kPositions; ++k) {
        EXPECT_TRUE(Bar()->Button(k)->isVisible());
        EXPECT_LE(Bar()->Button(k)->geometry().bottom(), Bar()->height());
        EXPECT_FALSE(Bar()->Button(k)->geometry().intersects(Bar()->DownArrow()->geometry()));
        EXPECT_FALSE(Bar()->Button(k)->geometry().intersects(Bar()->UpArrow()->geometry()));
    }
    ASSERT_TRUE(Bar()->DownArrow()->isVisible());
    EXPECT_FALSE(Bar()->UpArrow()->isEnabled());

    QTest::mouseClick(Bar()->DownArrow(), Qt::LeftButton);
    // The last page ends with the virtual pair, whatever the page size.
    EXPECT_EQ(Bar()->First(), 6);
    EXPECT_EQ(Bar()->PortAt(7), "vnull1");
    EXPECT_EQ(Bar()->Label(6)->property("portName").toString(), QStringLiteral("vnull0"));
    EXPECT_FALSE(Bar()->DownArrow()->isEnabled());
    // The pass follows the buttons to their new ports: missing nodes off, the pair on.
    EXPECT_TRUE(WaitEnabled(7, true));
    EXPECT_FALSE(Bar()->Button(0)->isEnabled());
    Click(7);
    ASSERT_NE(Active(), nullptr);
    EXPECT_EQ(Active()->GetDocument()->m_portName, "vnull1");

    // The wheel moves one port a notch.
    QWheelEvent up(QPointF(50, 50), Bar()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 240),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(Bar(), &up);
    EXPECT_EQ(Bar()->First(), 4);
    EXPECT_EQ(Bar()->PortAt(0), "/tmp/kestrel-no-port-5");
    QTest::mouseClick(Bar()->UpArrow(), Qt::LeftButton);
    EXPECT_EQ(Bar()->First(), 0);
}

TEST_F(HotPlugTest, AddedPortIsListedAtOnceSurvivesARestartAndCanBeRemoved) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    StartOnTree();
    QString typed = QString::fromStdString(pty.path);
    CMainFrame::s_addPortDialogHook = [&] { return typed; };

    // From the File menu.
    QAction* add = Frame()->MenuAction(128, ID_FILE_ADD_PORT);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->text(), QStringLiteral("Add &Port..."));
    add->trigger();
    EXPECT_EQ(BarPorts(), (std::vector<std::string>{pty.path, "vnull0", "vnull1"}));
    EXPECT_EQ(ProfilePorts(), QStringList{typed});
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
    // Added twice is listed once.
    add->trigger();
    EXPECT_EQ(ProfilePorts(), QStringList{typed});

    // A path where no port could be opened is refused and not listed.
    typed = QStringLiteral("/tmp/kestrel-no-such-port");
    add->trigger();
    EXPECT_EQ(m_boxes.size(), 1);
    EXPECT_TRUE(m_boxes.value(0).contains(typed)) << m_boxes.join('|').toStdString();
    EXPECT_EQ(ProfilePorts(), QStringList{QString::fromStdString(pty.path)});

    Restart();
    EXPECT_EQ(BarPorts(), (std::vector<std::string>{pty.path, "vnull0", "vnull1"}));

    // The bar's context menu: Remove Port only on a port added this way.
    const auto menuActions = [&](int position) {
        std::unique_ptr<QMenu> menu(
            Bar()->CreateContextMenu(Bar()->Button(position)->geometry().center()));
        QStringList texts;
        QAction* remove = nullptr;
        for (QAction* action : menu->actions()) {
            texts << action->text() + (action->isEnabled() ? "" : " (off)");
            if (action->text() == QStringLiteral("&Remove Port") && action->isEnabled()) {
                remove = action;
            }
        }
        if (remove != nullptr) {
            remove->trigger();
        }
        return texts;
    };
    EXPECT_EQ(menuActions(1), (QStringList{"&Add Port...", "&Remove Port (off)"}));
    EXPECT_EQ(BarPorts().size(), 3u);
    EXPECT_EQ(menuActions(0), (QStringList{"&Add Port...", "&Remove Port"}));
    EXPECT_EQ(BarPorts(), (std::vector<std::string>{"vnull0", "vnull1"}));
    EXPECT_TRUE(ProfilePorts().isEmpty());
    Restart();
    EXPECT_EQ(BarPorts(), (std::vector<std::string>{"vnull0", "vnull1"}));

    // A remote port is added by its name: nothing on this computer is checked for it, and
    // nothing needs to answer there yet.
    typed = QStringLiteral("rfc2217://localhost:2217");
    m_boxes.clear();
    Frame()->MenuAction(128, ID_FILE_ADD_PORT)->trigger();
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
    EXPECT_EQ(BarPorts(), (std::vector<std::string>{typed.toStdString(), "vnull0", "vnull1"}));
    EXPECT_EQ(ProfilePorts(), QStringList{typed});
    EXPECT_TRUE(WaitEnabled(0, true));
}

TEST_F(HotPlugTest, PulledAdapterKeepsItsWindowAndReconnectsUnderItsStableName) {
    auto pty = std::make_unique<Pty>();
    UsbAdapter adapter;
    adapter.nodeTarget = pty->path;
    m_tree.AddUsbAdapter(adapter);
    StartOnTree();
    ASSERT_TRUE(WaitEnabled(0, true));
    Click(0);
    CChildFrame* window = Active();
    ASSERT_NE(window, nullptr);
    CKestrelDoc* doc = window->GetDocument();
    doc->SetTraceMarkers(false); // the bytes alone: markers are tested in the grid's tests
    PortSettingsBar* bar = window->GetSettingsBar();
    const QString portTip = bar->PortNameBox()->toolTip();
    EXPECT_TRUE(portTip.contains(QStringLiteral("Serial number: A50285BI")))
        << portTip.toStdString();

    CPortReturn* portReturn = CPortReturn::Of(window);
    ASSERT_FALSE(portReturn->ReconnectBox()->isChecked()); // off unless chosen
    portReturn->ReconnectBox()->setChecked(true);
    bar->BaudList()->setCurrentText(QStringLiteral("19200"));
    window->OnSelchangeSettings();
    QTest::mouseClick(bar->ConnectButton(), Qt::LeftButton);
    ASSERT_TRUE(doc->m_port.connected);
    ASSERT_EQ(write(pty->master, "AB", 2), 2);
    ASSERT_TRUE(WaitUntil([&] { return doc->GetTraceCount() == 2; }));

    // Pulled out: the connection is lost, the window and its trace stay.
    pty->Close();
    m_tree.RemoveUsbAdapter(adapter);
    const QLabel* banner = window->GetLostBanner();
    ASSERT_TRUE(WaitUntil([&] { return !banner->isHidden(); }));
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
    // The text, then the port and why.
    EXPECT_TRUE(banner->text().startsWith(QStringLiteral("Lost connection to port\nttyUSB0 ")))
        << banner->text().toStdString();
    EXPECT_FALSE(doc->m_port.connected);
    ASSERT_TRUE(WaitUntil([&] { return Bar()->Ports().front() == "vnull0"; }));
    EXPECT_EQ(Windows().size(), 1);
    EXPECT_EQ(doc->GetTraceCount(), 2u);
    EXPECT_TRUE(WaitUntil([&] {
        return portReturn->StatusLine()->text() ==
               QStringLiteral("Port gone: waiting for it to come back");
    }));

    // Plugged back while something else holds its old name: the by-id name leads to ttyUSB1.
    pty = std::make_unique<Pty>();
    adapter.tty = "ttyUSB1";
    adapter.nodeTarget = pty->path;
    m_tree.AddUsbAdapter(adapter);
    ASSERT_TRUE(WaitUntil([&] { return doc->m_port.connected != FALSE; }));
    EXPECT_EQ(doc->m_portName, "ttyUSB1");
    EXPECT_FALSE(g_openPorts.IsOpen("ttyUSB0"));
    EXPECT_EQ(g_openPorts.Find("ttyUSB1"), doc);
    EXPECT_EQ(bar->PortNameBox()->text(), QStringLiteral("ttyUSB1"));
    EXPECT_EQ(doc->m_port.baudRate, 19200u);
    EXPECT_TRUE(
        portReturn->StatusLine()->text().startsWith(QStringLiteral("Reconnected automatically at")))
        << portReturn->StatusLine()->text().toStdString();
    ASSERT_EQ(write(pty->master, "C", 1), 1);
    EXPECT_TRUE(WaitUntil([&] { return doc->GetTraceCount() == 3; }));
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
    // Connected again: the banner went.
    EXPECT_TRUE(banner->isHidden());

    // The window is the new name's everywhere: its title and the frame's, the Window menu, the
    // Port box's tool tip, and the profile sections written from now on.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kestrel1 (ttyUSB1)"));
    EXPECT_EQ(Frame()->windowTitle(), QStringLiteral("kestrel - Kestrel1 (ttyUSB1)"));
    QMenu* windowMenu = Frame()->findChild<QMenu*>(QStringLiteral("WindowMenu"));
    ASSERT_NE(windowMenu, nullptr);
    emit windowMenu->aboutToShow();
    EXPECT_EQ(windowMenu->actions().constLast()->text(), QStringLiteral("&1 Kestrel1 (ttyUSB1)"));
    const QString tip = bar->PortNameBox()->toolTip();
    EXPECT_TRUE(tip.contains(QStringLiteral("ttyUSB1"))) << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("ttyUSB0"))) << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("Not present now"))) << tip.toStdString();
    bar->BaudList()->setCurrentText(QStringLiteral("38400"));
    window->OnSelchangeSettings();
    const CProfile profile;
    EXPECT_EQ(profile.GetInt(QStringLiteral("recent.ttyUSB1"), QStringLiteral("baud"), 0), 38400);
    EXPECT_EQ(profile.GetInt(QStringLiteral("recent.ttyUSB0"), QStringLiteral("baud"), 0), 19200);
    EXPECT_EQ(
        profile.GetInt(QStringLiteral("ttyUSB1"), QStringLiteral("ReconnectAutomatically"), 0), 1);
}

TEST_F(HotPlugTest, WithoutTheChoiceAReturnedPortWaitsForConnect) {
    auto pty = std::make_unique<Pty>();
    UsbAdapter adapter;
    adapter.nodeTarget = pty->path;
    m_tree.AddUsbAdapter(adapter);
    StartOnTree();
    ASSERT_TRUE(WaitEnabled(0, true));
    Click(0);
    CChildFrame* window = Active();
    CKestrelDoc* doc = window->GetDocument();
    CPortReturn* portReturn = CPortReturn::Of(window);
    QTest::mouseClick(window->GetSettingsBar()->ConnectButton(), Qt::LeftButton);
    ASSERT_TRUE(doc->m_port.connected);

    pty->Close();
    m_tree.RemoveUsbAdapter(adapter);
    ASSERT_TRUE(WaitUntil([&] { return portReturn->StatusLine()->text() == "Port gone"; }));
    EXPECT_FALSE(window->GetLostBanner()->isHidden());
    pty = std::make_unique<Pty>();
    adapter.nodeTarget = pty->path;
    m_tree.AddUsbAdapter(adapter);
    ASSERT_TRUE(WaitUntil(
        [&] { return portReturn->StatusLine()->text() == "Port back: Connect to go on"; }));
    EXPECT_FALSE(doc->m_port.connected);
    QTest::mouseClick(window->GetSettingsBar()->ConnectButton(), Qt::LeftButton);
    EXPECT_TRUE(doc->m_port.connected);
    EXPECT_EQ(portReturn->StatusLine()->text(), QString());
    EXPECT_TRUE(window->GetLostBanner()->isHidden());
}
