#pragma once
// CTraceModel: the trace grid as an item model: 16 columns "0" to "F", entry i in row i / 16,
// column i mod 16, for the entries the view has taken in so far; each row is headed by the offset
// of its first entry in hexadecimal, and with Show Times by the arrival time of the first read that
// starts in it. The model keeps no texts and no copy of the trace: a cell's text is made from the
// entry's 16-bit code, read from the source (the document) through a small block cache, and turned
// into one of a fixed set of shared strings. It also holds the selected range of entries.
//
// Owns: the block cache. The source is borrowed and must outlive the model or be detached first.
// Threads: user-interface thread only; the source does its own locking.
// Failures: a cell the source can no longer give (the trace was cleared under the model) shows
// empty until the next reset.

#include "trace/TraceReport.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QString>

#include <cstdint>
#include <vector>

namespace kestrel::ui {

inline constexpr int kTraceColumns = 16;

// Entries as the clipboard takes them. Hexadecimal: bytes (received or passed on) as two digits,
// line events as their texts, separated by blanks ("41 42 <CTS> 0D"). Text: bytes as characters,
// control characters as ".", line events as their texts, nothing between them.
QString EntriesAsHexPairs(const kestrel::trace::TraceCode* codes, std::size_t count);
QString EntriesAsText(const kestrel::trace::TraceCode* codes, std::size_t count);
// "Entry 26 (0x1A), arrived 2004-06-07 14:03:59.123" (local time); without the time when it is not
// known.
QString EntryPlaceText(std::int64_t entry, kestrel::trace::ArrivalTime timeUs);

// Entries whose text begins with "(" went out of this port: its own sends (with Show Sent) and
// the bytes, line changes and breaks passed on from a linked port. The grid draws them in
// PassedOnEntryColour(), a blue that reads on the usual light and dark backgrounds; received
// bytes and line events keep the palette's text colour (black).
bool IsPassedOnEntry(kestrel::trace::TraceCode code);
QColor PassedOnEntryColour();
// The legend line of an entry's tooltip, with the entry as the grid shows it:
// "(41) in blue: sent or passed on from a linked port", "41 in black: received on this port",
// "<CTS> in black: line event on this port". Empty for a code outside the set.
QString EntryLegendText(kestrel::trace::TraceCode code, bool ascii);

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
    // Shows entries up to nShown - 1 (nShown >= ShownCount()): inserts the new rows and reports the
    // new cells of the row that was partly filled.
    void ShowEntries(std::int64_t nShown);
    // Shows nothing; the next ShowEntries starts again at entry 0.
    void Clear();
    // Stops reading the source (its document is going); the grid empties.
    void DetachSource();

    // Row headers with the time of the first read that starts in the row.
    bool IsShowTimes() const { return m_bShowTimes; }
    void SetShowTimes(bool bShow);
    // The header text of a row: its first entry's offset, at least eight hexadecimal digits.
    QString RowHeader(int row) const;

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

    // The code of a shown entry; kCodeEnd when it cannot be read.
    kestrel::trace::TraceCode CodeAt(std::int64_t index) const;
    // The text of a code in the current display mode (a shared string, no copy of the text).
    QString CodeText(kestrel::trace::TraceCode code) const;
    // Hands codes just read from the source (first..first+count-1) to the block cache, so the rows
    // shown next need no second read.
    void PrimeCache(std::int64_t first, const kestrel::trace::TraceCode* codes, std::size_t count);

    // Bytes held by the model itself (the block cache).
    std::size_t MemoryBytes() const;

private:
    static constexpr std::int64_t kBlockSize = 4096;

    kestrel::trace::CTraceSource* m_pSource;
    std::int64_t m_nShown = 0;
    bool m_bAsciiData = false;
    bool m_bShowTimes = false;
    std::int64_t m_nSelFirst = -1;
    std::int64_t m_nSelLast = -1;
    mutable std::vector<kestrel::trace::TraceCode> m_block;
    mutable std::int64_t m_nBlockFirst = 0;
};

} // namespace kestrel::ui
