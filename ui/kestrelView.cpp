#include "ui/kestrelView.h"

#include "engine/KestrelDoc.h"
#include "ui/ChildFrm.h"
#include "ui/PortSettingsBar.h"
#include "ui/TracePrint.h"
#include "ui/kestrel.h"

#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTimerEvent>

#include <algorithm>
#include <ctime>
#include <vector>

using kestrel::trace::TraceCode;
using kestrel::ui::CTraceModel;

namespace {

constexpr int kTimerIntervalMs = 1000;
constexpr int kInitialColumnWidth = 25;
constexpr int kColumnPadding = 15;
// Codes read per lock of the trace while a tick takes in new entries.
constexpr std::size_t kTickBlock = 65536;

// Adds the table's texts in order, each with its value; selects the item whose value is the current
// one. No item stays selected when the current value is not in the table.
template <std::size_t N>
void FillCombo(QComboBox* list, const SettingChoice (&choices)[N], DWORD current) {
    for (const SettingChoice& choice : choices) {
        PortSettingsBar::AddListItem(list, QString::fromLatin1(choice.text), choice.value);
    }
    int selected = -1;
    for (int index = 0; index < list->count(); ++index) {
        if (list->itemData(index).toUInt() == current) {
            selected = index;
            break;
        }
    }
    list->setCurrentIndex(selected);
}

} // namespace

// Paints a cell from its entry's code. The texts are a fixed set, so each is laid out once (a
// static text per code and display mode) instead of once per cell and paint, which is what keeps
// a frame of the grid cheap however long the trace.
class CTraceCellDelegate : public QStyledItemDelegate {
public:
    explicit CTraceCellDelegate(CTraceModel* pModel, QObject* parent)
        : QStyledItemDelegate(parent), m_pModel(pModel) {}

