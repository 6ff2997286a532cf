#include "ui/portwindow/ChildFrm.h"

#include "engine/DocTraceSource.h"
#include "engine/KestrelDoc.h"
#include "ui/portwindow/PortSettingsBar.h"
#include "ui/app/Profile.h"
#include "ui/app/QtHost.h"
#include "ui/portwindow/SendQueue.h"
#include "ui/app/kestrel.h"
#include "ui/traceview/LineTimeline.h"
#include "ui/traceview/kestrelView.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <optional>

std::function<QString(const QString& proposed)> CChildFrame::s_saveDialogHook;
std::function<bool(QPrinter& printer)> CChildFrame::s_printDialogHook;
std::function<QString()> CChildFrame::s_openFileDialogHook;

namespace {

const QString kConnectCaption = QStringLiteral("&Connect");
const QString kDisconnectCaption = QStringLiteral("Dis&connect");
const QString kReportFilter = QStringLiteral("Kestrel Reports (*.txt)");
// The same report with each line that starts a read preceded by the read's arrival time.
const QString kReportTimesFilter = QStringLiteral("Kestrel Reports with times (*.txt)");
const QString kReportSuffix = QStringLiteral("txt");
// The trace rows a port window always has room for.
constexpr int kMinTraceRows = 8;

// The value of the row whose text is exactly the list's text; none when no row matches (a list
// left without a selection because the profile holds a value it does not offer).
template <std::size_t N>
std::optional<DWORD> LookUpChoice(const QComboBox* list, const SettingChoice (&choices)[N]) {
    const QString text = list->currentText().left(1023);
    for (const SettingChoice& choice : choices) {
        if (text == QLatin1String(choice.text)) {
            return choice.value;
        }
    }
    return std::nullopt;
}

// The text read as an unsigned decimal number, as far as it goes; none when it does not start
// with a digit.
std::optional<DWORD> ReadUnsigned(const QString& text) {
    const QByteArray digits = text.left(1023).toLatin1();
    if (digits.isEmpty() || digits[0] < '0' || digits[0] > '9') {
        return std::nullopt;
    }
    return DWORD(std::strtoul(digits.constData(), nullptr, 10));
}

// What a save attempt can be told apart by afterwards: whether it left the file as it found it.
struct FileStamp {
    bool exists;
    qint64 size;
    QDateTime modified;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const QString& path) {
    const QFileInfo info(path);
    return {info.exists(), info.exists() ? info.size() : -1,
            info.exists() ? info.lastModified() : QDateTime()};
}

// The rows the grid shows, as entries, for the timeline.
CLineTimeline::CGridPlace PlaceOfGrid(const CKestrelView* view) {
    const kestrel::ui::CTraceModel* model = view->GetModel();
    CLineTimeline::CGridPlace place;
    place.selected = model->SelectionFirst();
    const int rows = model->rowCount();
    const int top = view->rowAt(0);
    if (rows == 0 || top < 0) {
        return place;
    }
    int bottom = view->rowAt(view->viewport()->height() - 1);
    if (bottom < 0) {
        bottom = rows - 1;
    }
    place.first = model->RowFirst(top);
    place.last = model->RowEnd(bottom) - 1;
    place.atEnd = place.last >= model->ShownCount() - 1;
    if (place.first < 0 || place.last < place.first) {
        place.first = place.last = -1;
    }
    return place;
}

} // namespace

