#pragma once
// CPortReturn: what a port window does about its port coming and going. It keeps the Port box's
// tool tip on the port's facts, notices a connection lost because the port went away, follows an
// adapter that comes back under another tty name by its serial/by-id name, and offers
// "Reconnect automatically" (per port, kept in the profile, off by default): when the port is back
// and free, the window connects again with the settings it had and says so on the line under the
// choice. A window followed to a new name is that name's from then on: its title, Window menu
// entry, Port box and tool tip, and the profile sections it writes. While connected it keeps the
// window's lost-connection banner cleared.
//
// Owns: the choice's check box and the line (children of the window's settings bar); it is itself
// a child of the port window, found or made by Of(). Threads: user-interface thread only.
// Failures: a reconnection that fails shows the usual message once and is not tried again until
// the user connects.

#include <QObject>

#include <string>

class CChildFrame;
class QCheckBox;
class QLabel;

class CPortReturn : public QObject {
    Q_OBJECT
public:
    // The window's own, made on first use.
    static CPortReturn* Of(CChildFrame* frame);

    // Looks at the port once: its facts, whether it is here, whether to follow it to a new name
    // or to reconnect. The main frame calls it after each rescan of the port list.
    void Update();

    QCheckBox* ReconnectBox() const { return m_pReconnect; }
    QLabel* StatusLine() const { return m_pStatus; }

private:
    explicit CPortReturn(CChildFrame* frame);
    void OnConnectClicked();
    void OnReconnectToggled(bool checked);
    void FollowTo(const std::string& name);
    // The Port box's tool tip from the port's facts as they are now, and the by-id name kept when
    // it has one; true while the port's node is there.
    bool UpdatePortTip();
    void Say(const QString& text);

    CChildFrame* m_pFrame;
    QCheckBox* m_pReconnect = nullptr;
    QLabel* m_pStatus = nullptr;
    // The user's last word: connected (by the button, or seen connected) or disconnected.
    bool m_bWantConnected = false;
    // The port went away after the connection was lost and has not been back since.
    bool m_bGone = false;
    // The port's serial/by-id name, the last time it had one.
    std::string m_strById;
};
