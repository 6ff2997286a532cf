/*
 * A Qt table model over a trace source. Each row holds up to kTraceColumns entries, or, with Show
 * Times, the rows laid out by m_rows from arrival times. Hex and Ascii adds a second set of
 * kTraceColumns columns that show the same entries as characters. Entries become visible only
 * through ShowEntries, which grows m_nShown and inserts rows; Relayout, SetShowTimes and Clear
 * reset the whole model. Codes are read through a one-block cache (m_block, starting at
 * m_nBlockFirst), which is refilled from the source by Copy or preloaded by PrimeCache, so
 * painting reads the source a block at a time.
 */
#include "ui/traceview/TraceModel.h"

#include <algorithm>
#include <array>

namespace kestrel::ui {

using kestrel::trace::TraceCode;

namespace {

using CodeTextTable = std::array<QString, kestrel::trace::kCodeEnd + 1>;

// One shared string per code and display mode, built on first use.
const CodeTextTable& CodeTexts(bool ascii) {
    static const auto make = [](bool asciiMode) {
        // Only codes below kCodeEnd are filled, so the kCodeEnd slot, where clamped codes land,
        // holds an empty string.
        CodeTextTable texts;
        for (TraceCode code = 0; code < kestrel::trace::kCodeEnd; ++code) {
            texts[code] = CellText(code, asciiMode);
        }
        return texts;
    };
    // Both tables are function-local statics initialised on the first call, whichever mode asks
    // first, and are shared from then on.
    static const CodeTextTable hexTexts = make(false);
    static const CodeTextTable asciiTexts = make(true);
    return ascii ? asciiTexts : hexTexts;
}

const CodeTextTable& CharTexts() {
    static const CodeTextTable texts = [] {
        CodeTextTable table;
        for (TraceCode code = 0; code < kestrel::trace::kCodeEnd; ++code) {
            table[code] = CharColumnText(code);
        }
        return table;
    }();
    return texts;
}

} // namespace

CTraceModel::CTraceModel(kestrel::trace::CTraceSource* pSource, QObject* parent)
    : QAbstractTableModel(parent), m_pSource(pSource) {}

int CTraceModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_nRows;
}

int CTraceModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid()) {
        return 0;
    }
    return m_bHexAndAscii ? 2 * kTraceColumns : kTraceColumns;
}

QVariant CTraceModel::data(const QModelIndex& index, int role) const {
    // Only display text and foreground colour are served; any other role, or an invalid index,
    // gets an empty variant.
    if ((role != Qt::DisplayRole && role != Qt::ForegroundRole) || !index.isValid()) {
        return {};
    }
    const std::int64_t entry = EntryOf(index);
    if (entry < 0) {
        return {};
    }
    const TraceCode code = CodeAt(entry);
    if (role == Qt::ForegroundRole) {
        // Only passed-on entries have a colour of their own; the rest take the palette's.
        return IsPassedOnEntry(code) ? QVariant(PassedOnEntryColour()) : QVariant();
    }
    return IsCharColumn(index.column()) ? CharText(code) : EntryText(entry);
}

QVariant CTraceModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) {
        return {};
    }
    if (orientation == Qt::Horizontal) {
        // Each column is labelled with its offset in the row, in uppercase hexadecimal. The Ascii
        // half repeats the labels, so column kTraceColumns + 1 reads "1".
        return section >= 0 && section < columnCount()
                   ? QString::number(section % kTraceColumns, 16).toUpper()
                   : QVariant();
    }
    return RowHeader(section);
}

QString CTraceModel::RowHeader(int row) const {
    if (row < 0 || row >= m_nRows) {
        return {};
    }
    const std::int64_t first = RowFirst(row);
    // The first entry's number is shown in at least 8 uppercase hexadecimal digits: entry 300
    // reads "0000012C".
    QString text = QStringLiteral("%1").arg(qulonglong(first), 8, 16, QLatin1Char('0')).toUpper();
    kestrel::trace::CTimeMark mark{};
    if (m_bShowTimes && ArrivalMark(first, &mark)) {
        // The time of day is what tells reads apart; the date is in the tooltip.
        const std::string time = kestrel::trace::FormatArrivalTime(mark.timeUs, 3);
        // Only what follows the first 11 characters is kept; a shorter string adds nothing.
        if (time.size() > 11) {
            text += QStringLiteral("  ") + QString::fromLatin1(time.substr(11).c_str());
        }
    }
    return text;
}

std::int64_t CTraceModel::AvailableCount() const {
    if (m_pSource == nullptr) {
        return 0;
    }
    // With Show Times, only entries the row index has already taken in are counted, so the rows
    // never reach past what m_rows can place.
    return m_bShowTimes ? std::int64_t(m_rows.EntryCount()) : std::int64_t(m_pSource->Count());
}

void CTraceModel::TakeInRows() {
    if (m_bShowTimes && m_pSource != nullptr) {
        m_rows.Update(*m_pSource);
    }
}

