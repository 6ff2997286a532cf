// A port window at the bench: Enter where the keyboard really is (in both send modes, from the
// Send box and from its opened list of earlier sends), the hex fault that says where, what each
// port remembers of its sending and flow control, Cancel, the size the history keeps, and the
// control lines (DTR and RTS toggles, Break, handshake) seen at the far end of the virtual pair.

#include "ui/tests/port_pty.h"
#include "ui/tests/window_fixture.h"

#include "ui/app/Profile.h"
#include "ui/portwindow/SendQueue.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QSpinBox>
#include <QToolButton>

#include <algorithm>

namespace {

using uitest::CReadPty;

// Fixture helpers that read a window's settings bar, so each test checks what the controls show
// rather than internal state.
class BenchTest : public WindowTest {
protected:
    // Collects the Send history list's entries in list order; the newest send comes first, as the
    // five-entry check further down expects.
    static QStringList History(CChildFrame* frame) {
        QStringList items;
        for (int i = 0; i < Bar(frame)->SendHistoryList()->count(); ++i) {
            items << Bar(frame)->SendHistoryList()->itemText(i);
        }
        return items;
    }
    // Reads a check box on another window's bar; the tests use it for the far end's modem-line
    // indicators (CTS, DSR).
    static bool Checked(CChildFrame* frame, int id) {
        return qobject_cast<QCheckBox*>(Bar(frame)->Control(id))->isChecked();
    }
};

TEST_F(BenchTest, EnterSendsFromWhereTheKeyboardIsInBothModes) {
    CReadPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* frame = OpenWindow(pty.Path());
    Connect(frame);
    // With CR LF chosen, the Text cases must end in "\r\n", while the Hex cases send only the
    // parsed bytes ("41 42" gives "AB").
    Choose(Bar(frame)->LineEndingList(), QStringLiteral("CR LF"));
    // The keys reach the list around the Send box's text field, never the field itself.
    ASSERT_EQ(FocusSendBox(frame), Bar(frame)->SendHistoryList());

    const struct {
        const char* mode;
        const char* typed;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QByteArray sent;
    } cases[] = {
        {"Hex", "41 42", Qt::Key_Return, Qt::NoModifier, "AB"},
        {"Hex", "43", Qt::Key_Enter, Qt::KeypadModifier, "C"},
        // What was typed, not an earlier send that begins with it.
        {"Hex", "41", Qt::Key_Return, Qt::NoModifier, "A"},
        {"Text", "hi", Qt::Key_Return, Qt::NoModifier, "hi\r\n"},
        {"Text", "ok", Qt::Key_Enter, Qt::KeypadModifier, "ok\r\n"},
    };
    // Each case switches the mode, clears the box, types through simulated keys and presses the
    // given key, so the keystrokes take the real focus path.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " '" + c.typed + "'");
        Choose(Bar(frame)->SendModeList(), QString::fromLatin1(c.mode));
        // Choosing the mode may move the focus, so the Send box is focused again before typing.
        FocusSendBox(frame);
        Bar(frame)->SendTextBox()->clear();
        Keys(QString::fromLatin1(c.typed));
        ASSERT_EQ(Bar(frame)->SendTextBox()->text(), QString::fromLatin1(c.typed));
        // Cleared so that ReadUntil counts only this case's bytes.
        pty.received.clear();
        Key(c.key, c.modifiers);
        // The second read asks for one byte more within 300 ms; for "hi\r\n" (4 bytes), a fifth
        // byte would mean the send went out twice.
        ASSERT_TRUE(pty.ReadUntil(c.sent.size(), 5000)) << pty.received.toStdString();
        // Once, not twice.
        EXPECT_FALSE(pty.ReadUntil(c.sent.size() + 1, 300));
        EXPECT_EQ(pty.received, c.sent);
    }
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();

