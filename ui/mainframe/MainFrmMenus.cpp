// The main frame's menus and accelerators: the two menu bars and the one that shows, their
// checks, the Window menu's list of windows, and the routing of every command to the frame, the
// active port window or the active report window.

#include "ui/mainframe/MainFrm.h"

#include "ui/app/Profile.h"
#include "ui/app/kestrel.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/reportwindow/ReportFrm.h"
#include "ui/traceview/kestrelView.h"

#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStatusBar>

namespace {

// One row of the accelerator table: the key sequence and the command it sends to OnCommand. A
// command may appear in several rows, as undo, cut, copy and paste each have two keys.
struct Accelerator {
    QKeySequence keys;
    int commandId;
};

} // namespace

// A report window is offered the command first. Anything it does not take falls through to the
// switch below, where the commands that need a port window do nothing while GetActiveChildFrame
// returns null.
void CMainFrame::OnCommand(int commandId) {
    // A report window answers its own commands and takes none that only a port has.
    if (CReportFrame* report = GetActiveReportFrame();
        report != nullptr && report->OnCommand(commandId)) {
        // The report may have just toggled one of its view settings, so the checks are refreshed
        // before returning.
        UpdateMenuChecks();
        return;
    }
    // Looked up once for the whole switch. Each port-window case below checks it for null, so a
    // command that reaches it with no port window active does nothing.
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
    case ID_WINDOW_TABBED:
        // A toggle: the new state is the opposite of what IsTabbed reports now. SetCompactBars
        // below toggles the same way from the stored flag.
        SetTabbed(!IsTabbed());
        break;
    case ID_VIEW_COMPACT_BARS:
        SetCompactBars(!m_bCompactBars);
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
    case ID_VIEW_SHOW_SENT:
        if (child != nullptr) {
            child->OnShowSent();
        }
        break;
    case ID_VIEW_LINE_TIMELINE:
        if (child != nullptr) {
            child->OnLineTimeline();
        }
        break;
    case ID_FILE_ADD_PORT:
        OnAddPort();
        break;
    case ID_FILE_OPEN_REPORT:
        OnOpenReport();
        break;
    default:
        // New and Open are not offered (a port window without a port makes no sense, and a
        // second document for one name would take over the registry entry of the first; a report
        // opens read-only through Open Report); the trace view answers copy, select all, find,
        // Show Times and Record to File, and the other edit and pane commands nobody.
        if (child != nullptr) {
            // Every id without a case of its own lands here, including New, Undo, Cut, Paste and
            // the pane keys from the accelerator table. The trace view decides which of them it
            // acts on; with no port window active they are dropped.
            child->GetView()->OnTraceCommand(commandId);
        }
        break;
    }
    // Every command ends with a check refresh, so a toggle shows in both menu sets even if neither
    // menu is open.
    UpdateMenuChecks();
}

// Each menu is parented to the frame, so it survives being taken off the menu bar. The menu is
// recorded in its set so that UpdateMenus can put the whole set back.
QMenu* CMainFrame::AddMenu(MenuSet& set, const QString& title) {
    auto* menu = new QMenu(title, this);
    set.menus.push_back(menu);
    // Opening any menu refreshes every check and enabled state first, so what it shows is current
    // even if the state changed elsewhere.
    connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateMenuChecks);
    return menu;
}

QAction* CMainFrame::AddItem(MenuSet& set, QMenu* menu, const QString& text, int commandId) {
    QAction* action = menu->addAction(text);
    // MenuAction finds items by this property, so each item must carry the id it sends.
    action->setProperty("commandId", commandId);
    // The same command gets a separate action in each menu set, and each one routes to OnCommand
    // with its id.
    connect(action, &QAction::triggered, this, [this, commandId] { OnCommand(commandId); });
    set.actions.push_back(action);
    return action;
}

