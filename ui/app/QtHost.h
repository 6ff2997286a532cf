#pragma once
// CQtHost: the engine's services on Qt: modal message boxes, the debugging output, the hand-over
// of work to the user-interface thread, and the profile.
//
// Owns: a small receiver object in the thread that constructed the host (the user-interface
// thread), to which posted work is queued.
// Threads: construct and destroy on the user-interface thread. DebugOutput, PostToUiThread and
// IsUiThread may be called from any thread; the rest from the user-interface thread only.
// Failures: work posted after the host is destroyed is dropped; profile failures read as the
// default value.

#include "engine/Host.h"
#include "ui/app/Profile.h"

#include <QLoggingCategory>
#include <QString>

#include <functional>
#include <memory>

// The debugging output (category "kestrel", debug messages): silent unless switched on with
// QT_LOGGING_RULES="kestrel.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcKestrelDebug)

class QObject;
class QWidget;

class CQtHost : public CKestrelHost {
public:
    CQtHost();
    ~CQtHost() override;
    CQtHost(const CQtHost&) = delete;
    CQtHost& operator=(const CQtHost&) = delete;

    void ShowMessageBox(const std::string& text) override;
    // Shown over the port's own window, which is brought forward first. A lost connection of a
    // port window shows no box: the window's banner says it, and the window is brought forward
    // only when no other window of its area shows one already.
    void PortMessageBox(CKestrelViewSite* site, const std::string& text,
                        const std::string& details) override;
    void DebugOutput(const std::string& text) override;
    void PostToUiThread(std::function<void()> fn) override;
    bool IsUiThread() const override;
    int GetProfileInt(const std::string& section, const std::string& key,
                      int defaultValue) override;
    void WriteProfileInt(const std::string& section, const std::string& key, int value) override;

    // Tests: while set, a message box hands its text to the hook instead of showing a modal box.
    // Set and cleared on the user-interface thread.
    static void SetMessageBoxHook(std::function<void(const QString&)> hook);
    // Tests: the same, with the window the box was shown over (null for the active window).
    static void SetMessageBoxOwnerHook(std::function<void(const QString&, QWidget*)> hook);

    // The same modal box for the window side: caption "kestrel", the warning icon, one OK; over
    // `owner` when one is given, else over the active window.
    static void ShowMessage(const QString& text, QWidget* owner = nullptr);
    // A box about one port: the text, a blank line, then the details.
    static QString PortMessageText(const QString& text, const QString& details);

    CProfile& Profile() { return m_profile; }

private:
    std::unique_ptr<QObject> m_pReceiver;
    CProfile m_profile;
};
