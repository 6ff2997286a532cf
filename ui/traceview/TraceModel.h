#pragma once
// CTraceModel: the trace grid as an item model, for the entries the view has taken in so far.
// Without Show Times entry i stands in row i / 16, column i mod 16. With Show Times the rows follow
// the gap rule (trace/RowLayout.h): a read that arrived at least the gap after the entry before it
// starts a new row, so a row may hold fewer than 16 entries, and an entry's column is its place in
// its row. Each row is headed by the offset of its first entry in hexadecimal, and with Show Times
// by that entry's arrival time. With Hex and Ascii, 16 more columns show the characters of the
// row's entries beside their hexadecimal cells.
//
// The model keeps no texts and no copy of the trace: a cell's text is made from the entry's 16-bit
// code, read from the source through a small block cache, and turned into one of a fixed set of
// shared strings; only a marker's text, which carries a detail, is asked of the source. The row
// index holds 16 bytes for each row the gap cut short and takes in only what was appended. It also
// holds the selected range of entries.
//
// Owns: the block cache and the row index. The source is borrowed and must outlive the model or be
// detached first.
// Threads: user-interface thread only; the source does its own locking.
// Failures: a cell the source can no longer give (the trace was cleared under the model) shows
// empty until the next reset.

#include "trace/RowLayout.h"
#include "trace/TraceReport.h"
#include "ui/traceview/TraceText.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QString>

#include <cstdint>
#include <vector>

namespace kestrel::ui {

inline constexpr int kTraceColumns = 16;

class CTraceModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CTraceModel(kestrel::trace::CTraceSource* pSource, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // How many entries the grid shows (entries 0 to ShownCount() - 1).
    std::int64_t ShownCount() const { return m_nShown; }
    // The entries the grid may show now: the source's count, or with Show Times what the row index
    // took in at its last update (TakeInRows).
    std::int64_t AvailableCount() const;
    // With Show Times, brings the row index up to what the source holds; nothing otherwise.
    void TakeInRows();
    // Shows entries up to nShown - 1 (ShownCount() <= nShown <= AvailableCount()): inserts the new
    // rows and reports the new cells of the row that was partly filled.
    void ShowEntries(std::int64_t nShown);
    // Shows nothing; the next ShowEntries starts again at entry 0.
    void Clear();
    // Stops reading the source (its document is going); the grid empties.
    void DetachSource();

    // Row headers with the arrival time of the row's first entry, and rows cut by the gap.
    bool IsShowTimes() const { return m_bShowTimes; }
    // Lays the rows out again (the shown entries stay shown).
    void SetShowTimes(bool bShow);
    kestrel::trace::ArrivalTime RowGap() const { return m_rows.Gap(); }
    void SetRowGap(kestrel::trace::ArrivalTime gapUs);
    // The header text of a row: its first entry's offset, at least eight hexadecimal digits, and
    // with Show Times two blanks and that entry's arrival time of day ("08:07:38.124").
    QString RowHeader(int row) const;

    // Hex and Ascii: the 16 character columns after the 16 entry columns.
    bool IsHexAndAscii() const { return m_bHexAndAscii; }
    void SetHexAndAscii(bool bOn);
    static bool IsCharColumn(int column) { return column >= kTraceColumns; }

    // The row layout, for shown entries and rows.
    std::int64_t RowFirst(int row) const;
    // One past the row's last shown entry.
    std::int64_t RowEnd(int row) const;
    int RowOfEntry(std::int64_t entry) const;
    // The row of an entry the source holds, shown or not yet (the bounds of its row in the index,
    // or of its 16-entry row): what a tick walks while it widens columns.
    struct CRowBounds {
        std::int64_t row;   // its number
        std::int64_t first; // its first entry
        std::int64_t end;   // one past its last, as far as the index knows
    };
    CRowBounds RowBoundsOf(std::int64_t entry) const;
    // The row after one, for an entry at its end that the source holds: one look-up where
    // RowBoundsOf takes three.
    CRowBounds RowAfter(const CRowBounds& row) const;
    // The entry in a cell (an entry column or a character column); -1 for a cell past its row's
    // end.
    std::int64_t EntryOf(const QModelIndex& index) const;
    // The entry column's cell of a shown entry.
    QModelIndex IndexOfEntry(std::int64_t entry) const;

    // The selected entries, first to last (inclusive); nothing selected when first < 0.
    void SetSelection(std::int64_t first, std::int64_t last);
    std::int64_t SelectionFirst() const { return m_nSelFirst; }
    std::int64_t SelectionLast() const { return m_nSelLast; }
    bool IsSelected(std::int64_t entry) const {
        return entry >= m_nSelFirst && entry <= m_nSelLast && m_nSelFirst >= 0;
    }

    // The time mark of the read that brought an entry; false when not known.
    bool ArrivalMark(std::int64_t entry, kestrel::trace::CTimeMark* mark) const;
    kestrel::trace::CTraceSource* Source() const { return m_pSource; }

    bool IsAsciiData() const { return m_bAsciiData; }
    // Changes how entries are shown; the caller clears and refills.
    void SetAsciiData(bool bAscii) { m_bAsciiData = bAscii; }
    // Whether the entry columns show Ascii texts: in Ascii mode, unless Hex and Ascii puts the
    // characters beside hexadecimal cells.
    bool IsAsciiCells() const { return m_bAsciiData && !m_bHexAndAscii; }

    // The code of a shown entry; kCodeEnd when it cannot be read.
    kestrel::trace::TraceCode CodeAt(std::int64_t index) const;
    // The text of a code in the entry columns (IsAsciiCells; a shared string, no copy of the text);
    // empty for a marker, whose text is EntryText's.
    QString CodeText(kestrel::trace::TraceCode code) const;
    // The text an entry column shows for a shown entry: CodeText, or a marker's text with its
    // detail ("<CONNECTED 115200 8N1>").
    QString EntryText(std::int64_t entry) const;
    // A character column's text for a code (a shared string).
    static QString CharText(kestrel::trace::TraceCode code);
    // Hands codes just read from the source (first..first+count-1) to the block cache, so the rows
    // shown next need no second read.
    void PrimeCache(std::int64_t first, const kestrel::trace::TraceCode* codes, std::size_t count);

    // Bytes held by the model itself (the block cache and the row index).
    std::size_t MemoryBytes() const;

private:
    static constexpr std::int64_t kBlockSize = 4096;

    // The rows that hold the first nShown entries.
    int RowsFor(std::int64_t nShown) const;
    // Relays the rows out under the current settings.
    void Relayout();

    kestrel::trace::CTraceSource* m_pSource;
    std::int64_t m_nShown = 0;
    int m_nRows = 0;
    bool m_bAsciiData = false;
    bool m_bShowTimes = false;
    bool m_bHexAndAscii = false;
    kestrel::trace::CRowIndex m_rows;
    std::int64_t m_nSelFirst = -1;
    std::int64_t m_nSelLast = -1;
    mutable std::vector<kestrel::trace::TraceCode> m_block;
    mutable std::int64_t m_nBlockFirst = 0;
};

} // namespace kestrel::ui
