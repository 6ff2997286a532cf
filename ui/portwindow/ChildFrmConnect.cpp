// The port window's Connect of a remote port. Its wait on the network (up to 3 s for a server that
// never answers) runs off the user-interface thread: meanwhile the window says where it connects
// to, holds the line settings that the attempt has taken, and offers Cancel on the Connect button.

#include "engine/KestrelDoc.h"
#include "platform/serial/rfc2217/Rfc2217Connect.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/portwindow/PortSettingsBar.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

// Alt+C, which started the attempt, also ends it.
const QString kCancelCaption = QStringLiteral("&Cancel");

// "host:port" of a remote port's name.
QString RemoteAddressOf(const std::string& portName) {
    const std::size_t prefix = std::strlen(kestrel::platform::kRemotePortPrefix);
    return QString::fromStdString(portName.size() > prefix ? portName.substr(prefix) : portName);
}

// The lists whose values the attempt took: a change there would not reach the port.
void HoldLineSettings(PortSettingsBar* bar, bool held) {
    for (QComboBox* list : {bar->BaudList(), bar->DataBitsList(), bar->StopBitsList(),
                            bar->ParityList(), bar->FlowList()}) {
        list->setEnabled(!held);
    }
}

} // namespace

bool CChildFrame::IsConnecting() const {
    return m_pDoc != nullptr && m_pDoc->IsConnecting();
}

bool CChildFrame::BeginRemoteConnect() {
    // The outcome never comes after the document has gone: closing the window cancels the attempt
    // (ReleaseDocument closes the port first), so `this` is alive when it does.
    const bool started = m_pDoc->BeginOpenPort([this](bool connected) {
        EndConnecting(QString());
        OnConnectDone(connected);
    });
    if (!started) {
        return false;
    }
    if (m_pConnectNotice == nullptr) {
        m_pConnectNotice = new QLabel(widget());
        m_pConnectNotice->setObjectName(QStringLiteral("connectNotice"));
        m_pConnectNotice->setTextFormat(Qt::PlainText);
        // Right above the border over the settings bar, below the link's other notices.
        auto* layout = qobject_cast<QVBoxLayout*>(widget()->layout());
        layout->insertWidget(layout->indexOf(m_wndPortSettingsBar) - 1, m_pConnectNotice);
    }
    m_pConnectNotice->setText(
        QStringLiteral("Connecting to %1\u2026").arg(RemoteAddressOf(m_pDoc->PortName())));
    m_pConnectNotice->show();
    HoldLineSettings(m_wndPortSettingsBar, true);
    m_wndPortSettingsBar->ConnectButton()->setText(kCancelCaption);
    UpdateMinimumSize();
    return true;
}

void CChildFrame::CancelConnect() {
    m_pDoc->CancelOpenPort();
    EndConnecting(
        QStringLiteral("Connect to %1 cancelled").arg(RemoteAddressOf(m_pDoc->PortName())));
    OnConnectDone(false);
}

void CChildFrame::EndConnecting(const QString& note) {
    HoldLineSettings(m_wndPortSettingsBar, false);
    if (m_pConnectNotice == nullptr) {
        return;
    }
    m_pConnectNotice->setText(note);
    m_pConnectNotice->setVisible(!note.isEmpty());
    UpdateMinimumSize();
}
