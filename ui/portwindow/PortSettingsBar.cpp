#include "ui/portwindow/PortSettingsBar.h"

#include "platform/serial/Comm.h"
#include "ui/portwindow/SendQueue.h"
#include "ui_PortSettingsBar.h"

#include <algorithm>

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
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
// The folded bar's port name is elided beyond this many average characters (a by-id path runs to
// sixty); the whole name is in its tool tip and in the unfolded bar.
constexpr int kCompactPortChars = 14;

const QString kFoldTip = QStringLiteral("Fold the settings bar");
const QString kUnfoldTip = QStringLiteral("Unfold the settings bar");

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
    // The form's grid moves into a page of its own, beside the compact row that folding shows.
    m_pFullPage = new QWidget(this);
    m_pFullPage->setObjectName(QStringLiteral("fullPage"));
    m_pFullPage->setLayout(m_pUi->gridLayout);
    auto* pages = new QVBoxLayout(this);
    pages->setContentsMargins(0, 0, 0, 0);
    pages->setSpacing(0);
    pages->addWidget(m_pFullPage);
    BuildCompactRow();
    pages->addWidget(m_pCompactPage);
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

void PortSettingsBar::BuildCompactRow() {
    m_pCompactPage = new QWidget(this);
    m_pCompactPage->setObjectName(QStringLiteral("compactPage"));
    m_pCompactPage->hide();
    m_pCompactRow = new QHBoxLayout(m_pCompactPage);
    // The whole bar's margins and spacing, so that the controls stay where the eye expects them.
    const QGridLayout* grid = m_pUi->gridLayout;
    m_pCompactRow->setContentsMargins(grid->contentsMargins());
    m_pCompactRow->setSpacing(grid->horizontalSpacing());

    m_pCompactPort = new QLabel(m_pCompactPage);
    m_pCompactPort->setObjectName(QStringLiteral("compactPort"));
    m_pSummary = new QLabel(m_pCompactPage);
    m_pSummary->setObjectName(QStringLiteral("settingsSummary"));
    m_pSummary->setProperty("controlId", IDC_SUMMARY);
    m_pCompactRow->addWidget(m_pCompactPort);
    m_pCompactRow->addWidget(m_pSummary);

    m_pFoldButton = new QToolButton(m_pFullPage);
    m_pFoldButton->setObjectName(QStringLiteral("foldButton"));
    m_pFoldButton->setProperty("controlId", IDC_FOLD);
    m_pFoldButton->setAutoRaise(true);
    m_pFoldButton->setFocusPolicy(Qt::TabFocus);
    m_pFoldButton->setIconSize(QSize(12, 12));
    // Unfolded it is outside the grid, in the top right corner beside the row of captions, which
    // ends at Flow: the whole bar keeps the size it has without it.
    m_pFullPage->installEventFilter(this);
    // Last of the bar's own controls on the keyboard's way through it.
    QWidget::setTabOrder(m_pUi->btnBreak, m_pFoldButton);
    connect(m_pFoldButton, &QToolButton::clicked, this, [this] {
        SetCompact(!m_bCompact);
        emit CompactToggled(m_bCompact);
    });
    UpdateFoldButton();

    for (QComboBox* list :
         {m_pUi->cbBaud, m_pUi->cbParity, m_pUi->cbDataBits, m_pUi->cbStopBits, m_pUi->cbFlow}) {
        connect(list, &QComboBox::currentIndexChanged, this, &PortSettingsBar::UpdateSummary);
    }
    connect(m_pUi->edPortName, &QLineEdit::textChanged, this, &PortSettingsBar::UpdateCompactPort);
    UpdateSummary();
    UpdateCompactPort();
}

