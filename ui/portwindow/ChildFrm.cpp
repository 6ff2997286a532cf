#include "ui/portwindow/ChildFrm.h"

#include "engine/KestrelDoc.h"
#include "ui/portwindow/HexText.h"
#include "ui/portwindow/PortSettingsBar.h"
#include "ui/app/Profile.h"
#include "ui/app/QtHost.h"
#include "ui/portwindow/SendQueue.h"
#include "ui/app/kestrel.h"
#include "ui/traceview/kestrelView.h"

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
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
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
const QString kSendKey = QStringLiteral("Send%1");
const QString kLineEndingKey = QStringLiteral("lineending");
// The trace rows a port window always has room for.
constexpr int kMinTraceRows = 8;

// A count as the user reads it, with thousands grouped ("65,536").
QString Count(qint64 n) {
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(n);
}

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
    layout->addWidget(m_pView, 1);
    layout->addWidget(m_pLinkNotice);
    layout->addWidget(border);
    layout->addWidget(m_wndPortSettingsBar);
    setWidget(client);

    PortSettingsBar* bar = m_wndPortSettingsBar;
    connect(bar->ConnectButton(), &QPushButton::clicked, this, [this] { OnConnect(); });
    connect(bar->SendButton(), &QPushButton::clicked, this, [this] { OnSend(); });
    // Enter sends. Taken before the box sees it: the editable list hands an unhandled Return
    // back to its text field, which would report it twice.
    bar->SendTextBox()->installEventFilter(this);
    // The frame's minimum follows the bar's size, which changes with its contents.
    bar->installEventFilter(this);
    connect(bar->SendFileButton(), &QPushButton::clicked, this, [this] { OnSendFile(); });
    connect(bar->LineEndingList(), &QComboBox::activated, this,
            [this] { OnSelchangeLineEnding(); });

    m_pSendQueue = new CSendQueue(
        [this](const std::uint8_t* bytes, std::size_t count) {
            return m_pDoc != nullptr && m_pDoc->IsConnected() &&
                   m_pDoc->QueueWriteBytes(bytes, count);
        },
        this);
    connect(m_pSendQueue, &CSendQueue::Progress, this, [this](qint64 done, qint64 total) {
        QProgressBar* progress = m_wndPortSettingsBar->SendProgress();
        // The bar counts in kilobytes so that a file past 2 GiB still fits its int range.
        const bool large = total > (qint64{1} << 30);
        progress->setRange(0, static_cast<int>(large ? total >> 10 : total));
        progress->setValue(static_cast<int>(large ? done >> 10 : done));
        progress->setVisible(true);
        ShowSendStatus(QStringLiteral("Sending: %1 of %2 bytes").arg(Count(done), Count(total)));
    });
    connect(m_pSendQueue, &CSendQueue::Finished, this, [this](qint64 total) {
        m_wndPortSettingsBar->SendProgress()->setVisible(false);
        ShowSendStatus(QStringLiteral("Sent %1 bytes").arg(Count(total)));
    });
    connect(m_pSendQueue, &CSendQueue::Failed, this, [this](const QString& reason, qint64 notSent) {
        CQtHost::ShowMessage(QStringLiteral("Send File stopped: the file could not be read "
                                            "(%1).\n%2 bytes of it were not sent.")
                                 .arg(reason, Count(notSent)),
                             this);
    });
    connect(bar->ClearButton(), &QPushButton::clicked, this, [this] { OnClear(); });
    for (QComboBox* list : {bar->BaudList(), bar->DataBitsList(), bar->StopBitsList(),
                            bar->ParityList(), bar->LinkList()}) {
        connect(list, &QComboBox::activated, this, [this] { OnSelchangeSettings(); });
    }
}

bool CChildFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_wndPortSettingsBar && event->type() == QEvent::LayoutRequest) {
        const bool handled = QMdiSubWindow::eventFilter(watched, event);
        UpdateMinimumSize();
        return handled;
    }
    if (m_wndPortSettingsBar != nullptr && watched == m_wndPortSettingsBar->SendTextBox() &&
        event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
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
    doc->SetView(nullptr);
    m_pDoc = nullptr;
    delete doc;
}

void CChildFrame::ShowLinkNotice(const QString& text) {
    m_pLinkNotice->setText(text);
    m_pLinkNotice->show();
}

void CChildFrame::OnInitialUpdate() {
    m_strDocTitle = windowTitle();
    m_pView->OnInitialUpdate();
    UpdateTitle();
    LoadSendSettings();
    UpdateSendControls();
    UpdateMinimumSize();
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
    m_wndPortSettingsBar->layout()->activate();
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

void CChildFrame::LoadSendSettings() {
    if (m_pDoc == nullptr) {
        return;
    }
    const CProfile profile;
    const QString section = ProfileSection();
    QComboBox* history = m_wndPortSettingsBar->SendHistoryList();
    history->clear();
    for (int i = 1; i <= kSendHistory; ++i) {
        const QString text = profile.GetString(section, kSendKey.arg(i));
        if (!text.isEmpty() &&
            history->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
            history->addItem(text);
        }
    }
    history->setCurrentIndex(-1);
    history->setEditText(QString());
    const int ending = profile.GetInt(section, kLineEndingKey, PortSettingsBar::LineEndingNone);
    QComboBox* endings = m_wndPortSettingsBar->LineEndingList();
    endings->setCurrentIndex(ending >= 0 && ending < endings->count() ? ending : 0);
}

void CChildFrame::RememberSend(const QString& text) {
    QComboBox* history = m_wndPortSettingsBar->SendHistoryList();
    const int found = history->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0) {
        history->removeItem(found);
    }
    history->insertItem(0, text);
    while (history->count() > kSendHistory) {
        history->removeItem(history->count() - 1);
    }
    // The box keeps the text just sent, ready to be sent again.
    history->setCurrentIndex(0);
    CProfile profile;
    const QString section = ProfileSection();
    for (int i = 1; i <= kSendHistory; ++i) {
        if (i <= history->count()) {
            profile.WriteString(section, kSendKey.arg(i), history->itemText(i - 1));
        } else {
            profile.RemoveKey(section, kSendKey.arg(i));
        }
    }
}