CChildFrame::CChildFrame(CKestrelDoc* pDoc) : m_pDoc(pDoc) {
    setAttribute(Qt::WA_DeleteOnClose);

    auto* client = new QWidget(this);
    auto* layout = new QVBoxLayout(client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_wndPortSettingsBar = new PortSettingsBar(client);
    m_pView = new CKestrelView(pDoc, this, m_wndPortSettingsBar, client);
    // The bar sits on the bottom edge with a border along its top.
    auto* border = new QFrame(client);
    border->setFrameShape(QFrame::HLine);
    border->setFrameShadow(QFrame::Sunken);
    m_pLinkNotice = new QLabel(client);
    m_pLinkNotice->setObjectName(QStringLiteral("linkNotice"));
    m_pLinkNotice->setWordWrap(true);
    m_pLinkNotice->hide();
    m_pLostBanner = new QLabel(client);
    m_pLostBanner->setObjectName(QStringLiteral("lostBanner"));
    m_pLostBanner->setTextFormat(Qt::PlainText);
    m_pLostBanner->setWordWrap(true);
    m_pLostBanner->setStyleSheet(QStringLiteral(
        "QLabel#lostBanner { background: #fbe3e1; color: #8a1f11; border-top: 1px solid #e4a29a;"
        " padding: 3px 6px; }"));
    m_pLostBanner->hide();
    layout->addWidget(m_pView, 1);
    CreateLineTimeline(layout);
    layout->addWidget(m_pLinkNotice);
    layout->addWidget(m_pLostBanner);
    layout->addWidget(border);
    layout->addWidget(m_wndPortSettingsBar);
    setWidget(client);

    PortSettingsBar* bar = m_wndPortSettingsBar;
    connect(bar->ConnectButton(), &QPushButton::clicked, this, [this] { OnConnect(); });
    // The frame's minimum follows the bar's size, which changes with its contents.
    bar->installEventFilter(this);
    connect(bar, &PortSettingsBar::CompactToggled, this, [this](bool compact) {
        if (m_pDoc != nullptr) {
            CProfile().WriteCompactBar(QString::fromStdString(m_pDoc->PortName()), compact);
        }
        UpdateMinimumSize();
    });
    ConnectSendControls();
    ConnectLineControls();
    connect(m_pLineTimer, &QTimer::timeout, this, [this] { SampleLines(); });
    connect(bar->ClearButton(), &QPushButton::clicked, this, [this] { OnClear(); });
    for (QComboBox* list : {bar->BaudList(), bar->DataBitsList(), bar->StopBitsList(),
                            bar->ParityList(), bar->FlowList(), bar->LinkList()}) {
        connect(list, &QComboBox::activated, this, [this] { OnSelchangeSettings(); });
    }
}

bool CChildFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_wndPortSettingsBar && event->type() == QEvent::LayoutRequest) {
        const bool handled = QMdiSubWindow::eventFilter(watched, event);
        UpdateMinimumSize();
        return handled;
    }
    if (m_wndPortSettingsBar != nullptr && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter) {
            return QMdiSubWindow::eventFilter(watched, event);
        }
        QComboBox* history = m_wndPortSettingsBar->SendHistoryList();
        // Enter in the Send box sends it.
        if (watched == history || watched == m_wndPortSettingsBar->SendTextBox()) {
            OnSend();
            return true;
        }
        // Enter on an earlier send in the opened list chooses it and sends it.
        if (watched == history->view()) {
            const QModelIndex chosen = history->view()->currentIndex();
            history->hidePopup();
            if (chosen.isValid()) {
                history->setCurrentIndex(chosen.row());
            }
            OnSend();
            return true;
        }
    }
    return QMdiSubWindow::eventFilter(watched, event);
}

CChildFrame::~CChildFrame() {
    ReleaseDocument();
}

void CChildFrame::closeEvent(QCloseEvent* event) {
    ReleaseDocument();
    QMdiSubWindow::closeEvent(event);
}

void CChildFrame::ReleaseDocument() {
    if (m_pDoc == nullptr) {
        return;
    }
    CKestrelDoc* doc = m_pDoc;
    // The port closes (and its threads end) while the view can still take what the engine tells it;
    // only then does the view let go, so the document never reaches a dead view.
    doc->OnCloseDocument();
    m_pView->DetachDocument();
    m_pTimeline->Detach();
    doc->SetView(nullptr);
    m_pDoc = nullptr;
    delete doc;
    m_pTimelineSource.reset();
}