void PortSettingsBar::SetCompact(bool compact) {
    if (compact == m_bCompact) {
        return;
    }
    m_bCompact = compact;
    QGridLayout* grid = m_pUi->gridLayout;
    QWidget* sendText = m_pUi->cbSendText;
    // The controls both forms show, in the compact row's order; the port's name and the summary
    // stay in the row.
    QWidget* const borrowed[] = {m_pUi->btnConnect, m_pUi->btnSend};
    if (compact) {
        m_borrowed.clear();
        for (QWidget* widget : borrowed) {
            SGridPlace place{widget, 0, 0, 1, 1};
            grid->getItemPosition(grid->indexOf(widget), &place.row, &place.column, &place.rowSpan,
                                  &place.columnSpan);
            grid->removeWidget(widget);
            m_borrowed.push_back(place);
        }
        m_pUi->sendLayout->removeWidget(sendText);
        // Port, Connect, summary, Send, the Send box taking the spare width, the fold button.
        m_pCompactRow->insertWidget(1, m_pUi->btnConnect);
        m_pCompactRow->addWidget(m_pUi->btnSend);
        m_pCompactRow->addWidget(sendText, 1);
        m_pCompactRow->addWidget(m_pFoldButton);
    } else {
        for (const SGridPlace& place : m_borrowed) {
            m_pCompactRow->removeWidget(place.widget);
            grid->addWidget(place.widget, place.row, place.column, place.rowSpan, place.columnSpan);
        }
        m_pCompactRow->removeWidget(sendText);
        m_pUi->sendLayout->insertWidget(0, sendText, 1);
        m_pCompactRow->removeWidget(m_pFoldButton);
        m_pFoldButton->setParent(m_pFullPage);
    }
    // A control that changes its parent is hidden until shown again; these always show.
    for (QWidget* widget : borrowed) {
        widget->show();
    }
    sendText->show();
    m_pFoldButton->show();
    m_pFullPage->setVisible(!compact);
    m_pCompactPage->setVisible(compact);
    UpdateFoldButton();
    ActivateLayouts();
    PlaceFoldButton();
}

bool PortSettingsBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pFullPage &&
        (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
        // The grid first, so that the captions are where they will be.
        m_pUi->gridLayout->activate();
        PlaceFoldButton();
    }
    return QWidget::eventFilter(watched, event);
}

void PortSettingsBar::PlaceFoldButton() {
    if (m_bCompact) {
        return;
    }
    const QSize size = m_pFoldButton->sizeHint();
    const QRect inside = m_pFullPage->contentsRect() - m_pUi->gridLayout->contentsMargins();
    // Centred on the captions, and never lower than the row of lists below them begins.
    const int captions = m_pUi->lblFlow->geometry().center().y();
    const int top = std::max(
        0, std::min(captions - size.height() / 2, m_pUi->cbFlow->geometry().top() - size.height()));
    m_pFoldButton->setGeometry(QRect(QPoint(inside.right() + 1 - size.width(), top), size));
    m_pFoldButton->raise();
}

void PortSettingsBar::ActivateLayouts() {
    m_pUi->gridLayout->activate();
    m_pCompactRow->activate();
    layout()->activate();
}

void PortSettingsBar::UpdateFoldButton() {
    // The bar lies along the window's bottom edge: it folds down and unfolds up.
    m_pFoldButton->setArrowType(m_bCompact ? Qt::UpArrow : Qt::DownArrow);
    m_pFoldButton->setToolTip(m_bCompact ? kUnfoldTip : kFoldTip);
}

namespace {

QString ShownText(const QComboBox* list) {
    return list->currentIndex() >= 0 ? list->currentText() : QStringLiteral("?");
}

} // namespace

QString PortSettingsBar::SettingsSummary() const {
    QString parity = QStringLiteral("?");
    if (m_pUi->cbParity->currentIndex() >= 0) {
        // By the DCB code the item carries: None, Odd, Even, Mark, Space.
        const DWORD code = m_pUi->cbParity->currentData().toUInt();
        parity = code < 5 ? QString(QLatin1Char("NOEMS"[code])) : QStringLiteral("?");
    }
    return ShownText(m_pUi->cbBaud) + QLatin1Char(' ') + ShownText(m_pUi->cbDataBits) + parity +
           ShownText(m_pUi->cbStopBits);
}

void PortSettingsBar::UpdateSummary() {
    m_pSummary->setText(SettingsSummary());
    m_pSummary->setToolTip(
        QStringLiteral("Baud %1, data bits %2, parity %3, stop bits %4, flow control %5; unfold "
                       "the bar to change them")
            .arg(ShownText(m_pUi->cbBaud), ShownText(m_pUi->cbDataBits), ShownText(m_pUi->cbParity),
                 ShownText(m_pUi->cbStopBits), ShownText(m_pUi->cbFlow)));
}

void PortSettingsBar::UpdateCompactPort() {
    const QString name = m_pUi->edPortName->text();
    const QFontMetrics metrics = m_pCompactPort->fontMetrics();
    m_pCompactPort->setText(
        metrics.elidedText(name, Qt::ElideMiddle, metrics.averageCharWidth() * kCompactPortChars));
    m_pCompactPort->setToolTip(name);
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
