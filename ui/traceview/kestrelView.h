#pragma once
// CKestrelView: the trace grid of a port window, or of a report read back (the read-only
// constructor). Once a second it takes in every entry its trace source gained since its last look,
// widens columns to fit (never narrows them) and scrolls to the newest row. Without Show Times
// entry i stands in row i / 16, column i mod 16; with Show Times the rows follow the gap rule
// (trace/RowLayout.h, the gap a View setting, default 20 ms), so a row never mixes reads that
// arrived further apart, and its header shows the offset and the arrival time of its first entry.
// Markers ("<CONNECTED 115200 8N1>") are drawn as line events are. Ascii mode shows bytes that
// print nothing as symbols, and Hex and Ascii puts each row's characters beside its hexadecimal
// cells. The cell under the pointer tells its entry index and arrival time in a tooltip and the
// status bar. Entries are selected as a run from one entry to another (click, shift-click, drag,
// select all), copied as hexadecimal pairs or as text with C-style escapes, and found by a search
// of the whole trace that runs on a thread of its own; the find bar takes its own strip above the
// grid. It owns the display mode (m_bAsciiData), which the report and the Send button read too,
// and at its initial update it turns the document's markers on, gives it the row gap and fills the
// settings bar from the document's settings. It is the document's CKestrelViewSite.
//
// Owns: the item model, the timer, the find bar, the search thread, and for a document its trace
// source. Borrows the document (the frame owns it and detaches the view before deleting it), the
// frame and the settings bar (siblings under the frame), or the read-only view's source.
// Threads: user-interface thread only; the trace source does its own locking and no lock is held
// while the grid is touched. The search thread reads the source and hands its result back through
// the event loop; it is stopped and joined before the document goes.
// Failures: none of its own; after DetachDocument it shows nothing and ignores its timer.

#include "engine/DocTraceSource.h"
#include "engine/ViewSite.h"
#include "trace/RowLayout.h"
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
#include <optional>
#include <string>
#include <thread>

class CChildFrame;
class CFindBar;
class CTraceColumnHeader;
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
    // A read-only grid over any trace source (a report read back): no document, frame or settings
    // bar; no Record to File; the source is borrowed and must outlive the view.
    explicit CKestrelView(kestrel::trace::CTraceSource* pSource, QWidget* parent = nullptr);
    ~CKestrelView() override;
    CKestrelView(const CKestrelView&) = delete;
    CKestrelView& operator=(const CKestrelView&) = delete;

    CKestrelDoc* GetDocument() const { return m_pDoc; }
    kestrel::ui::CTraceModel* GetModel() const { return m_pModel; }
    // Index of the last entry shown; -1 while the grid is empty.
    std::int64_t LastShown() const { return m_nLastShown; }

    // Turns the document's markers on and gives it the window's row gap, then fills the settings
    // bar: port name, "Link With" (every listed port but this one, "None" selected), baud, data
    // bits, parity and stop bits with the document's values selected.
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

    // The texts of the shown entries' cells, entry 0 first, row by row.
    QStringList GridTexts() const;
    // The row headers, first row first.
    QStringList RowHeaders() const;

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
    void SetShowTimes(bool bShow);
    // Switches the display mode as OnAsciiData does, when it differs.
    void SetAsciiData(bool bAscii);
    // The gap that cuts rows while times are shown (0: whole 16-entry rows); also the document's,
    // which its report and recording with times cut their rows by.
    void SetRowGap(kestrel::trace::ArrivalTime gapUs);
    kestrel::trace::ArrivalTime RowGap() const { return m_nRowGapUs; }
    // View > Row Gap...: asks for the gap in ms (0 to 10000) and sets it.
    void OnRowGap();
    // Replaces the Row Gap dialog (tests): given the gap in ms, the new one; nothing for Cancel.
    static std::function<std::optional<int>(int nCurrentMs)> s_rowGapDialogHook;
    // View > Hex and Ascii: each row's characters in 16 narrow columns after its hexadecimal
    // cells, which stay hexadecimal in Ascii mode too.
    void OnHexAndAscii();
    bool IsHexAndAscii() const;
    // The name the printed report and the grid dump carry when there is no document.
    void SetPortName(const std::string& name) { m_portName = name; }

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
    // Pixel width a column needs for an entry: the widest of its stored (hexadecimal) text and
    // its Ascii form, plus 15; a marker's, its text with its detail plus 15.
    int EntryWidth(kestrel::trace::TraceCode code);
    int MarkerWidth(std::int64_t entry);
    // Reads entries first to end - 1 from the source and widens the columns they stand in, under
    // the model's row layout; returns one past the last entry read. With bPrime the last block
    // read goes to the model's cache.
    std::int64_t FitColumns(std::int64_t first, std::int64_t end, bool bPrime);
    // The character columns' common width (Hex and Ascii).
    void FitCharColumns();
    // Runs a change of the row layout, then widens the columns for it and brings the entry that
    // was at the top back there.
    void Relayout(const std::function<void()>& change);
    void EnsureVisible(int nRow);
    // Sets the row header's width for the offsets and times it may show.
    void UpdateHeaderWidth();
    // Gives the find bar, while shown, a strip of its own above the grid's column header: the grid
    // is laid out below it, never under it.
    void PlaceFindBar();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void updateGeometries() override;
    // Stops a search that runs and waits for its thread.
    void CancelSearch();
    void OnSearchDone(std::uint64_t search, std::int64_t found, std::size_t length, bool wrapped);
    void ShowStatus(const QString& text) const;
    // With KESTREL_GRID_DUMP naming a folder (end-to-end tests), writes the grid's texts to
    // <folder>/<port>.grid, its row headers to <folder>/<port>.rows and its settings, selection
    // and find status to <folder>/<port>.state, after every tick that showed something new, a
    // change of the layout and a search.
    void DumpGridForTests() const;

    // The shared part of both constructors.
    void SetUpGrid();

    CKestrelDoc* m_pDoc;
    CChildFrame* m_pFrame;
    std::unique_ptr<CDocTraceSource> m_pDocSource;
    // What the grid reads: the document's trace, or the borrowed source; null once detached.
    kestrel::trace::CTraceSource* m_pSource;
    std::string m_portName;
    kestrel::trace::ArrivalTime m_nRowGapUs = kestrel::trace::kDefaultRowGapUs;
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
    CTraceColumnHeader* m_pColumnHeader = nullptr;
    QBasicTimer m_timer;
    std::array<int, kestrel::trace::kCodeEnd + 1> m_entryWidths{};
};
