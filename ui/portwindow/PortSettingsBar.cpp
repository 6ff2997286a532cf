#include "ui/portwindow/PortSettingsBar.h"

#include "platform/serial/Comm.h"
#include "ui/portwindow/SendQueue.h"
#include "ui_PortSettingsBar.h"

#include <algorithm>

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Room for a 64 KiB send written as hex pairs with separators, and then some: a longer text is
// still taken whole, so that the window can say it is over the limit instead of cutting it.
constexpr int kSendTextMaxLength = 1 << 20;

QSpinBox* NewDelayBox(QWidget* parent, int id, int maximum, const QString& tip) {
    auto* box = new QSpinBox(parent);
    box->setProperty("controlId", id);
    box->setRange(0, maximum);
    box->setSuffix(QStringLiteral(" ms"));
    box->setToolTip(tip);
    return box;
}

} // namespace

PortSettingsBar::PortSettingsBar(QWidget* parent)
    : QWidget(parent), m_pUi(std::make_unique<Ui::PortSettingsBar>()) {
    m_pUi->setupUi(this);
    m_pUi->cbSendText->lineEdit()->setMaxLength(kSendTextMaxLength);
    m_pUi->cbSendText->lineEdit()->setClearButtonEnabled(false);
    // No completion: it would fill in an earlier send behind what is typed, and Enter would send
    // that instead. Up, Down and the list recall earlier sends.
    m_pUi->cbSendText->setCompleter(nullptr);

    for (const SettingChoice& choice : kFlowChoices) {
        m_pUi->cbFlow->addItem(QString::fromLatin1(choice.text), QVariant::fromValue(choice.value));
    }

    // The delays for slow devices, in a pop-up of their own so that the bar stays narrow. A
    // dialog as pop-up: Tab goes from one box to the other, Escape or a click outside closes it.
    m_pDelays = new QDialog(this, Qt::Popup);
    m_pDelays->setObjectName(QStringLiteral("delaysPopup"));
    auto* outline = new QVBoxLayout(m_pDelays);
    outline->setContentsMargins(0, 0, 0, 0);
    auto* panel = new QFrame(m_pDelays);
    panel->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
    outline->addWidget(panel);
    auto* form = new QFormLayout(panel);
    m_pCharDelay = NewDelayBox(panel, IDC_CHARDELAY, CSendQueue::kMaxCharDelayMs,
                               QStringLiteral("Pause after every byte sent"));
    m_pLineDelay = NewDelayBox(
        panel, IDC_LINEDELAY, CSendQueue::kMaxLineDelayMs,
        QStringLiteral("Pause after each line ending (CR, LF or CR LF) of a Text send"));
    form->addRow(QStringLiteral("&Between characters:"), m_pCharDelay);
    form->addRow(QStringLiteral("After each &line (Text):"), m_pLineDelay);
    connect(m_pUi->btnDelays, &QPushButton::clicked, this, &PortSettingsBar::ShowDelays);

    // The modem boxes stay disabled (they show, the user does not set them), but a disabled box
    // is drawn grey on grey: they use the enabled colours instead.
    for (QCheckBox* box : {m_pUi->chkCts, m_pUi->chkDsr, m_pUi->chkRing, m_pUi->chkRlsd}) {
        QPalette palette = box->palette();
        for (QPalette::ColorRole role :
             {QPalette::WindowText, QPalette::Text, QPalette::Base, QPalette::Button,
              QPalette::ButtonText, QPalette::Window}) {
            palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
        }
        box->setPalette(palette);
    }

    // The progress and its Cancel keep their place while hidden, so the bar does not jump when
    // a send starts.
    for (QWidget* sending : std::initializer_list<QWidget*>{m_pUi->pbSend, m_pUi->btnCancelSend}) {
        QSizePolicy keep = sending->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        sending->setSizePolicy(keep);
        sending->hide();
    }
    // The status line takes the room there is; its whole text is in its tool tip.
    m_pUi->lblSendStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void PortSettingsBar::ShowDelays() {
    m_pDelays->adjustSize();
    // Below the button and ending where it ends, or above it when the screen ends first.
    QPushButton* button = m_pUi->btnDelays;
    QPoint place =
        button->mapToGlobal(QPoint(button->width() - m_pDelays->width(), button->height()));
    if (const QScreen* screen = button->screen()) {
        const QRect area = screen->availableGeometry();
        if (place.y() + m_pDelays->height() > area.bottom()) {
            place.setY(button->mapToGlobal(QPoint(0, 0)).y() - m_pDelays->height());
        }
        place.setX(std::max(place.x(), area.left()));
    }
    m_pDelays->move(place);
    m_pDelays->show();
    m_pCharDelay->setFocus();
    m_pCharDelay->selectAll();
}

QSize PortSettingsBar::minimumSizeHint() const {
    return sizeHint();
}

PortSettingsBar::~PortSettingsBar() = default;

QWidget* PortSettingsBar::Control(int nId) const {
    const QList<QWidget*> children = findChildren<QWidget*>();
    for (QWidget* child : children) {
        if (child->property("controlId").toInt() == nId) {
            return child;
        }
    }
    return nullptr;
}

QComboBox* PortSettingsBar::BaudList() const {
    return m_pUi->cbBaud;
}
QComboBox* PortSettingsBar::ParityList() const {
    return m_pUi->cbParity;
}
QComboBox* PortSettingsBar::DataBitsList() const {
    return m_pUi->cbDataBits;
}
QComboBox* PortSettingsBar::StopBitsList() const {
    return m_pUi->cbStopBits;
}
QComboBox* PortSettingsBar::LinkList() const {
    return m_pUi->cbLinkWith;
}
QLineEdit* PortSettingsBar::PortNameBox() const {
    return m_pUi->edPortName;
}
QLineEdit* PortSettingsBar::SendTextBox() const {
    return m_pUi->cbSendText->lineEdit();
}
QComboBox* PortSettingsBar::SendHistoryList() const {
    return m_pUi->cbSendText;
}
QComboBox* PortSettingsBar::LineEndingList() const {
    return m_pUi->cbLineEnding;
}
QComboBox* PortSettingsBar::SendModeList() const {
    return m_pUi->cbSendMode;
}
QPushButton* PortSettingsBar::CancelSendButton() const {
    return m_pUi->btnCancelSend;
}
QComboBox* PortSettingsBar::FlowList() const {
    return m_pUi->cbFlow;
}
QCheckBox* PortSettingsBar::DtrBox() const {
    return m_pUi->chkDtr;
}
QCheckBox* PortSettingsBar::RtsBox() const {
    return m_pUi->chkRts;
}
QToolButton* PortSettingsBar::BreakButton() const {
    return m_pUi->btnBreak;
}
QPushButton* PortSettingsBar::DelaysButton() const {
    return m_pUi->btnDelays;
}
QSpinBox* PortSettingsBar::CharDelayBox() const {
    return m_pCharDelay;
}
QSpinBox* PortSettingsBar::LineDelayBox() const {
    return m_pLineDelay;
}
QBoxLayout* PortSettingsBar::PortReturnPlace() const {
    return m_pUi->returnLayout;
}
QPushButton* PortSettingsBar::SendFileButton() const {
    return m_pUi->btnSendFile;
}
QProgressBar* PortSettingsBar::SendProgress() const {
    return m_pUi->pbSend;
}
QLabel* PortSettingsBar::SendStatusLabel() const {
    return m_pUi->lblSendStatus;
}
QPushButton* PortSettingsBar::ConnectButton() const {
    return m_pUi->btnConnect;
}
QPushButton* PortSettingsBar::ClearButton() const {
    return m_pUi->btnClear;
}
QPushButton* PortSettingsBar::SendButton() const {
    return m_pUi->btnSend;
}

void PortSettingsBar::SetModemStatusChecks(DWORD modemStatus) {
    m_pUi->chkCts->setChecked((modemStatus & MS_CTS_ON) != 0);
    m_pUi->chkDsr->setChecked((modemStatus & MS_DSR_ON) != 0);
    m_pUi->chkRing->setChecked((modemStatus & MS_RING_ON) != 0);
    m_pUi->chkRlsd->setChecked((modemStatus & MS_RLSD_ON) != 0);
}

bool PortSettingsBar::SelectText(QComboBox* list, const QString& text) {
    const int index = list->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        return false;
    }
    list->setCurrentIndex(index);
    return true;
}

int PortSettingsBar::AddListItem(QComboBox* list, const QString& text, const QVariant& data) {
    int index = list->count();
    if (list->property("sorted").toBool()) {
        // A sorted drop-down list orders its items without regard to case.
        index = 0;
        while (index < list->count() &&
               QString::compare(list->itemText(index), text, Qt::CaseInsensitive) <= 0) {
            ++index;
        }
    }
    list->insertItem(index, text, data);
    return index;
}
