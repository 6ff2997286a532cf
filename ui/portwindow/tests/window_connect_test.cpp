// A remote port's Connect in the port window: while a server holds it the window says where it
// connects, offers Cancel and keeps serving its events; Cancel or closing the window ends it at
// once, and a Connect that gets through leaves the window connected.

#include "ui/tests/window_fixture.h"

#include "platform/serial/rfc2217/tests/rfc2217_fixture.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include <cstdlib>

namespace {

using kestrel::test::rfc2217::CPortManagerServer;

using RemoteConnectWindowTest = WindowTest;

TEST_F(RemoteConnectWindowTest, HeldConnectShowsWhereAndCancelWhileTheWindowServesItsEvents) {
    if (std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-serial missing (tools/deps.sh installs it)";
    }
    CPortManagerServer server;
    // Negotiates, then answers none of the settings: the Connect waits out its whole bound.
    server.Command("quirk mute-sets");
    CChildFrame* frame = OpenWindow(server.Name());
    CKestrelDoc* doc = frame->GetDocument();
    const QString address = QString::fromStdString(server.Name()).mid(10); // after rfc2217://
    QPushButton* button = Bar(frame)->ConnectButton();

    // Queued work, as a menu click is: it must run while the Connect is held, not after it.
    bool fired = false;
    bool firedWhileConnecting = false;
    QTimer::singleShot(200, frame, [&] {
        fired = true;
        firedWhileConnecting = frame->IsConnecting() && Caption(frame) == QStringLiteral("&Cancel");
    });
    button->click();
    EXPECT_EQ(Caption(frame), QStringLiteral("&Cancel"));
    const auto* notice = frame->findChild<QLabel*>(QStringLiteral("connectNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("Connecting to %1\u2026").arg(address));
    // The settings the attempt took stay as they are until it ends.
    EXPECT_FALSE(Bar(frame)->BaudList()->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return fired; }, 2000));
    EXPECT_TRUE(firedWhileConnecting);
    ASSERT_TRUE(server.WaitForLine("baud 9600")); // the attempt waits for the settings' answers

    QElapsedTimer cancel;
    cancel.start();
    button->click();
    EXPECT_LT(cancel.elapsed(), 1000);
    EXPECT_EQ(Caption(frame), QStringLiteral("&Connect"));
    EXPECT_FALSE(frame->IsConnecting());
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(notice->text(), QStringLiteral("Connect to %1 cancelled").arg(address));
    EXPECT_TRUE(Bar(frame)->BaudList()->isEnabled());
    EXPECT_TRUE(server.WaitForLine("disconnected"));
    // Nothing of the cancelled attempt comes later.
    WaitFor([] { return false; }, 300);
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
    EXPECT_EQ(Caption(frame), QStringLiteral("&Connect"));

    // A Connect that gets through: connected, and the note gone.
    server.Command("quirk none");
    button->click();
    ASSERT_TRUE(WaitFor([&] { return Caption(frame) == QStringLiteral("Dis&connect"); }))
        << m_boxes.join('|').toStdString();
    EXPECT_TRUE(doc->IsConnected());
    EXPECT_FALSE(notice->isVisible());
    button->click();
    EXPECT_EQ(Caption(frame), QStringLiteral("&Connect"));
    ASSERT_TRUE(server.WaitForLine("disconnected"));

    // Closing the window during a held Connect ends it without a message or a wait.
    server.Command("quirk mute-sets");
    button->click();
    ASSERT_TRUE(server.WaitForLine("baud 9600"));
    ASSERT_TRUE(frame->IsConnecting());
    QElapsedTimer close;
    close.start();
    CloseWindow(frame);
    EXPECT_LT(close.elapsed(), 1000);
    EXPECT_TRUE(server.WaitForLine("disconnected"));
    WaitFor([] { return false; }, 300);
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

} // namespace
