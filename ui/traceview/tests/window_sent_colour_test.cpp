// Sent and passed-on entries in the grid: drawn in a colour of their own while received entries
// and line events stay in the text colour, with the meaning in the cell's tooltip.

#include "ui/tests/window_fixture.h"

#include "ui/traceview/TraceModel.h"

#include <QHelpEvent>
#include <QImage>
#include <QToolTip>

namespace {

using namespace kestrel::trace;
using kestrel::ui::EntryLegendText;

// Each test starts from a view opened on the port "colourport" by the base fixture's setup.
class TraceSentColourTest : public ViewWindowTest {
protected:
    void SetUp() override {
        ViewWindowTest::SetUp();
        OpenView("colourport");
    }
    // How many pixels of a cell are clearly blue, and how many are dark and grey (text in black).
    struct SInk {
        int blue = 0;
        int black = 0;
    };
    // Scans every pixel of the cell's visual rectangle in a grabbed viewport image. A pixel counts
    // as blue when its blue channel exceeds red by more than 60. It counts as black when it is
    // dark (value under 100) and roughly neutral (blue and red within 30). For example, (0,0,255)
    // is blue, (40,40,40) is black, and a light grey (150,150,150) counts as neither.
    SInk InkOf(const QImage& image, int row, int column) const {
        const QRect cell = m_view->visualRect(m_view->model()->index(row, column));
        SInk ink;
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            for (int x = cell.left(); x <= cell.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Blue is tested first, so a dark bluish pixel is counted only as blue and never
                // as black.
                if (c.blue() - c.red() > 60) {
                    ++ink.blue;
                } else if (c.value() < 100 && std::abs(c.blue() - c.red()) < 30) {
                    ++ink.black;
                }
            }
        }
        return ink;
    }
};

TEST_F(TraceSentColourTest, PassedOnEntriesAreBlueAndTheTooltipSaysWhy) {
    // The five entries fill columns 0 to 4 of row 0, in this order.
    const TraceCode codes[] = {ReceivedByte(0x41), ForwardedByte(0x41), kCtsOn, kRtsOn,
                               kBrkForwarded};
    m_doc->AppendTraceCodes(codes, std::size(codes));
    m_view->OnTimer();
    // Waits until the model reports 16 columns, so the row is laid out before the viewport is
    // grabbed.
    ASSERT_TRUE(WaitFor([&] { return m_view->model()->columnCount() == 16; }));
    const QImage image = m_view->viewport()->grab().toImage();
    // Matches the codes array column by column: the received byte and the CTS event stay in the
    // text colour, and the other three are blue.
    const bool blue[] = {false, true, false, true, true};
    for (int column = 0; column < int(std::size(codes)); ++column) {
        SCOPED_TRACE(column);
        const SInk ink = InkOf(image, 0, column);
        if (blue[column]) {
            // A blue cell must hold no black ink at all, so its text is drawn in blue alone.
            EXPECT_GT(ink.blue, 5);
            EXPECT_EQ(ink.black, 0);
        } else {
            EXPECT_EQ(ink.blue, 0);
            EXPECT_GT(ink.black, 5);
        }
    }

    // The tooltip: the entry's place, then what its colour means.
    const QRect cell = m_view->visualRect(m_view->model()->index(0, 1));
    // Aims the tooltip at column 1, the forwarded byte, with the global position mapped from the
    // viewport.
    QHelpEvent help(QEvent::ToolTip, cell.center(), m_view->viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(m_view->viewport(), &help);
    EXPECT_EQ(QToolTip::text(),
              m_view->PlaceText(1) + QStringLiteral("\n(41) in blue: sent or passed on from a "
                                                    "linked port"));
    // Hides the tooltip so its text does not carry over into the next test.
    QToolTip::hideText();
}

TEST(TraceSentColourLegend, NamesTheColourAndTheMeaningInTheShownForm) {
    const struct {
        TraceCode code;
        bool ascii;
        const char* legend;
    } cases[] = {
        {ForwardedByte(0x41), false, "(41) in blue: sent or passed on from a linked port"},
        {ForwardedByte(0x41), true, "(41) in blue: sent or passed on from a linked port"},
        {kDtrOff, false, "(dtr) in blue: sent or passed on from a linked port"},
        {ReceivedByte(0x41), false, "41 in black: received on this port"},
        {ReceivedByte(0x41), true, "A in black: received on this port"},
        {ReceivedByte(0x00), false, "00 in black: received on this port"},
        {ReceivedByte(0x00), true, "\u2400 in black: received on this port (00, NUL)"},
        {ReceivedByte(0x0D), true, "\u240D in black: received on this port (0D, CR)"},
        {ReceivedByte(0x20), true, "\u2423 in black: received on this port (20, blank)"},
        {ReceivedByte(0xE9), true, "E9 in grey: received on this port (a byte above 7F)"},
        {kMarkLost, false, "<LOST> in black: marker on this port, not a received byte"},
        {kCtsOn, true, "<CTS> in black: line event on this port"},
        {kCodeEnd, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EntryLegendText(c.code, c.ascii), QString::fromUtf8(c.legend));
    }
}

} // namespace
