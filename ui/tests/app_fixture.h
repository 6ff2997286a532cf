#pragma once
// Shared set-up of the application tests: an application object made with a chosen port list
// (or the profile's), the message boxes recorded instead of shown, a clean profile before and
// after each test, and a wait that keeps the event loop running until a condition holds.

#include "engine/KestrelDoc.h"
#include "tests/support/QtWait.h"
#include "ui/app/QtHost.h"
#include "ui/app/kestrel.h"
#include "ui/mainframe/MainFrm.h"
#include "ui/mainframe/PortsBar.h"
#include "ui/portwindow/ChildFrm.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSettings>
#include <QStringList>
#include <QTest>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

// Runs the event loop until pred() holds or the deadline passes; returns pred().
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
    return kestrel::test::WaitProcessingEvents(pred, timeoutMs);
}

// Twelve ports that do not exist, then the virtual pair: more than the ports bar has buttons.
inline std::vector<std::string> MissingPortsThenVirtualPair() {
    std::vector<std::string> ports;
    for (int i = 1; i <= 12; ++i) {
        ports.push_back("/tmp/kestrel-no-port-" + std::to_string(i));
    }
    ports.push_back("vnull0");
    ports.push_back("vnull1");
    return ports;
}

// Every visible control of `bar` that falls short of its size hint, as "name WxH < WxH".
inline QStringList CrushedControls(QWidget* bar) {
    QStringList crushed;
    for (QWidget* control : bar->findChildren<QWidget*>()) {
        if (!control->isVisibleTo(bar) || control->objectName().startsWith(QLatin1String("qt_"))) {
            continue;
        }
        const QSize hint = control->sizeHint();
        if (hint.isValid() &&
            (control->width() < hint.width() || control->height() < hint.height())) {
            crushed << QStringLiteral("%1 %2x%3 < %4x%5")
                           .arg(control->objectName())
                           .arg(control->width())
                           .arg(control->height())
                           .arg(hint.width())
                           .arg(hint.height());
        }
    }
    return crushed;
}

inline void ClearProfile() {
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vel-Mora"),
                       QStringLiteral("kestrel"));
    settings.clear();
    settings.sync();
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearProfile();
        CQtHost::SetMessageBoxHook([this](const QString& text) { m_boxes.append(text); });
    }

    void TearDown() override {
        m_pApp.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        CMainFrame::SetPortListSource({});
        CQtHost::SetMessageBoxHook(nullptr);
        CChildFrame::s_saveDialogHook = nullptr;
        CChildFrame::s_printDialogHook = nullptr;
        ClearProfile();
    }

    // Starts the application with these port names (the profile's and the system's when none is
    // given through UseProfilePorts).
    void Start(const std::vector<std::string>& ports) {
        CMainFrame::SetPortListSource([ports] { return ports; });
        StartApp();
    }
    void StartWithDefaultPortList() {
        CMainFrame::SetPortListSource({});
        StartApp();
    }
    void Restart() {
        m_pApp.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        StartApp();
    }

    CMainFrame* Frame() const { return m_pApp->GetMainFrame(); }
    PortsBar* Bar() const { return Frame()->GetPortsBar(); }
    QList<QMdiSubWindow*> Windows() const { return Frame()->MdiArea()->subWindowList(); }
    QStringList WindowTitles() const {
        QStringList titles;
        for (QMdiSubWindow* window : Windows()) {
            titles << window->windowTitle();
        }
        return titles;
    }
    CChildFrame* Active() const { return Frame()->GetActiveChildFrame(); }

    // Clicks the button of a position the way the user does.
    void Click(int position) { QTest::mouseClick(Bar()->Button(position), Qt::LeftButton); }
    // Waits for the idle-time availability pass to bring a button to the given state.
    bool WaitEnabled(int position, bool enabled) {
        return WaitUntil([&] { return Bar()->Button(position)->isEnabled() == enabled; });
    }

    std::unique_ptr<CKestrelApp> m_pApp;
    QStringList m_boxes;

private:
    void StartApp() {
        m_pApp = std::make_unique<CKestrelApp>();
        ASSERT_TRUE(m_pApp->InitInstance({QStringLiteral("kestrel")}));
        // Keys reach the accelerators only in the active window.
        QApplication::setActiveWindow(Frame());
        ASSERT_TRUE(QTest::qWaitForWindowActive(Frame()));
    }
};

} // namespace apptest
