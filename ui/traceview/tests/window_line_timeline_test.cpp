// The line timeline in port windows on the virtual pair: vnull0's DTR and RTS toggled by hand
// reach vnull1 as DSR, carrier and CTS, which vnull1's strip draws as levels changing at the
// times they arrived; vnull0's strip keeps the levels it set; a click selects the entry nearest
// the moment; a Clear empties the index and the levels are learnt again from the modem boxes.

#include "ui/tests/window_fixture.h"

#include "ui/traceview/LineTimeline.h"
#include "ui/traceview/TraceModel.h"

#include <QCheckBox>
#include <QImage>

#include <algorithm>
#include <string>

namespace {

using kestrel::trace::ArrivalTime;
using kestrel::ui::ELevel;
using kestrel::ui::ELine;

class LineTimelineWindowTest : public WindowTest {
protected:
    // The index of the nth entry (from 0) with this text; -1 when there is none.
    static std::int64_t Find(CKestrelDoc* doc, const std::string& text, int nth = 0) {
        const std::vector<std::string> texts = TraceTexts(doc);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] == text && nth-- == 0) {
                return std::int64_t(i);
            }
        }
        return -1;
    }
    static ArrivalTime TimeOf(CKestrelDoc* doc, std::int64_t entry) {
        kestrel::trace::CTimeMark mark{};
        EXPECT_TRUE(doc->GetArrivalMark(std::uint64_t(entry), &mark)) << entry;
        return mark.timeUs;
    }
    // The level the strip shows for a line at x: where in the line's band the line's own colour
    // is; Unknown when it is not there.
    static ELevel DrawnAt(const QImage& image, CLineTimeline* strip, ELine line, int x,
                          const QColor& colour) {
        const QRect band = strip->LineBand(line);
        bool top = false;
        bool bottom = false;
        for (int y = band.top() - 1; y <= band.bottom() + 1; ++y) {
            if (QColor(image.pixel(x, y)) != colour) {
                continue;
            }
            if (y <= band.top() + 1) {
                top = true;
            } else if (y >= band.bottom() - 1) {
                bottom = true;
            }
        }
        return top == bottom ? ELevel::Unknown : top ? ELevel::High : ELevel::Low;
    }
};

