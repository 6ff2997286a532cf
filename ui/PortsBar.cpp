/*
 * Draws a column of picture buttons, each with a label, and turns their clicks into one signal
 * that carries a command id. Each CBitmapButton loads four pictures named after its own text and
 * picks one when it paints, based on its state. PortsBar finds its buttons and labels in the
 * generated form by object names built from the two id tables, so position k pairs kButtonIds[k]
 * with kLabelIds[k].
 */
#include "ui/PortsBar.h"

#include "ui_PortsBar.h"

#include <QPainter>
#include <QPalette>

CBitmapButton::CBitmapButton(QWidget* parent) : QPushButton(parent) {}

CBitmapButton::~CBitmapButton() = default;

bool CBitmapButton::AutoLoad() {
    // The button text chosen in the form picks the resources, e.g. text "A" loads ":/res/AU.png",
    // "AD.png", "AF.png" and "AX.png".
    const QString base = QStringLiteral(":/res/") + text();
    m_bitmap = QPixmap(base + QLatin1Char('U') + QStringLiteral(".png"));
    m_bitmapSel = QPixmap(base + QLatin1Char('D') + QStringLiteral(".png"));
    m_bitmapFocus = QPixmap(base + QLatin1Char('F') + QStringLiteral(".png"));
    m_bitmapDisabled = QPixmap(base + QLatin1Char('X') + QStringLiteral(".png"));
    // True only when all four pictures load, but the size comes from the up picture alone.
    const bool loaded = !m_bitmap.isNull() && !m_bitmapSel.isNull() && !m_bitmapFocus.isNull() &&
                        !m_bitmapDisabled.isNull();
    if (!m_bitmap.isNull()) {
        resize(m_bitmap.deviceIndependentSize().toSize());
    }
    updateGeometry();
    update();
    return loaded;
}

QSize CBitmapButton::sizeHint() const {
    // Without an up picture the hint falls back to a fixed 34 by 34, so the layout still reserves
    // room.
    return m_bitmap.isNull() ? QSize(34, 34) : m_bitmap.deviceIndependentSize().toSize();
}

void CBitmapButton::paintEvent(QPaintEvent*) {
    // Disabled beats pressed, and pressed beats focused; a state with no picture falls back to the
    // up picture, and with no up picture nothing is painted.
    const QPixmap* picture = &m_bitmap;
    if (!isEnabled()) {
        picture = &m_bitmapDisabled;
    } else if (isDown()) {
        picture = &m_bitmapSel;
    } else if (hasFocus()) {
        picture = &m_bitmapFocus;
    }
    if (picture->isNull()) {
        picture = &m_bitmap;
    }
    if (!picture->isNull()) {
        QPainter painter(this);
        painter.drawPixmap(0, 0, *picture);
    }
}

PortsBar::PortsBar(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Ui::PortsBar>()) {
    m_ui->setupUi(this);
    // The grey is the bar's own background; the labels keep no background of their own, so the
    // names are drawn straight onto it.
    QPalette grey = palette();
    grey.setColor(QPalette::Window, QColor(170, 170, 170));
    setPalette(grey);
    setAutoFillBackground(true);

    for (int k = 0; k < kPositions; ++k) {
        // Position 0, for example, looks up "button1003" and "label1002".
        m_buttons[k] = findChild<CBitmapButton*>(QStringLiteral("button%1").arg(kButtonIds[k]));
        m_labels[k] = findChild<QLabel*>(QStringLiteral("label%1").arg(kLabelIds[k]));
        Q_ASSERT(m_buttons[k] != nullptr && m_labels[k] != nullptr);
        m_labels[k]->setAutoFillBackground(false);
        // The id is captured by value, so each connection emits its own button's id.
        const int id = kButtonIds[k];
        connect(m_buttons[k], &QAbstractButton::clicked, this,
                [this, id] { emit PortButtonClicked(id); });
    }
}

PortsBar::~PortsBar() = default;

CBitmapButton* PortsBar::Button(int position) const {
    return position >= 0 && position < kPositions ? m_buttons[position] : nullptr;
}

QLabel* PortsBar::Label(int position) const {
    return position >= 0 && position < kPositions ? m_labels[position] : nullptr;
}

int PortsBar::PositionOfButtonId(int buttonId) {
    // Linear search; an id not in kButtonIds gives -1.
    for (int k = 0; k < kPositions; ++k) {
        if (kButtonIds[k] == buttonId) {
            return k;
        }
    }
    return -1;
}
