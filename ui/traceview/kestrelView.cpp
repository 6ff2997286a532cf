#include "ui/traceview/kestrelView.h"

#include "engine/KestrelDoc.h"
#include "ui/app/kestrel.h"
#include "ui/mainframe/MainFrm.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/portwindow/PortSettingsBar.h"
#include "ui/traceview/FindBar.h"
#include "ui/traceview/TraceCellDelegate.h"
#include "ui/traceview/TracePrint.h"

#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLineEdit>
#include <QMainWindow>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPushButton>
#include <QSaveFile>
#include <QStatusBar>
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

CKestrelView::CKestrelView(CKestrelDoc* pDoc, CChildFrame* pFrame, PortSettingsBar* pSettingsBar,
                           QWidget* parent)
    : QTableView(parent), m_pSettingsBar(pSettingsBar), m_pDoc(pDoc), m_pFrame(pFrame),
      m_source(*pDoc), m_pModel(new CTraceModel(&m_source, this)),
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
    // The view keeps its selection as a run of entries (see the model): the item view's own,
    // rectangular selection is not used.
    setSelectionMode(QAbstractItemView::NoSelection);
    setMouseTracking(true);
    // Tab leaves the grid for the settings bar, as it leaves a list view.
    setTabKeyNavigation(false);
    // Row headers show offsets, in the grid's fixed-width font so that the digits line up.
    verticalHeader()->setFont(font());
    verticalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    verticalHeader()->setHighlightSections(false);
    verticalHeader()->setSectionsClickable(false);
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
        m_pDoc->SetView(this);
    }
    m_pFindBar = new CFindBar(this);
    connect(m_pFindBar, &CFindBar::FindRequested, this, &CKestrelView::OnFindNext);
    UpdateHeaderWidth();
}

CKestrelView::~CKestrelView() {
    CancelSearch();
    if (m_pDoc != nullptr && m_pDoc->View() == this) {
        m_pDoc->SetView(nullptr);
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
    bar->PortNameBox()->setText(QString::fromStdString(m_pDoc->PortName()));

    QComboBox* link = bar->LinkList();
    for (const std::string& name : KestrelPortNames()) {
        if (name != m_pDoc->PortName()) {
            PortSettingsBar::AddListItem(link, QString::fromStdString(name));
        }
    }
    bar->SelectText(link, QString::fromLatin1(kNoLinkText));

    const PortSettings settings = m_pDoc->Settings();
    FillCombo(bar->BaudList(), kBaudChoices, settings.baudRate);

    QComboBox* dataBits = bar->DataBitsList();
    for (int bits = 5; bits <= 8; ++bits) {
        PortSettingsBar::AddListItem(dataBits, QString::number(bits));
    }
    dataBits->setCurrentIndex(
        dataBits->findText(QString::number(settings.byteSize), Qt::MatchExactly));

    FillCombo(bar->ParityList(), kParityChoices, settings.parity);
    FillCombo(bar->StopBitsList(), kStopBitsChoices, settings.stopBits);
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

    const int digitsBefore =
        int(QString::number(qulonglong(std::max<std::int64_t>(first - 1, 0)), 16).size());
    m_nLastShown = end - 1;
    m_pModel->ShowEntries(end);
    if (int(QString::number(qulonglong(m_nLastShown), 16).size()) != digitsBefore) {
        UpdateHeaderWidth();
    }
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
    QString name = QString::fromStdString(m_pDoc->PortName());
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
    m_nSelAnchor = -1;
    UpdateHeaderWidth();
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
    CancelSearch();
    m_timer.stop();
    m_pModel->DetachSource();
    if (m_pDoc != nullptr && m_pDoc->View() == this) {
        m_pDoc->SetView(nullptr);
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
        verticalHeader()->setFont(font());
        UpdateHeaderWidth();
    }
    QTableView::changeEvent(event);
}

std::function<QString(bool* bWithTimes)> CKestrelView::s_recordDialogHook;

void CKestrelView::UpdateHeaderWidth() {
    // Offsets take at least eight digits, as a hex dump's do, and more past 4 Gi entries.
    const int digits = std::max<int>(
        8, int(QString::number(qulonglong(std::max<std::int64_t>(m_nLastShown, 0)), 16).size()));
    QString widest(digits, QLatin1Char('0'));
    if (m_pModel->IsShowTimes()) {
        widest += QStringLiteral("  00:00:00.000");
    }
    const int width = verticalHeader()->fontMetrics().horizontalAdvance(widest) + 12;
    if (verticalHeader()->width() != width || verticalHeader()->minimumWidth() != width) {
        verticalHeader()->setFixedWidth(width);
        updateGeometries();
    }
}

void CKestrelView::ShowStatus(const QString& text) const {
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* frame = qobject_cast<QMainWindow*>(w)) {
            if (QStatusBar* bar =
                    frame->findChild<QStatusBar*>(QString(), Qt::FindDirectChildrenOnly)) {
                if (text.isEmpty()) {
                    bar->clearMessage();
                } else {
                    bar->showMessage(text);
                }
            }
            return;
        }
    }
}

