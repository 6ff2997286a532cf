// The port window's control lines: the DTR and RTS toggles, which show the lines as the port
// holds them and set them by hand, and Break. A line that the chosen flow control drives is the
// driver's: its toggle is disabled and says why.

#include "ui/portwindow/ChildFrm.h"

#include "engine/KestrelDoc.h"
#include "ui/portwindow/PortSettingsBar.h"

#include <QCheckBox>
#include <QTimer>
#include <QToolButton>

namespace {

// How often the toggles look at the lines while connected; a linked port may move them.
constexpr int kLinePollMs = 250;

// One toggle brought up to date: its state, whether the user may set it, and why not.
void ShowLine(QCheckBox* box, bool connected, bool handshake, bool state, const QString& name,
              const QString& meaning, const QString& flow) {
    box->setEnabled(connected && !handshake);
    box->setChecked(connected && state);
    QString tip;
    if (!connected) {
        tip = QStringLiteral("%1 (%2): connect to set it").arg(name, meaning);
    } else if (handshake) {
        tip = QStringLiteral("%1 is driven by %2 flow control: choose another flow control to "
                             "set it by hand")
                  .arg(name, flow);
    } else {
        tip = QStringLiteral("%1 (%2): click to raise or lower it").arg(name, meaning);
    }
    box->setToolTip(tip);
}

} // namespace

void CChildFrame::ConnectLineControls() {
    PortSettingsBar* bar = m_wndPortSettingsBar;
    // Clicks only: the window setting a toggle to show the line must not set the line again.
    connect(bar->DtrBox(), &QCheckBox::clicked, this, [this](bool on) { OnDtrClicked(on); });
    connect(bar->RtsBox(), &QCheckBox::clicked, this, [this](bool on) { OnRtsClicked(on); });
    connect(bar->BreakButton(), &QToolButton::clicked, this, [this] { OnBreak(); });
    m_pLineTimer = new QTimer(this);
    m_pLineTimer->setInterval(kLinePollMs);
    connect(m_pLineTimer, &QTimer::timeout, this, [this] { UpdateLineControls(); });
}

void CChildFrame::UpdateLineControls() {
    PortSettingsBar* bar = m_wndPortSettingsBar;
    const bool connected = m_pDoc != nullptr && m_pDoc->IsConnected();
    const BYTE flow = m_pDoc != nullptr ? m_pDoc->Settings().flowControl : FLOW_NONE;
    ShowLine(bar->DtrBox(), connected, flow == FLOW_DSRDTR, connected && m_pDoc->DtrState(),
             QStringLiteral("DTR"), QStringLiteral("Data Terminal Ready"),
             QStringLiteral("DSR/DTR"));
    ShowLine(bar->RtsBox(), connected, flow == FLOW_RTSCTS, connected && m_pDoc->RtsState(),
             QStringLiteral("RTS"), QStringLiteral("Request To Send"), QStringLiteral("RTS/CTS"));
    bar->BreakButton()->setEnabled(connected);
    bar->BreakButton()->setToolTip(
        connected ? QStringLiteral("Send a break: hold the line at space for %1 ms").arg(kBreakMs)
                  : QStringLiteral("Break: connect to send one"));
    if (connected != m_pLineTimer->isActive()) {
        if (connected) {
            m_pLineTimer->start();
        } else {
            m_pLineTimer->stop();
        }
    }
}

void CChildFrame::OnDtrClicked(bool on) {
    if (m_pDoc != nullptr) {
        m_pDoc->SetDtr(on);
    }
    // Refused (handshake, a full queue) or not, the toggle shows the line as it now stands.
    UpdateLineControls();
}

void CChildFrame::OnRtsClicked(bool on) {
    if (m_pDoc != nullptr) {
        m_pDoc->SetRts(on);
    }
    UpdateLineControls();
}

void CChildFrame::OnBreak() {
    if (m_pDoc == nullptr || !m_pDoc->IsConnected()) {
        return;
    }
    if (!m_pDoc->SendBreak(kBreakMs)) {
        ShowSendStatus(QStringLiteral("Break not sent: the port's write queue is full"));
    }
}
