#pragma once
// CChildFrame: the window of one open port in the main frame's multiple-document area. It holds
// the port's trace view and, along its bottom edge, the port settings bar, and it handles every
// command of that bar and the commands of the port window's menu that the main frame routes to
// the active port window (save, save as, print, print preview, ASCII display, Show Sent). Its
// sending (the Send box, Send File, their modes, delays and history) lives in ChildFrmSend.cpp,
// the control lines (DTR, RTS, Break) in ChildFrmLines.cpp. Under the grid it can show the line
// timeline (View > Line Timeline, off in a new window), which it keeps told where the grid stands
// and what the lines are, and whose clicks select an entry in the grid. Its title is the
// document's (Kestrel1, or the report's file name after a save) followed by the port in
// brackets. It never becomes smaller than its settings bar (whole, or folded to its compact row,
// as the port last had it) above 8 rows of trace.
//
// Owns: the document (given to the constructor), the settings bar, the view, the line timeline
// and the trace source it reads. Closing the frame closes the port (OnCloseDocument), clears the
// document's view, detaches the timeline and deletes the document before the view goes, so no
// engine call ever reaches a dead view and nothing reads a dead document.
// Threads: user-interface thread only. Worker threads reach the window through the document's
// CKestrelViewSite, which the engine calls on the user-interface thread.
// Failures: every failure a user can cause (a port in use, a malformed text, a file that cannot
// be written) is shown in a message box and leaves the window as it was; nothing throws.

#include <QMdiSubWindow>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class CDocTraceSource;
class CKestrelDoc;
class CKestrelView;
class CLineTimeline;
class CSendQueue;
class PortSettingsBar;
class QCheckBox;
class QLabel;
class QPrinter;
class QTimer;
class QVBoxLayout;

class CChildFrame : public QMdiSubWindow {
    Q_OBJECT
public:
    // Takes ownership of pDoc. Creates the settings bar (bottom) and the view (above it); the
    // view records itself as the document's view.
    explicit CChildFrame(CKestrelDoc* pDoc);
    ~CChildFrame() override;
    CChildFrame(const CChildFrame&) = delete;
    CChildFrame& operator=(const CChildFrame&) = delete;

    CKestrelDoc* GetDocument() const { return m_pDoc; }
    CKestrelView* GetView() const { return m_pView; }
    PortSettingsBar* GetSettingsBar() const { return m_wndPortSettingsBar; }

    // The view's initial update: fills the settings bar from the document's settings. Call once,
    // after the document's OnNewDocument.
    void OnInitialUpdate();

    // The settings bar's handlers.
    // Connect, Disconnect, or Cancel while a remote port's Connect runs (see IsConnecting).
    void OnConnect();
    void OnSelchangeSettings();
    void OnClear();
    // Send and Enter in the Send box or its list of earlier sends.
    void OnSend();
    void OnSendFile();
    void OnSelchangeLineEnding();
    void OnSelchangeSendMode();
    // The delays' spin boxes changed: remembered for the port, and used from the next byte on.
    void OnDelaysChanged();
    // Drops what the sends have not yet handed to the port and says how much that was.
    void OnCancelSend();
    // The control lines: the user's DTR and RTS toggles and Break (250 ms).
    void OnDtrClicked(bool on);
    void OnRtsClicked(bool on);
    void OnBreak();
    // The port was disconnected, by the user or by the engine (lost device, refused setting):
    // the caption goes back to "&Connect", the modem boxes clear, and what a send had not yet
    // handed to the port is dropped and counted in the bar.
    void OnPortDisconnected();
    // A remote port's Connect under way (ChildFrmConnect.cpp): the window stays usable while it
    // runs, says "Connecting to host:port…" above the settings bar, holds the line settings and
    // offers Cancel in place of Connect, which ends it at once ("Connect to host:port cancelled").
    bool IsConnecting() const;

    // A line above the settings bar that says what happened to this port's link; shown from
    // the first notice on, each notice replacing the text.
    void ShowLinkNotice(const QString& text);
    // A lost connection, told on a line of its own above the settings bar in the warning colour
    // (the text, then the details that name the port and say why) until the port connects again
    // and ClearLostBanner takes it away. The frame's minimum grows by the line while it shows.
    void ShowLostBanner(const QString& text, const QString& details);
    void ClearLostBanner();
    QLabel* GetLostBanner() const { return m_pLostBanner; }

    // The document's port has a new name (an adapter followed to the tty name it came back
    // under): the title, and with it the Window menu's entry and the tab, the Port box and the
    // grid's own name for the port follow it.
    void OnPortRenamed();

    // Folds the settings bar to its compact row or unfolds it, and remembers that for the port.
    void SetCompactBar(bool compact);

