#include "ui/tests/app_fixture.h"

#include "ui/portwindow/PortSettingsBar.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <climits>
#include <pty.h>
#include <unistd.h>

using apptest::AppTest;
using apptest::WaitUntil;

namespace {

std::vector<std::string> Names(const char* prefix, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        names.push_back(std::string(prefix) + std::to_string(i));
    }
    return names;
}

} // namespace

TEST_F(AppTest, PortsBarShowsListedPortsInOrderAndHidesTheRest) {
    struct Case {
        const char* what;
        std::vector<std::string> ports;
        int shown;
    };
    const Case cases[] = {
        {"no ports", {}, 0},
        {"three ports in list order", {"COM3", "COM1", "COM2"}, 3},
        {"paths", {"/dev/ttyUSB0", "/tmp/a-rather-long-folder-name/serial/pA"}, 2},
        {"ten ports", Names("/tmp/kestrel-no-port-", 10), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.ports);
        for (int k = 0; k < PortsBar::kPositions; ++k) {
            const bool listed = k < c.shown;
            EXPECT_EQ(Bar()->Button(k)->isVisible(), listed) << "position " << k;
            EXPECT_EQ(Bar()->Label(k)->isVisible(), listed) << "position " << k;
            if (listed) {
                const QString name = QString::fromStdString(c.ports[k]);
                const QString shown = Bar()->Label(k)->text();
                EXPECT_EQ(Bar()->Label(k)->property("portName").toString(), name);
                // Short names as they are; a path too long for the bar shows its end.
                if (shown != name) {
                    EXPECT_TRUE(shown.startsWith(QChar(0x2026)) && name.endsWith(shown.mid(1)))
                        << shown.toStdString();
                }
            }
        }
        // Every name, also those without a button, is offered to the port windows.
        EXPECT_EQ(KestrelPortNames(), c.ports);
        m_pApp.reset();
    }
    EXPECT_TRUE(KestrelPortNames().empty());
}

TEST_F(AppTest, ButtonsAndLabelsCarryTheirIds) {
    Start({"vnull0"});
    const int buttons[] = {1003, 1005, 1011, 1020, 1022, 1013, 1015, 1017};
    const int labels[] = {1002, 1004, 1006, 1019, 1021, 1024, 1014, 1016};
    for (int k = 0; k < PortsBar::kPositions; ++k) {
        EXPECT_EQ(Bar()->Button(k)->property("controlId").toInt(), buttons[k]);
        EXPECT_EQ(Bar()->Label(k)->property("controlId").toInt(), labels[k]);
        EXPECT_EQ(PortsBar::PositionOfButtonId(buttons[k]), k);
    }
    EXPECT_EQ(PortsBar::PositionOfButtonId(1002), -1);
    EXPECT_EQ(Bar()->property("controlId").toInt(), 102);
}

TEST_F(AppTest, BarIsGreyAndNamesHaveNoBoxOfTheirOwn) {
    Start({"vnull0", "vnull1"});
    const QImage image = Bar()->grab().toImage();
    const QColor grey(170, 170, 170);
    EXPECT_EQ(image.pixelColor(2, 2), grey);
    // Inside the label's rectangle but beside its centred text.
    const QRect label = Bar()->Label(0)->geometry();
    EXPECT_EQ(image.pixelColor(label.left() + 1, label.center().y()), grey);
    // The picture is drawn: the button is not just grey.
    const QRect button = Bar()->Button(0)->geometry();
    EXPECT_NE(image.pixelColor(button.center()), grey);
}

TEST_F(AppTest, ClickCreatesWindowOnceThenActivatesIt) {
    Start({"vnull0", "vnull1"});
    Frame()->resize(1200, 1000); // room for two windows at their minimum size
    ASSERT_TRUE(WaitEnabled(0, true));
    Click(0);
    ASSERT_EQ(WindowTitles(), QStringList{"Kestrel1 (vnull0)"});
    ASSERT_TRUE(g_openPorts.IsOpen("vnull0"));
    CKestrelDoc* first = g_openPorts.Find("vnull0");
    EXPECT_EQ(first->m_portName, "vnull0");

    Click(1);
    EXPECT_EQ(WindowTitles(), (QStringList{"Kestrel1 (vnull0)", "Kestrel2 (vnull1)"}));
    EXPECT_EQ(Active()->GetDocument()->m_portName, "vnull1");
    // Tiled one above the other, each as wide as the area.
    const QRect top = Windows()[1]->geometry();
    const QRect below = Windows()[0]->geometry();
    EXPECT_EQ(top.width(), Frame()->MdiArea()->viewport()->width());
    EXPECT_EQ(below.width(), top.width());
    EXPECT_EQ(below.top(), top.bottom() + 1);

    Click(0);
    EXPECT_EQ(WindowTitles(), (QStringList{"Kestrel1 (vnull0)", "Kestrel2 (vnull1)"}));
    EXPECT_EQ(Active()->GetDocument(), first);
    EXPECT_EQ(g_openPorts.Find("vnull0"), first);
}

