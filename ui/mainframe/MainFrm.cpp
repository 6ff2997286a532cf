#include "ui/mainframe/MainFrm.h"

#include "engine/KestrelDoc.h"
#include "platform/ports/PortDiagnosis.h"
#include "platform/ports/PortList.h"
#include "platform/ports/PortWatch.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/app/DocTemplate.h"
#include "ui/mainframe/PortsBar.h"
#include "ui/app/Profile.h"
#include "ui/app/QtHost.h"
#include "ui/app/kestrel.h"
#include "ui/traceview/kestrelView.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScrollBar>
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

struct Accelerator {
    QKeySequence keys;
    int commandId;
};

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

    m_pIdleTimer = new QTimer(this);
    m_pIdleTimer->setInterval(kIdlePassMs);
    connect(m_pIdleTimer, &QTimer::timeout, this, &CMainFrame::OnUpdatePortButtons);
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
        const auto it = g_openPorts.find(names[k]);
        if (it != g_openPorts.end() && it->second->m_port.connected) {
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
    g_pendingPortName = name;
    const auto it = g_openPorts.find(name);
    if (it == g_openPorts.end()) {
        m_pDocTemplate->OpenNewDocument(m_wndMDIClient);
        TileHorizontally();
        UpdatePortWindows();
        return;
    }
    for (QMdiSubWindow* window : m_wndMDIClient->subWindowList()) {
        auto* frame = qobject_cast<CChildFrame*>(window);
        if (frame != nullptr && frame->GetDocument() == it->second) {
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

namespace {

// The port windows to arrange, the most recently active first; icons keep their places.
QList<QMdiSubWindow*> WindowsToArrange(QMdiArea* area) {
    QList<QMdiSubWindow*> windows = area->subWindowList(QMdiArea::StackingOrder);
    std::reverse(windows.begin(), windows.end());
    windows.erase(
        std::remove_if(windows.begin(), windows.end(),
                       [](QMdiSubWindow* w) { return !w->isVisible() || w->isMinimized(); }),
        windows.end());
    for (QMdiSubWindow* window : windows) {
        if (window->isMaximized()) {
            window->showNormal();
        }
    }
    return windows;
}

QSize LargestMinimum(const QList<QMdiSubWindow*>& windows) {
    QSize size(1, 1);
    for (QMdiSubWindow* window : windows) {
        size = size.expandedTo(window->minimumSize().expandedTo(window->minimumSizeHint()));
    }
    return size;
}

// Back to the top left, so that positions in the viewport are positions in the area.
void ScrollToOrigin(QMdiArea* area) {
    area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->minimum());
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->minimum());
}

} // namespace

void CMainFrame::TileHorizontally() {
    const QList<QMdiSubWindow*> windows = WindowsToArrange(m_wndMDIClient);
    if (windows.isEmpty()) {
        return;
    }
    ScrollToOrigin(m_wndMDIClient);
    const QSize minimum = LargestMinimum(windows);
    const int count = static_cast<int>(windows.size());
    // The viewport without the scroll bars that the last arrangement may have brought.
    QRect area(QPoint(0, 0), m_wndMDIClient->size());
    const int frame = m_wndMDIClient->frameWidth();
    area.adjust(frame, frame, -frame, -frame);

    const int widest = std::clamp(area.width() / std::max(1, minimum.width()), 1, count);
    int columns = widest;
    for (int c = 1; c <= widest; ++c) {
        const int rows = (count + c - 1) / c;
        if (rows * minimum.height() <= area.height()) {
            columns = c;
            break;
        }
    }
    const int rows = (count + columns - 1) / columns;
    int height = area.height() / rows;
    if (height < minimum.height()) {
        // Too many to fit: they keep their minimum height and the area scrolls down to them.
        height = minimum.height();
        area.setWidth(area.width() - m_wndMDIClient->verticalScrollBar()->sizeHint().width());
    }
    for (int i = 0; i < count; ++i) {
        const int row = i / columns;
        const int column = i % columns;
        // The last row's windows share its whole width.
        const int inRow = row == rows - 1 ? count - row * columns : columns;
        const int width = std::max(minimum.width(), area.width() / inRow);
        const int left = column * width;
        const int right = column == inRow - 1 ? std::max(area.width(), left + width) : left + width;
        const int top = row * height;
        const int bottom =
            row == rows - 1 && rows * height <= area.height() ? area.height() : top + height;
        windows[i]->setGeometry(QRect(left, top, right - left, bottom - top));
    }
}

void CMainFrame::CascadeWindows() {
    QList<QMdiSubWindow*> windows = WindowsToArrange(m_wndMDIClient);
    if (windows.isEmpty()) {
        return;
    }
    // The most recently active ends on top.
    std::reverse(windows.begin(), windows.end());
    ScrollToOrigin(m_wndMDIClient);
    const QRect area = m_wndMDIClient->viewport()->rect();
    const int count = static_cast<int>(windows.size());
    // Each step shows the window's title bar below the one before.
    const int step = windows.first()->height() - windows.first()->widget()->height();
    const int offset = std::max(step, 20);
    const QSize minimum = LargestMinimum(windows);
    const QSize size(std::max(minimum.width(), area.width() - (count - 1) * offset),
                     std::max(minimum.height(), area.height() - (count - 1) * offset));
    for (int i = 0; i < count; ++i) {
        windows[i]->setGeometry(QRect(QPoint(i * offset, i * offset), size));
        windows[i]->raise();
    }
    if (!windows.isEmpty()) {
        m_wndMDIClient->setActiveSubWindow(windows.last());
    }
}

void CMainFrame::ArrangeIcons() {
    const QRect area = m_wndMDIClient->viewport()->rect();
    int x = area.left();
    int y = area.bottom();
    for (QMdiSubWindow* window : m_wndMDIClient->subWindowList(QMdiArea::CreationOrder)) {
        if (!window->isVisible() || !window->isMinimized()) {
            continue;
        }
        const QSize size = window->size();
        if (x > area.left() && x + size.width() > area.right()) {
            x = area.left();
            y -= size.height();
        }
        window->move(x, y - size.height() + 1);
        x += size.width();
    }
}

void CMainFrame::OnCommand(int commandId) {
    CChildFrame* child = GetActiveChildFrame();
    switch (commandId) {
    case ID_APP_EXIT:
        close();
        break;
    case ID_APP_ABOUT:
        if (CKestrelApp* app = CKestrelApp::Instance()) {
            app->OnAppAbout();
        }
        break;
    case ID_VIEW_STATUS_BAR:
        if (m_wndStatusBar != nullptr) {
            m_wndStatusBar->setVisible(!m_wndStatusBar->isVisible());
        }
        break;
    case ID_WINDOW_CASCADE:
        CascadeWindows();
        break;
    case ID_WINDOW_TILE_HORZ:
        TileHorizontally();
        break;
    case ID_WINDOW_ARRANGE:
        ArrangeIcons();
        break;
    case ID_FILE_CLOSE:
        if (child != nullptr) {
            child->close();
        }
        break;
    case ID_FILE_SAVE:
        if (child != nullptr) {
            child->OnFileSave();
        }
        break;
    case ID_FILE_SAVE_AS:
        if (child != nullptr) {
            child->OnFileSaveAs();
        }
        break;
    case ID_FILE_PRINT:
        if (child != nullptr) {
            child->OnFilePrint();
        }
        break;
    case ID_ASCII_DATA:
        if (child != nullptr) {
            child->OnAsciiData();
        }
        break;
    case ID_FILE_ADD_PORT:
        OnAddPort();
        break;
    default:
        // New and Open are not offered (a port window without a port makes no sense, and a
        // second document for one name would take over the registry entry of the first); the
        // trace view answers copy, select all, find, Show Times and Record to File, and the other
        // edit and pane commands nobody.
        if (child != nullptr) {
            child->GetView()->OnTraceCommand(commandId);
        }
        break;
    }
    UpdateMenuChecks();
}

QMenu* CMainFrame::AddMenu(MenuSet& set, const QString& title) {
    auto* menu = new QMenu(title, this);
    set.menus.push_back(menu);
    connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateMenuChecks);
    return menu;
}