    // The port window's menu (routed here by the main frame for the active port window).
    void OnFileSave();
    void OnFileSaveAs();
    void OnFilePrint();
    void OnFilePrintPreview();
    void OnAsciiData();
    bool IsAsciiData() const;
    // View > Show Sent: this port's own sends entered in its trace (off in a new window).
    void OnShowSent();
    bool IsShowSent() const;
    // The send mode: true when the Send box is read as text, false as hex pairs.
    bool IsTextSend() const;
    // View > Line Timeline: the strip of the lines over time under the grid (off in a new window).
    void OnLineTimeline();
    bool IsLineTimeline() const { return m_bLineTimeline; }
    CLineTimeline* GetLineTimeline() const { return m_pTimeline; }
    // Selects the entry in the grid and scrolls it into view (a click on the timeline).
    void ShowEntryInGrid(std::int64_t entry);

    // The file the trace was last saved to; empty until the first successful save.
    const QString& GetPathName() const { return m_strPathName; }
    // The document's own title (Kestrel1, or the report's file name), without the port.
    const QString& GetDocTitle() const { return m_strDocTitle; }

    // The sends waiting for room in the port's write queue.
    CSendQueue* GetSendQueue() const { return m_pSendQueue; }
    // The most recent sends of this port, newest first, as remembered in the profile.
    static constexpr int kSendHistory = 20;
    // The longest text the history and the profile keep; a longer send goes out all the same.
    static constexpr qsizetype kMaxHistoryText = 1024;
    // How long Break holds the line.
    static constexpr unsigned kBreakMs = 250;

    // Replaces the save dialog (tests): returns the chosen path or an empty string for Cancel.
    // The argument is the proposed file name.
    static std::function<QString(const QString& proposed)> s_saveDialogHook;
    // Replaces the print dialogs (tests): receives the printer to fill; returns false for Cancel.
    static std::function<bool(QPrinter& printer)> s_printDialogHook;
    // Replaces the Send File dialog (tests): returns the chosen path or an empty string.
    static std::function<QString()> s_openFileDialogHook;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // withTimes: the report with arrival times (Save As's second file type); later Saves keep it.
    bool DoSave(const QString& path, bool pathFromDialog, bool withTimes);
    void ReleaseDocument();
    void UpdateTitle();
    // ChildFrmConnect.cpp. BeginRemoteConnect starts a remote port's Connect and returns true, or
    // returns false for a port that is not remote; EndConnecting shows `note` (or nothing, when
    // empty) in place of "Connecting…" and gives the line settings back.
    bool BeginRemoteConnect();
    void CancelConnect();
    void EndConnecting(const QString& note);
    // The Connect button's caption and the controls that follow the connection, after a Connect.
    void OnConnectDone(bool connected);
    void UpdateMinimumSize();
    void UpdateSendControls();
    // The control lines' toggles follow the port: enabled while connected and not under
    // handshake, checked as the lines stand.
    void UpdateLineControls();
    void RememberSend(const QString& text);
    void LoadSendSettings();
    void ShowSendStatus(const QString& text);
    // The send's progress and Cancel, shown while a send runs.
    void ShowSendProgress(bool shown);
    void ConnectSendControls();
    void ConnectLineControls();
    QString ProfileSection() const;
    // A count as the user reads it, with thousands grouped ("65,536").
    static QString CountText(qint64 n);
    // The timeline: made hidden with the window, wired to the grid and the lines.
    void CreateLineTimeline(QVBoxLayout* layout);
    // Tells the timeline what the lines are: the modem boxes, DTR and RTS as set, as of `at`
    // (now when 0).
    void SampleLines(std::int64_t at = 0);

    CKestrelDoc* m_pDoc = nullptr;
    CKestrelView* m_pView = nullptr;
    PortSettingsBar* m_wndPortSettingsBar = nullptr;
    QLabel* m_pLinkNotice = nullptr;
    QLabel* m_pConnectNotice = nullptr; // made at the first remote Connect
    QLabel* m_pLostBanner = nullptr;
    QString m_strPathName;
    QString m_strDocTitle;
    CSendQueue* m_pSendQueue = nullptr;
    // Keeps the control lines' toggles up to date while connected: a linked port's changes and
    // the engine's own reach the lines without a word to the window.
    QTimer* m_pLineTimer = nullptr;
    bool m_bSaveWithTimes = false;
    std::unique_ptr<CDocTraceSource> m_pTimelineSource;
    CLineTimeline* m_pTimeline = nullptr;
    bool m_bLineTimeline = false;
    // The settings bar's CTS, DSR, RING and RLSD boxes, in the timeline's order of the lines.
    QCheckBox* m_modemBoxes[4] = {};
};
