/*
 * Shows a sliding window of the port list on a fixed set of kPositions buttons and labels from the
 * form, starting at m_nFirst; the arrows, the wheel and ShowPort move that window through
 * ScrollTo. SetPorts replaces the list, and ShowPorts then refreshes each position's name, tool
 * tip, visibility and connected mark. New ports get a yellow mark that lasts until a deadline kept
 * in m_newPorts; one single-shot timer ends the marks and paintEvent draws them. A button's click
 * becomes PortButtonClicked with its id, and its context menu is always the bar's Add/Remove menu.
 * CBitmapButton draws one of four pictures chosen by state, plus a ticked dot for a port connected
 * here.
 */
#include "ui/mainframe/PortsBar.h"

#include "platform/ports/PortDiagnosis.h"

#include "ui_PortsBar.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>

// How long a new port's mark lasts, in milliseconds; MarkNewPorts uses it both for each port's
// deadline and for the timer. It is not const, so it can be changed while the program runs.
int PortsBar::s_newPortMarkMs = 4000;

namespace {

// A new port's mark: a warm yellow behind its button and name, with a darker edge.
const QColor kNewPortFill(255, 214, 102);
const QColor kNewPortEdge(176, 124, 0);
// The connected mark: a green dot with a white tick.
const QColor kConnectedFill(40, 170, 60);
const QColor kConnectedEdge(0, 90, 0);

} // namespace

CBitmapButton::CBitmapButton(QWidget* parent) : QPushButton(parent) {}

CBitmapButton::~CBitmapButton() = default;

// Loads four pictures named after the button's text with a U, D, F or X suffix (text "P1" gives
// ":/res/P1U.png" and so on). It returns true only when all four load, but resizes to the up
// picture whenever that one exists.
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

// Without an up picture the hint is 34 by 34; otherwise it is the picture's device-independent
// size, so a high-DPI picture is not laid out at double size.
QSize CBitmapButton::sizeHint() const {
    return m_bitmap.isNull() ? QSize(34, 34) : m_bitmap.deviceIndependentSize().toSize();
}

// Repaints only when the mark actually changes.
void CBitmapButton::SetConnectedHere(bool connected) {
    if (connected != m_bConnectedHere) {
        m_bConnectedHere = connected;
        update();
    }
}

void CBitmapButton::paintEvent(QPaintEvent*) {
    const QPixmap* picture = &m_bitmap;
    // A port connected here is greyed for clicks like one another program holds, but it is not
    // out of reach: it keeps its own picture.
    if (m_bConnectedHere) {
        picture = &m_bitmap;
    } else if (!isEnabled()) {
        picture = &m_bitmapDisabled;
    } else if (isDown()) {
        picture = &m_bitmapSel;
    } else if (hasFocus()) {
        picture = &m_bitmapFocus;
    }
    // A state whose picture failed to load falls back to the up picture; if that is missing too,
    // only the mark is drawn.
    if (picture->isNull()) {
        picture = &m_bitmap;
    }
    QPainter painter(this);
    if (!picture->isNull()) {
        painter.drawPixmap(0, 0, *picture);
    }
    if (m_bConnectedHere) {
        painter.setRenderHint(QPainter::Antialiasing);
        // A 14-pixel dot 1.5 pixels inside the bottom right corner: on a 34 by 34 button it spans
        // 18.5 to 32.5 on each axis.
        const QRectF dot(width() - 15.5, height() - 15.5, 14, 14);
        painter.setPen(QPen(kConnectedEdge, 1));
        painter.setBrush(kConnectedFill);
        painter.drawEllipse(dot);
        QPen tick(Qt::white, 2);
        tick.setCapStyle(Qt::RoundCap);
        tick.setJoinStyle(Qt::RoundJoin);
        painter.setPen(tick);
        const QPointF c = dot.center();
        painter.drawPolyline(
            QPolygonF{c + QPointF(-3.5, 0), c + QPointF(-1, 2.5), c + QPointF(3.5, -2.5)});
    }
}