void CMainFrame::BuildMenus() {
    // Read before any menu exists; the Compact Bars items in both sets pick it up at the next
    // UpdateMenuChecks.
    m_bCompactBars = CProfile().IsCompactBarsDefault();
    // The main menu: no port window is active.
    QMenu* file = AddMenu(m_mainMenu, QStringLiteral("&File"));
    AddItem(m_mainMenu, file, QStringLiteral("&Open Report...\tCtrl+O"), ID_FILE_OPEN_REPORT);
    AddItem(m_mainMenu, file, QStringLiteral("Add &Port..."), ID_FILE_ADD_PORT);
    file->addSeparator();
    AddItem(m_mainMenu, file, QStringLiteral("E&xit"), ID_APP_EXIT);
    QMenu* view = AddMenu(m_mainMenu, QStringLiteral("&View"));
    AddItem(m_mainMenu, view, QStringLiteral("&Status Bar"), ID_VIEW_STATUS_BAR)
        ->setCheckable(true);
    // Also here: it chooses how the next port window opens.
    AddItem(m_mainMenu, view, QStringLiteral("&Compact Bars"), ID_VIEW_COMPACT_BARS)
        ->setCheckable(true);
    QMenu* help = AddMenu(m_mainMenu, QStringLiteral("&Help"));
    AddItem(m_mainMenu, help, QStringLiteral("&About kestrel..."), ID_APP_ABOUT);

    // The port window menu: a port window or a report window is active (the commands only a port
    // has are disabled for a report). The shortcut texts are shown only: the keys belong to the
    // accelerator table.
    file = AddMenu(m_portWindowMenu, QStringLiteral("&File"));
    AddItem(m_portWindowMenu, file, QStringLiteral("&Close"), ID_FILE_CLOSE);
    AddItem(m_portWindowMenu, file, QStringLiteral("&Save\tCtrl+S"), ID_FILE_SAVE);
    AddItem(m_portWindowMenu, file, QStringLiteral("Save &As..."), ID_FILE_SAVE_AS);
    AddItem(m_portWindowMenu, file, QStringLiteral("&Record to File..."), ID_FILE_RECORD)
        ->setCheckable(true);
    file->addSeparator();
    AddItem(m_portWindowMenu, file, QStringLiteral("&Open Report...\tCtrl+O"), ID_FILE_OPEN_REPORT);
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
    AddItem(m_portWindowMenu, view, QStringLiteral("Row &Gap..."), ID_VIEW_ROW_GAP);
    AddItem(m_portWindowMenu, view, QStringLiteral("He&x and Ascii"), ID_VIEW_HEX_AND_ASCII)
        ->setCheckable(true);
    AddItem(m_portWindowMenu, view, QStringLiteral("Show S&ent"), ID_VIEW_SHOW_SENT)
        ->setCheckable(true);
    AddItem(m_portWindowMenu, view, QStringLiteral("&Line Timeline"), ID_VIEW_LINE_TIMELINE)
        ->setCheckable(true);
    AddItem(m_portWindowMenu, view, QStringLiteral("&Compact Bars"), ID_VIEW_COMPACT_BARS)
        ->setCheckable(true);
    AddItem(m_portWindowMenu, view, QStringLiteral("&Status Bar"), ID_VIEW_STATUS_BAR)
        ->setCheckable(true);
    QMenu* window = AddMenu(m_portWindowMenu, QStringLiteral("&Window"));
    AddItem(m_portWindowMenu, window, QStringLiteral("&Cascade"), ID_WINDOW_CASCADE);
    AddItem(m_portWindowMenu, window, QStringLiteral("&Tile"), ID_WINDOW_TILE_HORZ);
    AddItem(m_portWindowMenu, window, QStringLiteral("&Arrange Icons"), ID_WINDOW_ARRANGE);
    AddItem(m_portWindowMenu, window, QStringLiteral("Ta&bbed"), ID_WINDOW_TABBED)
        ->setCheckable(true);
    window->setObjectName(QStringLiteral("WindowMenu"));
    // This is connected after AddMenu's own aboutToShow connection, so the checks are refreshed
    // before the list of open windows is rebuilt.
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
        {QKeySequence(Qt::CTRL | Qt::Key_O), ID_FILE_OPEN_REPORT},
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
    // Each row becomes a hidden action on the frame with a window-wide shortcut, so the keys work
    // wherever focus is inside the frame's window. An id with two keys gives two actions with the
    // same object name.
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
    // Any menu id other than kPortWindowMenu selects the main set. The result is null when that
    // set has no item for the command, for example ID_ASCII_DATA in the main menu.
    const MenuSet& set = menuId == kPortWindowMenu ? m_portWindowMenu : m_mainMenu;
    for (QAction* action : set.actions) {
        if (action->property("commandId").toInt() == commandId) {
            return action;
        }
    }
    return nullptr;
}