void CChildFrame::CreateLineTimeline(QVBoxLayout* layout) {
    if (m_pDoc != nullptr) {
        m_pTimelineSource = std::make_unique<CDocTraceSource>(*m_pDoc);
    }
    m_pTimeline = new CLineTimeline(m_pTimelineSource.get(), layout->parentWidget());
    m_pTimeline->hide();
    layout->addWidget(m_pTimeline);
    const PortSettingsBar* bar = m_wndPortSettingsBar;
    const int boxes[4] = {PortSettingsBar::IDC_CTS, PortSettingsBar::IDC_DSR,
                          PortSettingsBar::IDC_RING, PortSettingsBar::IDC_RLSD};
    for (int i = 0; i < 4; ++i) {
        m_modemBoxes[i] = qobject_cast<QCheckBox*>(bar->Control(boxes[i]));
    }
    CKestrelView* view = m_pView;
    m_pTimeline->SetGridPlace([view] { return PlaceOfGrid(view); });
    m_pTimeline->SetGeneration(
        [this] { return m_pDoc != nullptr ? m_pDoc->GetTraceGeneration() : 0; });
    // A toggle of DTR or RTS: the timeline records the line as the handler leaves it, at the
    // moment of the click, which comes before the line moves (these connections come first).
    for (QCheckBox* box : {bar->DtrBox(), bar->RtsBox()}) {
        connect(box, &QCheckBox::clicked, this, [this] {
            const kestrel::trace::ArrivalTime clicked = kestrel::trace::NowArrivalTime();
            QTimer::singleShot(0, this, [this, clicked] { SampleLines(clicked); });
        });
    }
    connect(bar->BreakButton(), &QToolButton::clicked, this, [this] {
        if (m_pDoc != nullptr && m_pDoc->IsConnected()) {
            m_pTimeline->NoteBreakSent();
        }
    });
    connect(m_pTimeline, &CLineTimeline::EntryPicked, this,
            [this](std::int64_t entry) { ShowEntryInGrid(entry); });
    // The index takes in what the grid takes in, shown or not; the strip follows the grid.
    const auto grew = [this] {
        m_pTimeline->TakeIn();
        m_pTimeline->update();
    };
    QAbstractItemModel* model = view->model();
    connect(model, &QAbstractItemModel::rowsInserted, m_pTimeline, grew);
    connect(model, &QAbstractItemModel::dataChanged, m_pTimeline, grew);
    connect(model, &QAbstractItemModel::modelReset, m_pTimeline, grew);
    for (QScrollBar* scroll : {view->verticalScrollBar(), view->horizontalScrollBar()}) {
        connect(scroll, &QScrollBar::valueChanged, m_pTimeline, [this] { m_pTimeline->update(); });
        connect(scroll, &QScrollBar::rangeChanged, m_pTimeline, [this] { m_pTimeline->update(); });
    }
}

void CChildFrame::SampleLines(kestrel::trace::ArrivalTime at) {
    kestrel::ui::CLineSample sample;
    sample.connected = m_pDoc != nullptr && m_pDoc->IsConnected();
    if (sample.connected) {
        for (int i = 0; i < 4; ++i) {
            sample.high[std::size_t(i)] =
                m_modemBoxes[i] != nullptr && m_modemBoxes[i]->isChecked();
        }
        sample.high[kestrel::ui::kLineDtr] = m_pDoc->DtrState();
        sample.high[kestrel::ui::kLineRts] = m_pDoc->RtsState();
    }
    m_pTimeline->Sample(sample, at);
}

void CChildFrame::OnLineTimeline() {
    m_bLineTimeline = !m_bLineTimeline;
    if (m_bLineTimeline && m_pDoc != nullptr) {
        SampleLines();
    }
    m_pTimeline->setVisible(m_bLineTimeline);
    UpdateMinimumSize();
}

void CChildFrame::ShowEntryInGrid(std::int64_t entry) {
    const QModelIndex cell = m_pView->GetModel()->IndexOfEntry(entry);
    if (!cell.isValid()) {
        return;
    }
    m_pView->SelectEntries(entry, entry);
    m_pView->scrollTo(cell, QAbstractItemView::EnsureVisible);
    m_pTimeline->update();
}

void CChildFrame::ShowLinkNotice(const QString& text) {
    m_pLinkNotice->setText(text);
    m_pLinkNotice->show();
}

void CChildFrame::ShowLostBanner(const QString& text, const QString& details) {
    // One line for the details' sentences: the banner takes as little of the grid as it can.
    QString shown = text;
    if (!details.isEmpty()) {
        shown += QLatin1Char('\n') + QString(details).replace(QLatin1Char('\n'), QLatin1Char(' '));
    }
    m_pLostBanner->setText(shown);
    if (m_pLostBanner->isHidden()) {
        m_pLostBanner->show();
        UpdateMinimumSize();
    }
}

void CChildFrame::ClearLostBanner() {
    if (m_pLostBanner->isHidden()) {
        return;
    }
    m_pLostBanner->hide();
    m_pLostBanner->clear();
    UpdateMinimumSize();
}

void CChildFrame::OnInitialUpdate() {
    m_strDocTitle = windowTitle();
    m_pView->OnInitialUpdate();
    UpdateTitle();
    // The flow-control list is this window's own; the view fills the other line settings.
    const BYTE flow = m_pDoc != nullptr ? m_pDoc->Settings().flowControl : FLOW_NONE;
    QComboBox* flowList = m_wndPortSettingsBar->FlowList();
    flowList->setCurrentIndex(flowList->findData(QVariant::fromValue(DWORD(flow))));
    LoadSendSettings();
    if (m_pDoc != nullptr) {
        m_wndPortSettingsBar->SetCompact(
            CProfile().IsCompactBar(QString::fromStdString(m_pDoc->PortName())));
    }
    UpdateSendControls();
    UpdateLineControls();
    SampleLines();
    UpdateMinimumSize();
}

