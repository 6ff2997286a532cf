#pragma once
// CKestrelView: the trace grid of one port window. Once a second it takes in every entry the
// document's trace gained since its last look, shows entry i in row i / 16, column i mod 16, widens
// columns to fit (never narrows them) and scrolls to the newest row. It owns the display mode
// (m_bAsciiData), which the report and the Send button read too, and at its initial update it fills
// the settings bar from the document's settings. It is the document's CKestrelViewSite.
//
// Owns: the item model and the timer. Borrows the document (the frame owns it and detaches the view
// before deleting it), the frame and the settings bar (siblings under the frame).
// Threads: user-interface thread only; the document's trace operations do their own locking and no
// lock is held while the grid is touched.
// Failures: none of its own; after DetachDocument it shows nothing and ignores its timer.

#include "engine/ViewSite.h"
#include "trace/TraceEntry.h"
#include "ui/TraceModel.h"

#include <QBasicTimer>
#include <QStringList>
#include <QTableView>

#include <array>
#include <cstdint>

class CChildFrame;
class CTraceCellDelegate;
class CKestrelDoc;
class PortSettingsBar;
class QPrinter;

class CKestrelView : public QTableView, public CKestrelViewSite {
    Q_OBJECT
public:
    // Records itself in pDoc->m_pView, adds the 16 columns and starts the 1000 ms timer.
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

private:
    void AddColumn(const QString& title, int nColumn);
    // Pixel width a column needs for an entry: its stored (hexadecimal) text plus 15.
    int EntryWidth(kestrel::trace::TraceCode code);
    void EnsureVisible(int nRow);
    // With KESTREL_GRID_DUMP naming a folder (end-to-end tests), writes the grid's texts to
    // <folder>/<port>.grid after every tick that showed something new.
    void DumpGridForTests() const;

    CKestrelDoc* m_pDoc;
    CChildFrame* m_pFrame;
    kestrel::ui::CDocumentTraceSource m_source;
    kestrel::ui::CTraceModel* m_pModel;
    CTraceCellDelegate* m_pDelegate;
    std::int64_t m_nLastShown = -1;
    QBasicTimer m_timer;
    std::array<int, kestrel::trace::kCodeEnd + 1> m_entryWidths{};
};
