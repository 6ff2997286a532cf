#include "ui/mainframe/PortsBar.h"

#include "ui_PortsBar.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QTextDocument>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>

CBitmapButton::CBitmapButton(QWidget* parent) : QPushButton(parent) {}

CBitmapButton::~CBitmapButton() = default;

bool CBitmapButton::AutoLoad() {
    const QString base = QStringLiteral(":/res/") + text();
    m_bitmap = QPixmap(base + QLatin1Char('U') + QStringLiteral(".png"));
    m_bitmapSel = QPixmap(base + QLatin1Char('D') + QStringLiteral(".png"));
    m_bitmapFocus = QPixmap(base + QLatin1Char('F') + QStringLiteral(".png"));
    m_bitmapDisabled = QPixmap(base + QLatin1Char('X') + QStringLiteral(".png"));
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
    return m_bitmap.isNull() ? QSize(34, 34) : m_bitmap.deviceIndependentSize().toSize();
}

void CBitmapButton::paintEvent(QPaintEvent*) {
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
        m_buttons[k] = findChild<CBitmapButton*>(QStringLiteral("button%1").arg(kButtonIds[k]));
        m_labels[k] = findChild<QLabel*>(QStringLiteral("label%1").arg(kLabelIds[k]));
        Q_ASSERT(m_buttons[k] != nullptr && m_labels[k] != nullptr);
        m_labels[k]->setAutoFillBackground(false);
        const int id = kButtonIds[k];
        connect(m_buttons[k], &QAbstractButton::clicked, this,
                [this, id] { emit PortButtonClicked(id); });
    }

    // The arrows sit side by side in the free strip above the first button, so the eight positions
    // stay where they are and the arrows show whenever the first button does; they appear only
    // while some port has no button.
    const QRect firstButton = m_buttons.front()->geometry();
    auto makeArrow = [this](Qt::ArrowType type, const QString& name, const QString& tip) {
        auto* arrow = new QToolButton(this);
        arrow->setObjectName(name);
        arrow->setArrowType(type);
        arrow->setAutoRaise(true);
        arrow->setToolTip(tip);
        arrow->setFocusPolicy(Qt::NoFocus);
        arrow->hide();
        return arrow;
    };
    m_pUp = makeArrow(Qt::UpArrow, QStringLiteral("portsUp"), QStringLiteral("Earlier ports"));
    m_pDown = makeArrow(Qt::DownArrow, QStringLiteral("portsDown"), QStringLiteral("Later ports"));
    const int arrowHeight = std::min(22, firstButton.top() - 3);
    const int centre = firstButton.center().x();
    m_pUp->setGeometry(centre - 40, 1, 38, arrowHeight);
    m_pDown->setGeometry(centre + 2, 1, 38, arrowHeight);
    connect(m_pUp, &QToolButton::clicked, this, [this] { ScrollTo(m_nFirst - kPositions); });
    connect(m_pDown, &QToolButton::clicked, this, [this] { ScrollTo(m_nFirst + kPositions); });
    ShowPorts();
}

PortsBar::~PortsBar() = default;

CBitmapButton* PortsBar::Button(int position) const {
    return position >= 0 && position < kPositions ? m_buttons[position] : nullptr;
}

QLabel* PortsBar::Label(int position) const {
    return position >= 0 && position < kPositions ? m_labels[position] : nullptr;
}

int PortsBar::PositionOfButtonId(int buttonId) {
    for (int k = 0; k < kPositions; ++k) {
        if (kButtonIds[k] == buttonId) {
            return k;
        }
    }
    return -1;
}

void PortsBar::SetPorts(const std::vector<std::string>& names,
                        const std::vector<QStringList>& facts) {
    const std::string first = m_nFirst < static_cast<int>(m_ports.size()) ? m_ports[m_nFirst] : "";
    m_ports = names;
    m_facts = facts;
    m_facts.resize(m_ports.size());
    const auto kept = std::find(m_ports.begin(), m_ports.end(), first);
    m_nFirst = kept == m_ports.end() ? m_nFirst : static_cast<int>(kept - m_ports.begin());
    ShowPorts();
}

