// The grid's rows with Show Times (the gap rule, the row's time), markers, Ascii's symbols, Hex and
// Ascii side by side and the find bar's own strip: on a read-only grid over a trace with set times,
// and on port windows.

#include "ui/tests/window_fixture.h"

#include "trace/TraceStore.h"
#include "trace/tests/StoreSource.h"
#include "ui/mainframe/MainFrm.h"
#include "ui/traceview/FindBar.h"
#include "ui/traceview/TraceModel.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QToolTip>

#include <ctime>
#include <memory>

namespace {

using namespace kestrel::trace;

// 2024-06-07 08:07:38.124, local time.
ArrivalTime BaseTime() {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 5;
    local.tm_mday = 7;
    local.tm_hour = 8;
    local.tm_min = 7;
    local.tm_sec = 38;
    local.tm_isdst = -1;
    return ArrivalTime(std::mktime(&local)) * 1000000 + 124000;
}

// A grid over a trace whose reads arrive at times the test sets, as a report read back would.
class GapRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_view = std::make_unique<CKestrelView>(&m_source);
        m_view->resize(760, 420);
        m_view->show();
    }
    // A read of these bytes, ms after the base time.
    void Read(const std::vector<int>& bytes, int ms) {
        std::vector<TraceCode> codes;
        for (int b : bytes) {
            codes.push_back(ReceivedByte(std::uint8_t(b)));
        }
        m_store.Append(codes.data(), codes.size(), BaseTime() + ArrivalTime(ms) * 1000);
    }
    // Eight bursts of ten bytes, 150 ms apart; burst k holds 0xk0 to 0xk9.
    void Bursts() {
        for (int k = 0; k < 8; ++k) {
            std::vector<int> bytes;
            for (int i = 0; i < 10; ++i) {
                bytes.push_back(k * 16 + i);
            }
            Read(bytes, 150 * k);
        }
        m_view->OnTimer();
    }
    QString Header(int row) const {
        return m_view->model()->headerData(row, Qt::Vertical).toString();
    }
    QPoint CellCentre(int row, int column) const {
        return m_view->visualRect(m_view->model()->index(row, column)).center();
    }
    kestrel::ui::CTraceModel* Model() const { return m_view->GetModel(); }

    CTraceStore m_store;
    CStoreSource m_source{m_store};
    std::unique_ptr<CKestrelView> m_view;
};

TEST_F(GapRowsTest, BurstsStartRowsOfTheirOwnHeadedByTheirFirstEntrysTime) {
    Bursts();
    // Without times: rows of 16 as ever.
    ASSERT_EQ(m_view->model()->rowCount(), 5);
    EXPECT_EQ(Header(1), "00000010");

    m_view->OnShowTimes();
    ASSERT_EQ(m_view->model()->rowCount(), 8) << "one row per burst under the 20 ms gap";
    const char* const times[] = {"08:07:38.124", "08:07:38.274", "08:07:38.424", "08:07:38.574",
                                 "08:07:38.724", "08:07:38.874", "08:07:39.024", "08:07:39.174"};
    for (int row = 0; row < 8; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(Header(row), QStringLiteral("%1  %2")
                                   .arg(row * 10, 8, 16, QLatin1Char('0'))
                                   .toUpper()
                                   .arg(QString::fromLatin1(times[row])));
        EXPECT_EQ(m_view->EntryAt(CellCentre(row, 0)), row * 10);
        EXPECT_EQ(m_view->EntryAt(CellCentre(row, 9)), row * 10 + 9);
        EXPECT_EQ(m_view->EntryAt(CellCentre(row, 10)), -1) << "past the burst's end";
        EXPECT_EQ(m_view->model()->index(row, 3).data().toString(),
                  QStringLiteral("%1 ").arg(row * 16 + 3, 2, 16, QLatin1Char('0')).toUpper());
    }
    // The grid's texts are the entries in order, whatever the rows.
    const QStringList texts = m_view->GridTexts();
    ASSERT_EQ(texts.size(), 80);
    EXPECT_EQ(texts[19], "19 ");
    EXPECT_EQ(texts[20], "20 ");

    // The pointer's text and the tooltip name the entry in the cell.
    const QPoint cell = CellCentre(3, 4);
    EXPECT_EQ(m_view->PlaceText(34),
              QStringLiteral("Entry 34 (0x22), arrived 2024-06-07 08:07:38.574"));
    QHelpEvent help(QEvent::ToolTip, cell, m_view->viewport()->mapToGlobal(cell));
    QCoreApplication::sendEvent(m_view->viewport(), &help);
    EXPECT_EQ(QToolTip::text().section(QLatin1Char('\n'), 0, 0), m_view->PlaceText(34));
    QToolTip::hideText();
}

