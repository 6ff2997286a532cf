#include "ui/app/QtHost.h"

#include "engine/ViewSite.h"
#include "ui/portwindow/ChildFrm.h"

#include <QApplication>
#include <QLabel>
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

// The engine's words for a port that went away while connected or while connecting.
constexpr const char* kLostConnectionText = "Lost connection to port";

// Whether another port window of the frame's area shows its lost connection already.
bool AnotherPortLost(const CChildFrame* frame) {
    const QMdiArea* area = frame->mdiArea();
    if (area == nullptr) {
        return false;
    }
    for (QMdiSubWindow* window : area->subWindowList()) {
        const auto* other = qobject_cast<const CChildFrame*>(window);
        if (other != nullptr && other != frame && !other->GetLostBanner()->isHidden()) {
            return true;
        }
    }
    return false;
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
    // A lost connection is told in the port's own window, where it stays until the port connects
    // again: a modal box per lost port would stop every other window while nobody is there to
    // answer it. Of several ports lost together, only the first is brought forward.
    auto* frame = qobject_cast<CChildFrame*>(window);
    const bool lost = frame != nullptr && text == kLostConnectionText;
    if (window != nullptr && !(lost && AnotherPortLost(frame))) {
        if (window->isMinimized()) {
            window->showNormal();
        }
        if (QMdiArea* area = window->mdiArea()) {
            area->setActiveSubWindow(window);
        }
    }
    if (lost) {
        frame->ShowLostBanner(QString::fromStdString(text), QString::fromStdString(details));
        return;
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

void CQtHost::ShowMessageBox(const std::string& text) {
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
