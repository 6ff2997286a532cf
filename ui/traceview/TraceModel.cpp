#include "ui/traceview/TraceModel.h"

#include <algorithm>
#include <array>

namespace kestrel::ui {

using kestrel::trace::TraceCode;

namespace {

// One shared string per code and display mode, built on first use.
const std::array<QString, kestrel::trace::kCodeEnd + 1>& CodeTexts(bool ascii) {
    static const auto make = [](bool asciiMode) {
        std::array<QString, kestrel::trace::kCodeEnd + 1> texts;
        for (TraceCode code = 0; code < kestrel::trace::kCodeEnd; ++code) {
            const std::string_view text = kestrel::trace::EntryDisplayText(code, asciiMode);
            // Entries are bytes; a received byte above 0x7F shows as its Latin-1 character.
            texts[code] = QString::fromLatin1(text.data(), qsizetype(text.size()));
        }
        return texts;
    };
    static const auto hexTexts = make(false);
    static const auto asciiTexts = make(true);
    return ascii ? asciiTexts : hexTexts;
}

} // namespace

CTraceModel::CTraceModel(kestrel::trace::CTraceSource* pSource, QObject* parent)
    : QAbstractTableModel(parent), m_pSource(pSource) {}

int CTraceModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) {
        return 0;
    }
    return int((m_nShown + kTraceColumns - 1) / kTraceColumns);
}

int CTraceModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kTraceColumns;
}

QVariant CTraceModel::data(const QModelIndex& index, int role) const {
    if ((role != Qt::DisplayRole && role != Qt::ForegroundRole) || !index.isValid()) {
        return {};
    }
    const std::int64_t entry = std::int64_t(index.row()) * kTraceColumns + index.column();
    if (entry >= m_nShown) {
        return {};
    }
    const TraceCode code = CodeAt(entry);
    if (role == Qt::ForegroundRole) {
        // Only passed-on entries have a colour of their own; the rest take the palette's.
        return IsPassedOnEntry(code) ? QVariant(PassedOnEntryColour()) : QVariant();
    }
    return CodeText(code);
}

QVariant CTraceModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) {
        return {};
    }
    if (orientation == Qt::Horizontal) {
        return section >= 0 && section < kTraceColumns ? QString::number(section, 16).toUpper()
                                                       : QVariant();
    }
    return RowHeader(section);
}

QString CTraceModel::RowHeader(int row) const {
    const std::int64_t first = std::int64_t(row) * kTraceColumns;
    QString text = QStringLiteral("%1").arg(qulonglong(first), 8, 16, QLatin1Char('0')).toUpper();
    kestrel::trace::CTimeMark mark{};
    if (m_bShowTimes && m_pSource != nullptr &&
        m_pSource->CopyMarks(std::uint64_t(first), std::uint64_t(first + kTraceColumns), &mark,
                             1) == 1 &&
        std::int64_t(mark.first) < m_nShown) {
        // The time of day is what tells reads apart; the date is in the tooltip.
        const std::string time = kestrel::trace::FormatArrivalTime(mark.timeUs, 3);
        if (time.size() > 11) {
            text += QStringLiteral("  ") + QString::fromLatin1(time.substr(11).c_str());
        }
    }
    return text;
}

void CTraceModel::SetShowTimes(bool bShow) {
    m_bShowTimes = bShow;
    if (rowCount() > 0) {
        emit headerDataChanged(Qt::Vertical, 0, rowCount() - 1);
    }
}

void CTraceModel::SetSelection(std::int64_t first, std::int64_t last) {
    if (first > last) {
        std::swap(first, last);
    }
    m_nSelFirst = first;
    m_nSelLast = last;
}

bool CTraceModel::ArrivalMark(std::int64_t entry, kestrel::trace::CTimeMark* mark) const {
    return m_pSource != nullptr && entry >= 0 && entry < m_nShown &&
           m_pSource->MarkOf(std::uint64_t(entry), mark);
}

QString EntriesAsHexPairs(const TraceCode* codes, std::size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    QString text;
    text.reserve(static_cast<qsizetype>(count) * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            text += QLatin1Char(' ');
        }
        const TraceCode code = codes[i];
        if (code < kestrel::trace::kForwardedBase + 256) {
            const unsigned value = code & 0xFFu;
            text += QLatin1Char(kDigits[value >> 4]);
            text += QLatin1Char(kDigits[value & 15]);
        } else {
            const std::string_view entry = kestrel::trace::EntryText(code);
            text += QString::fromLatin1(entry.data(), qsizetype(entry.size())).trimmed();
        }
    }
    return text;
}

QString EntriesAsText(const TraceCode* codes, std::size_t count) {
    QString text;
    text.reserve(qsizetype(count));
    for (std::size_t i = 0; i < count; ++i) {
        const TraceCode code = codes[i];
        if (code < kestrel::trace::kForwardedBase + 256) {
            const unsigned value = code & 0xFFu;
            const bool control = value < 0x20 || (value >= 0x7F && value < 0xA0);
            text += control ? QLatin1Char('.') : QChar(char16_t(value));
        } else {
            const std::string_view entry = kestrel::trace::EntryText(code);
            text += QString::fromLatin1(entry.data(), qsizetype(entry.size())).trimmed();
        }
    }
    return text;
}

