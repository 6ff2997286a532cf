#pragma once
// CMainFrame: the top-level window: the port windows' multiple-document area, the ports bar on
// the left edge, the status bar, and the menus and accelerators, which follow the active window
// (the port window's menu while a port window or a report window is active, with the commands only
// a port has disabled for a report, the plain one otherwise). The area shows its windows as
// windows or, with Window > Tabbed, as tabs, each marked while its port has received data unseen.
// The frame's geometry and state, the ports bar's page and the tabbed choice are kept in the
// profile when it closes and come back when it is first shown.
//
// Owns: the area (and through it the port windows), the ports bar, the status bar, the menus and
// the availability timer. Uses the document template it is given, which must outlive it.
// Threads: user-interface thread only.
// Failures: OnCreate returns false, after a line in the debugging output, when a bar cannot be
// made; a port window that cannot be made leaves the others tiled and nothing else changed.

#include "platform/ports/PortAvailability.h"

#include <QMainWindow>
#include <QMdiSubWindow>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrel::platform {
class CPortWatch;
}

class CBitmapButton;
class CChildFrame;
class CDocTemplate;
class CReportFrame;
class PortsBar;
class QAction;
class QLabel;
class QMdiArea;
class QMenu;
class QSocketNotifier;
class QStatusBar;
class QTabBar;
class QTimer;

// The two menus' ids: the main menu (no port or report window active) and the port window menu.
enum : int {
    kMainMenu = 128,
    kPortWindowMenu = 129,
};

// Command ids of the menus and the accelerator table.
enum : int {
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_FILE_CLOSE = 57602,
    ID_FILE_SAVE = 57603,
    ID_FILE_SAVE_AS = 57604,
    ID_FILE_PRINT = 57607,
    ID_EDIT_COPY = 57634,
    ID_EDIT_CUT = 57635,
    ID_EDIT_PASTE = 57637,
    ID_EDIT_UNDO = 57643,
    ID_WINDOW_ARRANGE = 57649,
    ID_WINDOW_CASCADE = 57650,
    ID_WINDOW_TILE_HORZ = 57651,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_NEXT_PANE = 57680,
    ID_PREV_PANE = 57681,
    ID_VIEW_STATUS_BAR = 59393,
    ID_ASCII_DATA = 32771,
    ID_FILE_ADD_PORT = 32800,
    // The trace view's commands.
    ID_EDIT_FIND = 57636,
    ID_EDIT_REPEAT = 57640,
    ID_EDIT_SELECT_ALL = 57642,
    ID_EDIT_COPY_TEXT = 32772,
    ID_EDIT_FIND_PREVIOUS = 32773,
    ID_VIEW_SHOW_TIMES = 32774,
    ID_FILE_RECORD = 32775,
    // The port window's own: its sends entered in its trace.
    ID_VIEW_SHOW_SENT = 32776,
    // The trace grid: hexadecimal and characters side by side; the gap that starts a new row.
    ID_VIEW_HEX_AND_ASCII = 32777,
    ID_VIEW_ROW_GAP = 32778,
    // The port window's strip of line levels under the grid.
    ID_VIEW_LINE_TIMELINE = 32779,
    // A saved or recorded report, read into a window of its own.
    ID_FILE_OPEN_REPORT = 32780,
    // The port windows as tabs.
    ID_WINDOW_TABBED = 32790,
    // Every port window's settings bar folded to one row, and new ones opened so.
    ID_VIEW_COMPACT_BARS = 32791,
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // Where the port names come from; replaceable for tests. The default lists the hardware ports
    // under the process's sysfs folder (/sys), the profile's "SerialComm" names and the virtual
    // pair.
    using PortListSource = std::function<std::vector<std::string>()>;
    static void SetPortListSource(PortListSource source);
    static std::vector<std::string> DefaultPortList();
    // The list from the source set for tests, else the default one.
    static std::vector<std::string> CurrentPortList();

    explicit CMainFrame(CDocTemplate* pTemplate);
    ~CMainFrame() override;
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // Status bar, ports bar, port list and buttons. False when a bar could not be made.
    bool OnCreate();

    // A port button's command: opens the port's window, or activates it when it is open.
    void OnPortButton(int buttonId);
    // What a port button does for its name: opens the port's window, or activates it when it is
    // open. Also used for the ports named on the command line.
    void OpenPortWindow(const std::string& name);
    // One availability pass over the visible buttons (run on a timer while idle).
    void OnUpdatePortButtons();

    // Hot-plug: lists the ports again and updates the bar, its tool tips and the port windows
    // (run when the port watch reports, and on a slow timer).
    void RefreshPortList();
    // "Add Port...": asks for a path, checks it as the availability pass does and lists it under
    // the profile's "SerialComm". "Remove Port": takes such a name off that list again.
    void OnAddPort();
    void OnRemovePort(const QString& name);
    // Replaces the Add Port dialog (tests): returns the path typed, or "" for Cancel.
    static std::function<QString()> s_addPortDialogHook;
    // How the port list learns of ports that come and go: "udev", "inotify" or "timer".
    QString PortWatchMethod() const;
    // Runs a command of the menus or the accelerator table; unanswered ones do nothing.
    void OnCommand(int commandId);

