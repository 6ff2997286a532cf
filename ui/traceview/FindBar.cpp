/*
 * Builds the find strip: a label, a text box, a Hex/Text mode list, Previous and Next buttons, a
 * status label and a close button. Return in the text box and the Next button both emit
 * FindRequested(true), and Previous emits FindRequested(false). The listener then calls Pattern,
 * which turns the text into bytes by the current mode, or returns nothing after putting the reason
 * in the status. Escape hides the bar and gives the focus back to its parent.
 */
#include "ui/traceview/FindBar.h"

#include "ui/portwindow/HexText.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

CFindBar::CFindBar(QWidget* parent)
    : QFrame(parent), m_pText(new QLineEdit(this)), m_pMode(new QComboBox(this)),
      m_pStatus(new QLabel(this)) {
    setObjectName(QStringLiteral("FindBar"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(4);
    auto* label = new QLabel(QStringLiteral("F&ind:"), this);
    label->setBuddy(m_pText);
    m_pText->setObjectName(QStringLiteral("FindText"));
    m_pText->setMinimumWidth(160);
    m_pText->setPlaceholderText(QStringLiteral("41 42 0D"));
    m_pMode->setObjectName(QStringLiteral("FindMode"));
    m_pMode->addItem(QStringLiteral("Hex"));
    m_pMode->addItem(QStringLiteral("Text"));
    auto* previous = new QToolButton(this);
    previous->setObjectName(QStringLiteral("FindPrevious"));
    previous->setText(QStringLiteral("Previous"));
    previous->setToolTip(QStringLiteral("Find Previous (Shift+F3)"));
    auto* next = new QToolButton(this);
    next->setObjectName(QStringLiteral("FindNext"));
    next->setText(QStringLiteral("Next"));
    next->setToolTip(QStringLiteral("Find Next (F3)"));
    auto* close = new QToolButton(this);
    close->setText(QStringLiteral("x"));
    close->setToolTip(QStringLiteral("Close (Esc)"));
    m_pStatus->setObjectName(QStringLiteral("FindStatus"));
    // The status takes the room the bar has left and wraps when that is too little: it is never
    // cut. A usual one fits on a line.
    m_pStatus->setWordWrap(true);
    m_pStatus->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // With this minimum a usual status fits on one line; a longer one wraps, which makes the bar
    // taller.
    m_pStatus->setMinimumWidth(
        m_pStatus->fontMetrics().horizontalAdvance(QStringLiteral("Found at entry 0x00000000")));
    layout->addWidget(label);
    layout->addWidget(m_pText);
    layout->addWidget(m_pMode);
    layout->addWidget(previous);
    layout->addWidget(next);
    // Stretch 1 gives the status every pixel the other controls leave over.
    layout->addWidget(m_pStatus, 1);
    layout->addWidget(close);
    connect(m_pText, &QLineEdit::returnPressed, this, [this] { emit FindRequested(true); });
    connect(next, &QToolButton::clicked, this, [this] { emit FindRequested(true); });
    connect(previous, &QToolButton::clicked, this, [this] { emit FindRequested(false); });
    // Closing only hides the bar, so the text and the mode are still there for the next Open.
    connect(close, &QToolButton::clicked, this, &QWidget::hide);
    // The bar starts hidden and first appears through Open.
    hide();
}

void CFindBar::Open(bool bText) {
    // The mode follows bText only when the bar is opened hidden and empty; otherwise the user's
    // last choice stays, e.g. reopening with "41 42" typed keeps Hex even when bText is true.
    if (!isVisible() && m_pText->text().isEmpty()) {
        m_pMode->setCurrentIndex(bText ? 1 : 0);
    }
    show();
    raise();
    m_pText->setFocus(Qt::ShortcutFocusReason);
    m_pText->selectAll();
}

std::optional<std::vector<std::uint8_t>> CFindBar::Pattern() {
    const QString text = m_pText->text();
    std::optional<std::vector<std::uint8_t>> bytes;
    // Index 1 is "Text", the second item added in the constructor; index 0 is "Hex".
    if (m_pMode->currentIndex() == 1) {
        bytes = kestrel::ui::AsciiTextBytes(text);
    } else {
        bytes = kestrel::ui::ParseHexText(text);
        if (!bytes) {
            SetStatus(QStringLiteral("Invalid HEX string"));
            return std::nullopt;
        }
    }
    // An empty text in either mode stops here, so a search never runs with an empty pattern.
    if (bytes->empty()) {
        SetStatus(QStringLiteral("Nothing to find"));
        return std::nullopt;
    }
    return bytes;
}

void CFindBar::SetStatus(const QString& text) {
    m_pStatus->setText(text);
}

QString CFindBar::Status() const {
    return m_pStatus->text();
}

void CFindBar::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        hide();
        // Without this the focus would stay in a hidden control and keys would not reach the view.
        if (parentWidget() != nullptr) {
            parentWidget()->setFocus(Qt::OtherFocusReason);
        }
        return;
    }
    // Every other key gets the frame's default handling.
    QFrame::keyPressEvent(event);
}