QAction* CMainFrame::AddItem(MenuSet& set, QMenu* menu, const QString& text, int commandId) {
    QAction* action = menu->addAction(text);
    action->setProperty("commandId", commandId);
    connect(action, &QAction::triggered, this, [this, commandId] { OnCommand(commandId); });
    set.actions.push_back(action);
    return action;
}

void CMainFrame::BuildMenus() {
    // The main menu: no port window is active.
    QMenu* file = AddMenu(m_mainMenu, QStringLiteral("&File"));
    AddItem(m_mainMenu, file, QStringLiteral("Add &Port..."), ID_FILE_ADD_PORT);
    file->addSeparator();
    AddItem(m_mainMenu, file, QStringLiteral("E&xit"), ID_APP_EXIT);
    QMenu* view = AddMenu(m_mainMenu, QStringLiteral("&View"));
    AddItem(m_mainMenu, view, QStringLiteral("&Status Bar"), ID_VIEW_STATUS_BAR)
        ->setCheckable(true);
    QMenu* help = AddMenu(m_mainMenu, QStringLiteral("&Help"));
    AddItem(m_mainMenu, help, QStringLiteral("&About kestrel..."), ID_APP_ABOUT);

    // The port window menu: a port window is active. The shortcut texts are shown only: the keys
    // belong to the accelerator table.
    file = AddMenu(m_portWindowMenu, QStringLiteral("&File"));
    AddItem(m_portWindowMenu, file, QStringLiteral("&Close"), ID_FILE_CLOSE);
    AddItem(m_portWindowMenu, file, QStringLiteral("&Save\tCtrl+S"), ID_FILE_SAVE);
    AddItem(m_portWindowMenu, file, QStringLiteral("Save &As..."), ID_FILE_SAVE_AS);
    AddItem(m_portWindowMenu, file, QStringLiteral("&Record to File..."), ID_FILE_RECORD)
        ->setCheckable(true);
    file->addSeparator();
    AddItem(m_portWindowMenu, file, QStringLiteral("Add &Port..."), ID_FILE_ADD_PORT);
    file->addSeparator();
    AddItem(m_portWindowMenu, file, QStringLiteral("E&xit"), ID_APP_EXIT);
    QMenu* edit = AddMenu(m_portWindowMenu, QStringLiteral("&Edit"));
    AddItem(m_portWindowMenu, edit, QStringLiteral("&Copy\tCtrl+C"), ID_EDIT_COPY);
    AddItem(m_portWindowMenu, edit, QStringLiteral("Copy as &Text\tCtrl+Shift+C"),
            ID_EDIT_COPY_TEXT);
    AddItem(m_portWindowMenu, edit, QStringLiteral("Select &All\tCtrl+A"), ID_EDIT_SELECT_ALL);
    edit->addSeparator();
    AddItem(m_portWindowMenu, edit, QStringLiteral("&Find...\tCtrl+F"), ID_EDIT_FIND);
    AddItem(m_portWindowMenu, edit, QStringLiteral("Find &Next\tF3"), ID_EDIT_REPEAT);
    AddItem(m_portWindowMenu, edit, QStringLiteral("Find &Previous\tShift+F3"),
            ID_EDIT_FIND_PREVIOUS);
    view = AddMenu(m_portWindowMenu, QStringLiteral("&View"));
    AddItem(m_portWindowMenu, view, QStringLiteral("&Ascii data"), ID_ASCII_DATA)
        ->setCheckable(true);
    AddItem(m_portWindowMenu, view, QStringLiteral("Show &Times"), ID_VIEW_SHOW_TIMES)
        ->setCheckable(true);
    AddItem(m_portWindowMenu, view, QStringLiteral("&Status Bar"), ID_VIEW_STATUS_BAR)
        ->setCheckable(true);
    QMenu* window = AddMenu(m_portWindowMenu, QStringLiteral("&Window"));
    AddItem(m_portWindowMenu, window, QStringLiteral("&Cascade"), ID_WINDOW_CASCADE);
    AddItem(m_portWindowMenu, window, QStringLiteral("&Tile"), ID_WINDOW_TILE_HORZ);
    AddItem(m_portWindowMenu, window, QStringLiteral("&Arrange Icons"), ID_WINDOW_ARRANGE);
    window->setObjectName(QStringLiteral("WindowMenu"));
    connect(window, &QMenu::aboutToShow, this, [this, window] { UpdateWindowList(window); });
    help = AddMenu(m_portWindowMenu, QStringLiteral("&Help"));
    AddItem(m_portWindowMenu, help, QStringLiteral("&About kestrel..."), ID_APP_ABOUT);
}

