#pragma once
// PortSettingsBar: the control panel along the bottom of a port window (PortSettingsBar.ui): the
// port's name, the four line settings and flow control, Connect, the modem-status check boxes,
// the control lines (DTR and RTS toggles, Break), "Link With", Clear, the Send button with its
// text box (an editable list holding the port's earlier sends), the send mode (Hex or Text), the
// line ending of text sends, the delays for slow devices, Send File, and the progress of a long
// send with its Cancel button. It only holds the controls; the child frame that owns it handles
// their commands and fills the flow-control list, and the trace view fills the other line-setting
// lists and "Link With" at its initial update. It never lays its controls out below their size
// hints: its minimum size is its preferred size.
//
// It folds to one compact row and unfolds again (its fold button, or SetCompact): folded it shows
// the port's name, Connect, a summary of the line settings ("115200 8N1"), the Send button with
// its box, and the fold button; the other controls wait hidden, their state untouched, for the
// bar to unfold. Connect, Send and the Send box are the same controls in either form.
//
// Every control carries its dialog id in the dynamic property "controlId" (1001 baud, 1002 parity,
// 1003 data bits, 1004 stop bits, 1005 port name, 1007-1010 modem checks, 1012 connect, 1013 send,
// 1014 send text, 1018 modem group, 1023 link with, 1025 clear, 1026 line ending, 1027 send file,
// 1028 send status, 1029 send progress, 1030 send mode, 1031 DTR, 1032 RTS, 1033 break, 1034 flow
// control, 1035 character delay, 1036 line delay, 1037 cancel send, 1038 delays, 1039 control
// lines group, 1040 fold button, 1041 settings summary); Control() finds them by it.
//
// Owns: its controls (Qt children).
// Threads: user-interface thread only.
// Failures: none.

#include "platform/base/Types.h"

#include <QWidget>

#include <memory>
#include <vector>

class QBoxLayout;
class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace Ui {
class PortSettingsBar;
}

// One row of a settings list: the text the list shows and the value the document stores.
struct SettingChoice {
    const char* text;
    DWORD value;
};

// The lists' tables, in list order. Baud values are bits per second; parity and stop bits are the
// DCB codes.
inline constexpr SettingChoice kBaudChoices[] = {
    {"110", 110},     {"300", 300},     {"600", 600},       {"1200", 1200},     {"2400", 2400},
    {"4800", 4800},   {"9600", 9600},   {"14400", 14400},   {"19200", 19200},   {"38400", 38400},
    {"56000", 56000}, {"57600", 57600}, {"115200", 115200}, {"128000", 128000}, {"256000", 256000}};
inline constexpr SettingChoice kParityChoices[] = {
    {"None", 0}, {"Even", 2}, {"Odd", 1}, {"Mark", 3}, {"Space", 4}};
inline constexpr SettingChoice kStopBitsChoices[] = {{"1", 0}, {"1.5", 1}, {"2", 2}};
// The flow-control list: the document's FLOW_NONE, FLOW_RTSCTS, FLOW_DSRDTR and FLOW_XONXOFF.
inline constexpr SettingChoice kFlowChoices[] = {
    {"None", 0}, {"RTS/CTS", 1}, {"DSR/DTR", 2}, {"XON/XOFF", 3}};

// The "Link With" list's first item, which stands for no link.
inline constexpr const char* kNoLinkText = "None";

class PortSettingsBar : public QWidget {
    Q_OBJECT
public:
    enum ControlId {
        IDC_BAUD = 1001,
        IDC_PARITY = 1002,
        IDC_DATABITS = 1003,
        IDC_STOPBITS = 1004,
        IDC_PORTNAME = 1005,
        IDC_CTS = 1007,
        IDC_DSR = 1008,
        IDC_RING = 1009,
        IDC_RLSD = 1010,
        IDC_CONNECT = 1012,
        IDC_SEND = 1013,
        IDC_SENDTEXT = 1014,
        IDC_MODEMSTATUS = 1018,
        IDC_LINKWITH = 1023,
        IDC_CLEAR = 1025,
        IDC_LINEENDING = 1026,
        IDC_SENDFILE = 1027,
        IDC_SENDSTATUS = 1028,
        IDC_SENDPROGRESS = 1029,
        IDC_SENDMODE = 1030,
        IDC_DTR = 1031,
        IDC_RTS = 1032,
        IDC_BREAK = 1033,
        IDC_FLOW = 1034,
        IDC_CHARDELAY = 1035,
        IDC_LINEDELAY = 1036,
        IDC_CANCELSEND = 1037,
        IDC_DELAYS = 1038,
        IDC_CONTROLLINES = 1039,
        IDC_FOLD = 1040,
        IDC_SUMMARY = 1041,
    };

