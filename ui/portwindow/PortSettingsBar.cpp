#include "ui/portwindow/PortSettingsBar.h"

#include "platform/serial/Comm.h"
#include "ui_PortSettingsBar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>

namespace {

// Room for a 64 KiB send written as hex pairs with separators, and then some: a longer text is
// still taken whole, so that the window can say it is over the limit instead of cutting it.
constexpr int kSendTextMaxLength = 1 << 20;

} // namespace

PortSettingsBar::PortSettingsBar(QWidget* parent)
    : QWidget(parent), m_pUi(std::make_unique<Ui::PortSettingsBar>()) {
    m_pUi->setupUi(this);
    m_pUi->cbSendText->lineEdit()->setMaxLength(kSendTextMaxLength);
    m_pUi->cbSendText->lineEdit()->setClearButtonEnabled(false);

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

    // The progress keeps its place while hidden, so the bar does not jump when a send starts.
    QSizePolicy keep = m_pUi->pbSend->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_pUi->pbSend->setSizePolicy(keep);
    m_pUi->pbSend->hide();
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