    QMdiArea* MdiArea() const { return m_wndMDIClient; }
    PortsBar* GetPortsBar() const { return m_wndMyDialogBar; }
    CChildFrame* GetActiveChildFrame() const;
    // The active report window, or null while a port window (or none) is active.
    CReportFrame* GetActiveReportFrame() const;
    // File > Open Report...: asks for a report file and opens it in a read-only window of its own.
    void OnOpenReport();
    // The menu the menu bar shows: kMainMenu or kPortWindowMenu.
    int CurrentMenuId() const { return m_nMenuId; }
    // The command's action in that menu (the two menus hold separate ones), or null.
    QAction* MenuAction(int menuId, int commandId) const;

    // Tiles the port windows in a grid: the fewest columns with which every window keeps its
    // minimum size; when even the most columns that fit leave the windows too low, they keep
    // their minimum height and the area scrolls.
    void TileHorizontally();
    // Cascades the port windows from the top left, each at least its minimum size; the area
    // scrolls when they reach past it.
    void CascadeWindows();
    void ArrangeIcons();
    // View > Compact Bars: folds (or unfolds) the settings bar of every open port window, and
    // makes that the default for windows opened later (kept in the profile).
    void SetCompactBars(bool compact);
    bool IsCompactBars() const { return m_bCompactBars; }

    // Window > Tabbed: the area shows one tab per window (each window filling the area) instead of
    // the windows themselves; back in the window view the windows are tiled. Remembered at exit.
    void SetTabbed(bool tabbed);
    bool IsTabbed() const;
    // The area's tab bar while tabbed, else null.
    QTabBar* TabBar() const;
    // One pass over the tabs (run with the availability pass): a port window whose trace grew
    // while its tab was not the current one gets the mark on its tab; the current tab loses its.
    void UpdateTabMarks();
    bool IsTabMarked(const QMdiSubWindow* window) const;

    std::vector<std::string> m_portNames;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // The first show brings back the geometry and state the frame had when it last closed.
    void setVisible(bool visible) override;

private:
    struct MenuSet {
        std::vector<QMenu*> menus;
        std::vector<QAction*> actions;
    };

    void BuildMenus();
    void BuildAccelerators();
    QMenu* AddMenu(MenuSet& set, const QString& title);
    QAction* AddItem(MenuSet& set, QMenu* menu, const QString& text, int commandId);
    void UpdateMenus();
    void UpdateTitle();
    void UpdateMenuChecks();
    void StartPortWatch();
    void OnPortWatchReport();
    void UpdatePortWindows();
    void UpdateWindowList(QMenu* menu);
    void UpdateUnavailableTip(int position, const std::string& name, bool enabled,
                              bool availableOutside);
    void FollowActiveWindow();
    // The active port or report window; null when neither is.
    QMdiSubWindow* GetActiveWindow() const;
    // The frame's own state in the profile: written when it closes; the geometry read back at the
    // first show, the bar's page and the tabbed choice once the port list is there.
    void SaveFrameState();
    void RestoreFrameGeometry();
    void RestorePortsPageAndTabs();

    // A port window's trace as the tabs last saw it, and whether its tab is marked.
    struct TabWatch {
        QPointer<QMdiSubWindow> window; // null once the window is gone
        std::uint64_t seenCount = 0;
        bool marked = false;
        int shownIcon = -1; // the mark its tab's icon shows: -1 none yet, 0 unmarked, 1 marked
    };

    QMdiArea* m_wndMDIClient = nullptr;
    QStatusBar* m_wndStatusBar = nullptr;
    std::array<QLabel*, 3> m_indicators{};
    std::array<CBitmapButton*, 8> m_portButtons{};
    PortsBar* m_wndMyDialogBar = nullptr;
    CDocTemplate* m_pDocTemplate = nullptr;
    MenuSet m_mainMenu;       // while no port window is active
    MenuSet m_portWindowMenu; // while a port window is active
    int m_nMenuId = 0;
    QTimer* m_pIdleTimer = nullptr;
    // The open windows listed at the end of the Window menu (rebuilt each time it opens).
    std::vector<QAction*> m_windowListActions;
    // Why each greyed port cannot be opened, found when it turned unavailable.
    std::map<std::string, QString> m_unavailableReasons;
    QMetaObject::Connection m_titleConnection;
    QMetaObject::Connection m_stateConnection;
    kestrel::platform::CPortAvailability m_availability;
    std::unique_ptr<kestrel::platform::CPortWatch> m_pPortWatch;
    QSocketNotifier* m_pPortWatchNotifier = nullptr;
    QTimer* m_pRescanTimer = nullptr;
    QTimer* m_pReportDelay = nullptr;
    std::map<const QMdiSubWindow*, TabWatch> m_tabWatch;
    bool m_bFrameRestored = false;
    bool m_bCompactBars = false;
};
