// Place and time in the grid, select and copy, find: the row offsets (and past 4 Gi entries), the
// pointer's text, Show Times, copying as hexadecimal pairs and as text, and the search of the
// whole trace across reads.

#include "ui/tests/window_fixture.h"

#include "ui/traceview/FindBar.h"
#include "ui/traceview/TraceModel.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include <cstdlib>
#include <ctime>

namespace {

using namespace kestrel::trace;

std::vector<TraceCode> Received(std::initializer_list<int> bytes) {
    std::vector<TraceCode> codes;
    for (int b : bytes) {
        codes.push_back(ReceivedByte(std::uint8_t(b)));
    }
    return codes;
}

class TraceViewTest : public ViewWindowTest {
protected:
    void SetUp() override {
        ViewWindowTest::SetUp();
        OpenView("traceport");
    }
    // One append is one read with a time of its own.
    void Read(const std::vector<TraceCode>& codes) {
        m_doc->AppendTraceCodes(codes.data(), codes.size());
    }
    bool Find(const QString& text, bool asText, bool forward = true) {
        m_view->OnFind();
        m_view->FindBar()->ModeList()->setCurrentIndex(asText ? 1 : 0);
        m_view->FindBar()->TextBox()->setText(text);
        m_view->OnFindNext(forward);
        return WaitFor([&] { return !m_view->IsSearching(); });
    }
    QString Status() const { return m_view->FindBar()->Status(); }
    std::pair<std::int64_t, std::int64_t> Selection() const {
        return {m_view->GetModel()->SelectionFirst(), m_view->GetModel()->SelectionLast()};
    }
};

TEST_F(TraceViewTest, RowsShowOffsetsAndWithShowTimesTheTimeOfTheirFirstEntry) {
    Read(Received({0x41, 0x42, 0x43}));
    Read(std::vector<TraceCode>(20, ReceivedByte(0x44))); // starts in row 0, runs into row 1
    Read(std::vector<TraceCode>(20, ReceivedByte(0x45))); // starts in row 1, runs into row 2
    m_view->OnTimer();
    QAbstractItemModel* model = m_view->model();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->headerData(0, Qt::Vertical).toString(), "00000000");
    EXPECT_EQ(model->headerData(2, Qt::Vertical).toString(), "00000020");
    EXPECT_FALSE(m_view->IsShowTimes());

    // Whole rows of 16 (a gap of 0), whatever the reads' times: each row shows the arrival time
    // of its own first entry, which arrived with a read that started in an earlier row.
    m_view->SetRowGap(0);
    m_view->OnShowTimes();
    ASSERT_TRUE(m_view->IsShowTimes());
    ASSERT_EQ(model->rowCount(), 3);
    CTimeMark mark{};
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const QString header = model->headerData(row, Qt::Vertical).toString();
        const QString offset = QStringLiteral("%1").arg(row * 16, 8, 16, QLatin1Char('0'));
        ASSERT_TRUE(m_doc->GetArrivalMark(std::uint64_t(row) * 16, &mark));
        const std::string time = FormatArrivalTime(mark.timeUs, 3).substr(11);
        EXPECT_EQ(header, offset + QStringLiteral("  ") + QString::fromStdString(time));
    }
    // The header is wide enough for the offset and the time.
    EXPECT_GE(m_view->verticalHeader()->width(),
              m_view->verticalHeader()->fontMetrics().horizontalAdvance(
                  model->headerData(0, Qt::Vertical).toString()));

    // The pointer's text: index in decimal and hexadecimal, local date and time to the ms.
    ASSERT_TRUE(m_doc->GetArrivalMark(17, &mark));
    EXPECT_EQ(m_view->PlaceText(17), QStringLiteral("Entry 17 (0x11), arrived ") +
                                         QString::fromStdString(FormatArrivalTime(mark.timeUs, 3)));
    const QRect cell = m_view->visualRect(model->index(1, 1));
    EXPECT_EQ(m_view->EntryAt(cell.center()), 17);
    EXPECT_EQ(m_view->EntryAt(m_view->visualRect(model->index(2, 15)).center()), -1)
        << "an empty cell after the last entry";
}

// Past 2^32 entries the model's rows, offsets and cells are those of the trace's end.
class CHugeSource : public CTraceSource {
public:
    static constexpr std::uint64_t kCount = (std::uint64_t{1} << 32) + 3;
    std::uint64_t Count() override { return kCount; }
    std::size_t Copy(std::uint64_t first, std::size_t count, TraceCode* out) override {
        const std::size_t n =
            first >= kCount ? 0 : std::size_t(std::min<std::uint64_t>(count, kCount - first));
        for (std::size_t k = 0; k < n; ++k) {
            out[k] = ReceivedByte(std::uint8_t(first + k));
        }
        return n;
    }
};

TEST(TraceModelTest, CountsPastFourGigaEntries) {
    CHugeSource source;
    kestrel::ui::CTraceModel model(&source);
    model.ShowEntries(std::int64_t(CHugeSource::kCount));
    const int last = (1 << 28);
    ASSERT_EQ(model.rowCount(), last + 1);
    EXPECT_EQ(model.headerData(last, Qt::Vertical).toString(), "100000000");
    EXPECT_EQ(model.index(last, 2).data().toString(), "02 ");
    EXPECT_EQ(model.index(last, 3).data().toString(), QString());
    EXPECT_EQ(model.index(last - 1, 15).data().toString(), "FF ");
}