TEST_F(LineTimelineWindowTest, TogglesOnOneEndAreLevelsOnTheOtherAndAClickSelects) {
    CChildFrame* near = OpenWindow("vnull0");
    CChildFrame* far = OpenWindow("vnull1");
    Connect(far);
    Connect(near);
    CKestrelDoc* farDoc = far->GetDocument();
    // vnull0 raised DTR and RTS when it connected: vnull1 saw DSR, carrier and CTS come up.
    ASSERT_TRUE(WaitFor([&] { return Find(farDoc, "<DSR>") >= 0 && Find(farDoc, "<CTS>") >= 0; }));
    EXPECT_FALSE(far->IsLineTimeline());
    EXPECT_FALSE(far->GetLineTimeline()->isVisible());
    far->OnLineTimeline();
    near->OnLineTimeline();
    ASSERT_TRUE(far->IsLineTimeline());
    EXPECT_TRUE(far->GetLineTimeline()->isVisible());

    // DTR down, RTS down, DTR up again, a while apart.
    QTest::qWait(200);
    PortSettingsBar* bar = Bar(near);
    bar->DtrBox()->click();
    ASSERT_TRUE(WaitFor([&] { return Find(farDoc, "<dsr>") >= 0; }));
    QTest::qWait(200);
    bar->RtsBox()->click();
    ASSERT_TRUE(WaitFor([&] { return Find(farDoc, "<cts>") >= 0; }));
    QTest::qWait(200);
    bar->DtrBox()->click();
    ASSERT_TRUE(WaitFor([&] { return Find(farDoc, "<DSR>", 1) >= 0; }));
    QTest::qWait(200);
    // The grid takes the entries in on its tick, and the strip's index with it.
    CLineTimeline* strip = far->GetLineTimeline();
    ASSERT_TRUE(WaitFor([&] {
        return strip->Index().Taken() == farDoc->GetTraceCount() &&
               far->GetView()->LastShown() + 1 == std::int64_t(farDoc->GetTraceCount());
    }));

    const ArrivalTime dsrUp = TimeOf(farDoc, Find(farDoc, "<DSR>"));
    const ArrivalTime ctsUp = TimeOf(farDoc, Find(farDoc, "<CTS>"));
    const std::int64_t ctsDownEntry = Find(farDoc, "<cts>");
    const ArrivalTime dsrDown = TimeOf(farDoc, Find(farDoc, "<dsr>"));
    const ArrivalTime ctsDown = TimeOf(farDoc, ctsDownEntry);
    const ArrivalTime dsrUpAgain = TimeOf(farDoc, Find(farDoc, "<DSR>", 1));
    ASSERT_LT(dsrDown, ctsDown);
    ASSERT_LT(ctsDown, dsrUpAgain);

    const kestrel::ui::CLineTimelineIndex& index = strip->Index();
    EXPECT_EQ(index.LevelAt(kestrel::ui::kLineDsr, dsrDown - 1), ELevel::High);
    EXPECT_EQ(index.LevelAt(kestrel::ui::kLineDsr, dsrDown), ELevel::Low);
    EXPECT_EQ(index.LevelAt(kestrel::ui::kLineRlsd, dsrDown), ELevel::Low);
    EXPECT_EQ(index.LevelAt(kestrel::ui::kLineDsr, dsrUpAgain), ELevel::High);
    EXPECT_EQ(index.LevelAt(kestrel::ui::kLineCts, ctsDown - 1), ELevel::High);
    EXPECT_EQ(index.LevelAt(kestrel::ui::kLineCts, ctsDown), ELevel::Low);
    EXPECT_EQ(index.LevelAt(kestrel::ui::kLineRi, ctsDown), ELevel::Low);

    // The strip spans the rows shown and draws the levels where they were.
    ArrivalTime t0 = 0;
    ArrivalTime t1 = 0;
    ASSERT_TRUE(strip->Span(&t0, &t1));
    EXPECT_LE(t0, std::min(dsrUp, ctsUp));
    EXPECT_GT(t1, dsrUpAgain);
    const QImage image = strip->grab().toImage();
    const QColor green(0x1B, 0x86, 0x3C);
    const auto drawn = [&](ELine line, ArrivalTime a, ArrivalTime b) {
        return DrawnAt(image, strip, line, strip->XOfTime(a + (b - a) / 2), green);
    };
    EXPECT_EQ(drawn(kestrel::ui::kLineDsr, dsrUp, dsrDown), ELevel::High);
    EXPECT_EQ(drawn(kestrel::ui::kLineDsr, dsrDown, dsrUpAgain), ELevel::Low);
    EXPECT_EQ(drawn(kestrel::ui::kLineDsr, dsrUpAgain, t1), ELevel::High);
    EXPECT_EQ(drawn(kestrel::ui::kLineCts, ctsUp, ctsDown), ELevel::High);
    EXPECT_EQ(drawn(kestrel::ui::kLineCts, ctsDown, t1), ELevel::Low);

    // vnull0's own strip has DTR and RTS as its window set them, each from the click that set
    // it, which came before the far end saw the line move.
    const kestrel::ui::CLineTimelineIndex& nearIndex = near->GetLineTimeline()->Index();
    EXPECT_EQ(nearIndex.LevelAt(kestrel::ui::kLineDtr, dsrUp + (dsrDown - dsrUp) / 2),
              ELevel::High);
    EXPECT_EQ(nearIndex.LevelAt(kestrel::ui::kLineDtr, dsrDown), ELevel::Low);
    EXPECT_EQ(nearIndex.LevelAt(kestrel::ui::kLineDtr, dsrUpAgain), ELevel::High);
    EXPECT_EQ(nearIndex.LevelAt(kestrel::ui::kLineRts, ctsDown), ELevel::Low);

    // A click at the moment RTS went down selects the entry that told it.
    far->GetView()->SelectEntries(0, 0);
    const QRect band = strip->LineBand(kestrel::ui::kLineCts);
    QTest::mouseClick(strip, Qt::LeftButton, Qt::NoModifier,
                      QPoint(strip->XOfTime(ctsDown), band.center().y()));
    EXPECT_EQ(far->GetView()->GetModel()->SelectionFirst(), ctsDownEntry);
    EXPECT_EQ(far->GetView()->GetModel()->SelectionLast(), ctsDownEntry);
    // With times shown the rows follow the arrival gaps; a click still finds its entry.
    far->GetView()->SetShowTimes(true);
    const std::int64_t dsrDownEntry = Find(farDoc, "<dsr>");
    QTest::mouseClick(strip, Qt::LeftButton, Qt::NoModifier,
                      QPoint(strip->XOfTime(dsrDown), band.center().y()));
    EXPECT_EQ(far->GetView()->GetModel()->SelectionFirst(), dsrDownEntry);

    // Clear empties the index; the levels are learnt again from what the modem boxes show.
    Bar(far)->ClearButton()->click();
    EXPECT_EQ(strip->Index().Taken(), 0u);
    EXPECT_EQ(strip->Index().LevelAt(kestrel::ui::kLineDsr, kestrel::trace::NowArrivalTime()),
              ELevel::Unknown);
    EXPECT_TRUE(WaitFor([&] {
        const ArrivalTime now = kestrel::trace::NowArrivalTime();
        return strip->Index().LevelAt(kestrel::ui::kLineDsr, now) == ELevel::High &&
               strip->Index().LevelAt(kestrel::ui::kLineCts, now) == ELevel::Low;
    }));

    // Off again.
    far->OnLineTimeline();
    EXPECT_FALSE(far->IsLineTimeline());
    EXPECT_FALSE(strip->isVisible());
}

} // namespace