void CMainFrame::UpdateMenus() {
    // A report window counts as active here too, so it also gets the port window menu.
    const int wanted = GetActiveWindow() != nullptr ? kPortWindowMenu : kMainMenu;
    // m_nMenuId starts at 0, matching neither menu, so the first call always fills the bar. Later
    // calls rebuild the bar only when the wanted set changes.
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
    // isVisibleTo(this) reports the bar's own visibility, so the check is right even while the
    // frame itself is hidden.
    const bool statusShown = m_wndStatusBar != nullptr && m_wndStatusBar->isVisibleTo(this);
    for (int menuId : {kMainMenu, kPortWindowMenu}) {
        if (QAction* action = MenuAction(menuId, ID_VIEW_STATUS_BAR)) {
            action->setChecked(statusShown);
        }
        if (QAction* action = MenuAction(menuId, ID_VIEW_COMPACT_BARS)) {
            action->setChecked(m_bCompactBars);
        }
    }
    CChildFrame* child = GetActiveChildFrame();
    CReportFrame* report = GetActiveReportFrame();
    // The grid of the active window, a port's or a report's.
    CKestrelView* view = child != nullptr    ? child->GetView()
                         : report != nullptr ? report->GetView()
                                             : nullptr;
    // This resets every item's enabled state on each call. Items stay enabled unless a report
    // window is active and CReportFrame marks the command as port-only.
    for (QAction* action : m_portWindowMenu.actions) {
        action->setEnabled(report == nullptr ||
                           !CReportFrame::IsPortOnlyCommand(action->property("commandId").toInt()));
    }
    if (QAction* ascii = MenuAction(kPortWindowMenu, ID_ASCII_DATA)) {
        ascii->setChecked(view != nullptr && view->IsAsciiData());
    }
    if (QAction* times = MenuAction(kPortWindowMenu, ID_VIEW_SHOW_TIMES)) {
        times->setChecked(view != nullptr && view->IsShowTimes());
    }
    if (QAction* hexAscii = MenuAction(kPortWindowMenu, ID_VIEW_HEX_AND_ASCII)) {
        hexAscii->setChecked(view != nullptr && view->IsHexAndAscii());
    }
    if (QAction* sent = MenuAction(kPortWindowMenu, ID_VIEW_SHOW_SENT)) {
        sent->setChecked(child != nullptr && child->IsShowSent());
    }
    if (QAction* timeline = MenuAction(kPortWindowMenu, ID_VIEW_LINE_TIMELINE)) {
        timeline->setChecked(child != nullptr && child->IsLineTimeline());
    }
    if (QAction* record = MenuAction(kPortWindowMenu, ID_FILE_RECORD)) {
        // Recording belongs to a port's trace alone, so the check stays clear while a report
        // window is active.
        record->setChecked(child != nullptr && child->GetView()->IsRecording());
    }
    // Tabs have nothing to arrange.
    const bool tabbed = IsTabbed();
    if (QAction* tabs = MenuAction(kPortWindowMenu, ID_WINDOW_TABBED)) {
        tabs->setChecked(tabbed);
    }
    for (int command : {ID_WINDOW_CASCADE, ID_WINDOW_TILE_HORZ, ID_WINDOW_ARRANGE}) {
        if (QAction* arrange = MenuAction(kPortWindowMenu, command)) {
            // The state from the loop above is kept and the arrange commands are also disabled
            // while tabbed. Because that loop first re-enables everything, they come back as soon
            // as tabs are turned off.
            arrange->setEnabled(arrange->isEnabled() && !tabbed);
        }
    }
}

void CMainFrame::UpdateWindowList(QMenu* menu) {
    for (QAction* action : m_windowListActions) {
        menu->removeAction(action);
        // deleteLater rather than delete, since this runs from the menu's own aboutToShow.
        action->deleteLater();
    }
    m_windowListActions.clear();
    // The windows are numbered in the order they were created, not in stacking order, so a window
    // keeps its number while others are activated.
    const QList<QMdiSubWindow*> windows = m_wndMDIClient->subWindowList(QMdiArea::CreationOrder);
    if (windows.isEmpty()) {
        return;
    }
    // The separator is kept with the list actions so the next rebuild removes it as well; with no
    // windows, neither it nor a list is added.
    m_windowListActions.push_back(menu->addSeparator());
    QMdiSubWindow* active = m_wndMDIClient->activeSubWindow();
    int number = 0;
    for (QMdiSubWindow* window : windows) {
        ++number;
        QString title = window->windowTitle();
        // A lone '&' would be read as a mnemonic marker; doubling it shows it literally. A window
        // titled "A&B" listed third becomes "&3 A&&B" and shows as "3 A&B" with the 3 underlined.
        title.replace(QLatin1Char('&'), QStringLiteral("&&"));
        // Only the first nine entries get a digit mnemonic; from ten on the number is plain text.
        const QString text = number < 10 ? QStringLiteral("&%1 %2").arg(number).arg(title)
                                         : QStringLiteral("%1 %2").arg(number).arg(title);
        QAction* action = menu->addAction(text);
        action->setCheckable(true);
        action->setChecked(window == active);
        action->setProperty("windowNumber", number);
        // The guarded pointer turns null if the window is closed while the menu is still listed,
        // and the action then does nothing.
        QPointer<QMdiSubWindow> target(window);
        connect(action, &QAction::triggered, this, [this, target] {
            if (target == nullptr) {
                return;
            }
            // A minimized window is restored before it is activated, so choosing it brings it back
            // into view.
            if (target->isMinimized()) {
                target->showNormal();
            }
            m_wndMDIClient->setActiveSubWindow(target);
        });
        m_windowListActions.push_back(action);
    }
}

void CMainFrame::OnOpenReport() {
    const QString path = CReportFrame::AskForReport(this);
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) {
        return;
    }
    CReportFrame* frame = CReportFrame::Open(path, this);
    // When the report cannot be opened, nothing is added to the area.
    if (frame == nullptr) {
        return;
    }
    m_wndMDIClient->addSubWindow(frame);
    frame->show();
    // Placed among the others as a new port window is.
    TileHorizontally();
    // The report is made the active window after the tiling, and its grid gets the focus so the
    // edit keys reach it.
    m_wndMDIClient->setActiveSubWindow(frame);
    frame->GetView()->setFocus(Qt::OtherFocusReason);
}
