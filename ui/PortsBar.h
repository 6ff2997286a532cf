#pragma once
// PortsBar: the column of eight port buttons with a name label under each, along the main
// frame's left edge (form PortsBar.ui, dialog 102), painted on a mid grey. CBitmapButton: a push
// button drawn only with its four pictures (up, pressed, focused, disabled).
//
// Owns: its buttons and labels (children). Threads: user-interface thread only.
// Failures: a picture missing from the resources makes AutoLoad return false and the button
// draws nothing; the bar itself cannot fail to build.

#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <array>
#include <memory>

class QLabel;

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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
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

signals:
    // A button was clicked; carries its command id.
    void PortButtonClicked(int buttonId);

private:
    std::unique_ptr<Ui::PortsBar> m_ui;
    std::array<CBitmapButton*, kPositions> m_buttons{};
    std::array<QLabel*, kPositions> m_labels{};
};
