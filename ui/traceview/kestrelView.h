#pragma once
// CKestrelView: the trace grid of one port window. Once a second it takes in every entry the
// document's trace gained since its last look, shows entry i in row i / 16, column i mod 16, widens
// columns to fit (never narrows them) and scrolls to the newest row. Rows are headed by their
// offsets (with Show Times, also by the time of the first read that starts in them); the cell under
// the pointer tells its entry index and arrival time in a tooltip and the status bar. Entries are
// selected as a run from one entry to another (click, shift-click, drag, select all), copied as
// hexadecimal pairs or as text, and found by a search of the whole trace that runs on a thread of
// its own. It owns the display mode (m_bAsciiData), which the report and the Send button read too,
// and at its initial update it fills the settings bar from the document's settings. It is the
// document's CKestrelViewSite.
//
// Owns: the item model, the timer, the find bar and the search thread. Borrows the document (the
// frame owns it and detaches the view before deleting it), the frame and the settings bar
// (siblings under the frame).
// Threads: user-interface thread only; the document's trace operations do their own locking and no
// lock is held while the grid is touched. The search thread reads the document through them and
// hands its result back through the event loop; it is stopped and joined before the document goes.
// Failures: none of its own; after DetachDocument it shows nothing and ignores its timer.

#include "engine/DocTraceSource.h"
#include "engine/ViewSite.h"
#include "trace/TraceEntry.h"
#include "ui/traceview/TraceModel.h"

#include <QBasicTimer>
#include <QStringList>
#include <QTableView>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class CChildFrame;
class CFindBar;
class CTraceCellDelegate;
class CKestrelDoc;
class PortSettingsBar;
class QPrinter;

class CKestrelView : public QTableView, public CKestrelViewSite {
    Q_OBJECT
public:
    // Records itself as pDoc's view, adds the 16 columns and starts the 1000 ms timer.
    CKestrelView(CKestrelDoc* pDoc, CChildFrame* pFrame, PortSettingsBar* pSettingsBar,
                 QWidget* parent = nullptr);
    ~CKestrelView() override;
    CKestrelView(const CKestrelView&) = delete;
    CKestrelView& operator=(const CKestrelView&) = delete;

    CKestrelDoc* GetDocument() const { return m_pDoc; }
    kestrel::ui::CTraceModel* GetModel() const { return m_pModel; }
    // Index of the last entry shown; -1 while the grid is empty.
    std::int64_t LastShown() const { return m_nLastShown; }

    // Fills the settings bar: port name, "Link With" (every listed port but this one, "None"
    // selected), baud, data bits, parity and stop bits with the document's values selected.
    void OnInitialUpdate();
    // The timer's work: shows every entry appended since the last tick.
    void OnTimer();
    // View menu "&Ascii data": switches the display mode and empties the grid; the next tick
    // refills it in the new mode.
    void OnAsciiData();
    bool IsAsciiData() const { return m_bAsciiData; }

    // Printing of the report text (the same text Save writes, in the current display mode).
    void OnFilePrint();
    void OnFilePrintPreview();
    // Prints on a ready printer; returns the number of pages, 0 when the printer would not start.
    int PrintTrace(QPrinter& printer);

    // The texts of the shown cells, entry 0 first.
    QStringList GridTexts() const;

    // Selection: the entries from first to last (either order); clamped to those shown.
    void SelectEntries(std::int64_t first, std::int64_t last);
    void OnSelectAll();
    // The selected entries as the clipboard gets them (hexadecimal pairs, or text).
    QString SelectionText(bool bAsText) const;
    // Ctrl+C (hexadecimal pairs) and Copy as Text.
    void OnEditCopy(bool bAsText);

    // Ctrl+F opens the find bar; F3 and Shift+F3 find the next and the previous match (after or
    // before the selection), wrapping round the trace's ends.
    void OnFind();
    void OnFindNext(bool bForward);
    CFindBar* FindBar() const { return m_pFindBar; }
    bool IsSearching() const { return m_bSearching; }

    // Runs a command of the port window's menu that concerns the trace (the main frame's ids);
    // false for any other.
    bool OnTraceCommand(int commandId);
    bool IsRecording() const;

    // View > Show Times.
    void OnShowTimes();
    bool IsShowTimes() const;

    // File > Record to File...: asks for a file and starts recording, or stops the recording
    // that runs.
    void OnRecordToFile();
    // Replaces the record dialog (tests): the chosen path and whether with times; empty for Cancel.
    static std::function<QString(bool* bWithTimes)> s_recordDialogHook;

    // The text the pointer shows for a shown entry (tooltip and status bar).
    QString PlaceText(std::int64_t entry) const;
    // The shown entry at a point of the viewport; -1 for none.
    std::int64_t EntryAt(const QPoint& point) const;

    // The frame's document is going: stop the timer and stop reading it.
    void DetachDocument();

    // CKestrelViewSite
    void ClearList() override;
    void SelectNoLink() override;
    void SetModemStatusChecks(DWORD modemStatus) override;
    void OnSelchangeSettings() override;
    void OnPortDisconnected() override;
    void OnForwardingDiscarded(std::uint64_t nTotal, const std::string& target) override;

    PortSettingsBar* m_pSettingsBar = nullptr;

protected:
    void timerEvent(QTimerEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void AddColumn(const QString& title, int nColumn);
    // Pixel width a column needs for an entry: its stored (hexadecimal) text plus 15.
    int EntryWidth(kestrel::trace::TraceCode code);
    void EnsureVisible(int nRow);
    // Sets the row header's width for the offsets and times it may show.
    void UpdateHeaderWidth();
    void PlaceFindBar();
    // Stops a search that runs and waits for its thread.
    void CancelSearch();
    void OnSearchDone(std::uint64_t search, std::int64_t found, std::size_t length, bool wrapped);
    void ShowStatus(const QString& text) const;
    // With KESTREL_GRID_DUMP naming a folder (end-to-end tests), writes the grid's texts to
    // <folder>/<port>.grid after every tick that showed something new.
    void DumpGridForTests() const;

    CKestrelDoc* m_pDoc;
    CChildFrame* m_pFrame;
    CDocTraceSource m_source;
    kestrel::ui::CTraceModel* m_pModel;
    CTraceCellDelegate* m_pDelegate;
    std::int64_t m_nLastShown = -1;
    std::int64_t m_nSelAnchor = -1;
    bool m_bDragging = false;
    CFindBar* m_pFindBar = nullptr;
    std::thread m_searchThread;
    std::shared_ptr<std::atomic<bool>> m_pSearchCancel;
    std::uint64_t m_nSearch = 0;
    bool m_bSearching = false;
    QBasicTimer m_timer;
    std::array<int, kestrel::trace::kCodeEnd + 1> m_entryWidths{};
};