TEST_F(GapRowsTest, TheGapDecidesWhereRowsBreak) {
    Bursts();
    m_view->OnShowTimes();
    const struct {
        int gapMs;
        int rows;
        int row1First; // the first entry of row 1
    } cases[] = {
        {150, 8, 10}, // a read exactly the gap after the one before starts a row
        {151, 5, 16}, // bursts closer than the gap share rows of 16
        {0, 5, 16},   // whole rows
        {20, 8, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gapMs);
        m_view->SetRowGap(ArrivalTime(c.gapMs) * 1000);
        ASSERT_EQ(m_view->model()->rowCount(), c.rows);
        EXPECT_EQ(Model()->RowFirst(1), c.row1First);
        EXPECT_EQ(m_view->EntryAt(CellCentre(1, 0)), c.row1First);
        // Row 1's time is that of its first entry: burst 1 in every layout.
        EXPECT_TRUE(Header(1).endsWith(QStringLiteral("08:07:38.274"))) << Header(1).toStdString();
    }
}

TEST_F(GapRowsTest, RowsGrowAsReadsArrive) {
    m_view->OnShowTimes();
    Read({1, 2, 3, 4, 5}, 0);
    m_view->OnTimer();
    ASSERT_EQ(m_view->model()->rowCount(), 1);
    Read({6, 7, 8, 9, 10}, 5); // within the gap: the same row
    m_view->OnTimer();
    ASSERT_EQ(m_view->model()->rowCount(), 1);
    EXPECT_EQ(m_view->model()->index(0, 7).data().toString(), "08 ");
    Read({11, 12, 13}, 200);
    Read(std::vector<int>(20, 0x55), 201);
    m_view->OnTimer();
    ASSERT_EQ(m_view->model()->rowCount(), 3);
    EXPECT_EQ(Header(1), "0000000A  08:07:38.324");
    EXPECT_EQ(Model()->RowEnd(1), 26) << "the row fills up to 16 entries";
    EXPECT_EQ(Header(2), "0000001A  08:07:38.325");
    EXPECT_EQ(m_view->LastShown(), 32);
}

TEST_F(GapRowsTest, AMarkerEndingItsRowRunsOverTheEmptyCellsInsteadOfWideningItsColumn) {
    m_store.AppendMarker(kMarkConnected, "115200 8N1", BaseTime() - 2000000);
    m_view->OnShowTimes();
    Bursts();
    ASSERT_EQ(m_view->model()->rowCount(), 9);
    EXPECT_EQ(Header(0), "00000000  08:07:36.124");
    const QString text = QStringLiteral("<CONNECTED 115200 8N1>");
    EXPECT_EQ(m_view->model()->index(0, 0).data().toString(), text);
    EXPECT_EQ(m_view->GridTexts().front(), text);
    const int textWidth = m_view->fontMetrics().horizontalAdvance(text);
    EXPECT_LT(m_view->columnWidth(0), textWidth) << "the marker's column was widened";

    // The text is drawn on over the next cells of its row (and not into the bursts' rows).
    const QImage image = m_view->viewport()->grab().toImage();
    const auto inkIn = [&](const QRect& rect) {
        int dark = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x <= rect.right(); ++x) {
                dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
            }
        }
        return dark;
    };
    int right = 0;
    for (int column = 1; column < 16 && right < textWidth; ++column) {
        const QRect cell = m_view->visualRect(m_view->model()->index(0, column));
        right = cell.right() - m_view->visualRect(m_view->model()->index(0, 0)).left();
        if (right < textWidth - 10) {
            EXPECT_GT(inkIn(cell), 0) << "no text over column " << column;
        }
    }
    EXPECT_EQ(inkIn(m_view->visualRect(m_view->model()->index(0, 15))), 0);

    // An entry after the marker in its row gives the marker its column's width after all.
    m_store.AppendMarker(kMarkLost, "", BaseTime() + 5000000);
    m_store.Append(ReceivedByte(0x41), BaseTime() + 5000001);
    m_view->OnTimer();
    EXPECT_GE(m_view->columnWidth(0), m_view->fontMetrics().horizontalAdvance("<LOST>"));
}