void CChildFrame::OnSelchangeLineEnding() {
    if (m_pDoc != nullptr) {
        CProfile().WriteInt(ProfileSection(), kLineEndingKey,
                            m_wndPortSettingsBar->LineEndingList()->currentIndex());
    }
}

void CChildFrame::UpdateSendControls() {
    PortSettingsBar* bar = m_wndPortSettingsBar;
    const bool connected = m_pDoc != nullptr && m_pDoc->IsConnected();
    bar->SendFileButton()->setEnabled(connected);
    bar->SendFileButton()->setToolTip(connected ? QStringLiteral("Send a file's bytes")
                                                : QStringLiteral("Connect first"));
    // Line endings are added to text only.
    bar->LineEndingList()->setEnabled(m_pView->m_bAsciiData);
}

void CChildFrame::ShowSendStatus(const QString& text) {
    QLabel* label = m_wndPortSettingsBar->SendStatusLabel();
    label->setText(text);
    label->setToolTip(text);
}

void CChildFrame::OnPortDisconnected() {
    PortSettingsBar* bar = m_wndPortSettingsBar;
    bar->ConnectButton()->setText(kConnectCaption);
    bar->SetModemStatusChecks(0);
    if (m_pSendQueue->IsBusy()) {
        const qint64 total = m_pSendQueue->Total();
        const qint64 dropped = m_pSendQueue->Drop();
        ShowSendStatus(QStringLiteral("Send stopped: %1 of %2 bytes not sent")
                           .arg(Count(dropped), Count(total)));
    }
    bar->SendProgress()->setVisible(false);
    UpdateSendControls();
}

void CChildFrame::OnConnect() {
    if (m_pDoc == nullptr) {
        return;
    }
    QPushButton* button = m_wndPortSettingsBar->ConnectButton();
    if (button->text() == kConnectCaption) {
        const HANDLE port = m_pDoc->OpenPort();
        if (port != nullptr && port != INVALID_HANDLE_VALUE) {
            button->setText(kDisconnectCaption);
        }
        UpdateSendControls();
        return;
    }
    m_pDoc->ClosePort();
    OnPortDisconnected();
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
}

void CChildFrame::OnClear() {
    if (m_pDoc != nullptr) {
        m_pDoc->ClearTrace();
    }
}

void CChildFrame::OnSend() {
    if (m_pDoc == nullptr) {
        return;
    }
    const QString text = m_wndPortSettingsBar->SendTextBox()->text();
    std::vector<std::uint8_t> bytes;
    if (m_pView->m_bAsciiData) {
        bytes = kestrel::ui::AsciiTextBytes(text);
        if (!bytes.empty()) {
            switch (m_wndPortSettingsBar->LineEndingList()->currentIndex()) {
            case PortSettingsBar::LineEndingCr:
                bytes.push_back('\r');
                break;
            case PortSettingsBar::LineEndingLf:
                bytes.push_back('\n');
                break;
            case PortSettingsBar::LineEndingCrLf:
                bytes.push_back('\r');
                bytes.push_back('\n');
                break;
            default:
                break;
            }
        }
    } else {
        auto parsed = kestrel::ui::ParseHexText(text);
        if (!parsed) {
            CQtHost::ShowMessage(QStringLiteral("Invalid HEX string"));
            return;
        }
        bytes = std::move(*parsed);
    }
    if (!m_pDoc->IsConnected() || bytes.empty()) {
        return;
    }
    if (static_cast<qint64>(bytes.size()) > CSendQueue::kMaxSendBytes) {
        // Nothing of it is sent, and the text stays in the box to be shortened.
        CQtHost::ShowMessage(
            QStringLiteral("Too many bytes to send at once\n\nThis send holds %1 bytes; one send "
                           "may hold up to %2 (64 KiB). Send File... sends a file of any size.")
                .arg(Count(static_cast<qint64>(bytes.size())), Count(CSendQueue::kMaxSendBytes)),
            this);
        return;
    }
    RememberSend(text);
    // Behind any send still going out; what the writer's queue cannot take now follows as it
    // drains.
    m_pSendQueue->AddBytes(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                      static_cast<qsizetype>(bytes.size())));
}

void CChildFrame::OnSendFile() {
    if (m_pDoc == nullptr || !m_pDoc->IsConnected()) {
        return;
    }
    QString path;
    if (s_openFileDialogHook) {
        path = s_openFileDialogHook();
    } else {
        path = QFileDialog::getOpenFileName(this, QStringLiteral("Send File"));
    }
    if (path.isEmpty() || !m_pDoc->IsConnected()) {
        return;
    }
    QString error;
    if (!m_pSendQueue->AddFile(path, &error)) {
        CQtHost::ShowMessage(QStringLiteral("Unable to send file\n\n%1: %2").arg(path, error),
                             this);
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
    m_pView->OnAsciiData();
    UpdateSendControls();
}

bool CChildFrame::IsAsciiData() const {
    return m_pView->IsAsciiData();
}