void CMainFrame::BuildAccelerators() {
    // The accelerator table, for the main frame and every port window inside it. Keys whose command
    // nobody answers are still taken here, so that they do nothing rather than reach a child
    // control's own binding (the trace view would copy a cell on Ctrl+C). A line edit that claims a
    // standard edit key for itself still gets it first: Qt lets text fields override shortcuts.
    const Accelerator table[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_N), ID_FILE_NEW},
        {QKeySequence(Qt::CTRL | Qt::Key_O), ID_FILE_OPEN},
        {QKeySequence(Qt::CTRL | Qt::Key_S), ID_FILE_SAVE},
        {QKeySequence(Qt::CTRL | Qt::Key_P), ID_FILE_PRINT},
        {QKeySequence(Qt::CTRL | Qt::Key_Z), ID_EDIT_UNDO},
        {QKeySequence(Qt::ALT | Qt::Key_Backspace), ID_EDIT_UNDO},
        {QKeySequence(Qt::CTRL | Qt::Key_X), ID_EDIT_CUT},
        {QKeySequence(Qt::SHIFT | Qt::Key_Delete), ID_EDIT_CUT},
        {QKeySequence(Qt::CTRL | Qt::Key_C), ID_EDIT_COPY},
        {QKeySequence(Qt::CTRL | Qt::Key_Insert), ID_EDIT_COPY},
        {QKeySequence(Qt::CTRL | Qt::Key_V), ID_EDIT_PASTE},
        {QKeySequence(Qt::SHIFT | Qt::Key_Insert), ID_EDIT_PASTE},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), ID_EDIT_COPY_TEXT},
        {QKeySequence(Qt::CTRL | Qt::Key_A), ID_EDIT_SELECT_ALL},
        {QKeySequence(Qt::CTRL | Qt::Key_F), ID_EDIT_FIND},
        {QKeySequence(Qt::Key_F3), ID_EDIT_REPEAT},
        {QKeySequence(Qt::SHIFT | Qt::Key_F3), ID_EDIT_FIND_PREVIOUS},
        {QKeySequence(Qt::Key_F6), ID_NEXT_PANE},
        {QKeySequence(Qt::SHIFT | Qt::Key_F6), ID_PREV_PANE},
    };
    for (const Accelerator& accel : table) {
        auto* action = new QAction(this);
        action->setObjectName(QStringLiteral("accel%1").arg(accel.commandId));
        action->setProperty("commandId", accel.commandId);
        action->setShortcut(accel.keys);
        action->setShortcutContext(Qt::WindowShortcut);
        const int id = accel.commandId;
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        addAction(action);
    }
}