void CChildFrame::SetCompactBar(bool compact) {
    m_wndPortSettingsBar->SetCompact(compact);
    if (m_pDoc != nullptr) {
        CProfile().WriteCompactBar(QString::fromStdString(m_pDoc->PortName()), compact);
    }
    UpdateMinimumSize();
}

void CChildFrame::OnPortRenamed() {
    if (m_pDoc == nullptr) {
        return;
    }
    m_wndPortSettingsBar->PortNameBox()->setText(QString::fromStdString(m_pDoc->PortName()));
    m_pView->SetPortName(m_pDoc->PortName());
    UpdateTitle();
}

void CChildFrame::UpdateTitle() {
    if (m_pDoc == nullptr) {
        return;
    }
    setWindowTitle(m_strDocTitle + QStringLiteral(" (") +
                   QString::fromStdString(m_pDoc->PortName()) + QLatin1Char(')'));
}

void CChildFrame::UpdateMinimumSize() {
    // The whole bar at its preferred size, and 8 rows of trace with the column header and the
    // horizontal scroll bar that a narrow window shows.
    const int rows = m_pView->verticalHeader()->defaultSectionSize() * kMinTraceRows;
    const int header = m_pView->horizontalHeader()->sizeHint().height();
    const int scrollBar = m_pView->horizontalScrollBar()->sizeHint().height();
    m_pView->setMinimumHeight(rows + header + scrollBar + 2 * m_pView->frameWidth());
    // The bar's own size follows its contents (the Link With list grows as ports are listed):
    // its layout is brought up to date before the frame reads it.
    m_wndPortSettingsBar->ActivateLayouts();
    if (QWidget* client = widget()) {
        client->layout()->activate();
    }
    const QSize minimum = minimumSizeHint();
    if (minimum != minimumSize()) {
        setMinimumSize(minimum);
    }
}

QString CChildFrame::ProfileSection() const {
    return QStringLiteral("recent.") + QString::fromStdString(m_pDoc->PortName());
}

void CChildFrame::OnPortDisconnected() {
    PortSettingsBar* bar = m_wndPortSettingsBar;
    bar->ConnectButton()->setText(kConnectCaption);
    bar->SetModemStatusChecks(0);
    if (m_pSendQueue->IsBusy()) {
        const qint64 total = m_pSendQueue->Total();
        const qint64 dropped = m_pSendQueue->Drop();
        ShowSendStatus(QStringLiteral("Send stopped: %1 of %2 bytes not sent")
                           .arg(CountText(dropped), CountText(total)));
    }
    ShowSendProgress(false);
    UpdateSendControls();
    UpdateLineControls();
    SampleLines();
}

void CChildFrame::OnConnect() {
    if (m_pDoc == nullptr) {
        return;
    }
    if (m_pDoc->IsConnecting()) {
        CancelConnect(); // the button reads Cancel meanwhile
        return;
    }
    QPushButton* button = m_wndPortSettingsBar->ConnectButton();
    if (button->text() == kConnectCaption) {
        if (BeginRemoteConnect()) {
            return; // OnConnectDone follows when it ends
        }
        const HANDLE port = m_pDoc->OpenPort();
        OnConnectDone(port != nullptr && port != INVALID_HANDLE_VALUE);
        return;
    }
    m_pDoc->ClosePort();
    OnPortDisconnected();
}

void CChildFrame::OnConnectDone(bool connected) {
    m_wndPortSettingsBar->ConnectButton()->setText(connected ? kDisconnectCaption
                                                             : kConnectCaption);
    UpdateSendControls();
    UpdateLineControls();
    SampleLines();
}

