// The trace grid: incremental ticks, columns that only grow, scrolling to the newest row, the
// ASCII display mode, and the settings bar as the initial update fills it.

#include "ui/tests/window_fixture.h"

#include "platform/serial/Comm.h"
#include "ui/traceview/TraceModel.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>

namespace {

using kestrel::trace::ForwardedByte;
using kestrel::trace::ReceivedByte;
using kestrel::trace::TraceCode;

// Every test starts from SetUp, which runs the base fixture's setup and then opens a view on
// "gridport"; the tests then work through m_doc, m_view and m_frame.
class ViewTest : public ViewWindowTest {
protected:
    void SetUp() override {
        ViewWindowTest::SetUp();
        OpenView("gridport");
    }
    // Appends count received bytes with values first to first+count-1, each cast to uint8_t; for
    // example AppendBytes(40, 5) adds 40 through 44.
    void AppendBytes(int first, int count) {
        for (int b = first; b < first + count; ++b) {
            m_doc->AppendTraceCode(ReceivedByte(std::uint8_t(b)));
        }
    }
    // Returns the display text of one model cell; a cell past the last entry gives an empty
    // QString, which the tests compare against.
    QString Cell(int row, int column) const {
        return m_view->model()->index(row, column).data().toString();
    }
};

// The grid has a fixed sixteen entries per row, so entry n sits at row n / 16, column n % 16.
TEST_F(ViewTest, HasSixteenColumnsHeadedInHex) {
    ASSERT_EQ(m_view->model()->columnCount(), 16);
    QStringList titles;
    for (int c = 0; c < 16; ++c) {
        titles << m_view->model()->headerData(c, Qt::Horizontal).toString();
        EXPECT_EQ(m_view->columnWidth(c), 25);
    }
    EXPECT_EQ(titles.join(QString()), QStringLiteral("0123456789ABCDEF"));
}

TEST_F(ViewTest, TicksShowEveryNewEntryInItsCell) {
    m_view->OnTimer(); // empty trace: nothing shown, nothing scrolled
    EXPECT_EQ(m_view->model()->rowCount(), 0);
    EXPECT_EQ(m_view->verticalScrollBar()->value(), 0);

    // Seventeen entries fill row 0 with 0 to 15, and the seventeenth (value 16) spills into row 1,
    // column 0, shown as "10 "; column 1 of that row stays empty.
    AppendBytes(0, 17);
    m_view->OnTimer();
    ASSERT_EQ(m_view->model()->rowCount(), 2);
    for (int c = 0; c < 16; ++c) {
        // Hex mode shows two zero-padded digits and a trailing space, uppercased, so 11 becomes
        // "0b " and then "0B ".
        EXPECT_EQ(Cell(0, c), QStringLiteral("%1 ").arg(c, 2, 16, QLatin1Char('0')).toUpper());
    }
    EXPECT_EQ(Cell(1, 0), QStringLiteral("10 "));
    EXPECT_EQ(Cell(1, 1), QString());

    // 40 shown, then 5 more: exactly cells 40 to 44 (row 2, columns 8 to C) are set.
    m_doc->ClearTrace();
    // The spies are attached after this first tick, so they record only what the second tick
    // changes.
    AppendBytes(0, 40);
    m_view->OnTimer();
    QSignalSpy changed(m_view->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(m_view->model(), &QAbstractItemModel::rowsInserted);
    AppendBytes(40, 5);
    m_view->OnTimer();
    // Entry 40 is 40 / 16 = 2 remainder 8, so row 2 already exists and no row is inserted; entries
    // 40 to 44 (row 2, columns 8 to 12) arrive in one dataChanged call.
    EXPECT_EQ(inserted.count(), 0);
    ASSERT_EQ(changed.count(), 1);
    const QModelIndex from = changed.at(0).at(0).value<QModelIndex>();
    const QModelIndex to = changed.at(0).at(1).value<QModelIndex>();
    EXPECT_EQ(std::make_pair(from.row(), from.column()), std::make_pair(2, 8));
    EXPECT_EQ(std::make_pair(to.row(), to.column()), std::make_pair(2, 12));
    EXPECT_EQ(Cell(2, 12), QStringLiteral("2C "));
    EXPECT_EQ(Cell(2, 13), QString());
    // LastShown is the zero-based index of the newest entry on screen; it is -1 before anything is
    // shown.
    EXPECT_EQ(m_view->LastShown(), 44);

    m_view->OnTimer(); // nothing new: nothing changes
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ViewTest, TickScrollsTheNewestRowFullyIntoView) {
    // 16 * 300 + 3 = 4803 entries fill rows 0 to 299 and put 3 entries in row 300, so the model
    // has 301 rows.
    AppendBytes(0, 16 * 300 + 3);
    m_view->OnTimer();
    const int last = m_view->model()->rowCount() - 1;
    ASSERT_EQ(last, 300);
    EXPECT_GT(m_view->verticalScrollBar()->value(), 0);
    // The check covers the whole cell rectangle, so a row that is only partly visible fails.
    const QRect cell = m_view->visualRect(m_view->model()->index(last, 0));
    EXPECT_TRUE(m_view->viewport()->rect().contains(cell)) << cell.y();
}

TEST_F(ViewTest, ColumnsWidenForWiderEntriesAndNeverNarrow) {
    const QFontMetrics metrics = m_view->fontMetrics();
    // This is the width rule the test expects: the text's advance plus 15 pixels, never below the
    // base width of 25.
    const auto need = [&](const char* text) {
        return std::max(25, metrics.horizontalAdvance(QString::fromLatin1(text)) + 15);
    };
    // The three codes land in columns 0 to 2; column 3 gets no entry and keeps the base width.
    const TraceCode codes[] = {ReceivedByte(0x41), kestrel::trace::kRlsdOn, ForwardedByte(0x42)};
    m_doc->AppendTraceCodes(codes, std::size(codes));
    m_view->OnTimer();
    EXPECT_EQ(m_view->columnWidth(0), need("41 "));
    EXPECT_EQ(m_view->columnWidth(1), need("<RLSD>"));
    EXPECT_EQ(m_view->columnWidth(2), need("(42) "));
    EXPECT_EQ(m_view->columnWidth(3), 25);

    // ASCII mode measures the stored text too, and nothing narrows the columns: not a clear,
    // not narrower entries.
    const int widest = m_view->columnWidth(1);
    m_frame->OnAsciiData();
    m_doc->ClearTrace();
    // Bytes 0x30 to 0x32 refill columns 0 to 2 with narrower text, yet columns 1 and 2 keep the
    // widths measured before the clear.
    AppendBytes(0x30, 3);
    m_view->OnTimer();
    EXPECT_EQ(m_view->columnWidth(1), widest);
    EXPECT_EQ(m_view->columnWidth(2), need("(42) "));
}

TEST_F(ViewTest, AsciiSwitchEmptiesTheGridAndTheNextTickRefillsIt) {
    const TraceCode codes[] = {ReceivedByte(0x41), kestrel::trace::kCtsOn, ReceivedByte(0x00),
                               ForwardedByte(0x42), ReceivedByte(0xE9)};
    m_doc->AppendTraceCodes(codes, std::size(codes));
    m_view->OnTimer();
    EXPECT_EQ(Cell(0, 0), QStringLiteral("41 "));
    EXPECT_FALSE(m_frame->IsAsciiData());

    // Switching modes empties the model and resets LastShown to -1, so the next tick redraws every
    // entry from the start in the new format.
    m_frame->OnAsciiData();
    EXPECT_TRUE(m_frame->IsAsciiData());
    EXPECT_TRUE(m_view->m_bAsciiData);
    EXPECT_EQ(m_view->model()->rowCount(), 0);
    EXPECT_EQ(m_view->LastShown(), -1);
    m_view->OnTimer();
    // In ASCII mode the received 0x41 shows as its character padded to four, NUL shows as the
    // U+2400 symbol, and the control code and forwarded byte keep their hex-mode text; 0xE9 still
    // shows in hex.
    const QStringList ascii = {QStringLiteral("A   "), QStringLiteral("<CTS>"),
                               QStringLiteral("\u2400   "), QStringLiteral("(42) "),
                               QStringLiteral("E9 ")};
    for (int c = 0; c < ascii.size(); ++c) {
        EXPECT_EQ(Cell(0, c), ascii[c]) << c;
    }

    // A second toggle switches back to hex mode; the next tick shows the same entries in hex
    // again.
    m_frame->OnAsciiData();
    m_view->OnTimer();
    EXPECT_EQ(Cell(0, 0), QStringLiteral("41 "));
    EXPECT_EQ(Cell(0, 4), QStringLiteral("E9 "));
}

// One case holds the profile values saved for a port and the text each settings list should show
// once the window opens.
struct InitialCase {
    const char* port;
    int baud, dataBits, parity, stopBits;
    const char* shown[4]; // baud, data bits, parity, stop bits; null: no item selected
};

TEST_F(ViewTest, InitialUpdateFillsTheBarFromTheDocument) {
    // The shown text follows the stored value, not its position in the list: parity 1 shows "Odd",
    // which is third in the list. fillD's values match no item, so every list expects no
    // selection.
    const InitialCase cases[] = {
        {"fillA", 9600, 8, 0, 0, {"9600", "8", "None", "1"}},
        {"fillB", 19200, 7, 1, 1, {"19200", "7", "Odd", "1.5"}},
        {"fillC", 256000, 5, 4, 2, {"256000", "5", "Space", "2"}},
        {"fillD", 12345, 9, 7, 5, {nullptr, nullptr, nullptr, nullptr}},
    };
    for (const InitialCase& c : cases) {
        SCOPED_TRACE(c.port);
        // The values are written under "recent." plus the port name before the window opens, so
        // the initial update reads them.
        const std::string section = std::string("recent.") + c.port;
        g_pHost->WriteProfileInt(section, "baud", c.baud);
        g_pHost->WriteProfileInt(section, "databits", c.dataBits);
        g_pHost->WriteProfileInt(section, "parity", c.parity);
        g_pHost->WriteProfileInt(section, "stopbits", c.stopBits);
        // Each case opens its own window and closes it at the end, so every case starts without an
        // open port.
        CChildFrame* frame = OpenWindow(c.port);
        PortSettingsBar* bar = Bar(frame);
        EXPECT_EQ(bar->PortNameBox()->text(), QString::fromLatin1(c.port));
        EXPECT_TRUE(bar->PortNameBox()->isReadOnly());
        QComboBox* lists[] = {bar->BaudList(), bar->DataBitsList(), bar->ParityList(),
                              bar->StopBitsList()};
        for (int i = 0; i < 4; ++i) {
            if (c.shown[i] == nullptr) {
                EXPECT_EQ(lists[i]->currentIndex(), -1) << i;
            } else {
                EXPECT_EQ(lists[i]->currentText(), QString::fromLatin1(c.shown[i])) << i;
            }
        }
        // The link list shows "None" in every case, whatever the profile holds.
        EXPECT_EQ(bar->LinkList()->currentText(), QStringLiteral("None"));
        CloseWindow(frame);
    }

    // The lists in their order.
    PortSettingsBar* bar = Bar(m_frame);
    const auto items = [](QComboBox* list) {
        QStringList texts;
        for (int i = 0; i < list->count(); ++i) {
            texts << list->itemText(i);
        }
        return texts.join(QLatin1Char(' '));
    };
    EXPECT_EQ(items(bar->BaudList()), QStringLiteral("110 300 600 1200 2400 4800 9600 14400 19200 "
                                                     "38400 56000 57600 115200 128000 256000"));
    EXPECT_EQ(items(bar->ParityList()), QStringLiteral("None Even Odd Mark Space"));
    EXPECT_EQ(items(bar->DataBitsList()), QStringLiteral("5 6 7 8"));
    EXPECT_EQ(items(bar->StopBitsList()), QStringLiteral("1 1.5 2"));
}

TEST_F(ViewTest, BarControlsCarryTheirIdsTextsAndTabOrder) {
    PortSettingsBar* bar = Bar(m_frame);
    const struct {
        int id;
        const char* text;
    } buttons[] = {
        {PortSettingsBar::IDC_CONNECT, "&Connect"}, {PortSettingsBar::IDC_CLEAR, "Clea&r"},
        {PortSettingsBar::IDC_SEND, "&Send"},       {PortSettingsBar::IDC_CTS, "CTS"},
        {PortSettingsBar::IDC_DSR, "DSR"},          {PortSettingsBar::IDC_RING, "RING"},
        {PortSettingsBar::IDC_RLSD, "RLSD (CD)"}};
    for (const auto& b : buttons) {
        // Control returns a plain widget; the cast gives null for anything that is not a button,
        // and the ASSERT stops the test there.
        auto* button = qobject_cast<QAbstractButton*>(bar->Control(b.id));
        ASSERT_NE(button, nullptr) << b.id;
        EXPECT_EQ(button->text(), QString::fromLatin1(b.text));
    }
    // Template order, skipping the disabled check boxes, which take no focus.
    const int order[] = {PortSettingsBar::IDC_BAUD,     PortSettingsBar::IDC_PARITY,
                         PortSettingsBar::IDC_DATABITS, PortSettingsBar::IDC_STOPBITS,
                         PortSettingsBar::IDC_PORTNAME, PortSettingsBar::IDC_CONNECT,
                         PortSettingsBar::IDC_LINKWITH, PortSettingsBar::IDC_CLEAR,
                         PortSettingsBar::IDC_SEND,     PortSettingsBar::IDC_SENDTEXT};
    // The test checks each adjacent pair in the order: from one control it follows the focus
    // chain, skipping widgets that are disabled or take no focus, and expects to reach the next
    // control.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        QWidget* w = bar->Control(order[i])->nextInFocusChain();
        while (w != nullptr && (!w->isEnabled() || w->focusPolicy() == Qt::NoFocus)) {
            w = w->nextInFocusChain();
        }
        EXPECT_EQ(w, bar->Control(order[i + 1])) << order[i];
    }
}

TEST_F(ViewTest, ClosedWindowLeavesNoViewBehind) {
    AppendBytes(0, 3);
    m_view->OnTimer();
    CloseWindow(m_frame);
    // A new document for the port finds the name free again.
    EXPECT_FALSE(g_openPorts.IsOpen("gridport"));
    CChildFrame* again = OpenWindow("gridport");
    // The reopened document's view pointer must point to the new window's view, not to the view
    // that was closed.
    EXPECT_EQ(again->GetDocument()->m_pView, again->GetView());
}

} // namespace
