// The main frame's side of ports that come and go: the port watch and the slow rescan, the bar's
// list and tool tips, new ports marked and shown and gone ones noted in the status bar, the port
// windows' follow-up, which ports are connected here and where, and Add Port / Remove Port.

#include "ui/mainframe/MainFrm.h"

#include "engine/KestrelDoc.h"
#include "platform/ports/PortDiagnosis.h"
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
#include <QMdiSubWindow>
#include <QPointer>
#include <QSettings>
#include <QSocketNotifier>
#include <QStatusBar>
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

// How long the status bar names the ports that went.
constexpr int kGoneNoteMs = 6000;

// "ttyUSB0 was unplugged", "ttyUSB0 and ttyUSB1 were unplugged".
QString GoneNote(const std::vector<std::string>& gone) {
    QString names;
    for (std::size_t i = 0; i < gone.size(); ++i) {
        if (i > 0) {
            names += i + 1 == gone.size() ? QStringLiteral(" and ") : QStringLiteral(", ");
        }
        names += QString::fromStdString(gone[i]);
    }
    return names + (gone.size() == 1 ? QStringLiteral(" was unplugged")
                                     : QStringLiteral(" were unplugged"));
}

// The names of `names` that `others` does not hold, in their order.
std::vector<std::string> Missing(const std::vector<std::string>& names,
                                 const std::vector<std::string>& others) {
    std::vector<std::string> missing;
    for (const std::string& name : names) {
        if (std::find(others.begin(), others.end(), name) == others.end()) {
            missing.push_back(name);
        }
    }
    return missing;
}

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
    // The ports connected in this area's windows, by the window's own name: the bar's marks and
    // every reason that names such a port say where it is connected.
    kestrel::platform::SetConnectedHereSource([area = QPointer<QMdiArea>(m_wndMDIClient)] {
        std::vector<kestrel::platform::ConnectedHerePort> ports;
        if (area.isNull()) {
            return ports;
        }
        for (QMdiSubWindow* window : area->subWindowList()) {
            const auto* frame = qobject_cast<CChildFrame*>(window);
            const CKestrelDoc* doc = frame != nullptr ? frame->GetDocument() : nullptr;
            if (doc != nullptr && doc->IsConnected()) {
                ports.push_back({doc->PortName(), frame->GetDocTitle().toStdString()});
            }
        }
        return ports;
    });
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
        // The first list is what was there at start-up: nothing in it came or went.
        const bool running = m_wndMyDialogBar->HasList();
        const std::vector<std::string> came =
            running ? Missing(names, m_portNames) : std::vector<std::string>();
        const std::vector<std::string> gone =
            running ? Missing(m_portNames, names) : std::vector<std::string>();
        m_portNames = names;
        m_wndMyDialogBar->SetPorts(names, facts);
        m_wndMyDialogBar->MarkNewPorts(came);
        if (!gone.empty() && m_wndStatusBar != nullptr) {
            m_wndStatusBar->showMessage(GoneNote(gone), kGoneNoteMs);
        }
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
    // The test the buttons get: a port that could not be opened now is not added, and the reason
    // is the one its button's tool tip would give.
    if (!m_availability.Check({name}).front()) {
        const std::string reason = kestrel::platform::UnavailablePortReason(name);
        CQtHost::ShowMessage(CQtHost::PortMessageText(
            QStringLiteral("Unable to add port"),
            reason.empty() ? path + QStringLiteral(" is not a serial port that is free to open.")
                           : QString::fromStdString(reason)));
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
    // The user took it away: not a port that was unplugged.
    std::erase(m_portNames, name.toStdString());
    // A window open on the port stays, as it does for an adapter that is pulled out.
    RefreshPortList();
}
