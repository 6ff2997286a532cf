/*
 * Builds and runs the trace grid of a port window, or a read-only grid over any trace source, on a
 * table view whose model, cell delegate, column header and find bar it creates. Both constructors
 * share SetUpGrid, which starts the one-second timer whose ticks call OnTimer. OnInitialUpdate
 * then hands the document its markers and row gap and fills the settings bar. The frame's menu
 * reaches the grid through OnTraceCommand, and recording and printing go to the document or to the
 * report text. Before the document goes, DetachDocument cancels a running search, stops the timer
 * and takes the source from the model.
 */
#include "ui/traceview/kestrelView.h"

#include "engine/KestrelDoc.h"
#include "ui/app/kestrel.h"
#include "ui/mainframe/MainFrm.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/portwindow/PortSettingsBar.h"
#include "ui/traceview/FindBar.h"
#include "ui/traceview/TraceCellDelegate.h"
#include "ui/traceview/TraceColumnHeader.h"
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
#include <QStatusBar>
#include <QTimerEvent>

#include <ctime>

using kestrel::ui::CTraceModel;

namespace {

// Each tick of this period reaches OnTimer through timerEvent, so new entries appear at most about
// a second after they arrive.
constexpr int kTimerIntervalMs = 1000;
// This is both the minimum and the default section size, so a column never gets narrower than it
// started.
constexpr int kInitialColumnWidth = 25;

// Adds the table's texts in order, each with its value; selects the item whose value is the current
// one. No item stays selected when the current value is not in the table.
template <std::size_t N>
void FillCombo(QComboBox* list, const SettingChoice (&choices)[N], DWORD current) {
    for (const SettingChoice& choice : choices) {
        PortSettingsBar::AddListItem(list, QString::fromLatin1(choice.text), choice.value);
    }
    // Stays -1 when no item's value equals current, and setCurrentIndex(-1) then leaves the list
    // with nothing selected.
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

// The model is built from m_pSource in the initialiser list, which works because the header
// declares m_pDocSource and m_pSource before m_pModel and members initialise in declaration order.
CKestrelView::CKestrelView(CKestrelDoc* pDoc, CChildFrame* pFrame, PortSettingsBar* pSettingsBar,
                           QWidget* parent)
    : QTableView(parent), m_pSettingsBar(pSettingsBar), m_pDoc(pDoc), m_pFrame(pFrame),
      m_pDocSource(pDoc != nullptr ? std::make_unique<CDocTraceSource>(*pDoc) : nullptr),
      m_pSource(m_pDocSource.get()), m_pModel(new CTraceModel(m_pSource, this)),
      m_pDelegate(new CTraceCellDelegate(m_pModel, this)) {
    // With a null document the view has no port name, and OnInitialUpdate does nothing.
    if (m_pDoc != nullptr) {
        m_portName = m_pDoc->PortName();
        m_pDoc->SetView(this);
    }
    SetUpGrid();
}

// m_pDocSource stays empty here, so nothing owned is freed with the view, and m_pSettingsBar keeps
// its null default.
CKestrelView::CKestrelView(kestrel::trace::CTraceSource* pSource, QWidget* parent)
    : QTableView(parent), m_pDoc(nullptr), m_pFrame(nullptr), m_pSource(pSource),
      m_pModel(new CTraceModel(m_pSource, this)),
      m_pDelegate(new CTraceCellDelegate(m_pModel, this)) {
    SetUpGrid();
}

// setModel must come before the AddColumn loop, whose assertion asks the model for each column's
// title.
void CKestrelView::SetUpGrid() {
    // The same -1 fill runs again on a font change, so the cached entry widths always belong to
    // the current font.
    m_entryWidths.fill(-1);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_pColumnHeader = new CTraceColumnHeader(this);
    setHorizontalHeader(m_pColumnHeader);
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
    // Row height is the font's line height plus 4 pixels: a 16-pixel font gives 20-pixel rows.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setMinimumSectionSize(kInitialColumnWidth);
    horizontalHeader()->setDefaultSectionSize(kInitialColumnWidth);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);

    m_bAsciiData = false;
    // With nothing shown yet, the first tick takes in the source from entry 0.
    m_nLastShown = -1;
    m_timer.start(kTimerIntervalMs, this);
    // These titles must equal the model's header data, which AddColumn asserts in debug builds
    // only.
    static const char* const kTitles[kestrel::ui::kTraceColumns] = {
        "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D", "E", "F"};
    for (int column = 0; column < kestrel::ui::kTraceColumns; ++column) {
        AddColumn(QString::fromLatin1(kTitles[column]), column);
    }
    // The event filter lets the view see the find bar's events, and FindRequested runs the same
    // OnFindNext as F3.
    m_pFindBar = new CFindBar(this);
    m_pFindBar->installEventFilter(this);
    connect(m_pFindBar, &CFindBar::FindRequested, this, &CKestrelView::OnFindNext);
    // Runs after setFont so that the row header is sized for the fixed-width digits.
    UpdateHeaderWidth();
}

CKestrelView::~CKestrelView() {
    // Runs first so that the search thread, which reads the source, stops before the owned trace
    // source is destroyed with the members.
    CancelSearch();
    // Clears the document's link only when it still points here, so a link to another view stays.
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
    // The read-only grid has no document to configure.
    if (m_pDoc == nullptr) {
        return;
    }
    // The trace says where connections began and ended, and the report and recording with times
    // cut their rows as this window does.
    m_pDoc->SetTraceMarkers(true);
    m_pDoc->SetRowGap(m_nRowGapUs);
    // Without a settings bar the document still gets its markers and row gap.
    if (m_pSettingsBar == nullptr) {
        return;
    }
    // The active port window's view holds the focus, as a frame's active view does.
    setFocus(Qt::OtherFocusReason);
    PortSettingsBar* bar = m_pSettingsBar;
    bar->PortNameBox()->setText(QString::fromStdString(m_pDoc->PortName()));

    QComboBox* link = bar->LinkList();
    // Every listed port except this window's own goes into "Link With".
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
    // findText returns -1 for a byte size outside 5 to 8, which leaves no item selected.
    dataBits->setCurrentIndex(
        dataBits->findText(QString::number(settings.byteSize), Qt::MatchExactly));

    FillCombo(bar->ParityList(), kParityChoices, settings.parity);
    FillCombo(bar->StopBitsList(), kStopBitsChoices, settings.stopBits);
}

void CKestrelView::ClearList() {
    m_pModel->Clear();
    // Resetting the last shown entry to -1 makes the next tick refill the grid from entry 0 under
    // the current mode, and the -1 anchor drops a shift-click base that would point at vanished
    // rows.
    m_nLastShown = -1;
    m_nSelAnchor = -1;
    UpdateHeaderWidth();
}

void CKestrelView::OnAsciiData() {
    // A plain toggle: callers that want a given mode go through SetAsciiData.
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
        // When there is no frame, only the Connect button's text is reset.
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

void CKestrelView::DetachDocument() {
    // Order matters: the search and the timer stop before the model loses its source, so neither
    // reads it afterwards.
    CancelSearch();
    m_timer.stop();
    m_pModel->DetachSource();
    if (m_pDoc != nullptr && m_pDoc->View() == this) {
        m_pDoc->SetView(nullptr);
    }
    m_pDoc = nullptr;
    m_pSource = nullptr;
}

void CKestrelView::timerEvent(QTimerEvent* event) {
    // Only this view's timer runs OnTimer. Every other timer id goes to QTableView, which runs
    // timers of its own.
    if (event->timerId() == m_timer.timerId()) {
        OnTimer();
        return;
    }
    QTableView::timerEvent(event);
}

void CKestrelView::changeEvent(QEvent* event) {
    // A new font changes every text width, so cached widths, the delegate, the row header and the
    // character columns are all redone.
    if (event->type() == QEvent::FontChange) {
        m_entryWidths.fill(-1);
        m_pDelegate->Reset();
        verticalHeader()->setFont(font());
        UpdateHeaderWidth();
        FitCharColumns();
    }
    QTableView::changeEvent(event);
}

std::function<QString(bool* bWithTimes)> CKestrelView::s_recordDialogHook;

void CKestrelView::ShowStatus(const QString& text) const {
    // Walks up to the first QMainWindow ancestor and stops there, even if that window has no
    // direct status bar. Without such an ancestor, nothing is shown.
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* frame = qobject_cast<QMainWindow*>(w)) {
            if (QStatusBar* bar =
                    frame->findChild<QStatusBar*>(QString(), Qt::FindDirectChildrenOnly)) {
                // An empty text clears the message instead of showing a blank one.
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

bool CKestrelView::OnTraceCommand(int commandId) {
    // Returns true for each id handled here, so the caller can offer the remaining ids elsewhere.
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
    case ID_VIEW_HEX_AND_ASCII:
        OnHexAndAscii();
        return true;
    case ID_VIEW_ROW_GAP:
        OnRowGap();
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

void CKestrelView::SetAsciiData(bool bAscii) {
    // Needed because OnAsciiData toggles and empties the grid; calling it for an unchanged mode
    // would flip the mode.
    if (bAscii != m_bAsciiData) {
        OnAsciiData();
    }
}

void CKestrelView::OnRecordToFile() {
    if (m_pDoc == nullptr) {
        return;
    }
    // The same command stops a recording that runs, reporting the path read before StopRecording.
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
    // When set, the hook replaces the dialog and supplies both the path and the with-times choice.
    if (s_recordDialogHook) {
        path = s_recordDialogHook(&withTimes);
    } else {
        // The suggested name is the port name's last '/' part plus "-record.txt": "/dev/ttyS0"
        // gives "ttyS0-record.txt".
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
            // Both filters share *.txt, so only the chosen filter's text tells whether times are
            // recorded.
            withTimes = dialog.selectedNameFilter() == timed;
        }
    }
    // An empty path means Cancel, or a hook that returned nothing.
    if (path.isEmpty()) {
        return;
    }
    // encodeName turns the path into the file system's 8-bit form. The status line changes only
    // when recording starts.
    if (m_pDoc->StartRecording(QFile::encodeName(path).toStdString(), withTimes)) {
        ShowStatus(QStringLiteral("Recording to %1").arg(path));
    }
}

int CKestrelView::PrintTrace(QPrinter& printer) {
    // Once detached the view has no source, so nothing is printed and 0 pages are reported.
    if (m_pSource == nullptr) {
        return 0;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The report is stamped with the local time at which printing starts.
    localtime_r(&now, &local);
    return kestrel::ui::PrintReportText(
        printer, kestrel::ui::TraceReportText(*m_pSource, m_portName, local, m_bAsciiData));
}

void CKestrelView::OnFilePrint() {
    QPrinter printer(QPrinter::HighResolution);
    // A set hook takes the place of the print dialog, and its return decides whether to print.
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
    // The preview may emit paintRequested more than once, and each time the whole report text is
    // built and printed again.
    connect(&preview, &QPrintPreviewDialog::paintRequested, this,
            [this](QPrinter* target) { PrintTrace(*target); });
    preview.exec();
}