// Positions are found by object names built from kButtonIds and kLabelIds, so the form's names
// must match those tables.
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
        // The main frame greys a button when its port is connected here, among other reasons.
        m_buttons[k]->installEventFilter(this);
    }
    // The form's spacing is read here, before any resize has moved anything. LayOutPositions can
    // only shrink the pitch from this value, and m_nPitch starts equal to it so an unchanged pitch
    // moves nothing.
    m_nFormTop = m_buttons[0]->y();
    m_nFormPitch = m_buttons[1]->y() - m_buttons[0]->y();
    m_nLabelOffset = m_labels[0]->y() - m_buttons[0]->y();
    m_nPitch = m_nFormPitch;
    // One timer serves every new mark; EndExpiredMarks rearms it for the nearest deadline left.
    m_pMarkTimer = new QTimer(this);
    m_pMarkTimer->setSingleShot(true);
    connect(m_pMarkTimer, &QTimer::timeout, this, &PortsBar::EndExpiredMarks);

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
    // At most 22 pixels high, less when the strip above the first button is smaller: a button top
    // at 20 gives 17, ending 2 pixels above it.
    const int arrowHeight = std::min(22, firstButton.top() - 3);
    const int centre = firstButton.center().x();
    // Two 38-pixel arrows with a 4-pixel gap between them, centred on the first button.
    m_pUp->setGeometry(centre - 40, 1, 38, arrowHeight);
    m_pDown->setGeometry(centre + 2, 1, 38, arrowHeight);
    // A click pages by a whole set of positions, and ScrollTo clamps the result, so going up from
    // 3 lands on 0.
    connect(m_pUp, &QToolButton::clicked, this, [this] { ScrollTo(m_nFirst - kPositions); });
    connect(m_pDown, &QToolButton::clicked, this, [this] { ScrollTo(m_nFirst + kPositions); });
    // With the list still empty this hides every position and both arrows.
    ShowPorts();
}

PortsBar::~PortsBar() = default;

CBitmapButton* PortsBar::Button(int position) const {
    return position >= 0 && position < kPositions ? m_buttons[position] : nullptr;
}

QLabel* PortsBar::Label(int position) const {
    return position >= 0 && position < kPositions ? m_labels[position] : nullptr;
}

// Returns -1 for an id that is not in the table.
int PortsBar::PositionOfButtonId(int buttonId) {
    for (int k = 0; k < kPositions; ++k) {
        if (kButtonIds[k] == buttonId) {
            return k;
        }
    }
    return -1;
}

// The port at the first position is remembered before the list is replaced. If it is still listed,
// the window starts at it again: were it at index 2 with one port inserted before it, m_nFirst
// becomes 3. Otherwise m_nFirst keeps its number and ShowPorts clamps it. The facts are resized to
// one entry per port, and marks of ports that have gone are dropped.
void PortsBar::SetPorts(const std::vector<std::string>& names,
                        const std::vector<QStringList>& facts) {
    const std::string first = m_nFirst < static_cast<int>(m_ports.size()) ? m_ports[m_nFirst] : "";
    m_ports = names;
    m_facts = facts;
    m_facts.resize(m_ports.size());
    m_bListed = true;
    std::erase_if(m_newPorts, [this](const auto& entry) {
        return std::find(m_ports.begin(), m_ports.end(), entry.first) == m_ports.end();
    });
    const auto kept = std::find(m_ports.begin(), m_ports.end(), first);
    m_nFirst = kept == m_ports.end() ? m_nFirst : static_cast<int>(kept - m_ports.begin());
    ShowPorts();
}

// Holds at most kPositions names, fewer at the end of the list.
std::vector<std::string> PortsBar::ShownPorts() const {
    std::vector<std::string> shown;
    for (int k = 0; k < kPositions && m_nFirst + k < static_cast<int>(m_ports.size()); ++k) {
        shown.push_back(m_ports[m_nFirst + k]);
    }
    return shown;
}

// Returns an empty string for a position out of range or past the end of the list, so empty means
// no port here.
std::string PortsBar::PortAt(int position) const {
    const int index = m_nFirst + position;
    return position >= 0 && position < kPositions && index < static_cast<int>(m_ports.size())
               ? m_ports[index]
               : std::string();
}