QAction* CMainFrame::MenuAction(int menuId, int commandId) const {
    const MenuSet& set = menuId == kPortWindowMenu ? m_portWindowMenu : m_mainMenu;
    for (QAction* action : set.actions) {
        if (action->property("commandId").toInt() == commandId) {
            return action;
        }
    }
    return nullptr;
}

void CMainFrame::UpdateMenus() {
    const int wanted = GetActiveChildFrame() != nullptr ? kPortWindowMenu : kMainMenu;
    if (wanted != m_nMenuId) {
        m_nMenuId = wanted;
        menuBar()->clear();
        for (QMenu* menu : (wanted == kPortWindowMenu ? m_portWindowMenu : m_mainMenu).menus) {
            menuBar()->addMenu(menu);
        }
    }
    UpdateMenuChecks();
    UpdateTitle();
}

void CMainFrame::UpdateMenuChecks() {
    const bool statusShown = m_wndStatusBar != nullptr && m_wndStatusBar->isVisibleTo(this);
    for (int menuId : {kMainMenu, kPortWindowMenu}) {
        if (QAction* action = MenuAction(menuId, ID_VIEW_STATUS_BAR)) {
            action->setChecked(statusShown);
        }
    }
    CChildFrame* child = GetActiveChildFrame();
    if (QAction* ascii = MenuAction(kPortWindowMenu, ID_ASCII_DATA)) {
        ascii->setChecked(child != nullptr && child->IsAsciiData());
    }
    if (QAction* times = MenuAction(kPortWindowMenu, ID_VIEW_SHOW_TIMES)) {
        times->setChecked(child != nullptr && child->GetView()->IsShowTimes());
    }
    if (QAction* record = MenuAction(kPortWindowMenu, ID_FILE_RECORD)) {
        record->setChecked(child != nullptr && child->GetView()->IsRecording());
    }
}

void CMainFrame::UpdateTitle() {
    // "kestrel - <window>" while a port window is active, "kestrel - [<window>]" while it is
    // maximised. Qt adds " - [<window>]" to the frame's title for a maximised window unless the
    // title holds it already, so the bracketed form is the one that shows the title once.
    CChildFrame* child = GetActiveChildFrame();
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
    if (CChildFrame* child = GetActiveChildFrame()) {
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

void CMainFrame::UpdateWindowList(QMenu* menu) {
    for (QAction* action : m_windowListActions) {
        menu->removeAction(action);
        action->deleteLater();
    }
    m_windowListActions.clear();
    const QList<QMdiSubWindow*> windows = m_wndMDIClient->subWindowList(QMdiArea::CreationOrder);
    if (windows.isEmpty()) {
        return;
    }
    m_windowListActions.push_back(menu->addSeparator());
    QMdiSubWindow* active = m_wndMDIClient->activeSubWindow();
    int number = 0;
    for (QMdiSubWindow* window : windows) {
        ++number;
        QString title = window->windowTitle();
        title.replace(QLatin1Char('&'), QStringLiteral("&&"));
        const QString text = number < 10 ? QStringLiteral("&%1 %2").arg(number).arg(title)
                                         : QStringLiteral("%1 %2").arg(number).arg(title);
        QAction* action = menu->addAction(text);
        action->setCheckable(true);
        action->setChecked(window == active);
        action->setProperty("windowNumber", number);
        QPointer<QMdiSubWindow> target(window);
        connect(action, &QAction::triggered, this, [this, target] {
            if (target == nullptr) {
                return;
            }
            if (target->isMinimized()) {
                target->showNormal();
            }
            m_wndMDIClient->setActiveSubWindow(target);
        });
        m_windowListActions.push_back(action);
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
    event->accept();
}