    // The line-ending list's rows, in list order.
    enum LineEnding { LineEndingNone = 0, LineEndingCr, LineEndingLf, LineEndingCrLf };
    // The send-mode list's rows: how the Send box's text is read.
    enum SendMode { SendModeHex = 0, SendModeText };

    explicit PortSettingsBar(QWidget* parent = nullptr);
    ~PortSettingsBar() override;
    PortSettingsBar(const PortSettingsBar&) = delete;
    PortSettingsBar& operator=(const PortSettingsBar&) = delete;

    // The control with that dialog id, or null.
    QWidget* Control(int nId) const;

    QComboBox* BaudList() const;
    QComboBox* ParityList() const;
    QComboBox* DataBitsList() const;
    QComboBox* StopBitsList() const;
    QComboBox* LinkList() const;
    QLineEdit* PortNameBox() const;
    // The Send box's text field, and the list around it that holds the earlier sends.
    QLineEdit* SendTextBox() const;
    QComboBox* SendHistoryList() const;
    QComboBox* LineEndingList() const;
    QComboBox* SendModeList() const;
    QPushButton* SendFileButton() const;
    QProgressBar* SendProgress() const;
    QLabel* SendStatusLabel() const;
    QPushButton* CancelSendButton() const;
    QPushButton* ConnectButton() const;
    QPushButton* ClearButton() const;
    QPushButton* SendButton() const;
    QComboBox* FlowList() const;
    QCheckBox* DtrBox() const;
    QCheckBox* RtsBox() const;
    QToolButton* BreakButton() const;
    // The Delays button, the pop-up it opens and the two spin boxes there (milliseconds).
    QPushButton* DelaysButton() const;
    QDialog* DelaysPopup() const { return m_pDelays; }
    // Opens the pop-up by the button, the keyboard in its first box (what the button does).
    void ShowDelays();
    QSpinBox* CharDelayBox() const;
    QSpinBox* LineDelayBox() const;
    // Where the port-return choice and its line go (beside the send progress).
    QBoxLayout* PortReturnPlace() const;

    // Checks and clears the four modem-status boxes from a GetCommModemStatus word (0 clears
    // them all). The boxes only show the lines: they take no clicks or keys, yet are drawn in
    // the normal colours so that they can be read.
    void SetModemStatusChecks(DWORD modemStatus);
    // Selects the item with exactly this text; false (selection unchanged) when there is none.
    bool SelectText(QComboBox* list, const QString& text);

    // Adds an item: at the end, or in alphabetical place when the list is a sorted one (data bits,
    // stop bits). Returns the item's index.
    static int AddListItem(QComboBox* list, const QString& text, const QVariant& data = {});

    // Folded (true) to the compact row, or whole. Setting it does not emit CompactToggled.
    bool IsCompact() const { return m_bCompact; }
    void SetCompact(bool compact);
    QToolButton* FoldButton() const { return m_pFoldButton; }
    // The folded bar's port name and line settings.
    QLabel* CompactPortLabel() const { return m_pCompactPort; }
    QLabel* SummaryLabel() const { return m_pSummary; }
    // The line settings in short, as the folded bar shows them: baud, data bits, the parity's
    // letter (N, O, E, M, S) and stop bits ("115200 8N1", "9600 7E1.5"); "?" for a list that
    // shows no value.
    QString SettingsSummary() const;

    // Brings the layouts of both forms and the bar's own up to date at once, so that its size
    // hints are current before the queued layout requests have run.
    void ActivateLayouts();

    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The user folded or unfolded the bar with its button (the bar has already changed).
    void CompactToggled(bool compact);

private:
    // A control that the compact row borrows from the whole bar, and where it goes back to.
    struct SGridPlace {
        QWidget* widget;
        int row;
        int column;
        int rowSpan;
        int columnSpan;
    };

    void BuildCompactRow();
    void UpdateSummary();
    void UpdateCompactPort();
    void UpdateFoldButton();
    // Unfolded, the fold button lies over the bar's top right corner, outside its grid.
    void PlaceFoldButton();

    std::unique_ptr<Ui::PortSettingsBar> m_pUi;
    // The whole bar (the form's grid) and the compact row; one of them shows.
    QWidget* m_pFullPage = nullptr;
    QWidget* m_pCompactPage = nullptr;
    QHBoxLayout* m_pCompactRow = nullptr;
    QToolButton* m_pFoldButton = nullptr;
    QLabel* m_pCompactPort = nullptr;
    QLabel* m_pSummary = nullptr;
    std::vector<SGridPlace> m_borrowed;
    bool m_bCompact = false;
    QDialog* m_pDelays = nullptr;
    QSpinBox* m_pCharDelay = nullptr;
    QSpinBox* m_pLineDelay = nullptr;
};