// With n ports, the largest first index is n - kPositions, so the last page is full; a list of
// kPositions ports or fewer pins it at 0. ShownPortsChanged is sent only on an actual move.
void PortsBar::ScrollTo(int first) {
    const int last = std::max(0, static_cast<int>(m_ports.size()) - kPositions);
    first = std::clamp(first, 0, last);
    if (first != m_nFirst) {
        m_nFirst = first;
        ShowPorts();
        emit ShownPortsChanged();
    }
}

// Scrolls as little as possible: a port above the window becomes the first shown, one below
// becomes the last. An unknown port, or one already shown, changes nothing.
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

// Each name gets a fresh deadline, so marking a port again restarts its mark. Only the first name
// is scrolled into view, and the timer restarts for the full period.
void PortsBar::MarkNewPorts(const std::vector<std::string>& names) {
    if (names.empty()) {
        return;
    }
    for (const std::string& name : names) {
        m_newPorts[name] = QDeadlineTimer(s_newPortMarkMs);
    }
    ShowPort(names.front());
    m_pMarkTimer->start(s_newPortMarkMs);
    update();
}

// A mark past its deadline counts as gone even before EndExpiredMarks erases it.
bool PortsBar::IsMarkedNew(const std::string& name) const {
    const auto found = m_newPorts.find(name);
    return found != m_newPorts.end() && !found->second.hasExpired();
}

// Rearms the timer for the nearest deadline left, one millisecond late so that it fires after that
// deadline rather than just before it. With 1200 and 3000 ms left, it waits 1201.
void PortsBar::EndExpiredMarks() {
    std::erase_if(m_newPorts, [](const auto& entry) { return entry.second.hasExpired(); });
    qint64 next = -1;
    for (const auto& [name, deadline] : m_newPorts) {
        const qint64 left = deadline.remainingTime();
        next = next < 0 ? left : std::min(next, left);
    }
    if (next >= 0) {
        m_pMarkTimer->start(static_cast<int>(next) + 1);
    }
    update();
}

// A non-empty place from the platform means the port is connected here; a position with no port
// loses its mark.
void PortsBar::UpdateConnectedMark(int position) {
    const std::string port = PortAt(position);
    m_buttons[position]->SetConnectedHere(!port.empty() &&
                                          !kestrel::platform::ConnectedHerePlace(port).empty());
}

// The gaps between positions share the height left after the top margin and one last block. The
// pitch stays between block + 2 and the form's own pitch: if the fit gives 30 with a 52-pixel
// block, the pitch is 54 and the last positions run past the bottom.
void PortsBar::LayOutPositions() {
    // The last label ends inside the bar where it can; a label never reaches the next button.
    const int block = m_nLabelOffset + m_labels[0]->height();
    const int fits = (height() - m_nFormTop - block) / (kPositions - 1);
    const int pitch = std::clamp(fits, block + 2, m_nFormPitch);
    if (pitch == m_nPitch) {
        return;
    }
    m_nPitch = pitch;
    for (int k = 0; k < kPositions; ++k) {
        const int top = m_nFormTop + k * pitch;
        m_buttons[k]->move(m_buttons[k]->x(), top);
        m_labels[k]->move(m_labels[k]->x(), top + m_nLabelOffset);
    }
    update();
}

