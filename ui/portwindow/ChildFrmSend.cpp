// The port window's sending: the Send box read as hex or text, Enter, the history of earlier
// sends, Send File, the delays for slow devices, the progress of a long send and its Cancel, and
// what the profile keeps of them per port.

#include "ui/portwindow/ChildFrm.h"

#include "engine/KestrelDoc.h"
#include "ui/app/Profile.h"
#include "ui/app/QtHost.h"
#include "ui/portwindow/HexText.h"
#include "ui/portwindow/PortSettingsBar.h"
#include "ui/portwindow/SendQueue.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

namespace {

// Per port, in the port's profile section: the earlier sends (Send1 the newest), the line ending,
// the send mode and the two delays.
const QString kSendKey = QStringLiteral("Send%1");
const QString kLineEndingKey = QStringLiteral("lineending");
const QString kSendModeKey = QStringLiteral("sendmode");
const QString kCharDelayKey = QStringLiteral("chardelay");
const QString kLineDelayKey = QStringLiteral("linedelay");

void AppendLineEnding(int ending, std::vector<std::uint8_t>& bytes) {
    switch (ending) {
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

// An index of a list, or 0 when the profile holds one the list does not have.
int ListIndex(const QComboBox* list, int index) {
    return index >= 0 && index < list->count() ? index : 0;
}

} // namespace

QString CChildFrame::CountText(qint64 n) {
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(n);
}

void CChildFrame::ConnectSendControls() {
    PortSettingsBar* bar = m_wndPortSettingsBar;
    connect(bar->SendButton(), &QPushButton::clicked, this, [this] { OnSend(); });
    // Enter sends (see eventFilter). The keyboard's focus is on the list around the text field,
    // which passes its keys to the field directly, past any filter on the field: the list is
    // watched. The field is watched too, for keys sent to it alone, which it would otherwise
    // hand back to the list to be seen twice. And the opened list of earlier sends.
    bar->SendHistoryList()->installEventFilter(this);
    bar->SendTextBox()->installEventFilter(this);
    bar->SendHistoryList()->view()->installEventFilter(this);
    connect(bar->SendFileButton(), &QPushButton::clicked, this, [this] { OnSendFile(); });
    connect(bar->LineEndingList(), &QComboBox::activated, this,
            [this] { OnSelchangeLineEnding(); });
    connect(bar->SendModeList(), &QComboBox::activated, this, [this] { OnSelchangeSendMode(); });
    connect(bar->CancelSendButton(), &QPushButton::clicked, this, [this] { OnCancelSend(); });
    for (QSpinBox* box : {bar->CharDelayBox(), bar->LineDelayBox()}) {
        connect(box, &QSpinBox::valueChanged, this, [this] { OnDelaysChanged(); });
    }

    m_pSendQueue = new CSendQueue(
        [this](const std::uint8_t* bytes, std::size_t count) {
            return m_pDoc != nullptr && m_pDoc->IsConnected() &&
                   m_pDoc->QueueSendBytes(bytes, count);
        },
        this);
    connect(m_pSendQueue, &CSendQueue::Progress, this, [this](qint64 done, qint64 total) {
        QProgressBar* progress = m_wndPortSettingsBar->SendProgress();
        // The bar counts in kilobytes so that a file past 2 GiB still fits its int range.
        const bool large = total > (qint64{1} << 30);
        progress->setRange(0, static_cast<int>(large ? total >> 10 : total));
        progress->setValue(static_cast<int>(large ? done >> 10 : done));
        ShowSendProgress(true);
        ShowSendStatus(
            QStringLiteral("Sending: %1 of %2 bytes").arg(CountText(done), CountText(total)));
    });
    connect(m_pSendQueue, &CSendQueue::Finished, this, [this](qint64 total) {
        ShowSendProgress(false);
        ShowSendStatus(total == 1 ? QStringLiteral("Sent 1 byte")
                                  : QStringLiteral("Sent %1 bytes").arg(CountText(total)));
    });
    connect(m_pSendQueue, &CSendQueue::Failed, this, [this](const QString& reason, qint64 notSent) {
        CQtHost::ShowMessage(QStringLiteral("Send File stopped: the file could not be read "
                                            "(%1).\n%2 bytes of it were not sent.")
                                 .arg(reason, CountText(notSent)),
                             this);
    });
}

void CChildFrame::LoadSendSettings() {
    if (m_pDoc == nullptr) {
        return;
    }
    const CProfile profile;
    const QString section = ProfileSection();
    PortSettingsBar* bar = m_wndPortSettingsBar;
    QComboBox* history = bar->SendHistoryList();
    history->clear();
    for (int i = 1; i <= kSendHistory; ++i) {
        const QString text = profile.GetString(section, kSendKey.arg(i));
        if (!text.isEmpty() && text.size() <= kMaxHistoryText &&
            history->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
            history->addItem(text);
        }
    }
    history->setCurrentIndex(-1);
    history->setEditText(QString());
    QComboBox* endings = bar->LineEndingList();
    endings->setCurrentIndex(ListIndex(
        endings, profile.GetInt(section, kLineEndingKey, PortSettingsBar::LineEndingNone)));
    QComboBox* modes = bar->SendModeList();
    modes->setCurrentIndex(
        ListIndex(modes, profile.GetInt(section, kSendModeKey, PortSettingsBar::SendModeHex)));
    {
        const QSignalBlocker charBlocker(bar->CharDelayBox());
        const QSignalBlocker lineBlocker(bar->LineDelayBox());
        bar->CharDelayBox()->setValue(profile.GetInt(section, kCharDelayKey, 0));
        bar->LineDelayBox()->setValue(profile.GetInt(section, kLineDelayKey, 0));
    }
    m_pSendQueue->SetDelays(bar->CharDelayBox()->value(), bar->LineDelayBox()->value());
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

void CChildFrame::OnSelchangeSendMode() {
    if (m_pDoc != nullptr) {
        CProfile().WriteInt(ProfileSection(), kSendModeKey,
                            m_wndPortSettingsBar->SendModeList()->currentIndex());
    }
    UpdateSendControls();
}

bool CChildFrame::IsTextSend() const {
    return m_wndPortSettingsBar->SendModeList()->currentIndex() == PortSettingsBar::SendModeText;
}

void CChildFrame::OnDelaysChanged() {
    PortSettingsBar* bar = m_wndPortSettingsBar;
    const int charDelay = bar->CharDelayBox()->value();
    const int lineDelay = bar->LineDelayBox()->value();
    m_pSendQueue->SetDelays(charDelay, lineDelay);
    if (m_pDoc != nullptr) {
        CProfile profile;
        profile.WriteInt(ProfileSection(), kCharDelayKey, charDelay);
        profile.WriteInt(ProfileSection(), kLineDelayKey, lineDelay);
    }
    UpdateSendControls();
}

void CChildFrame::UpdateSendControls() {
    PortSettingsBar* bar = m_wndPortSettingsBar;
    const bool connected = m_pDoc != nullptr && m_pDoc->IsConnected();
    bar->SendFileButton()->setEnabled(connected);
    bar->SendFileButton()->setToolTip(connected ? QStringLiteral("Send a file's bytes")
                                                : QStringLiteral("Connect first"));
    // Line endings are added to text only.
    bar->LineEndingList()->setEnabled(IsTextSend());
    const int charDelay = bar->CharDelayBox()->value();
    const int lineDelay = bar->LineDelayBox()->value();
    bar->DelaysButton()->setToolTip(
        charDelay == 0 && lineDelay == 0
            ? QStringLiteral("Delays for slow devices: none")
            : QStringLiteral("Delays for slow devices: %1 ms between characters, %2 ms after "
                             "each line of a Text send")
                  .arg(charDelay)
                  .arg(lineDelay));
}

void CChildFrame::ShowSendStatus(const QString& text) {
    QLabel* label = m_wndPortSettingsBar->SendStatusLabel();
    label->setText(text);
    label->setToolTip(text);
}

void CChildFrame::ShowSendProgress(bool shown) {
    m_wndPortSettingsBar->SendProgress()->setVisible(shown);
    m_wndPortSettingsBar->CancelSendButton()->setVisible(shown);
}

void CChildFrame::OnCancelSend() {
    if (m_pSendQueue->IsBusy()) {
        const qint64 total = m_pSendQueue->Total();
        const qint64 dropped = m_pSendQueue->Drop();
        ShowSendStatus(QStringLiteral("Send cancelled: %1 of %2 bytes not sent")
                           .arg(CountText(dropped), CountText(total)));
    }
    ShowSendProgress(false);
}

void CChildFrame::OnSend() {
    if (m_pDoc == nullptr) {
        return;
    }
    QLineEdit* box = m_wndPortSettingsBar->SendTextBox();
    const QString text = box->text();
    const bool asText = IsTextSend();
    std::vector<std::uint8_t> bytes;
    if (asText) {
        bytes = kestrel::ui::AsciiTextBytes(text);
        if (!bytes.empty()) {
            AppendLineEnding(m_wndPortSettingsBar->LineEndingList()->currentIndex(), bytes);
        }
    } else {
        kestrel::ui::HexTextFault fault;
        auto parsed = kestrel::ui::ParseHexText(text, &fault);
        if (!parsed) {
            CQtHost::ShowMessage(kestrel::ui::HexTextFaultMessage(text, fault), this);
            // The text stays, with the faulty character marked for correction.
            box->setFocus();
            box->setSelection(static_cast<int>(fault.position), 1);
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
                .arg(CountText(static_cast<qint64>(bytes.size())),
                     CountText(CSendQueue::kMaxSendBytes)),
            this);
        return;
    }
    // A long text is sent but not kept: the history and the profile stay small. It stays in the
    // box all the same.
    if (text.size() <= kMaxHistoryText) {
        RememberSend(text);
    }
    // Behind any send still going out; what the writer's queue cannot take now follows as it
    // drains.
    m_pSendQueue->AddBytes(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                      static_cast<qsizetype>(bytes.size())),
                           asText);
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
    // In Text mode a file's lines are paced by the line delay too.
    if (!m_pSendQueue->AddFile(path, &error, IsTextSend())) {
        CQtHost::ShowMessage(QStringLiteral("Unable to send file\n\n%1: %2").arg(path, error),
                             this);
    }
}