void CKestrelView::OnShowTimes() {
    m_pModel->SetShowTimes(!m_pModel->IsShowTimes());
    UpdateHeaderWidth();
    verticalHeader()->viewport()->update();
}

bool CKestrelView::OnTraceCommand(int commandId) {
    switch (commandId) {
    case ID_EDIT_COPY:
        OnEditCopy(false);
        return true;
    case ID_EDIT_COPY_TEXT:
        OnEditCopy(true);
        return true;
    case ID_EDIT_SELECT_ALL:
        OnSelectAll();
        return true;
    case ID_EDIT_FIND:
        OnFind();
        return true;
    case ID_EDIT_REPEAT:
        OnFindNext(true);
        return true;
    case ID_EDIT_FIND_PREVIOUS:
        OnFindNext(false);
        return true;
    case ID_VIEW_SHOW_TIMES:
        OnShowTimes();
        return true;
    case ID_FILE_RECORD:
        OnRecordToFile();
        return true;
    default:
        return false;
    }
}

bool CKestrelView::IsRecording() const {
    return m_pDoc != nullptr && m_pDoc->IsRecording();
}

bool CKestrelView::IsShowTimes() const {
    return m_pModel->IsShowTimes();
}

void CKestrelView::OnRecordToFile() {
    if (m_pDoc == nullptr) {
        return;
    }
    if (m_pDoc->IsRecording()) {
        const QString path = QString::fromStdString(m_pDoc->RecordingPath());
        m_pDoc->StopRecording();
        ShowStatus(QStringLiteral("Recording to %1 stopped").arg(path));
        return;
    }
    const QString plain = QStringLiteral("Kestrel Reports (*.txt)");
    const QString timed = QStringLiteral("Kestrel Reports with times (*.txt)");
    bool withTimes = false;
    QString path;
    if (s_recordDialogHook) {
        path = s_recordDialogHook(&withTimes);
    } else {
        QFileDialog dialog(
            this, QStringLiteral("Record to File"),
            QString::fromStdString(m_pDoc->PortName()).section(QLatin1Char('/'), -1) +
                QStringLiteral("-record.txt"),
            plain + QStringLiteral(";;") + timed);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(QStringLiteral("txt"));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            path = dialog.selectedFiles().constFirst();
            withTimes = dialog.selectedNameFilter() == timed;
        }
    }
    if (path.isEmpty()) {
        return;
    }
    if (m_pDoc->StartRecording(QFile::encodeName(path).toStdString(), withTimes)) {
        ShowStatus(QStringLiteral("Recording to %1").arg(path));
    }
}

int CKestrelView::PrintTrace(QPrinter& printer) {
    if (m_pDoc == nullptr) {
        return 0;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return kestrel::ui::PrintReportText(
        printer, kestrel::ui::TraceReportText(m_source, m_pDoc->PortName(), local, m_bAsciiData));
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
