#include "ui/ChildFrm.h"

#include "engine/KestrelDoc.h"
#include "ui/HexText.h"
#include "ui/PortSettingsBar.h"
#include "ui/QtHost.h"
#include "ui/kestrel.h"
#include "ui/kestrelView.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <optional>

std::function<QString(const QString& proposed)> CChildFrame::s_saveDialogHook;
std::function<bool(QPrinter& printer)> CChildFrame::s_printDialogHook;

namespace {

const QString kConnectCaption = QStringLiteral("&Connect");
const QString kDisconnectCaption = QStringLiteral("Dis&connect");
const QString kReportFilter = QStringLiteral("Kestrel Reports (*.txt)");
const QString kReportSuffix = QStringLiteral("txt");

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
    connect(bar->ClearButton(), &QPushButton::clicked, this, [this] { OnClear(); });
    for (QComboBox* list : {bar->BaudList(), bar->DataBitsList(), bar->StopBitsList(),
                            bar->ParityList(), bar->LinkList()}) {
        connect(list, &QComboBox::activated, this, [this] { OnSelchangeSettings(); });
    }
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
    doc->m_pView = nullptr;
    m_pDoc = nullptr;
    delete doc;
}

void CChildFrame::ShowLinkNotice(const QString& text) {
    m_pLinkNotice->setText(text);
    m_pLinkNotice->show();
}

void CChildFrame::OnInitialUpdate() {
    m_pView->OnInitialUpdate();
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
        return;
    }
    button->setText(kConnectCaption);
    m_pDoc->ClosePort();
}

void CChildFrame::OnSelchangeSettings() {
    if (m_pDoc == nullptr) {
        return;
    }
    PortSettingsBar* bar = m_wndPortSettingsBar;
    PortInfo& port = m_pDoc->m_port;
    // A list that shows no value keeps the document's, which came from the profile: writing 0 in
    // its place would lose the stored setting even when the connection then fails.
    port.baudRate = LookUpChoice(bar->BaudList(), kBaudChoices).value_or(port.baudRate);
    port.parity = BYTE(LookUpChoice(bar->ParityList(), kParityChoices).value_or(port.parity));
    port.stopBits =
        BYTE(LookUpChoice(bar->StopBitsList(), kStopBitsChoices).value_or(port.stopBits));
    port.byteSize = BYTE(ReadUnsigned(bar->DataBitsList()->currentText()).value_or(port.byteSize));

    QComboBox* link = bar->LinkList();
    const std::string target = link->currentText().toStdString();
    const auto found = g_openPorts.find(target);
    if (found != g_openPorts.end()) {
        CCriticalSectionLock lock(g_linkLock);
        g_portLinks[m_pDoc] = found->second;
    } else {
        if (target != kNoLinkText) {
            bar->SelectText(link, QString::fromLatin1(kNoLinkText));
            CQtHost::ShowMessage(
                QStringLiteral("Link to port is not active, select from the port bar on the left"));
        }
        CCriticalSectionLock lock(g_linkLock);
        g_portLinks.erase(m_pDoc);
    }

    m_pDoc->SaveSettings();

    if (port.connected) {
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
    } else {
        auto parsed = kestrel::ui::ParseHexText(text);
        if (!parsed) {
            CQtHost::ShowMessage(QStringLiteral("Invalid HEX string"));
            return;
        }
        bytes = std::move(*parsed);
    }
    if (!m_pDoc->m_port.connected || bytes.empty()) {
        return;
    }
    // All or nothing: a text the writer's queue cannot take whole is not sent in part.
    if (!m_pDoc->QueueWriteBytes(bytes.data(), bytes.size())) {
        CQtHost::ShowMessage(QStringLiteral("Too many bytes to send at once"));
    }
}

void CChildFrame::OnFileSave() {
    const QFileInfo info(m_strPathName);
    if (m_strPathName.isEmpty() || !info.exists() || !info.isWritable()) {
        OnFileSaveAs();
        return;
    }
    DoSave(m_strPathName, false);
}

void CChildFrame::OnFileSaveAs() {
    if (m_pDoc == nullptr) {
        return;
    }
    const QString proposed =
        m_strPathName.isEmpty() ? windowTitle() + QLatin1Char('.') + kReportSuffix : m_strPathName;
    QString path;
    if (s_saveDialogHook) {
        path = s_saveDialogHook(proposed);
    } else {
        QFileDialog dialog(this, QStringLiteral("Save As"), proposed, kReportFilter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(kReportSuffix);
        dialog.selectFile(proposed);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            path = dialog.selectedFiles().constFirst();
        }
    }
    if (path.isEmpty()) {
        return;
    }
    if (QFileInfo(path).suffix().isEmpty()) {
        path += QLatin1Char('.') + kReportSuffix;
    }
    DoSave(path, true);
}

bool CChildFrame::DoSave(const QString& path, bool pathFromDialog) {
    if (m_pDoc == nullptr) {
        return false;
    }
    const FileStamp before = StampOf(path);
    if (!m_pDoc->OnSaveDocument(QFile::encodeName(path).toStdString())) {
        // A report the dialog asked for and that was left half written goes; a file the attempt
        // never touched stays.
        if (pathFromDialog && !(StampOf(path) == before)) {
            QFile::remove(path);
        }
        return false;
    }
    m_strPathName = path;
    setWindowTitle(QFileInfo(path).fileName());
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
}

bool CChildFrame::IsAsciiData() const {
    return m_pView->IsAsciiData();
}