int CTraceModel::RowsFor(std::int64_t nShown) const {
    if (nShown <= 0) {
        return 0;
    }
    if (m_bShowTimes) {
        // With times, the row count is the last shown entry's row plus one. Without them it is a
        // rounded-up division: 2 * kTraceColumns + 1 entries take 3 rows.
        return int(m_rows.RowOf(std::uint64_t(nShown - 1)) + 1);
    }
    return int((nShown + kTraceColumns - 1) / kTraceColumns);
}

std::int64_t CTraceModel::RowFirst(int row) const {
    return m_bShowTimes ? std::int64_t(m_rows.RowStart(std::uint64_t(row)))
                        : std::int64_t(row) * kTraceColumns;
}

std::int64_t CTraceModel::RowEnd(int row) const {
    const std::int64_t end = m_bShowTimes ? std::int64_t(m_rows.RowEnd(std::uint64_t(row)))
                                          : std::int64_t(row + 1) * kTraceColumns;
    // Clamped to m_nShown, so the last row ends at the last shown entry even if its run goes
    // further.
    return std::min(end, m_nShown);
}

int CTraceModel::RowOfEntry(std::int64_t entry) const {
    return m_bShowTimes ? int(m_rows.RowOf(std::uint64_t(entry))) : int(entry / kTraceColumns);
}

CTraceModel::CRowBounds CTraceModel::RowBoundsOf(std::int64_t entry) const {
    // Entries the row index does not yet cover fall back to fixed rows of kTraceColumns entries.
    if (m_bShowTimes && entry < std::int64_t(m_rows.EntryCount())) {
        const std::uint64_t row = m_rows.RowOf(std::uint64_t(entry));
        return {std::int64_t(row), std::int64_t(m_rows.RowStart(row)),
                std::int64_t(m_rows.RowEnd(row))};
    }
    const std::int64_t first = entry / kTraceColumns * kTraceColumns;
    return {entry / kTraceColumns, first, first + kTraceColumns};
}

CTraceModel::CRowBounds CTraceModel::RowAfter(const CRowBounds& row) const {
    if (m_bShowTimes && row.end < std::int64_t(m_rows.EntryCount())) {
        return {row.row + 1, row.end, std::int64_t(m_rows.RowEnd(std::uint64_t(row.row + 1)))};
    }
    return RowBoundsOf(row.end);
}

std::int64_t CTraceModel::EntryOf(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= m_nRows) {
        return -1;
    }
    // The column is taken modulo kTraceColumns so that the Ascii half maps to the same entry as
    // the hexadecimal half; a cell past its row's end gives -1.
    const std::int64_t entry = RowFirst(index.row()) + index.column() % kTraceColumns;
    return entry < RowEnd(index.row()) ? entry : -1;
}

QModelIndex CTraceModel::IndexOfEntry(std::int64_t entry) const {
    if (entry < 0 || entry >= m_nShown) {
        return {};
    }
    const int row = RowOfEntry(entry);
    return index(row, int(entry - RowFirst(row)));
}

void CTraceModel::SetShowTimes(bool bShow) {
    if (bShow == m_bShowTimes) {
        return;
    }
    m_bShowTimes = bShow;
    // The index is kept up to date only while it lays the rows out.
    m_rows.Reset();
    // m_nShown is not reset, so the entries already shown are laid out again under the new mode.
    Relayout();
}

void CTraceModel::SetRowGap(kestrel::trace::ArrivalTime gapUs) {
    if (gapUs == m_rows.Gap()) {
        return;
    }
    m_rows.SetGap(gapUs);
    if (m_bShowTimes) {
        Relayout();
    }
}

void CTraceModel::Relayout() {
    beginResetModel();
    TakeInRows();
    // A trace cleared under the grid shows what is left of it.
    m_nShown = std::min(m_nShown, AvailableCount());
    m_nRows = RowsFor(m_nShown);
    endResetModel();
}

void CTraceModel::SetHexAndAscii(bool bOn) {
    if (bOn == m_bHexAndAscii) {
        return;
    }
    if (bOn) {
        // The flag changes between begin and end, so views see the old column count before the
        // change and the new one after it.
        beginInsertColumns(QModelIndex(), kTraceColumns, 2 * kTraceColumns - 1);
        m_bHexAndAscii = true;
        endInsertColumns();
    } else {
        beginRemoveColumns(QModelIndex(), kTraceColumns, 2 * kTraceColumns - 1);
        m_bHexAndAscii = false;
        endRemoveColumns();
    }
}

void CTraceModel::SetSelection(std::int64_t first, std::int64_t last) {
    // The two ends are accepted in either order.
    if (first > last) {
        std::swap(first, last);
    }
    m_nSelFirst = first;
    m_nSelLast = last;
}

bool CTraceModel::ArrivalMark(std::int64_t entry, kestrel::trace::CTimeMark* mark) const {
    // Marks are asked for only for shown entries; anything else reports no mark.
    return m_pSource != nullptr && entry >= 0 && entry < m_nShown &&
           m_pSource->MarkOf(std::uint64_t(entry), mark);
}

