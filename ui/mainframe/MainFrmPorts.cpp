// The main frame's side of ports that come and go: the port watch and the slow rescan, the bar's
// list and tool tips, the port windows' follow-up, and Add Port / Remove Port.

#include "ui/mainframe/MainFrm.h"

#include "platform/ports/PortFacts.h"
#include "platform/ports/PortList.h"
#include "platform/ports/PortWatch.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/portwindow/PortReturn.h"
#include "ui/mainframe/PortsBar.h"
#include "ui/app/Profile.h"
#include "ui/app/QtHost.h"

#include <QInputDialog>
#include <QMdiArea>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

std::function<QString()> CMainFrame::s_addPortDialogHook;

namespace {

// The fallback rescan for what no report covers (sysfs itself reports nothing); one rescan costs
// well under a millisecond.
constexpr int kRescanMs = 1000;
// A report is acted on after this pause, so that a node and the links made right after it are
// seen in one rescan.
constexpr int kReportDelayMs = 100;

const QString kSerialCommSection = QStringLiteral("SerialComm");

QSettings ProfileStore() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Vel-Mora"),
                     QStringLiteral("kestrel"));
}

} // namespace

void CMainFrame::StartPortWatch() {
    kestrel::platform::PortFolders folders;
    if (kestrel::platform::PortFoldersFromEnvironment(folders)) {
        kestrel::platform::SetProcessPortFolders(folders);
    }
    m_pPortWatch =
        std::make_unique<kestrel::platform::CPortWatch>(kestrel::platform::ProcessPortFolders());
    qCDebug(lcKestrelDebug, "port watch: %s",
            kestrel::platform::CPortWatch::MethodName(m_pPortWatch->GetMethod()));
    m_pReportDelay = new QTimer(this);
    m_pReportDelay->setSingleShot(true);
    m_pReportDelay->setInterval(kReportDelayMs);
    connect(m_pReportDelay, &QTimer::timeout, this, &CMainFrame::RefreshPortList);
    if (m_pPortWatch->Fd() >= 0) {
        m_pPortWatchNotifier = new QSocketNotifier(m_pPortWatch->Fd(), QSocketNotifier::Read, this);
        connect(m_pPortWatchNotifier, &QSocketNotifier::activated, this,
                &CMainFrame::OnPortWatchReport);
    }
    m_pRescanTimer = new QTimer(this);
    m_pRescanTimer->setInterval(kRescanMs);
    connect(m_pRescanTimer, &QTimer::timeout, this, &CMainFrame::RefreshPortList);
    m_pRescanTimer->start();

    connect(m_wndMyDialogBar, &PortsBar::ShownPortsChanged, this, &CMainFrame::OnUpdatePortButtons);
    connect(m_wndMyDialogBar, &PortsBar::AddPortRequested, this, &CMainFrame::OnAddPort);
    connect(m_wndMyDialogBar, &PortsBar::RemovePortRequested, this, &CMainFrame::OnRemovePort);
    RefreshPortList();
}

QString CMainFrame::PortWatchMethod() const {
    return QString::fromLatin1(kestrel::platform::CPortWatch::MethodName(
        m_pPortWatch ? m_pPortWatch->GetMethod() : kestrel::platform::CPortWatch::Method::Timer));
}

void CMainFrame::OnPortWatchReport() {
    if (m_pPortWatch->Drain() && !m_pReportDelay->isActive()) {
        m_pReportDelay->start();
    }
}

void CMainFrame::RefreshPortList() {
    if (m_wndMyDialogBar == nullptr) {
        return;
    }
    const std::vector<std::string> names = CurrentPortList();
    std::vector<QStringList> facts;
    facts.reserve(names.size());
    for (const std::string& name : names) {
        QStringList lines;
        for (const std::string& line :
             kestrel::platform::DescribePortFacts(kestrel::platform::GatherPortFacts(
                 name, kestrel::platform::ProcessPortFolders()))) {
            lines << QString::fromStdString(line);
        }
        facts.push_back(lines);
    }
    std::vector<std::string> added;
    for (const QString& name : CProfile().ValuesInKeyOrder(kSerialCommSection)) {
        added.push_back(name.toStdString());
    }
    m_wndMyDialogBar->SetRemovablePorts(added);
    if (names != m_portNames || facts != m_wndMyDialogBar->Facts()) {
        if (lcKestrelDebug().isDebugEnabled()) {
            QStringList listed;
            for (const std::string& name : names) {
                listed << QString::fromStdString(name);
            }
            qCDebug(lcKestrelDebug, "port list: %s", qUtf8Printable(listed.join(QLatin1Char(' '))));
        }
        m_portNames = names;
        m_wndMyDialogBar->SetPorts(names, facts);
        OnUpdatePortButtons();
    }
    UpdatePortWindows();
}

void CMainFrame::UpdatePortWindows() {
    for (QMdiSubWindow* window : m_wndMDIClient->subWindowList()) {
        if (auto* frame = qobject_cast<CChildFrame*>(window)) {
            CPortReturn::Of(frame)->Update();
        }
    }
}

void CMainFrame::OnAddPort() {
    QString path;
    if (s_addPortDialogHook) {
        path = s_addPortDialogHook();
    } else {
        bool ok = false;
        path = QInputDialog::getText(this, QStringLiteral("Add Port"),
                                     QStringLiteral("Path of the serial port:"), QLineEdit::Normal,
                                     QStringLiteral("/dev/"), &ok);
        if (!ok) {
            return;
        }
    }
    path = path.trimmed().left(1023);
    if (path.isEmpty()) {
        return;
    }
    const std::string name = path.toStdString();
    if (std::find(m_portNames.begin(), m_portNames.end(), name) != m_portNames.end()) {
        m_wndMyDialogBar->ShowPort(name);
        return;
    }
    // The test the buttons get: a port that could not be opened now is not added.
    if (!m_availability.Check({name}).front()) {
        CQtHost::ShowMessage(
            QStringLiteral("Unable to add %1: it is not a serial port that is free to open")
                .arg(path));
        return;
    }
    QSettings settings = ProfileStore();
    settings.beginGroup(CProfile::EncodeSection(kSerialCommSection));
    int number = 1;
    while (settings.contains(QStringLiteral("Port%1").arg(number))) {
        ++number;
    }
    settings.setValue(QStringLiteral("Port%1").arg(number), path);
    settings.endGroup();
    settings.sync();
    RefreshPortList();
    m_wndMyDialogBar->ShowPort(name);
}

void CMainFrame::OnRemovePort(const QString& name) {
    QSettings settings = ProfileStore();
    settings.beginGroup(CProfile::EncodeSection(kSerialCommSection));
    for (const QString& key : settings.childKeys()) {
        if (settings.value(key).toString() == name) {
            settings.remove(key);
        }
    }
    settings.endGroup();
    settings.sync();
    // A window open on the port stays, as it does for an adapter that is pulled out.
    RefreshPortList();
}
