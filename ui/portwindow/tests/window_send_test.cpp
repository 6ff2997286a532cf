// Sending from a port window: long sends handed over as the writer's queue drains, sends that
// follow each other, Enter, the limit, Disconnect in the middle, Send File, the send mode and
// line endings, and the remembered sends.

#include "ui/tests/port_pty.h"
#include "ui/tests/window_fixture.h"

#include "ui/app/Profile.h"
#include "ui/portwindow/SendQueue.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <unistd.h>

namespace {

using uitest::CReadPty;

QByteArray Pattern(int count, int seed) {
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        bytes.append(static_cast<char>((i * 7 + seed) % 251));
    }
    return bytes;
}

QString AsHex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ')).toUpper();
}

class SendTest : public WindowTest {
protected:
    void TearDown() override {
        CChildFrame::s_openFileDialogHook = nullptr;
        WindowTest::TearDown();
    }
    void Type(CChildFrame* frame, const QString& text) { Bar(frame)->SendTextBox()->setText(text); }
    static bool SendBusy(CChildFrame* frame) { return frame->GetSendQueue()->IsBusy(); }
};

TEST_F(SendTest, LongSendsGoOutWholeInOrderOneAfterTheOther) {
    CReadPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* frame = OpenWindow(pty.Path());
    Connect(frame);

    // Far more than the writer's queue holds, sent with Enter; a second send right behind it.
    const QByteArray first = Pattern(60000, 1);
    Type(frame, AsHex(first));
    FocusSendBox(frame);
    Key(Qt::Key_Return);
    ASSERT_TRUE(SendBusy(frame));
    EXPECT_TRUE(Bar(frame)->SendProgress()->isVisibleTo(Bar(frame)));
    EXPECT_TRUE(Bar(frame)->SendStatusLabel()->text().startsWith(QStringLiteral("Sending: ")))
        << Bar(frame)->SendStatusLabel()->text().toStdString();
    Type(frame, QStringLiteral("7E 7F"));
    EXPECT_EQ(Bar(frame)->SendTextBox()->text(), QStringLiteral("7E 7F"));
    // The first send's text is far over what the history keeps.
    EXPECT_EQ(Bar(frame)->SendHistoryList()->count(), 0);
    Bar(frame)->SendButton()->click();
    EXPECT_EQ(Bar(frame)->SendHistoryList()->count(), 1);
    EXPECT_EQ(Bar(frame)->SendHistoryList()->itemText(0), QStringLiteral("7E 7F"));

    ASSERT_TRUE(pty.ReadUntil(first.size() + 2));
    const QByteArray expected = first + QByteArray("\x7E\x7F");
    for (qsizetype i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(pty.received[i], expected[i]) << "at " << i;
    }
    EXPECT_EQ(pty.received.size(), expected.size());
    ASSERT_TRUE(WaitFor([&] { return !SendBusy(frame); }));
    EXPECT_FALSE(Bar(frame)->SendProgress()->isVisibleTo(Bar(frame)));
    EXPECT_EQ(Bar(frame)->SendStatusLabel()->text(), QStringLiteral("Sent 60,002 bytes"));
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

TEST_F(SendTest, SixtyFourKibibytesGoOutAndOneByteMoreIsRefusedWithTheLimit) {
    CReadPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* frame = OpenWindow(pty.Path());
    Connect(frame);

    const QByteArray tooMany = Pattern(65537, 3);
    Type(frame, AsHex(tooMany));
    Bar(frame)->SendButton()->click();
    ASSERT_EQ(m_boxes.size(), 1);
    EXPECT_EQ(FirstLine(m_boxes[0]), QStringLiteral("Too many bytes to send at once"));
    EXPECT_TRUE(m_boxes[0].contains(QStringLiteral("65,537 bytes"))) << m_boxes[0].toStdString();
    EXPECT_TRUE(m_boxes[0].contains(QStringLiteral("up to 65,536 (64 KiB)")));
    EXPECT_FALSE(SendBusy(frame));
    // The text stays for the user to shorten.
    EXPECT_EQ(Bar(frame)->SendTextBox()->text().size(), AsHex(tooMany).size());

    const QByteArray limit = tooMany.left(65536);
    Type(frame, AsHex(limit));
    Bar(frame)->SendButton()->click();
    ASSERT_TRUE(pty.ReadUntil(limit.size()));
    EXPECT_EQ(pty.received, limit);
    EXPECT_EQ(m_boxes.size(), 1);
}

TEST_F(SendTest, DisconnectDropsWhatWasNotSentAndSaysHowMuch) {
    // At 9600 baud 8000 bytes take over eight seconds: most are still waiting at the disconnect.
    CChildFrame* a = OpenWindow("vnull0");
    CChildFrame* b = OpenWindow("vnull1");
    Connect(b);
    Connect(a);
    Type(a, AsHex(QByteArray(8000, '\x55')));
    Bar(a)->SendButton()->click();
    ASSERT_TRUE(SendBusy(a));

    Bar(a)->ConnectButton()->click();
    EXPECT_FALSE(SendBusy(a));
    const QString status = Bar(a)->SendStatusLabel()->text();
    EXPECT_TRUE(status.startsWith(QStringLiteral("Send stopped: ")) &&
                status.endsWith(QStringLiteral(" of 8,000 bytes not sent")))
        << status.toStdString();
    const qsizetype dropped =
        QLocale(QLocale::English).toInt(status.section(QLatin1Char(' '), 2, 2));
    EXPECT_GT(dropped, 0);
    // What was dropped is really gone: after connecting again a new byte follows what had gone
    // out before the disconnect, and nothing of the rest.
    CKestrelDoc* far = b->GetDocument();
    Connect(a);
    Type(a, QStringLiteral("7E"));
    Bar(a)->SendButton()->click();
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<std::string> bytes = ByteTexts(far);
        return !bytes.empty() && bytes.back() == "7E ";
    }));
    const std::vector<std::string> arrived = ByteTexts(far);
    EXPECT_LE(static_cast<qsizetype>(std::count(arrived.begin(), arrived.end(), "55 ")),
              8000 - dropped);
}