TEST(TraceCopyTest, HexPairsAndText) {
    const std::vector<TraceCode> codes = {ReceivedByte(0x41),  ReceivedByte(0x42),
                                          ReceivedByte(0x0D),  kCtsOn,
                                          ForwardedByte(0x7F), kRtsOff,
                                          ReceivedByte(0xE9),  ReceivedByte(0x00),
                                          ReceivedByte(0x20)};
    EXPECT_EQ(kestrel::ui::EntriesAsHexPairs(codes.data(), 3), "41 42 0D");
    EXPECT_EQ(kestrel::ui::EntriesAsHexPairs(codes.data(), codes.size()),
              "41 42 0D <CTS> 7F (rts) E9 00 20");
    EXPECT_EQ(kestrel::ui::EntriesAsText(codes.data(), codes.size()),
              QStringLiteral("AB\\r<CTS>\\x7F(rts)\\xE9\\x00 "));
    EXPECT_EQ(kestrel::ui::EntriesAsHexPairs(codes.data(), 0), QString());
}

TEST_F(TraceViewTest, SelectAndCopy) {
    Read(Received({0x30, 0x41, 0x42, 0x0D}));
    Read(std::vector<TraceCode>{kBrk, kBrk});
    Read(Received({0x43}));
    m_view->OnTimer();
    QApplication::clipboard()->setText(QStringLiteral("before"));
    m_view->OnEditCopy(false); // nothing selected: the clipboard is left alone
    EXPECT_EQ(QApplication::clipboard()->text(), "before");

    // Click on entry 1, shift-click on entry 6: the run between, in either direction.
    const auto click = [&](int entry, Qt::KeyboardModifiers modifiers) {
        const QPoint at = m_view->visualRect(m_view->model()->index(0, entry)).center();
        QTest::mouseClick(m_view->viewport(), Qt::LeftButton, modifiers, at);
    };
    click(6, Qt::NoModifier);
    click(1, Qt::ShiftModifier);
    EXPECT_EQ(Selection(), std::make_pair(std::int64_t(1), std::int64_t(6)));
    m_view->OnEditCopy(false);
    EXPECT_EQ(QApplication::clipboard()->text(), "41 42 0D <BRK> <BRK> 43");
    m_view->OnEditCopy(true);
    EXPECT_EQ(QApplication::clipboard()->text(), "AB\\r<BRK><BRK>C");

    // Drag from entry 2 to 3.
    const QPoint from = m_view->visualRect(m_view->model()->index(0, 2)).center();
    const QPoint to = m_view->visualRect(m_view->model()->index(0, 3)).center();
    QTest::mousePress(m_view->viewport(), Qt::LeftButton, Qt::NoModifier, from);
    QMouseEvent move(QEvent::MouseMove, to, m_view->viewport()->mapToGlobal(to), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_view->viewport(), &move);
    QTest::mouseRelease(m_view->viewport(), Qt::LeftButton, Qt::NoModifier, to);
    m_view->OnEditCopy(false);
    EXPECT_EQ(QApplication::clipboard()->text(), "42 0D");

    m_view->OnSelectAll();
    m_view->OnEditCopy(false);
    EXPECT_EQ(QApplication::clipboard()->text(), "30 41 42 0D <BRK> <BRK> 43");
}

TEST_F(TraceViewTest, FindsSequencesAcrossReadsButNotAcrossLineEvents) {
    // Reads: "xAB" | "CDx" | <CTS> | "AB" <CTS> "CD" ... and entries the grid has not shown yet.
    Read(Received({0x78, 0x41, 0x42}));
    Read(Received({0x43, 0x44, 0x78}));
    Read(std::vector<TraceCode>{kCtsOn});
    Read(Received({0x41, 0x42}));
    Read(std::vector<TraceCode>{kCtsOff});
    Read(Received({0x43, 0x44}));
    m_view->OnTimer();
    Read(std::vector<TraceCode>(40, ReceivedByte(0x00)));
    Read(Received({0x41, 0x42, 0x43, 0x44})); // at 52, not shown until the search finds it

    ASSERT_TRUE(Find(QStringLiteral("41 42 43 44"), false));
    EXPECT_EQ(Selection(), std::make_pair(std::int64_t(1), std::int64_t(4))) << "across two reads";
    EXPECT_EQ(Status(), "Found at entry 0x1");
    ASSERT_TRUE(Find(QStringLiteral("ABCD"), true));
    EXPECT_EQ(Selection(), std::make_pair(std::int64_t(52), std::int64_t(55)))
        << "the second match is across line events: skipped";
    EXPECT_EQ(m_view->LastShown(), 55) << "the grid took in the entries the match is among";
    ASSERT_TRUE(Find(QStringLiteral("ABCD"), true));
    EXPECT_EQ(Selection(), std::make_pair(std::int64_t(1), std::int64_t(4)));
    EXPECT_EQ(Status(), "Found at entry 0x1 (wrapped)");
    ASSERT_TRUE(Find(QStringLiteral("ABCD"), true, false));
    EXPECT_EQ(Selection(), std::make_pair(std::int64_t(52), std::int64_t(55)));
    ASSERT_TRUE(Find(QStringLiteral("44 78 41"), false));
    EXPECT_EQ(Status(), "Not found");
    ASSERT_TRUE(Find(QStringLiteral("4"), false));
    EXPECT_EQ(Status(), "Invalid HEX string");
}

} // namespace
