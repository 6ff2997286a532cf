// The port window's handlers on live ports: connect and disconnect, a port held elsewhere, the
// line settings, links, Send, Clear, a lost device and a text too long for the writer's queue.

#include "ui/tests/port_pty.h"
#include "ui/tests/window_fixture.h"

#include "platform/serial/Comm.h"
#include "platform/serial/virtual/VirtualPort.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using uitest::CPortPty;

// A pty slave held by another process with flock, as a terminal program holds its port.
class CForeignHolder {
public:
    explicit CForeignHolder(const std::string& path) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls from here on. The child's own copy of the release
            // pipe's write end would keep its read from ever seeing the end of the pipe.
            ::close(release[1]);
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char byte = 0;
        m_bHolding = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
    }
    ~CForeignHolder() { Release(); }
    CForeignHolder(const CForeignHolder&) = delete;
    CForeignHolder& operator=(const CForeignHolder&) = delete;

    bool IsHolding() const { return m_bHolding; }
    void Release() {
        if (m_pid > 0) {
            ::close(m_release);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_bHolding = false;
};

// This program's name as the system lists it (a forked copy carries the same).
QString ProgramName() {
    QFile comm(QStringLiteral("/proc/self/comm"));
    return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
}

using FrameTest = WindowTest;

TEST_F(FrameTest, ConnectAndDisconnectSwitchTheCaptionAndKeepTheTrace) {
    CChildFrame* frame = OpenWindow("vnull0");
    CKestrelDoc* doc = frame->GetDocument();
    EXPECT_EQ(Caption(frame), QStringLiteral("&Connect"));

    Connect(frame);
    EXPECT_TRUE(doc->m_port.connected);
    doc->AppendTraceCode(kestrel::trace::ReceivedByte(0x41));

    Bar(frame)->ConnectButton()->click();
    EXPECT_EQ(Caption(frame), QStringLiteral("&Connect"));
    EXPECT_FALSE(doc->m_port.connected);
    EXPECT_EQ(TraceTexts(doc),
              (std::vector<std::string>{"<CONNECTED 9600 8N1>", "41 ", "<DISCONNECTED>"}));

    Connect(frame); // a port can be connected again after a disconnect
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

TEST_F(FrameTest, PortHeldByAnotherProgramSaysUnableToOpenAndKeepsTheCaption) {
    CPortPty pty;
    ASSERT_FALSE(pty.Path().empty());
    struct Holder {
        const char* what;
        std::string port;
        std::function<std::function<void()>()> hold; // returns the release
        QString says;                                // the reason given below the text
    };
    const Holder holders[] = {
        {"vnull1 opened by another handle", "vnull1",
         [] {
             const HANDLE h = CreateFileA("vnull1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
             EXPECT_NE(h, INVALID_HANDLE_VALUE);
             return std::function<void()>([h] { CloseHandle(h); });
         },
         QStringLiteral("vnull1 is already open in this program")},
        {"pty locked by another process", pty.Path(),
         [&pty] {
             auto holder = std::make_shared<CForeignHolder>(pty.Path());
             EXPECT_TRUE(holder->IsHolding());
             return std::function<void()>([holder] { holder->Release(); });
         },
         // The holder is a copy of this test program, named with its process number.
         QString::fromStdString(pty.Path()) + QStringLiteral(" is in use by another program: ") +
             ProgramName() + QStringLiteral(" (process ")},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.what);
        m_boxes.clear();
        CChildFrame* frame = OpenWindow(h.port);
        const std::function<void()> release = h.hold();

        Bar(frame)->ConnectButton()->click();
        ASSERT_EQ(m_boxes.size(), 1);
        EXPECT_EQ(FirstLine(m_boxes[0]), QStringLiteral("Unable to open port"));
        EXPECT_TRUE(m_boxes[0].contains(h.says)) << m_boxes[0].toStdString();
        EXPECT_EQ(Caption(frame), QStringLiteral("&Connect"));
        EXPECT_FALSE(frame->GetDocument()->m_port.connected);

        release();
        Connect(frame); // the next click tries again
        CloseWindow(frame);
    }
}

// Stored values the lists do not offer (an edited profile) show as no selection. A Connect that
// then fails, at the open or at the settings, leaves them in the profile as they were.
TEST_F(FrameTest, FailedConnectKeepsTheStoredValuesTheListsCannotShow) {
    CPortPty held;
    CPortPty free;
    ASSERT_FALSE(held.Path().empty());
    ASSERT_FALSE(free.Path().empty());
    CForeignHolder holder(held.Path());
    ASSERT_TRUE(holder.IsHolding());
    const char* const keys[] = {"baud", "databits", "parity", "stopbits"};
    struct Case {
        std::string port;
        int stored[4];
        const char* box;
    } cases[] = {
        {held.Path(), {250000, 8, 7, 5}, "Unable to open port"},
        {free.Path(), {250000, 9, 2, 0}, "Unable to apply port settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        const std::string section = "recent." + c.port;
        for (int i = 0; i < 4; ++i) {
            g_pHost->WriteProfileInt(section, keys[i], c.stored[i]);
        }
        m_boxes.clear();
        CChildFrame* frame = OpenWindow(c.port);
        Bar(frame)->ConnectButton()->click();
        ASSERT_EQ(m_boxes.size(), 1);
        EXPECT_EQ(FirstLine(m_boxes[0]), QString::fromLatin1(c.box));
        EXPECT_FALSE(frame->GetDocument()->m_port.connected);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(g_pHost->GetProfileInt(section, keys[i], -1), c.stored[i]) << keys[i];
        }
        CloseWindow(frame);
        // Pty names come back: the next test that opens this one gets the usual settings.
        const int usual[4] = {9600, 8, 0, 0};
        for (int i = 0; i < 4; ++i) {
            g_pHost->WriteProfileInt(section, keys[i], usual[i]);
        }
    }
}

TEST_F(FrameTest, ChosenSettingsAreStoredSavedAndAppliedWhileConnected) {
    CChildFrame* frame = OpenWindow("vnull0");
    CKestrelDoc* doc = frame->GetDocument();
    Connect(frame);
    PortSettingsBar* bar = Bar(frame);

    struct Step {
        QComboBox* list;
        const char* text;
        const char* key;
        int stored;
        std::function<DWORD(const PortInfo&)> field;
        std::function<DWORD(const DCB&)> applied;
    };
    const auto baud = [](const PortInfo& p) { return p.baudRate; };
    const auto parity = [](const PortInfo& p) { return DWORD(p.parity); };
    const auto dataBits = [](const PortInfo& p) { return DWORD(p.byteSize); };
    const auto stopBits = [](const PortInfo& p) { return DWORD(p.stopBits); };
    const Step steps[] = {
        {bar->BaudList(), "19200", "baud", 19200, baud, [](const DCB& d) { return d.BaudRate; }},
        {bar->ParityList(), "Even", "parity", 2, parity,
         [](const DCB& d) { return DWORD(d.Parity); }},
        {bar->ParityList(), "Odd", "parity", 1, parity,
         [](const DCB& d) { return DWORD(d.Parity); }},
        {bar->DataBitsList(), "7", "databits", 7, dataBits,
         [](const DCB& d) { return DWORD(d.ByteSize); }},
        // 1.5 stop bits exist only with 5 data bits on a UART.
        {bar->DataBitsList(), "5", "databits", 5, dataBits,
         [](const DCB& d) { return DWORD(d.ByteSize); }},
        {bar->StopBitsList(), "1.5", "stopbits", 1, stopBits,
         [](const DCB& d) { return DWORD(d.StopBits); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text);
        Choose(step.list, QString::fromLatin1(step.text));
        EXPECT_EQ(step.field(doc->m_port), DWORD(step.stored));
        EXPECT_EQ(g_pHost->GetProfileInt("recent.vnull0", step.key, -1), step.stored);
        ASSERT_TRUE(doc->m_port.connected);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(doc->m_port.hPort, &dcb));
        EXPECT_EQ(step.applied(dcb), DWORD(step.stored));
    }
    // Every change saves all four settings.
    EXPECT_EQ(g_pHost->GetProfileInt("recent.vnull0", "baud", -1), 19200);
    EXPECT_EQ(g_pHost->GetProfileInt("recent.vnull0", "parity", -1), 1);
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();

    // A combination the port refuses (1.5 stop bits with 8 data bits) is still stored and saved,
    // and the port is disconnected instead of running with half the settings.
    Choose(bar->DataBitsList(), QStringLiteral("8"));
    ASSERT_EQ(m_boxes.size(), 1);
    EXPECT_EQ(m_boxes[0],
              QStringLiteral("Unable to apply port settings\n\nvnull0: the driver refused "
                             "1.5 stop bits with 8 data bits.\nLinux has 1.5 stop bits "
                             "only with 5 data bits: choose 1 or 2 stop bits, or 5 data "
                             "bits."));
    EXPECT_EQ(Caption(frame), QStringLiteral("&Connect"));
    EXPECT_FALSE(doc->m_port.connected);
    EXPECT_EQ(g_pHost->GetProfileInt("recent.vnull0", "databits", -1), 8);

    // Not connected: stored and saved, applied at the next connect.
    Choose(bar->BaudList(), QStringLiteral("57600"));
    Choose(bar->StopBitsList(), QStringLiteral("2"));
    EXPECT_EQ(g_pHost->GetProfileInt("recent.vnull0", "baud", -1), 57600);
    Connect(frame);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(doc->m_port.hPort, &dcb));
    EXPECT_EQ(dcb.BaudRate, 57600u);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
}

TEST_F(FrameTest, LinkChoicesFollowTheOpenPorts) {
    CChildFrame* a = OpenWindow("vnull0");
    CChildFrame* b = OpenWindow("vnull1");
    CKestrelDoc* docA = a->GetDocument();
    CKestrelDoc* docB = b->GetDocument();
    QComboBox* link = Bar(a)->LinkList();
    // The ports the main frame would list: one open, one without a window.
    PortSettingsBar::AddListItem(link, QStringLiteral("vnull1"));
    PortSettingsBar::AddListItem(link, QStringLiteral("ttyGONE"));
    const auto linkOf = [](CKestrelDoc* doc) -> CKestrelDoc* {
        CCriticalSectionLock lock(g_linkLock);
        const auto it = g_portLinks.find(doc);
        return it == g_portLinks.end() ? nullptr : it->second;
    };
    const QString refused =
        QStringLiteral("Link to port is not active, select from the port bar on the left");

    struct Step {
        const char* choice;
        CKestrelDoc* target;
        bool message;
    };
    const Step steps[] = {
        {"None", nullptr, false},   // no link to remove: nothing changes
        {"vnull1", docB, false},    // linked one way
        {"ttyGONE", nullptr, true}, // refused: back to "None", the earlier link gone too
        {"vnull1", docB, false},    {"None", nullptr, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.choice);
        m_boxes.clear();
        Choose(link, QString::fromLatin1(step.choice));
        EXPECT_EQ(linkOf(docA), step.target);
        EXPECT_EQ(linkOf(docB), nullptr);
        EXPECT_EQ(m_boxes, step.message ? QStringList{refused} : QStringList{});
        EXPECT_EQ(link->currentText(),
                  step.message ? QStringLiteral("None") : QString::fromLatin1(step.choice));
    }

    // Closing the target resets the source's list.
    Choose(link, QStringLiteral("vnull1"));
    CloseWindow(b);
    EXPECT_EQ(linkOf(docA), nullptr);
    EXPECT_EQ(link->currentText(), QStringLiteral("None"));
}

TEST_F(FrameTest, SendQueuesTheParsedBytesOrNothing) {
    CChildFrame* a = OpenWindow("vnull0");
    CChildFrame* b = OpenWindow("vnull1");
    Connect(a);
    Connect(b);
    CKestrelDoc* far = b->GetDocument();
    const std::string marker = "7E ";

    struct SendCase {
        bool ascii;
        const char* text;
        std::vector<std::string> arrives; // empty with a message: "'<text>' is not hex: ..."
        bool invalid;
    };
    const SendCase cases[] = {
        {false, "01 02", {"01 ", "02 "}, false},
        {false, ", ,01,,", {"01 "}, false},
        {false, "", {}, false},
        {false, "  ,,", {}, false},
        {false, "1", {}, true},
        {false, "0G", {}, true},
        {false, "01 0", {}, true},
        {false, "0A 0B,0C", {"0A ", "0B ", "0C "}, false},
        {false, "0A0B0C", {"0A ", "0B ", "0C "}, false},
        {false, "a b", {}, true},
        {true, "A B", {"41 ", "20 ", "42 "}, false},
        {true, "0G", {"30 ", "47 "}, false},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(std::string(c.ascii ? "text '" : "hex '") + c.text + "'");
        m_boxes.clear();
        far->ClearTrace();
        Choose(Bar(a)->SendModeList(), c.ascii ? QStringLiteral("Text") : QStringLiteral("Hex"));
        Bar(a)->SendTextBox()->setText(QString::fromLatin1(c.text));
        Bar(a)->SendButton()->click();
        ASSERT_EQ(m_boxes.size(), c.invalid ? 1 : 0);
        if (c.invalid) {
            EXPECT_TRUE(m_boxes[0].startsWith(QStringLiteral("'%1' is not hex: ").arg(c.text)))
                << m_boxes[0].toStdString();
        }
        // A byte sent behind the case shows when everything the case sent has arrived.
        ASSERT_TRUE(a->GetDocument()->QueueWriteRequest(REQ_BYTE, 0x7E));
        ASSERT_TRUE(WaitFor([&] {
            const std::vector<std::string> bytes = ByteTexts(far);
            return !bytes.empty() && bytes.back() == marker;
        }));
        std::vector<std::string> expected = c.arrives;
        expected.push_back(marker);
        EXPECT_EQ(ByteTexts(far), expected);
    }
}

TEST_F(FrameTest, SendWhileNotConnectedQueuesNothingButStillValidates) {
    CChildFrame* a = OpenWindow("vnull0");
    CChildFrame* b = OpenWindow("vnull1");
    Connect(b);
    Bar(a)->SendTextBox()->setText(QStringLiteral("41 42"));
    Bar(a)->SendButton()->click();
    EXPECT_TRUE(m_boxes.isEmpty());
    Bar(a)->SendTextBox()->setText(QStringLiteral("41 4"));
    Bar(a)->SendButton()->click();
    ASSERT_EQ(m_boxes.size(), 1);
    EXPECT_TRUE(m_boxes[0].startsWith(QStringLiteral("'41 4' is not hex: '4' at position 4")))
        << m_boxes[0].toStdString();

    // Nothing was held back for later either: after connecting only the new byte arrives.
    Connect(a);
    Bar(a)->SendTextBox()->setText(QStringLiteral("7E"));
    Bar(a)->SendButton()->click();
    CKestrelDoc* far = b->GetDocument();
    ASSERT_TRUE(WaitFor([&] { return !ByteTexts(far).empty(); }));
    EXPECT_EQ(ByteTexts(far), std::vector<std::string>{"7E "});
}

TEST_F(FrameTest, ClearWhileConnectedRestartsAtTheFirstCell) {
    // A pty has no modem lines, so nothing but the connect's marker and the bytes written here
    // reaches the trace.
    CPortPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* frame = OpenWindow(pty.Path());
    Connect(frame);
    CKestrelDoc* doc = frame->GetDocument();
    CKestrelView* view = frame->GetView();
    ASSERT_TRUE(pty.Write("ABC"));
    ASSERT_TRUE(WaitFor([&] { return doc->GetTraceCount() == 4; }));
    view->OnTimer();
    ASSERT_EQ(view->model()->rowCount(), 1);

    Bar(frame)->ClearButton()->click();
    EXPECT_EQ(doc->GetTraceCount(), 0u);
    EXPECT_EQ(view->model()->rowCount(), 0);
    EXPECT_EQ(view->LastShown(), -1);
    EXPECT_TRUE(doc->m_port.connected);

    ASSERT_TRUE(pty.Write("D"));
    ASSERT_TRUE(WaitFor([&] { return doc->GetTraceCount() == 1; }));
    view->OnTimer();
    EXPECT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(view->model()->index(0, 0).data().toString(), QStringLiteral("44 "));
    EXPECT_EQ(view->model()->index(0, 1).data().toString(), QString());
}

TEST_F(FrameTest, ModemChecksFollowTheLinesStayReadOnlyAndClearAtDisconnect) {
    CChildFrame* a = OpenWindow("vnull0");
    CChildFrame* b = OpenWindow("vnull1");
    const auto checked = [&](int id) {
        return static_cast<QAbstractButton*>(Bar(a)->Control(id))->isChecked();
    };
    for (int id : {PortSettingsBar::IDC_CTS, PortSettingsBar::IDC_DSR, PortSettingsBar::IDC_RING,
                   PortSettingsBar::IDC_RLSD}) {
        QWidget* box = Bar(a)->Control(id);
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isEnabled());
        EXPECT_FALSE(checked(id));
        // Read-only, yet drawn in the colours of an enabled box rather than grey on grey.
        const QPalette& palette = box->palette();
        EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::WindowText),
                  palette.color(QPalette::Active, QPalette::WindowText));
        EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::Base),
                  palette.color(QPalette::Active, QPalette::Base));
    }
    Connect(b); // the far end raises RTS and DTR: CTS and DSR (and carrier) on this end
    Connect(a);
    ASSERT_TRUE(WaitFor(
        [&] { return checked(PortSettingsBar::IDC_CTS) && checked(PortSettingsBar::IDC_DSR); }));
    EXPECT_FALSE(checked(PortSettingsBar::IDC_RING));
    kestrel::vnull::SetRing(0, true);
    EXPECT_TRUE(WaitFor([&] { return checked(PortSettingsBar::IDC_RING); }));
    kestrel::vnull::SetRing(0, false);
    EXPECT_TRUE(WaitFor([&] { return !checked(PortSettingsBar::IDC_RING); }));

    // A disconnected port shows no line state at all, not the last one it saw.
    Bar(a)->ConnectButton()->click();
    for (int id : {PortSettingsBar::IDC_CTS, PortSettingsBar::IDC_DSR, PortSettingsBar::IDC_RING,
                   PortSettingsBar::IDC_RLSD}) {
        EXPECT_FALSE(checked(id)) << id;
    }
}