void PortsBar::ShowPorts() {
    // A list that shrank may leave the window past its end.
    m_nFirst = std::clamp(m_nFirst, 0, std::max(0, static_cast<int>(m_ports.size()) - kPositions));
    // A tool tip on show that belongs to a button or label about to go or to show another port
    // would go on naming what is no longer there.
    const QString shownTip = QToolTip::isVisible() ? QToolTip::text() : QString();
    bool staleTip = false;
    for (int k = 0; k < kPositions; ++k) {
        QLabel* label = m_labels[k];
        CBitmapButton* button = m_buttons[k];
        const int index = m_nFirst + k;
        const bool listed = index < static_cast<int>(m_ports.size());
        // portName holds the whole name this label last showed, and it is empty on an unused
        // position. Comparing it with the new port finds the positions whose port changes.
        const QString before = label->property("portName").toString();
        if (!shownTip.isEmpty() && !before.isEmpty() &&
            (!listed || before != QString::fromStdString(m_ports[index])) &&
            (shownTip == button->toolTip() || shownTip == label->toolTip())) {
            staleTip = true;
        }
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
            // The facts are also kept on the button as plain lines, apart from the marked-up tip.
            button->setProperty("portFacts", m_facts[index].join(QLatin1Char('\n')));
            button->setAccessibleName(name);
        } else {
            label->setProperty("portName", QVariant());
        }
        button->setVisible(listed);
        label->setVisible(listed);
    }
    // The arrows show only when some port has no position, and each one is disabled at its own end
    // of the list.
    const bool more = static_cast<int>(m_ports.size()) > kPositions;
    m_pUp->setVisible(more);
    m_pDown->setVisible(more);
    m_pUp->setEnabled(m_nFirst > 0);
    m_pDown->setEnabled(m_nFirst + kPositions < static_cast<int>(m_ports.size()));
    if (staleTip) {
        QToolTip::hideText();
    }
    // Every position's connected mark is checked again, because a position may now hold another
    // port.
    for (int k = 0; k < kPositions; ++k) {
        UpdateConnectedMark(k);
    }
    update();
}

// The bar paints before its child widgets, so each rounded box sits behind its button and label.
// It runs from 3.5 pixels above the button to 1.5 below the label. Ports whose mark has expired
// but is still stored are skipped.
void PortsBar::paintEvent(QPaintEvent*) {
    if (m_newPorts.empty()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kNewPortEdge, 1));
    painter.setBrush(kNewPortFill);
    for (int k = 0; k < kPositions; ++k) {
        if (!m_buttons[k]->isVisible() || !IsMarkedNew(PortAt(k))) {
            continue;
        }
        const QRect button = m_buttons[k]->geometry();
        const QRect label = m_labels[k]->geometry();
        const QRectF area(1.5, button.top() - 3.5, width() - 3, label.bottom() - button.top() + 5);
        painter.drawRoundedRect(area, 5, 5);
    }
}

void PortsBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayOutPositions();
}

bool PortsBar::eventFilter(QObject* watched, QEvent* event) {
    const auto isButton = std::find(m_buttons.begin(), m_buttons.end(), watched);
    if (isButton == m_buttons.end()) {
        return QWidget::eventFilter(watched, event);
    }
    // The frame greys and ungreys buttons from outside, so each change is the moment to check the
    // connected mark again.
    if (event->type() == QEvent::EnabledChange) {
        UpdateConnectedMark(static_cast<int>(isButton - m_buttons.begin()));
    } else if (event->type() == QEvent::ContextMenu) {
        // A greyed button takes no input, and the menu would stop there: it is the bar's menu,
        // whatever the button's state.
        const auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        // The position is mapped into the bar's coordinates so that CreateContextMenu finds the
        // port under it; returning true keeps the button from handling the event as well.
        PopUpContextMenu((*isButton)->mapTo(this, menuEvent->pos()), menuEvent->globalPos());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void PortsBar::wheelEvent(QWheelEvent* event) {
    // One port per notch; touchpads send smaller steps that add up.
    m_nWheelRest += event->angleDelta().y();
    // A notch is 120 units, and up scrolls to earlier ports. Three 40-unit touchpad steps make one
    // port. Division truncates toward zero, so -130 gives one step down and keeps -10.
    const int steps = m_nWheelRest / 120;
    m_nWheelRest -= steps * 120;
    if (steps != 0) {
        ScrollTo(m_nFirst - steps);
    }
    event->accept();
}

// The port is the one whose button and label together contain the point, or none. Remove is
// enabled only for a port in m_removable, while Add always is. The name is captured by value, so
// the action still names that port if the list changes while the menu is open.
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
    PopUpContextMenu(event->pos(), event->globalPos());
}

void PortsBar::PopUpContextMenu(const QPoint& pos, const QPoint& globalPos) {
    QMenu* menu = CreateContextMenu(pos);
    // The menu deletes itself once closed; popup does not wait for the user's choice.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}