std::vector<std::string> PortsBar::ShownPorts() const {
    std::vector<std::string> shown;
    for (int k = 0; k < kPositions && m_nFirst + k < static_cast<int>(m_ports.size()); ++k) {
        shown.push_back(m_ports[m_nFirst + k]);
    }
    return shown;
}

std::string PortsBar::PortAt(int position) const {
    const int index = m_nFirst + position;
    return position >= 0 && position < kPositions && index < static_cast<int>(m_ports.size())
               ? m_ports[index]
               : std::string();
}

void PortsBar::ScrollTo(int first) {
    const int last = std::max(0, static_cast<int>(m_ports.size()) - kPositions);
    first = std::clamp(first, 0, last);
    if (first != m_nFirst) {
        m_nFirst = first;
        ShowPorts();
        emit ShownPortsChanged();
    }
}

void PortsBar::ShowPort(const std::string& name) {
    const auto it = std::find(m_ports.begin(), m_ports.end(), name);
    if (it == m_ports.end()) {
        return;
    }
    const int index = static_cast<int>(it - m_ports.begin());
    if (index < m_nFirst) {
        ScrollTo(index);
    } else if (index >= m_nFirst + kPositions) {
        ScrollTo(index - kPositions + 1);
    }
}

void PortsBar::ShowPorts() {
    // A list that shrank may leave the window past its end.
    m_nFirst = std::clamp(m_nFirst, 0, std::max(0, static_cast<int>(m_ports.size()) - kPositions));
    for (int k = 0; k < kPositions; ++k) {
        QLabel* label = m_labels[k];
        CBitmapButton* button = m_buttons[k];
        const int index = m_nFirst + k;
        const bool listed = index < static_cast<int>(m_ports.size());
        if (listed) {
            const QString name = QString::fromStdString(m_ports[index]);
            // A long path shows its end, which tells ports apart; the whole name stays with the
            // label for the click and the tool tip.
            label->setProperty("portName", name);
            label->setText(label->fontMetrics().elidedText(name, Qt::ElideLeft,
                                                           label->contentsRect().width()));
            // Plain text made into a tool tip's markup, so that a device's own strings show as
            // they are.
            const QStringList lines = QStringList{name} + m_facts[index];
            const QString tip =
                Qt::convertFromPlainText(lines.join(QLatin1Char('\n')), Qt::WhiteSpaceNoWrap);
            label->setToolTip(tip);
            button->setToolTip(tip);
            button->setProperty("portFacts", m_facts[index].join(QLatin1Char('\n')));
            button->setAccessibleName(name);
        } else {
            label->setProperty("portName", QVariant());
        }
        button->setVisible(listed);
        label->setVisible(listed);
    }
    const bool more = static_cast<int>(m_ports.size()) > kPositions;
    m_pUp->setVisible(more);
    m_pDown->setVisible(more);
    m_pUp->setEnabled(m_nFirst > 0);
    m_pDown->setEnabled(m_nFirst + kPositions < static_cast<int>(m_ports.size()));
}

void PortsBar::wheelEvent(QWheelEvent* event) {
    // One port per notch; touchpads send smaller steps that add up.
    m_nWheelRest += event->angleDelta().y();
    const int steps = m_nWheelRest / 120;
    m_nWheelRest -= steps * 120;
    if (steps != 0) {
        ScrollTo(m_nFirst - steps);
    }
    event->accept();
}

QMenu* PortsBar::CreateContextMenu(const QPoint& pos) {
    std::string port;
    for (int k = 0; k < kPositions; ++k) {
        const QRect area = m_buttons[k]->geometry().united(m_labels[k]->geometry());
        if (m_buttons[k]->isVisible() && area.contains(pos)) {
            port = PortAt(k);
        }
    }
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("&Add Port..."), this, [this] { emit AddPortRequested(); });
    QAction* remove = menu->addAction(QStringLiteral("&Remove Port"));
    const bool removable = !port.empty() && std::find(m_removable.begin(), m_removable.end(),
                                                      port) != m_removable.end();
    remove->setEnabled(removable);
    const QString name = QString::fromStdString(port);
    connect(remove, &QAction::triggered, this, [this, name] { emit RemovePortRequested(name); });
    return menu;
}

void PortsBar::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = CreateContextMenu(event->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}
