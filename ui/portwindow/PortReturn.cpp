#include "ui/portwindow/PortReturn.h"

#include "engine/KestrelDoc.h"
#include "platform/ports/PortAvailability.h"
#include "platform/ports/PortFacts.h"
#include "platform/ports/PortList.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/portwindow/PortSettingsBar.h"
#include "ui/app/Profile.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTime>
#include <QToolButton>

#include <sys/stat.h>

namespace {

const QString kReconnectKey = QStringLiteral("ReconnectAutomatically");

bool NodeExists(const std::string& name) {
    struct stat st {};
    return kestrel::platform::IsVirtualPortName(name) ||
           stat(kestrel::platform::DevicePathOf(name).c_str(), &st) == 0;
}

} // namespace

CPortReturn* CPortReturn::Of(CChildFrame* frame) {
    if (auto* existing = frame->findChild<CPortReturn*>(QString(), Qt::FindDirectChildrenOnly)) {
        return existing;
    }
    return new CPortReturn(frame);
}

CPortReturn::CPortReturn(CChildFrame* frame) : QObject(frame), m_pFrame(frame) {
    PortSettingsBar* bar = frame->GetSettingsBar();
    m_pReconnect = new QCheckBox(QStringLiteral("Reconnect automatically"), bar);
    m_pReconnect->setObjectName(QStringLiteral("reconnectAutomatically"));
    m_pReconnect->setToolTip(
        QStringLiteral("When the port goes away while connected and comes back, connect again "
                       "with the same settings"));
    m_pStatus = new QLabel(bar);
    m_pStatus->setObjectName(QStringLiteral("portReturnStatus"));
    // In the place the bar keeps for it, beside the send progress.
    QBoxLayout* column = bar->PortReturnPlace();
    column->addWidget(m_pReconnect);
    column->addWidget(m_pStatus);
    column->addStretch(1);

    // Last in the bar's tab order, so the keys through the bar's own controls stay as they were.
    QWidget::setTabOrder(bar->BreakButton(), m_pReconnect);

    if (CKestrelDoc* doc = frame->GetDocument()) {
        const QString section = QString::fromStdString(doc->PortName());
        m_pReconnect->setChecked(CProfile().GetInt(section, kReconnectKey, 0) != 0);
    }
    // Connected after the frame's own handler, so the port's state is the click's outcome.
    connect(bar->ConnectButton(), &QPushButton::clicked, this, &CPortReturn::OnConnectClicked);
    connect(m_pReconnect, &QCheckBox::toggled, this, &CPortReturn::OnReconnectToggled);
    Update();
}

void CPortReturn::OnConnectClicked() {
    if (CKestrelDoc* doc = m_pFrame->GetDocument()) {
        m_bWantConnected = doc->IsConnected();
        m_bGone = false;
        Say({});
        if (doc->IsConnected()) {
            m_pFrame->ClearLostBanner();
        }
    }
}

void CPortReturn::OnReconnectToggled(bool checked) {
    if (CKestrelDoc* doc = m_pFrame->GetDocument()) {
        CProfile().WriteInt(QString::fromStdString(doc->PortName()), kReconnectKey,
                            checked ? 1 : 0);
        Update();
    }
}

void CPortReturn::Say(const QString& text) {
    if (m_pStatus->text() != text) {
        m_pStatus->setText(text);
    }
}

void CPortReturn::Update() {
    CKestrelDoc* doc = m_pFrame->GetDocument();
    if (doc == nullptr) {
        return;
    }
    const kestrel::platform::PortFolders& folders = kestrel::platform::ProcessPortFolders();
    const std::string name = doc->PortName();
    bool present = UpdatePortTip();

    if (doc->IsConnected()) {
        m_bWantConnected = true;
        m_bGone = false;
        // Connected again, by hand or by the reconnection: the lost connection is over.
        m_pFrame->ClearLostBanner();
        return;
    }
    if (!m_bWantConnected) {
        return;
    }
    // The connection was lost, not ended by the user.
    if (!present) {
        // An adapter that came back under another tty name is the same port when its by-id name
        // (ids and serial number) leads there, unless a window has that name already.
        const std::string behind = m_strById.empty() || name.find('/') != std::string::npos
                                       ? std::string()
                                       : kestrel::platform::TtyNameBehind(m_strById, folders);
        if (!behind.empty() && behind != name && !g_openPorts.IsOpen(behind)) {
            FollowTo(behind);
            m_bGone = true;
            UpdatePortTip();
            present = true;
        }
    }
    if (!present) {
        m_bGone = true;
        Say(m_pReconnect->isChecked() ? QStringLiteral("Port gone: waiting for it to come back")
                                      : QStringLiteral("Port gone"));
        return;
    }
    if (!m_bGone) {
        return;
    }
    if (!m_pReconnect->isChecked()) {
        Say(QStringLiteral("Port back: Connect to go on"));
        return;
    }
    // Back, but perhaps not ready: udev may still be setting its permissions, or another program
    // took it meanwhile.
    if (!kestrel::platform::CPortAvailability().Check({doc->PortName()}).front()) {
        Say(QStringLiteral("Port back but not free yet"));
        return;
    }
    m_bGone = false;
    m_pFrame->OnConnect();
    if (doc->IsConnected()) {
        m_pFrame->ClearLostBanner();
        Say(QStringLiteral("Reconnected automatically at %1")
                .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    } else {
        m_bWantConnected = false;
        Say(QStringLiteral("Could not reconnect automatically"));
    }
}

bool CPortReturn::UpdatePortTip() {
    const kestrel::platform::PortFolders& folders = kestrel::platform::ProcessPortFolders();
    const std::string name = m_pFrame->GetDocument()->PortName();
    const kestrel::platform::PortFacts facts = kestrel::platform::GatherPortFacts(name, folders);
    for (const std::string& alias : facts.aliases) {
        if (kestrel::platform::IsByIdAlias(alias, folders)) {
            m_strById = alias;
            break;
        }
    }
    const bool present = NodeExists(name);
    QStringList lines{QString::fromStdString(name)};
    for (const std::string& line : kestrel::platform::DescribePortFacts(facts)) {
        lines << QString::fromStdString(line);
    }
    if (!present) {
        lines << QStringLiteral("Not present now");
    }
    const QString tip =
        Qt::convertFromPlainText(lines.join(QLatin1Char('\n')), Qt::WhiteSpaceNoWrap);
    QLineEdit* box = m_pFrame->GetSettingsBar()->PortNameBox();
    if (box->toolTip() != tip) {
        box->setToolTip(tip);
    }
    return present;
}

void CPortReturn::FollowTo(const std::string& name) {
    CKestrelDoc* doc = m_pFrame->GetDocument();
    const std::string old = doc->PortName();
    doc->RenamePort(name);
    // From now on the window is the new name's everywhere: its title, the Port box, and the
    // profile's sections it writes, which start with the line settings and this choice.
    m_pFrame->OnPortRenamed();
    doc->SaveSettings();
    CProfile().WriteInt(QString::fromStdString(name), kReconnectKey,
                        m_pReconnect->isChecked() ? 1 : 0);
    Say(QStringLiteral("%1 came back as %2")
            .arg(QString::fromStdString(old), QString::fromStdString(name)));
}
