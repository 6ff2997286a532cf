#include "ui/mainframe/MainFrm.h"

#include "engine/KestrelDoc.h"
#include "platform/ports/PortDiagnosis.h"
#include "platform/ports/PortList.h"
#include "platform/ports/PortWatch.h"
#include "ui/app/DocTemplate.h"
#include "ui/app/Profile.h"
#include "ui/app/QtHost.h"
#include "ui/app/kestrel.h"
#include "ui/mainframe/PortsBar.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/reportwindow/ReportFrm.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QStatusBar>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

CMainFrame::PortListSource& PortListSourceSlot() {
    static CMainFrame::PortListSource source;
    return source;
}

// Availability passes run on this period while the event loop is idle; one pass for eight ports
// costs a few tens of microseconds (see the availability benchmark), so the period only bounds
// how soon a button follows a port that appears or is let go.
constexpr int kIdlePassMs = 250;

} // namespace

void CMainFrame::SetPortListSource(PortListSource source) {
    PortListSourceSlot() = std::move(source);
}

std::vector<std::string> CMainFrame::DefaultPortList() {
    std::vector<std::string> extra;
    for (const QString& name : CProfile().ValuesInKeyOrder(QStringLiteral("SerialComm"))) {
        extra.push_back(name.toStdString());
    }
    return kestrel::platform::ListSerialPorts(kestrel::platform::ProcessPortFolders().sysfsRoot,
                                              extra);
}

std::vector<std::string> CMainFrame::CurrentPortList() {
    const PortListSource& source = PortListSourceSlot();
    return source ? source() : DefaultPortList();
}

CMainFrame::CMainFrame(CDocTemplate* pTemplate) : m_pDocTemplate(pTemplate) {
    setObjectName(QStringLiteral("CMainFrame"));
    setWindowTitle(QStringLiteral("kestrel"));
    setWindowIcon(QIcon(QStringLiteral(":/res/kestrel.png")));

    auto* client = new QWidget(this);
    auto* layout = new QHBoxLayout(client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_wndMDIClient = new QMdiArea(client);
    m_wndMDIClient->setObjectName(QStringLiteral("MDIClient"));
    // Windows never shrink below their minimum size: when they do not all fit, the area scrolls.
    m_wndMDIClient->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_wndMDIClient->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(m_wndMDIClient, 1);
    setCentralWidget(client);

    BuildMenus();
    BuildAccelerators();
    connect(m_wndMDIClient, &QMdiArea::subWindowActivated, this, [this] {
        FollowActiveWindow();
        UpdateMenus();
        UpdateTabMarks();
    });
    UpdateMenus();
}

CMainFrame::~CMainFrame() = default;

bool CMainFrame::OnCreate() {
    m_wndStatusBar = new QStatusBar(this);
    m_wndStatusBar->setObjectName(QStringLiteral("StatusBar"));
    m_wndStatusBar->setProperty("controlId", ID_VIEW_STATUS_BAR);
    m_wndStatusBar->addWidget(new QLabel(QStringLiteral("Ready"), m_wndStatusBar), 1);
    // Qt cannot read the keyboard's lock lights on every platform, so the indicators stay
    // greyed, the look of a lock key that is off.
    const char* const indicators[] = {"CAP", "NUM", "SCRL"};
    for (int i = 0; i < 3; ++i) {
        auto* pane = new QLabel(QString::fromLatin1(indicators[i]), m_wndStatusBar);
        pane->setObjectName(QStringLiteral("indicator") + QString::fromLatin1(indicators[i]));
        pane->setFrameShape(QFrame::Panel);
        pane->setFrameShadow(QFrame::Sunken);
        pane->setAlignment(Qt::AlignCenter);
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 8);
        pane->setEnabled(false);
        m_indicators[i] = pane;
        m_wndStatusBar->addPermanentWidget(pane);
    }
    setStatusBar(m_wndStatusBar);

    m_wndMyDialogBar = new PortsBar(centralWidget());
    m_wndMyDialogBar->setObjectName(QStringLiteral("PortsBar"));
    auto* edge = new QFrame(centralWidget());
    edge->setFrameShape(QFrame::VLine);
    edge->setFrameShadow(QFrame::Sunken);
    auto* layout = static_cast<QHBoxLayout*>(centralWidget()->layout());
    layout->insertWidget(0, m_wndMyDialogBar);
    layout->insertWidget(1, edge);
    bool pictures = true;
    for (int k = 0; k < PortsBar::kPositions; ++k) {
        m_portButtons[k] = m_wndMyDialogBar->Button(k);
        pictures = m_portButtons[k]->AutoLoad() && pictures;
    }
    if (!pictures) {
        qCDebug(lcKestrelDebug, "Failed to create dialog bar m_wndMyDialogBar");
        return false;
    }
    connect(m_wndMyDialogBar, &PortsBar::PortButtonClicked, this, &CMainFrame::OnPortButton);

    StartPortWatch();
    RestorePortsPageAndTabs();

    m_pIdleTimer = new QTimer(this);
    m_pIdleTimer->setInterval(kIdlePassMs);
    connect(m_pIdleTimer, &QTimer::timeout, this, &CMainFrame::OnUpdatePortButtons);
    connect(m_pIdleTimer, &QTimer::timeout, this, &CMainFrame::UpdateTabMarks);
    m_pIdleTimer->start();
    OnUpdatePortButtons();
    UpdateMenuChecks();
    return true;
}