TEST_F(SendTest, SendFileSendsAFileLargerThanTheLimitWithProgress) {
    CReadPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* frame = OpenWindow(pty.Path());
    EXPECT_FALSE(Bar(frame)->SendFileButton()->isEnabled()); // nothing to send to yet
    Connect(frame);
    ASSERT_TRUE(Bar(frame)->SendFileButton()->isEnabled());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image.bin"));
    const QByteArray content = Pattern(100 * 1024, 5);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }
    CChildFrame::s_openFileDialogHook = [&] { return path; };
    Bar(frame)->SendFileButton()->click();
    EXPECT_TRUE(SendBusy(frame));
    EXPECT_EQ(Bar(frame)->SendProgress()->maximum(), content.size());
    ASSERT_TRUE(pty.ReadUntil(content.size()));
    EXPECT_EQ(pty.received, content);

    // A file that cannot be read says so and sends nothing.
    CChildFrame::s_openFileDialogHook = [&] { return dir.filePath(QStringLiteral("none")); };
    Bar(frame)->SendFileButton()->click();
    ASSERT_EQ(m_boxes.size(), 1);
    EXPECT_EQ(FirstLine(m_boxes[0]), QStringLiteral("Unable to send file"));
}

TEST_F(SendTest, LineEndingsFollowTextSendsOnlyAndAreRememberedPerPort) {
    CReadPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* frame = OpenWindow(pty.Path());
    Connect(frame);
    QComboBox* endings = Bar(frame)->LineEndingList();
    EXPECT_EQ(endings->currentIndex(), int(PortSettingsBar::LineEndingNone));
    EXPECT_EQ(Bar(frame)->SendModeList()->currentText(), QStringLiteral("Hex"));
    EXPECT_FALSE(endings->isEnabled()); // hex: bytes are sent as typed
    Choose(Bar(frame)->SendModeList(), QStringLiteral("Text"));
    EXPECT_TRUE(endings->isEnabled());

    const struct {
        const char* ending;
        QByteArray sent;
    } cases[] = {{"No ending", "AT"}, {"CR", "AT\r"}, {"LF", "AT\n"}, {"CR LF", "AT\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        Choose(endings, QString::fromLatin1(c.ending));
        pty.received.clear();
        Type(frame, QStringLiteral("AT"));
        Bar(frame)->SendButton()->click();
        ASSERT_TRUE(pty.ReadUntil(c.sent.size()));
        EXPECT_EQ(pty.received, c.sent);
    }
    // In hex the choice adds nothing, and the grid's display does not choose the mode.
    Choose(Bar(frame)->SendModeList(), QStringLiteral("Hex"));
    frame->OnAsciiData();
    pty.received.clear();
    Type(frame, QStringLiteral("41"));
    Bar(frame)->SendButton()->click();
    ASSERT_TRUE(pty.ReadUntil(1));
    EXPECT_FALSE(pty.ReadUntil(2, 300));
    EXPECT_EQ(pty.received, QByteArray("A"));

    // The port's next window starts with its last choice; another port keeps the default.
    const std::string port = pty.Path();
    CloseWindow(frame);
    EXPECT_EQ(Bar(OpenWindow(port))->LineEndingList()->currentText(), QStringLiteral("CR LF"));
    EXPECT_EQ(Bar(OpenWindow("vnull1"))->LineEndingList()->currentIndex(),
              int(PortSettingsBar::LineEndingNone));
}

TEST_F(SendTest, SendBoxKeepsTheLastTwentyDifferentSendsOfItsPort) {
    CChildFrame* a = OpenWindow("vnull0");
    CChildFrame* b = OpenWindow("vnull1");
    Connect(b);
    Connect(a);
    for (int i = 0; i < 22; ++i) {
        Type(a, QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0')));
        Bar(a)->SendButton()->click();
    }
    Type(a, QStringLiteral("0a")); // sent again: moves to the top, not listed twice
    Bar(a)->SendButton()->click();
    QStringList expected{QStringLiteral("0a")};
    for (int i = 21; i >= 2; --i) {
        if (i != 10) {
            expected << QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0'));
        }
    }
    const auto items = [](CChildFrame* frame) {
        QStringList list;
        for (int i = 0; i < Bar(frame)->SendHistoryList()->count(); ++i) {
            list << Bar(frame)->SendHistoryList()->itemText(i);
        }
        return list;
    };
    EXPECT_EQ(items(a), expected);

    // Up and Down walk through them in the box.
    QLineEdit* box = Bar(a)->SendTextBox();
    box->setFocus();
    QTest::keyClick(Bar(a)->SendHistoryList(), Qt::Key_Down);
    EXPECT_EQ(box->text(), expected[1]);
    QTest::keyClick(Bar(a)->SendHistoryList(), Qt::Key_Down);
    EXPECT_EQ(box->text(), expected[2]);
    QTest::keyClick(Bar(a)->SendHistoryList(), Qt::Key_Up);
    EXPECT_EQ(box->text(), expected[1]);

    // Remembered for the port, and only for it.
    CloseWindow(a);
    EXPECT_EQ(items(OpenWindow("vnull0")), expected);
    EXPECT_TRUE(items(b).isEmpty());
}

} // namespace