    // Enter in the opened list sends the send chosen there, and the box shows it.
    QComboBox* history = Bar(frame)->SendHistoryList();
    // Five sends give five entries, newest first; "41" and "41 42" stay separate because each
    // entry is the whole typed text.
    ASSERT_EQ(History(frame), (QStringList{"ok", "hi", "41", "43", "41 42"}));
    FocusSendBox(frame);
    // Opens the popup and waits until its view holds the focus; only then does Return reach the
    // list rather than the box.
    history->showPopup();
    ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == history->view(); }));
    // Row 1 is "hi"; Text mode from the last case still applies, so 4 bytes arrive: "hi" plus CR
    // LF.
    history->view()->setCurrentIndex(history->model()->index(1, 0));
    pty.received.clear();
    Key(Qt::Key_Return);
    ASSERT_TRUE(pty.ReadUntil(4, 5000));
    EXPECT_EQ(pty.received, QByteArray("hi\r\n"));
    EXPECT_FALSE(history->view()->isVisible());
    EXPECT_EQ(Bar(frame)->SendTextBox()->text(), QStringLiteral("hi"));
}

// The message counts characters from 1, while the selection counts from 0: 'G' at position 5 gives
// selectionStart 4, one character marked.
TEST_F(BenchTest, AHexFaultSaysWhereAndKeepsTheTextMarked) {
    CChildFrame* frame = OpenWindow("vnull0");
    const struct {
        const char* text;
        const char* message;
        int marked;
    } cases[] = {
        {"hello", "'hello' is not hex: 'h' at position 1. Choose Text to send it as typed", 0},
        {"41 4G", "'41 4G' is not hex: 'G' at position 5. Choose Text to send it as typed", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared per case so the comparison sees only this case's message.
        m_boxes.clear();
        FocusSendBox(frame);
        Bar(frame)->SendTextBox()->setText(QString::fromLatin1(c.text));
        Key(Qt::Key_Return);
        EXPECT_EQ(m_boxes, QStringList{QString::fromLatin1(c.message)});
        EXPECT_EQ(Bar(frame)->SendTextBox()->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(Bar(frame)->SendTextBox()->selectionStart(), c.marked);
        EXPECT_EQ(Bar(frame)->SendTextBox()->selectedText().size(), 1);
    }
    // A send refused as bad hex is never entered in the history.
    EXPECT_TRUE(History(frame).isEmpty());
}

// The settings are kept per port name: reopening vnull0 brings them back, while vnull1, never
// changed, shows the defaults.
TEST_F(BenchTest, EachPortRemembersItsSendModeEndingDelaysAndFlowControl) {
    CChildFrame* frame = OpenWindow("vnull0");
    PortSettingsBar* bar = Bar(frame);
    Choose(bar->SendModeList(), QStringLiteral("Text"));
    Choose(bar->LineEndingList(), QStringLiteral("CR"));
    bar->CharDelayBox()->setValue(5);
    bar->LineDelayBox()->setValue(250);
    Choose(bar->FlowList(), QStringLiteral("XON/XOFF"));
    EXPECT_EQ(frame->GetSendQueue()->CharDelayMs(), 5);
    EXPECT_EQ(frame->GetSendQueue()->LineDelayMs(), 250);
    EXPECT_EQ(frame->GetDocument()->Settings().flowControl, FLOW_XONXOFF);
    // Closing the window is what the reopen below must recover from; the values are read from the
    // new window's bar and send queue.
    CloseWindow(frame);

    // The five settings as the reopened window presents them, in the order of the expected lists
    // below.
    const auto shown = [](CChildFrame* window) {
        PortSettingsBar* b = Bar(window);
        return QStringList{b->SendModeList()->currentText(), b->LineEndingList()->currentText(),
                           QString::number(window->GetSendQueue()->CharDelayMs()),
                           QString::number(window->GetSendQueue()->LineDelayMs()),
                           b->FlowList()->currentText()};
    };
    CChildFrame* again = OpenWindow("vnull0");
    EXPECT_EQ(shown(again), (QStringList{"Text", "CR", "5", "250", "XON/XOFF"}));
    EXPECT_EQ(Bar(again)->CharDelayBox()->value(), 5);
    EXPECT_EQ(again->GetDocument()->Settings().flowControl, FLOW_XONXOFF);
    EXPECT_TRUE(Bar(again)->LineEndingList()->isEnabled());
    // vnull1 was never touched, so it shows Hex, No ending, zero delays and no flow control.
    EXPECT_EQ(shown(OpenWindow("vnull1")), (QStringList{"Hex", "No ending", "0", "0", "None"}));
}

// With a 1000 ms character delay, six bytes and an early Cancel, only "A" goes out, leaving 5 of 6
// unsent for the status text.
TEST_F(BenchTest, CancelDropsWhatIsNotHandedOverAndSaysHowMuch) {
    CReadPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* frame = OpenWindow(pty.Path());
    Connect(frame);
    // A character delay holds all but the first byte back.
    Bar(frame)->CharDelayBox()->setValue(1000);
    Bar(frame)->SendTextBox()->setText(QStringLiteral("41 42 43 44 45 46"));
    Bar(frame)->SendButton()->click();
    // Busy right after the click because the five remaining bytes are still waiting out the delay.
    ASSERT_TRUE(frame->GetSendQueue()->IsBusy());
    QPushButton* cancel = Bar(frame)->CancelSendButton();
    ASSERT_TRUE(cancel->isVisibleTo(Bar(frame)));
    cancel->click();
    EXPECT_FALSE(frame->GetSendQueue()->IsBusy());
    EXPECT_EQ(Bar(frame)->SendStatusLabel()->text(),
              QStringLiteral("Send cancelled: 5 of 6 bytes not sent"));
    EXPECT_FALSE(cancel->isVisibleTo(Bar(frame)));
    EXPECT_FALSE(Bar(frame)->SendProgress()->isVisibleTo(Bar(frame)));
    // One byte arrives and no second one within 1500 ms, longer than the 1000 ms delay, so the
    // held bytes were dropped and not just delayed.
    ASSERT_TRUE(pty.ReadUntil(1));
    EXPECT_FALSE(pty.ReadUntil(2, 1500));
    EXPECT_EQ(pty.received, QByteArray("A"));
}

// kept has exactly kMaxHistoryText characters and tooLong one more; both reach the pty in order,
// but only kept enters the history.
TEST_F(BenchTest, HistoryKeepsSendsUpToOneKibibyteAndSendsLongerOnes) {
    CReadPty pty;
    ASSERT_FALSE(pty.Path().empty());
    CChildFrame* frame = OpenWindow(pty.Path());
    Connect(frame);
    Choose(Bar(frame)->SendModeList(), QStringLiteral("Text"));
    const QString kept(int(CChildFrame::kMaxHistoryText), QLatin1Char('k'));
    const QString tooLong(int(CChildFrame::kMaxHistoryText) + 1, QLatin1Char('x'));
    // The profile section is "recent." followed by the port path, holding history entries as
    // Send1, Send2 and so on.
    const QString section = QStringLiteral("recent.") + QString::fromStdString(pty.Path());
    for (const QString& text : {kept, tooLong}) {
        Bar(frame)->SendTextBox()->setText(text);
        Bar(frame)->SendButton()->click();
    }
    ASSERT_TRUE(pty.ReadUntil(kept.size() + tooLong.size()));
    EXPECT_EQ(pty.received, (kept + tooLong).toLatin1());
    EXPECT_EQ(History(frame), QStringList{kept});
    // Send1 holds the kept text; an empty Send2 shows the long text was not saved.
    EXPECT_EQ(CProfile().GetString(section, QStringLiteral("Send1")), kept);
    EXPECT_TRUE(CProfile().GetString(section, QStringLiteral("Send2")).isEmpty());
    // The long text stays in the box, to be sent again or changed.
    EXPECT_EQ(Bar(frame)->SendTextBox()->text(), tooLong);
}

// Before Connect the DTR, RTS and Break controls are disabled because there are no lines to drive.
TEST_F(BenchTest, ControlLinesShowTheLinesSetThemAndStandAsideForHandshake) {
    CChildFrame* a = OpenWindow("vnull0");
    CChildFrame* b = OpenWindow("vnull1");
    PortSettingsBar* bar = Bar(a);
    for (QWidget* control :
         std::initializer_list<QWidget*>{bar->DtrBox(), bar->RtsBox(), bar->BreakButton()}) {
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    }
    // b connects first so that it is already watching its modem lines when a raises DTR and RTS.
    Connect(b);
    Connect(a);
    // Connect raises both lines; the far end sees them as CTS, DSR and carrier.
    EXPECT_TRUE(bar->DtrBox()->isChecked() && bar->RtsBox()->isChecked());
    EXPECT_TRUE(bar->DtrBox()->isEnabled() && bar->RtsBox()->isEnabled());
    // a's RTS appears at b as CTS, and a's DTR as DSR, which the toggles below check one at a
    // time.
    ASSERT_TRUE(WaitFor([&] {
        return Checked(b, PortSettingsBar::IDC_CTS) && Checked(b, PortSettingsBar::IDC_DSR);
    }));

    // Each click flips the document's line state and the check box together; b's indicator follows
    // after a delay, hence WaitFor.
    bar->RtsBox()->click();
    EXPECT_FALSE(a->GetDocument()->RtsState());
    EXPECT_FALSE(bar->RtsBox()->isChecked());
    EXPECT_TRUE(WaitFor([&] { return !Checked(b, PortSettingsBar::IDC_CTS); }));
    bar->DtrBox()->click();
    EXPECT_FALSE(a->GetDocument()->DtrState());
    EXPECT_TRUE(WaitFor([&] { return !Checked(b, PortSettingsBar::IDC_DSR); }));
    bar->RtsBox()->click();
    EXPECT_TRUE(a->GetDocument()->RtsState());
    EXPECT_TRUE(WaitFor([&] { return Checked(b, PortSettingsBar::IDC_CTS); }));

    // A line under handshake is the driver's: its toggle is disabled and says why.
    const struct {
        const char* flow;
        bool dtrFree;
        bool rtsFree;
    } flows[] = {{"RTS/CTS", true, false},
                 {"DSR/DTR", false, true},
                 {"XON/XOFF", true, true},
                 {"None", true, true}};
    // RTS/CTS hands RTS to the driver and DSR/DTR hands it DTR; XON/XOFF and None leave both lines
    // to the toggles.
    for (const auto& f : flows) {
        SCOPED_TRACE(f.flow);
        Choose(bar->FlowList(), QString::fromLatin1(f.flow));
        // The caption shows the window still connected: changing the flow setting applies it on
        // the open port without disconnecting.
        ASSERT_EQ(Caption(a), QStringLiteral("Dis&connect")) << m_boxes.join('|').toStdString();
        EXPECT_EQ(bar->DtrBox()->isEnabled(), f.dtrFree);
        EXPECT_EQ(bar->RtsBox()->isEnabled(), f.rtsFree);
        // The tooltip mentions flow control exactly when the toggle is disabled.
        for (QCheckBox* box : {bar->DtrBox(), bar->RtsBox()}) {
            EXPECT_EQ(box->toolTip().contains(QStringLiteral("flow control")), !box->isEnabled())
                << box->toolTip().toStdString();
        }
    }

    // Break reaches the far end as a break.
    b->GetDocument()->ClearTrace();
    // b's trace was cleared just before, so a "<BRK>" entry found there can only come from this
    // click.
    bar->BreakButton()->click();
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<std::string> texts = TraceTexts(b->GetDocument());
        return std::find(texts.begin(), texts.end(), "<BRK>") != texts.end();
    }));

    // Clicking the button while connected disconnects, which disables the line controls and clears
    // both checks.
    bar->ConnectButton()->click();
    EXPECT_FALSE(bar->DtrBox()->isEnabled() || bar->RtsBox()->isEnabled() ||
                 bar->BreakButton()->isEnabled());
    EXPECT_FALSE(bar->DtrBox()->isChecked() || bar->RtsBox()->isChecked());
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

// Show Sent is set for a alone; a's own sends then enter its trace in parentheses, as "(41) ",
// while b's setting stays off.
TEST_F(BenchTest, ShowSentEntersTheWindowsOwnSendsInItsTrace) {
    CChildFrame* a = OpenWindow("vnull0");
    CChildFrame* b = OpenWindow("vnull1");
    Connect(b);
    Connect(a);
    EXPECT_FALSE(a->IsShowSent());
    a->OnShowSent();
    EXPECT_TRUE(a->IsShowSent());
    EXPECT_FALSE(b->IsShowSent());
    // Cleared so the connect events do not count and the byte entries must match exactly.
    a->GetDocument()->ClearTrace();
    Bar(a)->SendTextBox()->setText(QStringLiteral("41 42"));
    Bar(a)->SendButton()->click();
    EXPECT_TRUE(WaitFor([&] {
        return ByteTexts(a->GetDocument()) == std::vector<std::string>{"(41) ", "(42) "};
    })) << ::testing::PrintToString(TraceTexts(a->GetDocument()));
}

} // namespace
