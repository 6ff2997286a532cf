#pragma once
// CTraceModel: the trace grid as an item model: 16 columns "0" to "F", entry i in row i / 16,
// column i mod 16, for the entries the view has taken in so far. The model keeps no texts and no
// copy of the trace: a cell's text is made from the entry's 16-bit code, read from the source (the
// document) through a small block cache, and turned into one of a fixed set of shared strings.
//
// Owns: the block cache. The source is borrowed and must outlive the model or be detached first.
// Threads: user-interface thread only; the source does its own locking.
// Failures: a cell the source can no longer give (the trace was cleared under the model) shows
// empty until the next reset.

#include "engine/KestrelDoc.h"
#include "trace/TraceReport.h"

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <vector>

namespace kestrel::ui {

// The document's trace as a source of codes, read under its trace lock one block at a time.
class CDocumentTraceSource : public kestrel::trace::CTraceSource {
public:
    explicit CDocumentTraceSource(CKestrelDoc* pDoc) : m_pDoc(pDoc) {}
    std::uint64_t Count() override { return m_pDoc->GetTraceCount(); }
    std::size_t Copy(std::uint64_t first, std::size_t count,
                     kestrel::trace::TraceCode* out) override {
        return m_pDoc->CopyTraceCodes(first, count, out);
    }
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, kestrel::trace::CTimeMark* out,
                          std::size_t max) override {
        return m_pDoc->CopyTimeMarks(first, end, out, max);
    }

private:
    CKestrelDoc* m_pDoc;
};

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
    // Shows entries up to nShown - 1 (nShown >= ShownCount()): inserts the new rows and reports the
    // new cells of the row that was partly filled.
    void ShowEntries(std::int64_t nShown);
    // Shows nothing; the next ShowEntries starts again at entry 0.
    void Clear();
    // Stops reading the source (its document is going); the grid empties.
    void DetachSource();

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
    mutable std::vector<kestrel::trace::TraceCode> m_block;
    mutable std::int64_t m_nBlockFirst = 0;
};

} // namespace kestrel::ui