TEST_F(GapRowsTest, SelectionCopyAndFindFollowTheRows) {
    Bursts();
    m_view->OnShowTimes();
    // From entry 12 (row 1) to entry 39 (row 3); a press past a row's end reaches its last entry.
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, Qt::NoModifier, CellCentre(1, 2));
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, Qt::ShiftModifier, CellCentre(3, 9));
    EXPECT_EQ(Model()->SelectionFirst(), 12);
    EXPECT_EQ(Model()->SelectionLast(), 39);
    EXPECT_EQ(m_view->SelectionText(false).split(QLatin1Char(' ')).size(), 28);
    EXPECT_TRUE(
        m_view->SelectionText(false).startsWith(QStringLiteral("12 13 14 15 16 17 18 19 20")));
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, Qt::ShiftModifier, CellCentre(2, 13));
    EXPECT_EQ(Model()->SelectionLast(), 29);

    // A match in row 5 is selected and in view, the grid scrolled to it.
    m_view->resize(760, 140);
    m_view->scrollToTop();
    m_view->OnFind();
    m_view->FindBar()->ModeList()->setCurrentIndex(0);
    m_view->FindBar()->TextBox()->setText(QStringLiteral("57 58"));
    m_view->OnFindNext(true);
    ASSERT_TRUE(WaitFor([&] { return !m_view->IsSearching(); }));
    EXPECT_EQ(Model()->SelectionFirst(), 57);
    EXPECT_EQ(Model()->SelectionLast(), 58);
    EXPECT_EQ(Model()->IndexOfEntry(57), m_view->model()->index(5, 7));
    EXPECT_EQ(Model()->IndexOfEntry(80), QModelIndex()) << "past the end";
    EXPECT_TRUE(
        m_view->viewport()->rect().contains(m_view->visualRect(m_view->model()->index(5, 7))))
        << "the match is in view";
}

// Port windows: markers, the Row Gap command, Ascii's symbols, Hex and Ascii and the find bar.
class GridWindowTest : public ViewWindowTest {
protected:
    void AppendBytes(const std::vector<int>& bytes) {
        std::vector<TraceCode> codes;
        for (int b : bytes) {
            codes.push_back(ReceivedByte(std::uint8_t(b)));
        }
        m_doc->AppendTraceCodes(codes.data(), codes.size());
    }
};

TEST_F(GridWindowTest, ConnectAndDisconnectLeaveMarkersDrawnAsLineEvents) {
    OpenView("vnull0");
    EXPECT_TRUE(m_doc->TraceMarkers()) << "the window turns the document's markers on";
    Connect(m_frame);
    Bar(m_frame)->ConnectButton()->click();
    ASSERT_EQ(Caption(m_frame), QStringLiteral("&Connect"));
    m_view->OnTimer();
    const QStringList texts = m_view->GridTexts();
    const QString connected = QStringLiteral("<CONNECTED 9600 8N1>");
    ASSERT_TRUE(texts.contains(connected)) << texts.join('|').toStdString();
    ASSERT_EQ(texts.back(), "<DISCONNECTED>");

    // The marker's column fits it, and the marker copies as its text, never as a byte.
    const QModelIndex cell = m_view->GetModel()->IndexOfEntry(texts.indexOf(connected));
    EXPECT_EQ(cell.data().toString(), connected);
    EXPECT_GE(m_view->columnWidth(cell.column()),
              m_view->fontMetrics().horizontalAdvance(connected));
    m_view->OnSelectAll();
    EXPECT_TRUE(m_view->SelectionText(false).contains(connected));
    EXPECT_TRUE(m_view->SelectionText(true).endsWith(QStringLiteral("<DISCONNECTED>")));
    m_view->OnTraceCommand(ID_VIEW_HEX_AND_ASCII);
    EXPECT_EQ(m_view->model()
                  ->index(cell.row(), cell.column() + kestrel::ui::kTraceColumns)
                  .data()
                  .toString(),
              QString(QChar(kestrel::ui::kNonByteSymbol)));
}

