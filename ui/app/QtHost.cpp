#include "ui/app/QtHost.h"

#include "engine/ViewSite.h"

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

// Named "kestrel" so that the usual rule for a category's debug messages,
// QT_LOGGING_RULES="kestrel.debug=true", switches exactly this output on: Qt reads a trailing
// ".debug" in a rule as the message type, never as part of the category's name.
Q_LOGGING_CATEGORY(lcKestrelDebug, "kestrel", QtInfoMsg)

namespace {

std::function<void(const QString&, QWidget*)>& MessageBoxHook() {
    static std::function<void(const QString&, QWidget*)> hook;
    return hook;
}

} // namespace

CQtHost::CQtHost() : m_pReceiver(std::make_unique<QObject>()) {}

CQtHost::~CQtHost() = default;

void CQtHost::SetMessageBoxHook(std::function<void(const QString&)> hook) {
    if (!hook) {
        MessageBoxHook() = nullptr;
        return;
    }
    MessageBoxHook() = [hook = std::move(hook)](const QString& text, QWidget*) { hook(text); };
}

void CQtHost::SetMessageBoxOwnerHook(std::function<void(const QString&, QWidget*)> hook) {
    MessageBoxHook() = std::move(hook);
}

QString CQtHost::PortMessageText(const QString& text, const QString& details) {
    return details.isEmpty() ? text : text + QStringLiteral("\n\n") + details;
}

void CQtHost::PortMessageBox(CKestrelViewSite* site, const std::string& text,
                             const std::string& details) {
    // The port window that holds the view, brought forward so that the box is seen over it.
    QMdiSubWindow* window = nullptr;
    for (QWidget* w = dynamic_cast<QWidget*>(site); w != nullptr; w = w->parentWidget()) {
        if ((window = qobject_cast<QMdiSubWindow*>(w)) != nullptr) {
            break;
        }
    }
    if (window != nullptr) {
        if (window->isMinimized()) {
            window->showNormal();
        }
        if (QMdiArea* area = window->mdiArea()) {
            area->setActiveSubWindow(window);
        }
    }
    ShowMessage(PortMessageText(QString::fromStdString(text), QString::fromStdString(details)),
                window);
}

void CQtHost::ShowMessage(const QString& text, QWidget* owner) {
    if (MessageBoxHook()) {
        MessageBoxHook()(text, owner);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("kestrel"), text, QMessageBox::Ok,
                    owner != nullptr ? owner : QApplication::activeWindow());
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void CQtHost::MessageBox(const std::string& text) {
    ShowMessage(QString::fromStdString(text));
}

void CQtHost::DebugOutput(const std::string& text) {
    if (!lcKestrelDebug().isDebugEnabled()) {
        return;
    }
    // The engine's texts end in a line break of their own; the logger adds one too.
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    qCDebug(lcKestrelDebug).noquote() << QString::fromUtf8(line.data(), qsizetype(line.size()));
}

void CQtHost::PostToUiThread(std::function<void()> fn) {
    QMetaObject::invokeMethod(m_pReceiver.get(), std::move(fn), Qt::QueuedConnection);
}

bool CQtHost::IsUiThread() const {
    return QThread::currentThread() == m_pReceiver->thread();
}

int CQtHost::GetProfileInt(const std::string& section, const std::string& key, int defaultValue) {
    return m_profile.GetInt(QString::fromStdString(section), QString::fromStdString(key),
                            defaultValue);
}

void CQtHost::WriteProfileInt(const std::string& section, const std::string& key, int value) {
    m_profile.WriteInt(QString::fromStdString(section), QString::fromStdString(key), value);
}
