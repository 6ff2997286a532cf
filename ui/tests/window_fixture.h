#pragma once
// Shared set-up of the port-window tests: port windows made the way the document template makes
// them, the message boxes recorded instead of shown, and a wait that keeps the event loop running
// until a condition holds.

#include "engine/KestrelDoc.h"
#include "tests/support/QtWait.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/portwindow/PortSettingsBar.h"
#include "ui/app/QtHost.h"
#include "ui/traceview/kestrelView.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStringList>
#include <QTest>

#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

// Runs the event loop until pred() holds or the deadline passes; returns pred().
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000) {
    return kestrel::test::WaitProcessingEvents(pred, timeoutMs);
}

// gtest's printer for the texts of the window.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

inline std::vector<std::string> TraceTexts(CKestrelDoc* doc) {
    std::vector<std::string> texts;
    const DWORD count = doc->GetTraceCount();
    for (DWORD i = 0; i < count; ++i) {
        texts.push_back(doc->GetTraceEntry(i));
    }
    return texts;
}

// The trace without its line events: a pair of ports that connect raise each other's lines, and
// those entries arrive at times of their own.
inline std::vector<std::string> ByteTexts(CKestrelDoc* doc) {
    std::vector<std::string> texts = TraceTexts(doc);
    std::erase_if(texts, [](const std::string& t) { return t.starts_with('<'); });
    return texts;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        CQtHost::SetMessageBoxOwnerHook([this](const QString& text, QWidget* owner) {
            m_boxes.append(text);
            m_owners.append(owner);
        });
        // Each test starts from an empty profile: what one test chose for a port (its line
        // settings, send mode, delays) must not reach the next, and pty names come back.
        {
            QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                               QStringLiteral("Vel-Mora"), QStringLiteral("kestrel"));
            settings.clear();
        }
        // The two ends of the virtual cable start matched: with settings that differ, every
        // byte would arrive as a line error.
        for (const char* port : {"vnull0", "vnull1"}) {
            const std::string section = std::string("recent.") + port;
            g_pHost->WriteProfileInt(section, "baud", 9600);
            g_pHost->WriteProfileInt(section, "databits", 8);
            g_pHost->WriteProfileInt(section, "parity", 0);
            g_pHost->WriteProfileInt(section, "stopbits", 0);
        }
    }

    void TearDown() override {
        for (const QPointer<CChildFrame>& frame : m_frames) {
            if (frame) {
                frame->close();
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        CQtHost::SetMessageBoxHook(nullptr);
        CChildFrame::s_saveDialogHook = nullptr;
        CChildFrame::s_printDialogHook = nullptr;
    }

    // A port window as the document template makes it.
    CChildFrame* OpenWindow(const std::string& portName) {
        auto* doc = new CKestrelDoc(portName);
        auto* frame = new CChildFrame(doc);
        EXPECT_TRUE(doc->OnNewDocument());
        frame->setWindowTitle(QStringLiteral("Kestrel%1").arg(m_frames.size() + 1));
        frame->resize(640, 420);
        frame->show();
        frame->OnInitialUpdate();
        m_frames.append(frame);
        return frame;
    }

    void CloseWindow(CChildFrame* frame) {
        frame->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static PortSettingsBar* Bar(CChildFrame* frame) { return frame->GetSettingsBar(); }
    static QString Caption(CChildFrame* frame) { return Bar(frame)->ConnectButton()->text(); }

    // Chooses an item of a list as the user would: selection, then the list's notification.
    static void Choose(QComboBox* list, const QString& text) {
        const int index = list->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
        ASSERT_GE(index, 0) << text.toStdString();
        list->setCurrentIndex(index);
        emit list->activated(index);
    }

    void Connect(CChildFrame* frame) {
        ASSERT_EQ(Caption(frame), QStringLiteral("&Connect"));
        Bar(frame)->ConnectButton()->click();
        ASSERT_EQ(Caption(frame), QStringLiteral("Dis&connect")) << m_boxes.join('|').toStdString();
    }

    static QString FirstLine(const QString& text) { return text.section(QLatin1Char('\n'), 0, 0); }

    // The window made active with the keyboard in its Send box, as after a click into it;
    // returns the widget that the keys now reach.
    static QWidget* FocusSendBox(CChildFrame* frame) {
        QApplication::setActiveWindow(frame);
        EXPECT_TRUE(QTest::qWaitForWindowActive(frame));
        Bar(frame)->SendTextBox()->setFocus();
        return QApplication::focusWidget();
    }
    // Keys as the keyboard gives them: to the widget that has the focus.
    static void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    }
    static void Keys(const QString& text) {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClicks(QApplication::focusWidget(), text);
    }

    QStringList m_boxes;
    QList<QWidget*> m_owners; // the window each box was shown over (null: the active one)
    QList<QPointer<CChildFrame>> m_frames;
};

// Tests of one port window, not connected, whose document and view they drive directly.
class ViewWindowTest : public WindowTest {
protected:
    void OpenView(const std::string& portName) {
        m_frame = OpenWindow(portName);
        m_doc = m_frame->GetDocument();
        m_view = m_frame->GetView();
    }

    CChildFrame* m_frame = nullptr;
    CKestrelDoc* m_doc = nullptr;
    CKestrelView* m_view = nullptr;
};
