#pragma once
// CFindBar: the trace view's find bar, in a strip of its own above the grid's column header: the
// sequence to find, typed as hexadecimal pairs or as text, with Previous and Next and a status
// saying what the last search found, which wraps rather than being cut when the bar is narrow
// (the bar's height follows its width).
//
// Owns its controls. User-interface thread only. Failures: a malformed hexadecimal text is said
// on the bar's own line; nothing is searched for it.

#include <QFrame>

#include <cstdint>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;

class CFindBar : public QFrame {
    Q_OBJECT
public:
    explicit CFindBar(QWidget* parent);

    // Shows the bar with its text selected and focused; bText picks the text mode.
    void Open(bool bText);
    // The bytes to find; nothing (and the bar says why) when the text is empty or malformed.
    std::optional<std::vector<std::uint8_t>> Pattern();
    void SetStatus(const QString& text);
    QString Status() const;
    QLineEdit* TextBox() const { return m_pText; }
    QComboBox* ModeList() const { return m_pMode; }

signals:
    void FindRequested(bool bForward);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLineEdit* m_pText;
    QComboBox* m_pMode;
    QLabel* m_pStatus;
};