void CChildFrame::OnSelchangeSettings() {
    if (m_pDoc == nullptr) {
        return;
    }
    PortSettingsBar* bar = m_wndPortSettingsBar;
    PortSettings settings = m_pDoc->Settings();
    // A list that shows no value keeps the document's, which came from the profile: writing 0 in
    // its place would lose the stored setting even when the connection then fails.
    settings.baudRate = LookUpChoice(bar->BaudList(), kBaudChoices).value_or(settings.baudRate);
    settings.parity =
        BYTE(LookUpChoice(bar->ParityList(), kParityChoices).value_or(settings.parity));
    settings.stopBits =
        BYTE(LookUpChoice(bar->StopBitsList(), kStopBitsChoices).value_or(settings.stopBits));
    settings.byteSize =
        BYTE(ReadUnsigned(bar->DataBitsList()->currentText()).value_or(settings.byteSize));
    settings.flowControl =
        BYTE(LookUpChoice(bar->FlowList(), kFlowChoices).value_or(settings.flowControl));
    m_pDoc->SetSettings(settings);

    QComboBox* link = bar->LinkList();
    const std::string target = link->currentText().toStdString();
    if (CKestrelDoc* found = g_openPorts.Find(target)) {
        m_pDoc->SetLinkTarget(found);
    } else {
        if (target != kNoLinkText) {
            bar->SelectText(link, QString::fromLatin1(kNoLinkText));
            CQtHost::ShowMessage(
                QStringLiteral("Link to port is not active, select from the port bar on the left"));
        }
        m_pDoc->SetLinkTarget(nullptr);
    }

    m_pDoc->SaveSettings();

    if (m_pDoc->IsConnected()) {
        // A setting the device refuses disconnects the port and says so; the caption follows
        // through OnPortDisconnected.
        m_pDoc->ApplyConnectedSettings();
    }
    // A line that flow control now drives is no longer the user's to set, and one it has let go
    // of is again.
    UpdateLineControls();
}

void CChildFrame::OnClear() {
    if (m_pDoc != nullptr) {
        m_pDoc->ClearTrace();
    }
}

void CChildFrame::OnFileSave() {
    const QFileInfo info(m_strPathName);
    if (m_strPathName.isEmpty() || !info.exists() || !info.isWritable()) {
        OnFileSaveAs();
        return;
    }
    DoSave(m_strPathName, false, m_bSaveWithTimes);
}

void CChildFrame::OnFileSaveAs() {
    if (m_pDoc == nullptr) {
        return;
    }
    const QString proposed =
        m_strPathName.isEmpty() ? m_strDocTitle + QLatin1Char('.') + kReportSuffix : m_strPathName;
    QString path;
    bool withTimes = false;
    if (s_saveDialogHook) {
        path = s_saveDialogHook(proposed);
    } else {
        QFileDialog dialog(this, QStringLiteral("Save As"), proposed,
                           kReportFilter + QStringLiteral(";;") + kReportTimesFilter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(kReportSuffix);
        dialog.selectFile(proposed);
        dialog.selectNameFilter(m_bSaveWithTimes ? kReportTimesFilter : kReportFilter);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            path = dialog.selectedFiles().constFirst();
            withTimes = dialog.selectedNameFilter() == kReportTimesFilter;
        }
    }
    if (path.isEmpty()) {
        return;
    }
    if (QFileInfo(path).suffix().isEmpty()) {
        path += QLatin1Char('.') + kReportSuffix;
    }
    DoSave(path, true, withTimes);
}

bool CChildFrame::DoSave(const QString& path, bool pathFromDialog, bool withTimes) {
    if (m_pDoc == nullptr) {
        return false;
    }
    const FileStamp before = StampOf(path);
    if (!m_pDoc->OnSaveDocument(QFile::encodeName(path).toStdString(), withTimes)) {
        // A report the dialog asked for and that was left half written goes; a file the attempt
        // never touched stays.
        if (pathFromDialog && !(StampOf(path) == before)) {
            QFile::remove(path);
        }
        return false;
    }
    m_strPathName = path;
    m_strDocTitle = QFileInfo(path).fileName();
    UpdateTitle();
    m_bSaveWithTimes = withTimes;
    if (CKestrelApp* app = CKestrelApp::Instance()) {
        app->AddToRecentFileList(path);
    }
    return true;
}

void CChildFrame::OnFilePrint() {
    m_pView->OnFilePrint();
}

void CChildFrame::OnFilePrintPreview() {
    m_pView->OnFilePrintPreview();
}

void CChildFrame::OnAsciiData() {
    // The grid's display only: the Send box has its own mode.
    m_pView->OnAsciiData();
}

void CChildFrame::OnShowSent() {
    if (m_pDoc != nullptr) {
        m_pDoc->SetShowSent(!m_pDoc->ShowSent());
    }
}

bool CChildFrame::IsShowSent() const {
    return m_pDoc != nullptr && m_pDoc->ShowSent();
}

bool CChildFrame::IsAsciiData() const {
    return m_pView->IsAsciiData();
}