TEST_F(GridWindowTest, RowGapCommandSetsTheViewsAndTheDocumentsGap) {
    OpenView("gapport");
    EXPECT_EQ(m_doc->RowGap(), kDefaultRowGapUs);
    EXPECT_EQ(m_view->RowGap(), kDefaultRowGapUs);
    int asked = -1;
    std::optional<int> answer = 150;
    CKestrelView::s_rowGapDialogHook = [&](int current) {
        asked = current;
        return answer;
    };
    EXPECT_TRUE(m_view->OnTraceCommand(ID_VIEW_ROW_GAP));
    EXPECT_EQ(asked, 20);
    EXPECT_EQ(m_view->RowGap(), 150000);
    EXPECT_EQ(m_doc->RowGap(), 150000);
    answer.reset(); // Cancel
    m_view->OnTraceCommand(ID_VIEW_ROW_GAP);
    EXPECT_EQ(m_doc->RowGap(), 150000);
    answer = 0;
    m_view->OnTraceCommand(ID_VIEW_ROW_GAP);
    EXPECT_EQ(m_doc->RowGap(), 0);
    CKestrelView::s_rowGapDialogHook = nullptr;
}

TEST_F(GridWindowTest, AsciiShowsSymbolsAndCopyAsTextEscapes) {
    OpenView("asciiport");
    AppendBytes({'O', 'K', '\r', '\n', 0x00, ' ', 0xE9, '\\'});
    m_frame->OnAsciiData();
    m_view->OnTimer();
    const QStringList expected = {QStringLiteral("O   "),      QStringLiteral("K   "),
                                  QStringLiteral("\u240D   "), QStringLiteral("\u240A   "),
                                  QStringLiteral("\u2400   "), QStringLiteral("\u2423   "),
                                  QStringLiteral("E9 "),       QStringLiteral("\\   ")};
    EXPECT_EQ(m_view->GridTexts(), expected);
    m_view->OnSelectAll();
    EXPECT_EQ(m_view->SelectionText(true), QStringLiteral("OK\\r\\n\\x00 \\xE9\\\\"));
    EXPECT_EQ(m_view->SelectionText(false), QStringLiteral("4F 4B 0D 0A 00 20 E9 5C"));

    // The tooltip gives the symbol's meaning and the key to them all.
    const QPoint at = m_view->visualRect(m_view->model()->index(0, 2)).center();
    QHelpEvent help(QEvent::ToolTip, at, m_view->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(m_view->viewport(), &help);
    const QStringList tip = QToolTip::text().split(QLatin1Char('\n'));
    ASSERT_EQ(tip.size(), 3);
    EXPECT_EQ(tip[1], QStringLiteral("\u240D in black: received on this port (0D, CR)"));
    EXPECT_EQ(tip[2], kestrel::ui::AsciiLegendText());
    QToolTip::hideText();
}

TEST_F(GridWindowTest, HexAndAsciiPutsTheCharactersBesideTheirCells) {
    OpenView("sideport");
    AppendBytes({'A', 'B', '\r', 0x7F, 0xF0});
    m_frame->OnAsciiData(); // the entry cells stay hexadecimal beside the characters
    EXPECT_TRUE(m_view->OnTraceCommand(ID_VIEW_HEX_AND_ASCII));
    ASSERT_TRUE(m_view->IsHexAndAscii());
    m_view->OnTimer();
    QAbstractItemModel* model = m_view->model();
    ASSERT_EQ(model->columnCount(), 32);
    const char16_t* hex[] = {u"41 ", u"42 ", u"0D ", u"7F ", u"F0 "};
    const char16_t* chars[] = {u"A", u"B", u"\u240D", u"\u2421", u"F0"};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(model->index(0, k).data().toString(), QString::fromUtf16(hex[k])) << k;
        EXPECT_EQ(model->index(0, 16 + k).data().toString(), QString::fromUtf16(chars[k])) << k;
    }
    EXPECT_EQ(model->index(0, 16 + 5).data().toString(), QString());
    // On the same row, after the last entry column, and narrower than it.
    const QRect lastHex = m_view->visualRect(model->index(0, 15));
    const QRect firstChar = m_view->visualRect(model->index(0, 16));
    EXPECT_EQ(firstChar.top(), lastHex.top());
    EXPECT_GT(firstChar.left(), lastHex.left());
    EXPECT_LT(m_view->columnWidth(16), m_view->columnWidth(0));

    // A drag over the characters selects their entries, which copy as ever.
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, Qt::NoModifier,
                      m_view->visualRect(model->index(0, 17)).center());
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                      m_view->visualRect(model->index(0, 19)).center());
    EXPECT_EQ(m_view->SelectionText(false), "42 0D 7F");
    EXPECT_EQ(m_view->SelectionText(true), "B\\r\\x7F");

    m_view->OnTraceCommand(ID_VIEW_HEX_AND_ASCII);
    EXPECT_EQ(model->columnCount(), 16);
    EXPECT_EQ(model->index(0, 2).data().toString(), QStringLiteral("\u240D   "));
}