TEST_F(FrameTest, LinkedWindowsShowWhatIsPassedOn) {
    CPortPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* source = OpenWindow(pty.Path());
    CChildFrame* target = OpenWindow("vnull0");
    CChildFrame* far = OpenWindow("vnull1");
    Connect(far);
    Connect(target);
    Connect(source);
    PortSettingsBar::AddListItem(Bar(source)->LinkList(), QStringLiteral("vnull0"));
    Choose(Bar(source)->LinkList(), QStringLiteral("vnull0"));

    ASSERT_TRUE(pty.Write("AB"));
    ASSERT_TRUE(WaitFor([&] { return ByteTexts(far->GetDocument()).size() == 2; }));
    const struct {
        CChildFrame* frame;
        QStringList shown;
    } expected[] = {
        {source, {QStringLiteral("41 "), QStringLiteral("42 ")}},
        {target, {QStringLiteral("(41) "), QStringLiteral("(42) ")}},
        {far, {QStringLiteral("41 "), QStringLiteral("42 ")}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.frame->GetDocument()->m_portName);
        e.frame->GetView()->OnTimer();
        // The grid in entry order, without the line events the vnull ends raise at connect.
        const QAbstractItemModel* model = e.frame->GetView()->model();
        QStringList shown;
        for (int i = 0; i <= e.frame->GetView()->LastShown(); ++i) {
            const QString text = model->index(i / 16, i % 16).data().toString();
            if (!text.startsWith(QLatin1Char('<'))) {
                shown << text;
            }
        }
        EXPECT_EQ(shown, e.shown);
    }
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

TEST_F(FrameTest, LostDeviceDisconnectsAndKeepsTheGrid) {
    CPortPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* frame = OpenWindow(pty.Path());
    CKestrelDoc* doc = frame->GetDocument();
    doc->SetTraceMarkers(false); // the bytes alone: markers are tested in the grid's tests
    Connect(frame);
    ASSERT_TRUE(pty.Write("12"));
    ASSERT_TRUE(WaitFor([&] { return doc->GetTraceCount() == 2; }));
    frame->GetView()->OnTimer();

    pty.CloseMaster();
    // Told on the window's own banner, not in a box that would hold up every other window.
    const QLabel* banner = frame->GetLostBanner();
    ASSERT_TRUE(WaitFor([&] { return !banner->isHidden(); }));
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
    EXPECT_EQ(FirstLine(banner->text()), QStringLiteral("Lost connection to port"));
    EXPECT_TRUE(banner->text().contains(QString::fromStdString(pty.Path())))
        << banner->text().toStdString();
    EXPECT_EQ(Caption(frame), QStringLiteral("&Connect"));
    EXPECT_FALSE(doc->m_port.connected);
    const QAbstractItemModel* model = frame->GetView()->model();
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->index(0, 0).data().toString(), QStringLiteral("31 "));
    EXPECT_EQ(model->index(0, 1).data().toString(), QStringLiteral("32 "));
    frame->GetView()->OnTimer();
    EXPECT_EQ(model->rowCount(), 1);
}

} // namespace