TEST_F(AppTest, TitlesCountOnWhateverThePort) {
    Start({"vnull0", "vnull1"});
    Click(1);
    Active()->close();
    ASSERT_TRUE(WaitUntil([&] { return Windows().isEmpty(); }));
    Click(0);
    Click(1);
    EXPECT_EQ(WindowTitles(), (QStringList{"Kestrel2 (vnull0)", "Kestrel3 (vnull1)"}));
}

TEST_F(AppTest, EighthAndSixthButtonsOpenTheirOwnPorts) {
    std::vector<std::string> ports = Names("/tmp/kestrel-no-port-", 8);
    ports[5] = "vnull0";
    ports[7] = "vnull1";
    Start(ports);
    ASSERT_TRUE(WaitEnabled(7, true));
    Click(7);
    ASSERT_NE(Active(), nullptr);
    EXPECT_EQ(Active()->GetDocument()->m_portName, "vnull1");

    // The sixth button shares its id with a port window's Send button: with text waiting in the
    // active window's Send box, it still only opens the sixth port.
    CKestrelDoc* eighth = Active()->GetDocument();
    Active()->GetSettingsBar()->SendTextBox()->setText(QStringLiteral("41 42"));
    ASSERT_TRUE(WaitEnabled(5, true));
    Click(5);
    ASSERT_EQ(Windows().size(), 2);
    EXPECT_EQ(Active()->GetDocument()->m_portName, "vnull0");
    EXPECT_EQ(eighth->GetTraceCount(), 0u);
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

TEST_F(AppTest, ConnectingHereDisablesTheButtonUntilDisconnected) {
    Start({"vnull0", "vnull1"});
    ASSERT_TRUE(WaitEnabled(0, true));
    Click(0);
    CChildFrame* window = Active();
    // An open window without a connection leaves the port available.
    EXPECT_TRUE(WaitEnabled(0, true));
    window->OnConnect();
    ASSERT_TRUE(window->GetDocument()->m_port.connected);
    EXPECT_TRUE(WaitEnabled(0, false));
    EXPECT_TRUE(Bar()->Button(1)->isEnabled());
    window->OnConnect();
    EXPECT_TRUE(WaitEnabled(0, true));
}

TEST_F(AppTest, PortHeldByAnotherProcessIsDisabledUntilLetGo) {
    int master = -1;
    int slave = -1;
    char slaveName[PATH_MAX] = {};
    ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
    // Listed under a long path (a link to the pty), as a profile may name it.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kestrel-a-long-folder-name-XXXXXX"));
    const QString link = dir.filePath(QStringLiteral("pA"));
    ASSERT_TRUE(QFile::link(QString::fromLocal8Bit(slaveName), link));
    Start({link.toStdString(), "vnull0"});
    ASSERT_TRUE(WaitEnabled(0, true));

    // flock holds the lock for as long as cat runs, and cat runs until its input ends.
    QProcess holder;
    holder.start(QStringLiteral("flock"), {link, QStringLiteral("cat")});
    ASSERT_TRUE(holder.waitForStarted());
    EXPECT_TRUE(WaitEnabled(0, false));
    EXPECT_TRUE(Bar()->Button(1)->isEnabled());
    // A disabled button opens nothing.
    Click(0);
    EXPECT_TRUE(Windows().isEmpty());

    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished());
    EXPECT_TRUE(WaitEnabled(0, true));
    Click(0);
    ASSERT_NE(Active(), nullptr);
    EXPECT_EQ(Active()->GetDocument()->m_portName, link.toStdString());

    // The device goes away: the button follows.
    close(slave);
    close(master);
    EXPECT_TRUE(WaitEnabled(0, false));
}