void CTraceModel::ShowEntries(std::int64_t nShown) {
    const std::int64_t oldShown = m_nShown;
    // Entries are only ever added here; shrinking goes through Relayout or Clear.
    if (nShown <= oldShown) {
        return;
    }
    const int oldRows = m_nRows;
    const int newRows = RowsFor(nShown);
    if (newRows > oldRows) {
        beginInsertRows(QModelIndex(), oldRows, newRows - 1);
        m_nShown = nShown;
        m_nRows = newRows;
        endInsertRows();
    } else {
        m_nShown = nShown;
    }
    // The row that was partly filled got new cells: only those are reported (with Hex and Ascii,
    // from the first new cell to the last new character).
    if (oldRows > 0 && RowEnd(oldRows - 1) > oldShown) {
        const int row = oldRows - 1;
        const std::int64_t first = RowFirst(row);
        // The last column is the row's last entry. A row starting at entry 32 and ending before 40
        // has its last hexadecimal column at 7, plus kTraceColumns for the character cell with Hex
        // and Ascii.
        const int lastColumn = int(RowEnd(row) - 1 - first) + (m_bHexAndAscii ? kTraceColumns : 0);
        emit dataChanged(index(row, int(oldShown - first)), index(row, lastColumn),
                         {Qt::DisplayRole});
    }
}

void CTraceModel::Clear() {
    beginResetModel();
    m_nShown = 0;
    m_nRows = 0;
    m_nSelFirst = -1;
    m_nSelLast = -1;
    m_block.clear();
    // The cached block's memory is released as well as emptied.
    m_block.shrink_to_fit();
    m_nBlockFirst = 0;
    m_rows.Reset();
    endResetModel();
}

void CTraceModel::DetachSource() {
    // The model is reset before the source is dropped, so views never ask for entries of a source
    // that is gone.
    Clear();
    m_pSource = nullptr;
}

TraceCode CTraceModel::CodeAt(std::int64_t index) const {
    // A hit in the cached block is served without touching the source.
    if (index >= m_nBlockFirst && index < m_nBlockFirst + std::int64_t(m_block.size())) {
        return m_block[std::size_t(index - m_nBlockFirst)];
    }
    if (m_pSource == nullptr || index < 0 || index >= m_nShown) {
        // kCodeEnd stands for an entry that cannot be read; the delegate draws it empty.
        return kestrel::trace::kCodeEnd;
    }
    // The block starts at the multiple of kBlockSize at or below the index and is cut at m_nShown.
    const std::int64_t first = index / kBlockSize * kBlockSize;
    const std::int64_t count = std::min(kBlockSize, m_nShown - first);
    m_block.resize(std::size_t(count));
    const std::size_t copied =
        m_pSource->Copy(std::size_t(first), std::size_t(count), m_block.data());
    // Copy may return fewer codes than asked for. The cache then keeps only those, and an index
    // beyond them gives kCodeEnd.
    m_block.resize(copied);
    m_nBlockFirst = first;
    if (index - first >= std::int64_t(copied)) {
        return kestrel::trace::kCodeEnd;
    }
    return m_block[std::size_t(index - first)];
}

QString CTraceModel::CodeText(TraceCode code) const {
    // Codes above kCodeEnd are clamped into the table's last slot.
    return CodeTexts(IsAsciiCells())[std::min<std::size_t>(code, kestrel::trace::kCodeEnd)];
}

QString CTraceModel::EntryText(std::int64_t entry) const {
    const TraceCode code = CodeAt(entry);
    if (kestrel::trace::IsMarker(code) && m_pSource != nullptr) {
        const std::string text = m_pSource->MarkerTextOf(std::uint64_t(entry));
        // The marker text is converted from Latin-1 with its explicit length, so embedded zero
        // bytes do not cut it short.
        return QString::fromLatin1(text.data(), qsizetype(text.size()));
    }
    return CodeText(code);
}

QString CTraceModel::CharText(TraceCode code) {
    if (kestrel::trace::IsMarker(code)) {
        static const QString nonByte = QString(QChar(kNonByteSymbol));
        return nonByte;
    }
    return CharTexts()[std::min<std::size_t>(code, kestrel::trace::kCodeEnd)];
}

void CTraceModel::PrimeCache(std::int64_t first, const TraceCode* codes, std::size_t count) {
    const std::int64_t end = first + std::int64_t(count);
    // Only the last kBlockSize codes of the run are kept: the block ends at first + count and
    // starts no earlier than first.
    const std::int64_t blockFirst = std::max(first, end - kBlockSize);
    m_block.assign(codes + (blockFirst - first), codes + count);
    m_nBlockFirst = blockFirst;
}

std::size_t CTraceModel::MemoryBytes() const {
    // The model itself, plus the capacity of the cached block and the row index's own figure.
    return sizeof(*this) + m_block.capacity() * sizeof(TraceCode) + m_rows.MemoryBytes();
}

} // namespace kestrel::ui
