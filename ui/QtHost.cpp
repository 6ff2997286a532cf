#include "ui/QtHost.h"

#include <QApplication>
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

std::function<void(const QString&)>& MessageBoxHook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

} // namespace

CQtHost::CQtHost() : m_pReceiver(std::make_unique<QObject>()) {}

CQtHost::~CQtHost() = default;

void CQtHost::SetMessageBoxHook(std::function<void(const QString&)> hook) {
    MessageBoxHook() = std::move(hook);
}

void CQtHost::ShowMessage(const QString& text) {
    if (MessageBoxHook()) {
        MessageBoxHook()(text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("kestrel"), text, QMessageBox::Ok,
                    QApplication::activeWindow());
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