TEST_F(GridWindowTest, FindBarTakesItsOwnStripAndShowsTheHitAndAllOfItsStatus) {
    OpenView("findport");
    for (int k = 0; k < 400; ++k) {
        AppendBytes(std::vector<int>(16, k % 200));
    }
    AppendBytes({0xCA, 0xFE});
    m_view->OnTimer();
    m_view->scrollToTop();
    const QRect rowsBefore = m_view->viewport()->geometry();

    // Ctrl+F's work, then keys where the focus is: the bar's text box.
    QApplication::setActiveWindow(m_frame);
    m_view->OnFind();
    ASSERT_EQ(QApplication::focusWidget(), m_view->FindBar()->TextBox());
    Keys(QStringLiteral("CA FE"));
    Key(Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return !m_view->IsSearching(); }));
    ASSERT_EQ(m_view->FindBar()->Status(), QStringLiteral("Found at entry 0x1900"));

    // The bar sits above the column header; the rows start below both.
    const QRect bar = m_view->FindBar()->geometry();
    const QRect header = m_view->horizontalHeader()->geometry();
    const QRect rows = m_view->viewport()->geometry();
    EXPECT_TRUE(m_view->FindBar()->isVisible());
    EXPECT_LE(bar.bottom(), header.top());
    EXPECT_LE(header.bottom(), rows.top());
    EXPECT_FALSE(bar.intersects(rows));
    EXPECT_EQ(rows.top() - rowsBefore.top(), bar.height()) << "the rows gave up the bar's height";
    // The hit is selected and in view.
    EXPECT_EQ(m_view->GetModel()->SelectionFirst(), 0x1900);
    EXPECT_TRUE(m_view->viewport()->rect().contains(
        m_view->visualRect(m_view->GetModel()->IndexOfEntry(0x1900))));

    // The window at its narrowest, with a longer status: still whole (it wraps rather than being
    // cut), and the bar still clear of the rows.
    const auto statusWhole = [&] {
        auto* label = m_view->FindBar()->findChild<QLabel*>(QStringLiteral("FindStatus"));
        return label != nullptr && label->isVisible() &&
               QRect(QPoint(0, 0), m_view->FindBar()->size()).contains(label->geometry()) &&
               label->height() >= label->heightForWidth(label->width());
    };
    EXPECT_TRUE(statusWhole());
    m_view->FindBar()->SetStatus(QStringLiteral("Found at entry 0x1900 (wrapped)"));
    const int narrowest = m_frame->minimumSizeHint().width();
    m_frame->resize(narrowest, 420);
    ASSERT_TRUE(
        WaitFor([&] { return m_frame->width() == std::max(narrowest, m_frame->minimumWidth()); }));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(statusWhole());
    EXPECT_LE(m_view->FindBar()->geometry().bottom(), m_view->horizontalHeader()->geometry().top());
    EXPECT_FALSE(m_view->FindBar()->geometry().intersects(m_view->viewport()->geometry()));

    // Escape closes the bar and gives its strip back to the rows.
    Key(Qt::Key_Escape);
    EXPECT_FALSE(m_view->FindBar()->isVisible());
    EXPECT_TRUE(WaitFor([&] { return m_view->viewport()->geometry().top() == rowsBefore.top(); }));
}

} // namespace