    // The view's font changed: every text is laid out again on its next paint.
    void Reset() {
        for (auto& texts : m_texts) {
            for (QStaticText& text : texts) {
                text = QStaticText();
            }
        }
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const bool selected = (option.state & QStyle::State_Selected) != 0;
        const QPalette::ColorGroup group =
            (option.state & QStyle::State_Active) != 0 ? QPalette::Active : QPalette::Inactive;
        if (selected) {
            painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
        }
        const std::int64_t entry =
            std::int64_t(index.row()) * kestrel::ui::kTraceColumns + index.column();
        if (entry >= m_pModel->ShownCount()) {
            return;
        }
        const TraceCode code =
            std::min<TraceCode>(m_pModel->CodeAt(entry), kestrel::trace::kCodeEnd);
        QStaticText& text = m_texts[m_pModel->IsAsciiData() ? 1 : 0][code];
        if (text.text().isEmpty()) {
            const QString shown = m_pModel->CodeText(code);
            if (shown.isEmpty()) {
                return;
            }
            text.setTextFormat(Qt::PlainText);
            text.setPerformanceHint(QStaticText::AggressiveCaching);
            text.setText(shown);
            text.prepare(QTransform(), option.font);
        }
        painter->setFont(option.font);
        painter->setPen(
            option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        const qreal top = option.rect.top() + (option.rect.height() - text.size().height()) / 2;
        painter->drawStaticText(QPointF(option.rect.left() + kCellMargin, top), text);
    }

private:
    static constexpr int kCellMargin = 3;

    CTraceModel* m_pModel;
    mutable std::array<std::array<QStaticText, kestrel::trace::kCodeEnd + 1>, 2> m_texts;
};

CKestrelView::CKestrelView(CKestrelDoc* pDoc, CChildFrame* pFrame, PortSettingsBar* pSettingsBar,
                           QWidget* parent)
    : QTableView(parent), m_pSettingsBar(pSettingsBar), m_pDoc(pDoc), m_pFrame(pFrame),
      m_source(pDoc), m_pModel(new CTraceModel(&m_source, this)),
      m_pDelegate(new CTraceCellDelegate(m_pModel, this)) {
    m_entryWidths.fill(-1);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setModel(m_pModel);
    setItemDelegate(m_pDelegate);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setCornerButtonEnabled(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab leaves the grid for the settings bar, as it leaves a list view.
    setTabKeyNavigation(false);
    verticalHeader()->hide();
    // Fixed row heights keep scrolling over millions of rows a matter of arithmetic.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setMinimumSectionSize(kInitialColumnWidth);
    horizontalHeader()->setDefaultSectionSize(kInitialColumnWidth);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);

    m_bAsciiData = false;
    m_nLastShown = -1;
    m_timer.start(kTimerIntervalMs, this);
    static const char* const kTitles[kestrel::ui::kTraceColumns] = {
        "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D", "E", "F"};
    for (int column = 0; column < kestrel::ui::kTraceColumns; ++column) {
        AddColumn(QString::fromLatin1(kTitles[column]), column);
    }
    if (m_pDoc != nullptr) {
        m_pDoc->m_pView = this;
    }
}

CKestrelView::~CKestrelView() {
    if (m_pDoc != nullptr && m_pDoc->m_pView == this) {
        m_pDoc->m_pView = nullptr;
    }
}

void CKestrelView::AddColumn(const QString& title, int nColumn) {
    // The model names the columns; a column starts 25 pixels wide, its text left-aligned.
    Q_ASSERT(m_pModel->headerData(nColumn, Qt::Horizontal).toString() == title);
    setColumnWidth(nColumn, kInitialColumnWidth);
}

void CKestrelView::OnInitialUpdate() {
    if (m_pDoc == nullptr || m_pSettingsBar == nullptr) {
        return;
    }
    // The active port window's view holds the focus, as a frame's active view does.
    setFocus(Qt::OtherFocusReason);
    PortSettingsBar* bar = m_pSettingsBar;
    bar->PortNameBox()->setText(QString::fromStdString(m_pDoc->m_portName));

    QComboBox* link = bar->LinkList();
    for (const std::string& name : KestrelPortNames()) {
        if (name != m_pDoc->m_portName) {
            PortSettingsBar::AddListItem(link, QString::fromStdString(name));
        }
    }
    bar->SelectText(link, QString::fromLatin1(kNoLinkText));

    FillCombo(bar->BaudList(), kBaudChoices, m_pDoc->m_port.baudRate);

    QComboBox* dataBits = bar->DataBitsList();
    for (int bits = 5; bits <= 8; ++bits) {
        PortSettingsBar::AddListItem(dataBits, QString::number(bits));
    }
    dataBits->setCurrentIndex(
        dataBits->findText(QString::number(m_pDoc->m_port.byteSize), Qt::MatchExactly));

    FillCombo(bar->ParityList(), kParityChoices, m_pDoc->m_port.parity);
    FillCombo(bar->StopBitsList(), kStopBitsChoices, m_pDoc->m_port.stopBits);
}

int CKestrelView::EntryWidth(TraceCode code) {
    const std::size_t slot = std::min<std::size_t>(code, kestrel::trace::kCodeEnd);
    int& width = m_entryWidths[slot];
    if (width < 0) {
        const std::string_view text = kestrel::trace::EntryText(TraceCode(slot));
        width = fontMetrics().horizontalAdvance(
                    QString::fromLatin1(text.data(), qsizetype(text.size()))) +
                kColumnPadding;
    }
    return width;
}

void CKestrelView::OnTimer() {
    if (m_pDoc == nullptr) {
        return;
    }
    const std::int64_t count = std::int64_t(m_source.Count());
    const std::int64_t first = m_nLastShown + 1;
    if (first >= count) {
        return;
    }

    // Widths are settled per tick from the new codes: the widest entry per column, once.
    std::array<int, kestrel::ui::kTraceColumns> needed{};
    for (int column = 0; column < kestrel::ui::kTraceColumns; ++column) {
        needed[std::size_t(column)] = columnWidth(column);
    }
    std::vector<TraceCode> block(std::size_t(std::min<std::int64_t>(count - first, kTickBlock)));
    std::int64_t end = first;
    while (end < count) {
        const std::size_t want = std::size_t(std::min<std::int64_t>(count - end, kTickBlock));
        const std::size_t got = m_source.Copy(std::size_t(end), want, block.data());
        if (got == 0) {
            break;
        }
        std::size_t column = std::size_t(end % kestrel::ui::kTraceColumns);
        for (std::size_t k = 0; k < got; ++k) {
            const int width = EntryWidth(block[k]);
            if (width > needed[column]) {
                needed[column] = width;
            }
            column = (column + 1) & (kestrel::ui::kTraceColumns - 1);
        }
        end += std::int64_t(got);
        if (end >= count || got < want) {
            // The newest codes are the ones the scroll below brings into view.
            m_pModel->PrimeCache(end - std::int64_t(got), block.data(), got);
            break;
        }
    }
    if (end == first) {
        return;
    }

    m_nLastShown = end - 1;
    m_pModel->ShowEntries(end);
    for (int column = 0; column < kestrel::ui::kTraceColumns; ++column) {
        if (columnWidth(column) < needed[std::size_t(column)]) {
            setColumnWidth(column, needed[std::size_t(column)]);
        }
    }
    const int rows = m_pModel->rowCount();
    if (rows > 0) {
        EnsureVisible(rows - 1);
    }
    DumpGridForTests();
}

void CKestrelView::DumpGridForTests() const {
    // Nothing but an end-to-end test sets the variable: the real program is driven from outside
    // and this is where the test reads what the grid shows.
    static const QString folder = qEnvironmentVariable("KESTREL_GRID_DUMP");
    if (folder.isEmpty() || m_pDoc == nullptr) {
        return;
    }
    QString name = QString::fromStdString(m_pDoc->m_portName);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    QSaveFile file(folder + QLatin1Char('/') + name + QStringLiteral(".grid"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(GridTexts().join(QLatin1Char('|')).toUtf8());
        file.commit();
    }
}

void CKestrelView::EnsureVisible(int nRow) {
    // Like a list view's EnsureVisible: the row comes fully into view; the horizontal position is
    // left as the user set it.
    // The rows of this tick are in the header already but not yet in the scroll range, which
    // would clamp the scroll; settle the layout first.
    executeDelayedItemsLayout();
    const int leftColumn = std::max(0, columnAt(0));
    scrollTo(m_pModel->index(nRow, leftColumn), QAbstractItemView::EnsureVisible);
}

void CKestrelView::ClearList() {
    m_pModel->Clear();
    m_nLastShown = -1;
}

void CKestrelView::OnAsciiData() {
    m_bAsciiData = !m_bAsciiData;
    m_pModel->SetAsciiData(m_bAsciiData);
    ClearList();
}

void CKestrelView::SelectNoLink() {
    if (m_pSettingsBar != nullptr) {
        m_pSettingsBar->SelectText(m_pSettingsBar->LinkList(), QString::fromLatin1(kNoLinkText));
    }
}

void CKestrelView::SetModemStatusChecks(DWORD modemStatus) {
    if (m_pSettingsBar != nullptr) {
        m_pSettingsBar->SetModemStatusChecks(modemStatus);
    }
}

void CKestrelView::OnSelchangeSettings() {
    if (m_pFrame != nullptr) {
        m_pFrame->OnSelchangeSettings();
    }
}

void CKestrelView::OnPortDisconnected() {
    // The frame also clears the modem boxes and stops a send that was going out.
    if (m_pFrame != nullptr) {
        m_pFrame->OnPortDisconnected();
    } else if (m_pSettingsBar != nullptr) {
        m_pSettingsBar->ConnectButton()->setText(QStringLiteral("&Connect"));
    }
}

void CKestrelView::OnForwardingDiscarded(std::uint64_t nTotal, const std::string& target) {
    if (m_pFrame != nullptr) {
        m_pFrame->ShowLinkNotice(
            QStringLiteral("%1 received bytes or line changes were not forwarded to %2: a port "
                           "disconnected while they waited.")
                .arg(nTotal)
                .arg(QString::fromStdString(target)));
    }
}

QStringList CKestrelView::GridTexts() const {
    QStringList texts;
    for (std::int64_t i = 0; i <= m_nLastShown; ++i) {
        texts << m_pModel->CodeText(m_pModel->CodeAt(i));
    }
    return texts;
}

void CKestrelView::DetachDocument() {
    m_timer.stop();
    m_pModel->DetachSource();
    if (m_pDoc != nullptr && m_pDoc->m_pView == this) {
        m_pDoc->m_pView = nullptr;
    }
    m_pDoc = nullptr;
}

void CKestrelView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_timer.timerId()) {
        OnTimer();
        return;
    }
    QTableView::timerEvent(event);
}

void CKestrelView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        m_entryWidths.fill(-1);
        m_pDelegate->Reset();
    }
    QTableView::changeEvent(event);
}

int CKestrelView::PrintTrace(QPrinter& printer) {
    if (m_pDoc == nullptr) {
        return 0;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return kestrel::ui::PrintReportText(
        printer, kestrel::ui::TraceReportText(m_source, m_pDoc->m_portName, local, m_bAsciiData));
}

void CKestrelView::OnFilePrint() {
    QPrinter printer(QPrinter::HighResolution);
    if (CChildFrame::s_printDialogHook) {
        if (CChildFrame::s_printDialogHook(printer)) {
            PrintTrace(printer);
        }
        return;
    }
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted) {
        PrintTrace(printer);
    }
}

void CKestrelView::OnFilePrintPreview() {
    QPrinter printer(QPrinter::HighResolution);
    QPrintPreviewDialog preview(&printer, this);
    connect(&preview, &QPrintPreviewDialog::paintRequested, this,
            [this](QPrinter* target) { PrintTrace(*target); });
    preview.exec();
}
