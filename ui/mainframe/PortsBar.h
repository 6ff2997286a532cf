#pragma once
// PortsBar: the column of eight port buttons with a name label under each, along the main
// frame's left edge (form PortsBar.ui), painted on a mid grey. CBitmapButton: a push
// button drawn only with its four pictures (up, pressed, focused, disabled), or, for a port this
// program has connected, its up picture with a green mark.
//
// The bar holds the whole port list and shows eight of it at a time: with more ports, arrows above
// the first and below the last button and the mouse wheel move the eight along the list. A bar
// too low for the form's spacing draws its eight positions closer together. Each label shows the
// end of a name too long for it; each button's and label's tool tip gives the whole name and what
// is known of the port, and a tool tip on show goes when its button goes or shows another port.
// Ports that came while the program runs are marked for a few seconds, the first of them scrolled
// into view. The bar's context menu offers "Add Port..." and, on a port that was added that way
// (present or not), "Remove Port"; the main frame does both.
//
// Owns: its buttons, labels, arrows, the port list (children and copies) and the timer that ends
// the marks. Threads: user-interface thread only. Which ports are connected here it asks
// kestrel::platform::ConnectedHerePlace, whose source the main frame installs.
// Failures: a picture missing from the resources makes AutoLoad return false and the button
// draws nothing; the bar itself cannot fail to build.

#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <QDeadlineTimer>
#include <QStringList>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QTimer;
class QToolButton;

namespace Ui {
class PortsBar;
}

class CBitmapButton : public QPushButton {
    Q_OBJECT
public:
    explicit CBitmapButton(QWidget* parent = nullptr);
    ~CBitmapButton() override;

    // Loads the pictures named after the button's text with the suffixes U, D, F and X from the
    // resources and sizes the button to them. False when one of them is missing.
    bool AutoLoad();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The port is connected in this program: drawn with its up picture and a green mark, also
    // while the button is disabled.
    void SetConnectedHere(bool connected);
    bool IsConnectedHere() const { return m_bConnectedHere; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_bConnectedHere = false;
    QPixmap m_bitmap;         // up
    QPixmap m_bitmapSel;      // pressed
    QPixmap m_bitmapFocus;    // focused
    QPixmap m_bitmapDisabled; // disabled
};

class PortsBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPositions = 8;
    // The command ids of the buttons and the ids of their labels, by position.
    static constexpr std::array<int, kPositions> kButtonIds = {1003, 1005, 1011, 1020,
                                                               1022, 1013, 1015, 1017};
    static constexpr std::array<int, kPositions> kLabelIds = {1002, 1004, 1006, 1019,
                                                              1021, 1024, 1014, 1016};
    // The bar's id as a child of the main frame (command 103 toggles it).
    static constexpr int kBarId = 103;

    explicit PortsBar(QWidget* parent = nullptr);
    ~PortsBar() override;
    PortsBar(const PortsBar&) = delete;
    PortsBar& operator=(const PortsBar&) = delete;

    CBitmapButton* Button(int position) const;
    QLabel* Label(int position) const;
    // The position of a button's command id, or -1.
    static int PositionOfButtonId(int buttonId);

    // The ports to offer, in order, each with the lines that describe it (may be fewer than the
    // names: the rest have none). Keeps the first shown port where it was when it is still listed.
    void SetPorts(const std::vector<std::string>& names, const std::vector<QStringList>& facts);
    const std::vector<std::string>& Ports() const { return m_ports; }
    const std::vector<QStringList>& Facts() const { return m_facts; }
    // The names the buttons show now, from the first position on.
    std::vector<std::string> ShownPorts() const;
    // The port at a button's position, or "" for a hidden one.
    std::string PortAt(int position) const;
    // The index in Ports() of the port shown first; moves it, kept inside the list.
    int First() const { return m_nFirst; }
    void ScrollTo(int first);
    // Scrolls as little as needed to show this port.
    void ShowPort(const std::string& name);
    // Whether SetPorts has been given a list yet (the first one is the ports found at start-up).
    bool HasList() const { return m_bListed; }
    // Marks ports that came while the program runs, for s_newPortMarkMs, and scrolls the first of
    // them into view.
    void MarkNewPorts(const std::vector<std::string>& names);
    bool IsMarkedNew(const std::string& name) const;
    // How long a new port stays marked (tests shorten it).
    static int s_newPortMarkMs;
    QToolButton* UpArrow() const { return m_pUp; }
    QToolButton* DownArrow() const { return m_pDown; }

    // The ports "Remove Port" may take away.
    void SetRemovablePorts(const std::vector<std::string>& names) { m_removable = names; }
    // The context menu for a point of the bar (the caller owns and shows it).
    QMenu* CreateContextMenu(const QPoint& pos);

signals:
    // A button was clicked; carries its command id.
    void PortButtonClicked(int buttonId);
    // Other ports came into view: their buttons need an availability pass.
    void ShownPortsChanged();
    void AddPortRequested();
    void RemovePortRequested(const QString& name);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowPorts();
    // The positions' places for the bar's height: the form's spacing where it fits.
    void LayOutPositions();
    void PopUpContextMenu(const QPoint& pos, const QPoint& globalPos);
    // The button's connected mark, from whether its port is connected here.
    void UpdateConnectedMark(int position);
    void EndExpiredMarks();

    std::unique_ptr<Ui::PortsBar> m_ui;
    std::array<CBitmapButton*, kPositions> m_buttons{};
    std::array<QLabel*, kPositions> m_labels{};
    QToolButton* m_pUp = nullptr;
    QToolButton* m_pDown = nullptr;
    std::vector<std::string> m_ports;
    std::vector<QStringList> m_facts;
    std::vector<std::string> m_removable;
    int m_nFirst = 0;
    int m_nWheelRest = 0; // wheel movement short of a whole step
    bool m_bListed = false;
    // The form's layout: the first button's top, the spacing, and a label's place under its
    // button.
    int m_nFormTop = 0;
    int m_nFormPitch = 0;
    int m_nLabelOffset = 0;
    int m_nPitch = 0;
    // Ports marked as new, until when.
    std::map<std::string, QDeadlineTimer> m_newPorts;
    QTimer* m_pMarkTimer = nullptr;
};