bool IsPassedOnEntry(TraceCode code) {
    const std::string_view text = kestrel::trace::EntryText(code);
    return !text.empty() && text.front() == '(';
}

QColor PassedOnEntryColour() {
    return QColor(0x1E, 0x64, 0xC8);
}

QString EntryLegendText(TraceCode code, bool ascii) {
    if (code >= kestrel::trace::kCodeEnd) {
        return {};
    }
    const std::string_view shown = kestrel::trace::EntryDisplayText(code, ascii);
    QString text = QString::fromLatin1(shown.data(), qsizetype(shown.size())).trimmed();
    if (IsPassedOnEntry(code)) {
        return text + QStringLiteral(" in blue: sent or passed on from a linked port");
    }
    // A received NUL shows as nothing in ASCII mode: named by its digits instead.
    if (text.isEmpty()) {
        const std::string_view digits = kestrel::trace::EntryText(code);
        text = QString::fromLatin1(digits.data(), qsizetype(digits.size())).trimmed();
    }
    return text + (code < kestrel::trace::kForwardedBase
                       ? QStringLiteral(" in black: received on this port")
                       : QStringLiteral(" in black: line event on this port"));
}

QString EntryPlaceText(std::int64_t entry, kestrel::trace::ArrivalTime timeUs) {
    QString text = QStringLiteral("Entry %1 (0x%2)")
                       .arg(entry)
                       .arg(QString::number(qulonglong(entry), 16).toUpper());
    const std::string time = kestrel::trace::FormatArrivalTime(timeUs, 3);
    if (!time.empty()) {
        text += QStringLiteral(", arrived ") + QString::fromLatin1(time.c_str());
    }
    return text;
}

void CTraceModel::ShowEntries(std::int64_t nShown) {
    const std::int64_t oldShown = m_nShown;
    if (nShown <= oldShown) {
        return;
    }
    const int oldRows = rowCount();
    const int newRows = int((nShown + kTraceColumns - 1) / kTraceColumns);
    if (newRows > oldRows) {
        beginInsertRows(QModelIndex(), oldRows, newRows - 1);
        m_nShown = nShown;
        endInsertRows();
    } else {
        m_nShown = nShown;
    }
    // The row that was partly filled got new cells: only those are reported.
    const int firstColumn = int(oldShown % kTraceColumns);
    if (firstColumn != 0) {
        const int row = oldRows - 1;
        const std::int64_t rowEnd = std::int64_t(row + 1) * kTraceColumns;
        const int lastColumn = int((std::min(nShown, rowEnd) - 1) % kTraceColumns);
        emit dataChanged(index(row, firstColumn), index(row, lastColumn), {Qt::DisplayRole});
    }
}

void CTraceModel::Clear() {
    beginResetModel();
    m_nShown = 0;
    m_nSelFirst = -1;
    m_nSelLast = -1;
    m_block.clear();
    m_block.shrink_to_fit();
    m_nBlockFirst = 0;
    endResetModel();
}

void CTraceModel::DetachSource() {
    Clear();
    m_pSource = nullptr;
}

TraceCode CTraceModel::CodeAt(std::int64_t index) const {
    if (index >= m_nBlockFirst && index < m_nBlockFirst + std::int64_t(m_block.size())) {
        return m_block[std::size_t(index - m_nBlockFirst)];
    }
    if (m_pSource == nullptr || index < 0 || index >= m_nShown) {
        return kestrel::trace::kCodeEnd;
    }
    const std::int64_t first = index / kBlockSize * kBlockSize;
    const std::int64_t count = std::min(kBlockSize, m_nShown - first);
    m_block.resize(std::size_t(count));
    const std::size_t copied =
        m_pSource->Copy(std::size_t(first), std::size_t(count), m_block.data());
    m_block.resize(copied);
    m_nBlockFirst = first;
    if (index - first >= std::int64_t(copied)) {
        return kestrel::trace::kCodeEnd;
    }
    return m_block[std::size_t(index - first)];
}

QString CTraceModel::CodeText(TraceCode code) const {
    return CodeTexts(m_bAsciiData)[std::min<std::size_t>(code, kestrel::trace::kCodeEnd)];
}

void CTraceModel::PrimeCache(std::int64_t first, const TraceCode* codes, std::size_t count) {
    const std::int64_t end = first + std::int64_t(count);
    const std::int64_t blockFirst = std::max(first, end - kBlockSize);
    m_block.assign(codes + (blockFirst - first), codes + count);
    m_nBlockFirst = blockFirst;
}

std::size_t CTraceModel::MemoryBytes() const {
    return sizeof(*this) + m_block.capacity() * sizeof(TraceCode);
}

} // namespace kestrel::ui