void CMainFrame::OnUpdatePortButtons() {
    const std::vector<std::string> names = m_wndMyDialogBar->ShownPorts();
    const std::size_t shown = names.size();
    const std::vector<bool> available = m_availability.Check(names);
    for (std::size_t k = 0; k < shown; ++k) {
        bool enable = available[k];
        // Our own connection may hold no lock another program would see (the virtual ports).
        const CKestrelDoc* open = g_openPorts.Find(names[k]);
        if (open != nullptr && open->IsConnected()) {
            enable = false;
        }
        if (m_portButtons[k]->isEnabled() != enable) {
            m_portButtons[k]->setEnabled(enable);
        }
        UpdateUnavailableTip(static_cast<int>(k), names[k], enable, available[k]);
    }
}

void CMainFrame::UpdateUnavailableTip(int position, const std::string& name, bool enabled,
                                      bool availableOutside) {
    // A greyed button's tool tip also says why, in the words a failed open would use. The
    // reason is looked for once when the port turns unavailable (it may scan /proc), then kept.
    auto found = m_unavailableReasons.find(name);
    if (enabled) {
        if (found != m_unavailableReasons.end()) {
            m_unavailableReasons.erase(found);
        }
    } else if (found == m_unavailableReasons.end()) {
        const std::string reason = availableOutside
                                       ? name + " is connected in this program."
                                       : kestrel::platform::UnavailablePortReason(name);
        found = m_unavailableReasons.emplace(name, QString::fromStdString(reason)).first;
    }
    QStringList lines{QString::fromStdString(name)};
    const QString facts = m_portButtons[position]->property("portFacts").toString();
    if (!facts.isEmpty()) {
        lines << facts;
    }
    if (!enabled && !found->second.isEmpty()) {
        lines << found->second;
    }
    const QString tip =
        Qt::convertFromPlainText(lines.join(QLatin1Char('\n')), Qt::WhiteSpaceNoWrap);
    if (m_portButtons[position]->toolTip() != tip) {
        m_portButtons[position]->setToolTip(tip);
    }
}

void CMainFrame::OnPortButton(int buttonId) {
    const int position = PortsBar::PositionOfButtonId(buttonId);
    if (position < 0 || m_wndMyDialogBar == nullptr) {
        return;
    }
    const std::string name =
        QString::fromStdString(m_wndMyDialogBar->PortAt(position)).left(1023).toStdString();
    if (name.empty()) {
        return;
    }
    OpenPortWindow(name);
}

void CMainFrame::OpenPortWindow(const std::string& name) {
    const CKestrelDoc* open = g_openPorts.Find(name);
    if (open == nullptr) {
        m_pDocTemplate->OpenNewDocument(name, m_wndMDIClient);
        TileHorizontally();
        UpdatePortWindows();
        UpdateTabMarks();
        return;
    }
    for (QMdiSubWindow* window : m_wndMDIClient->subWindowList()) {
        auto* frame = qobject_cast<CChildFrame*>(window);
        if (frame != nullptr && frame->GetDocument() == open) {
            m_wndMDIClient->setActiveSubWindow(frame);
            return;
        }
    }
}

CChildFrame* CMainFrame::GetActiveChildFrame() const {
    QMdiSubWindow* current = m_wndMDIClient->currentSubWindow();
    if (current == nullptr || !m_wndMDIClient->subWindowList().contains(current)) {
        return nullptr;
    }
    return qobject_cast<CChildFrame*>(current);
}

CReportFrame* CMainFrame::GetActiveReportFrame() const {
    QMdiSubWindow* current = m_wndMDIClient->currentSubWindow();
    if (current == nullptr || !m_wndMDIClient->subWindowList().contains(current)) {
        return nullptr;
    }
    return qobject_cast<CReportFrame*>(current);
}

QMdiSubWindow* CMainFrame::GetActiveWindow() const {
    if (CChildFrame* child = GetActiveChildFrame()) {
        return child;
    }
    return GetActiveReportFrame();
}

void CMainFrame::UpdateTitle() {
    // "kestrel - <window>" while a port or report window is active, "kestrel - [<window>]" while
    // it is maximised. Qt adds " - [<window>]" to the frame's title for a maximised window unless
    // the title holds it already, so the bracketed form is the one that shows the title once.
    QMdiSubWindow* child = GetActiveWindow();
    if (child == nullptr) {
        setWindowTitle(QStringLiteral("kestrel"));
    } else if (child->isMaximized()) {
        setWindowTitle(QStringLiteral("kestrel - [") + child->windowTitle() + QLatin1Char(']'));
    } else {
        setWindowTitle(QStringLiteral("kestrel - ") + child->windowTitle());
    }
}

void CMainFrame::FollowActiveWindow() {
    disconnect(m_titleConnection);
    disconnect(m_stateConnection);
    if (QMdiSubWindow* child = GetActiveWindow()) {
        m_titleConnection =
            connect(child, &QWidget::windowTitleChanged, this, [this] { UpdateTitle(); });
        // Qt writes its own form into the frame's title when a window is maximised or restored:
        // ours follows once it has.
        m_stateConnection = connect(child, &QMdiSubWindow::windowStateChanged, this, [this] {
            QMetaObject::invokeMethod(
                this, [this] { UpdateTitle(); }, Qt::QueuedConnection);
        });
    }
}

bool CMainFrame::event(QEvent* event) {
    // The frame's message trace, for a developer switching the debugging output on.
    qCDebug(lcKestrelDebug, "%x", static_cast<unsigned>(event->type()));
    return QMainWindow::event(event);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // Every document closes first, and each closes its port and stops its threads.
    m_wndMDIClient->closeAllSubWindows();
    for (QMdiSubWindow* window : m_wndMDIClient->subWindowList()) {
        if (window->isVisible()) {
            event->ignore();
            return;
        }
    }
    SaveFrameState();
    event->accept();
}
