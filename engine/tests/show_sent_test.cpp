// Show Sent: the user's own bytes entered in the port's trace as they are written, between the
// received ones in the order things happened, each with its arrival time, and in the saved
// report; bytes passed on from a linked port are not entered twice; switched off, the trace and
// the report hold what they always did.

#include "engine/tests/reader_harness.h"
#include "tests/support/TempDir.h"
#include "trace/TraceReport.h"

#include <fstream>
#include <iterator>

namespace kestrel::test {
namespace {

class ShowSentTest : public CVnullTest {
protected:
    // The report of the document's trace below its column header; empty when it was not saved.
    std::string ReportBody(CKestrelDoc* doc, bool withTimes) {
        const std::string path = m_dir.Entry(withTimes ? "timed.txt" : "plain.txt");
        if (!doc->OnSaveDocument(path, withTimes)) {
            return {};
        }
        std::ifstream in(path, std::ios::binary);
        const std::string report{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
        const std::string_view header = kestrel::trace::ReportColumnHeader();
        const std::size_t at = report.find(header);
        return at == std::string::npos ? std::string() : report.substr(at + header.size());
    }
    static void Send(CKestrelDoc* doc, std::vector<BYTE> bytes) {
        ASSERT_TRUE(doc->QueueSendBytes(bytes.data(), bytes.size()));
    }

    CTempDir m_dir{"kestrel-sent"};
};

TEST_F(ShowSentTest, SentAndReceivedInterleaveWithTimesAndReachTheReport) {
    CVnullPeer far(1);
    CKestrelDoc* doc = OpenDoc("vnull0");
    EXPECT_FALSE(doc->ShowSent()) << "off by default";
    doc->SetShowSent(true);

    // A conversation: two bytes sent, one answered, one more sent.
    Send(doc, {0x41, 0x42});
    ASSERT_EQ(far.Read(2), (std::vector<BYTE>{0x41, 0x42}));
    ASSERT_TRUE(WaitForEntries(doc, 2));
    far.Write({0x43});
    ASSERT_TRUE(WaitForEntries(doc, 3));
    Send(doc, {0x44});
    ASSERT_EQ(far.Read(1), std::vector<BYTE>{0x44});
    ASSERT_TRUE(WaitForEntries(doc, 4));

    // A byte passed on from a linked port is entered once, when it is queued, not again when it
    // is written: the next sent byte follows it directly.
    CPty& source = NewPty();
    CKestrelDoc* linked = OpenDoc(source.Path());
    Link(linked, doc);
    const BYTE passed = 0x55;
    ASSERT_EQ(write(source.Master(), &passed, 1), 1);
    ASSERT_EQ(far.Read(1), std::vector<BYTE>{0x55});
    ASSERT_TRUE(WaitForEntries(doc, 5));
    Send(doc, {0x46});
    ASSERT_EQ(far.Read(1), std::vector<BYTE>{0x46});
    ASSERT_TRUE(WaitForEntries(doc, 6));
    const Texts expected = {"(41) ", "(42) ", "43 ", "(44) ", "(55) ", "(46) "};
    EXPECT_EQ(Entries(doc), expected);

    // Each write and each read has its own time, in the order they happened.
    kestrel::trace::ArrivalTime last = 0;
    for (const std::uint64_t first : {0, 2, 3, 4, 5}) {
        SCOPED_TRACE(first);
        kestrel::trace::CTimeMark mark{};
        ASSERT_TRUE(doc->GetArrivalMark(first, &mark));
        EXPECT_EQ(mark.first, first);
        EXPECT_GT(mark.timeUs, last);
        last = mark.timeUs;
    }

    // The report gives every entry a blank of its own after its text.
    const std::string line = "(41)  (42)  43  (44)  (55)  (46)  \r\n";
    EXPECT_EQ(ReportBody(doc, false), line);
    kestrel::trace::CTimeMark first{};
    ASSERT_TRUE(doc->GetArrivalMark(0, &first));
    EXPECT_EQ(ReportBody(doc, true),
              "[" + kestrel::trace::FormatArrivalTime(first.timeUs, 6) + "]\r\n" + line);
}

TEST_F(ShowSentTest, OffTheTraceAndTheReportHoldOnlyWhatCameIn) {
    CVnullPeer far(1);
    CKestrelDoc* doc = OpenDoc("vnull0");
    Send(doc, {0x41, 0x42});
    ASSERT_EQ(far.Read(2), (std::vector<BYTE>{0x41, 0x42}));
    far.Write({0x43});
    ASSERT_TRUE(WaitForEntries(doc, 1));
    Send(doc, {0x44});
    ASSERT_EQ(far.Read(1), std::vector<BYTE>{0x44});
    far.Write({0x45});
    ASSERT_TRUE(WaitForEntries(doc, 2));
    EXPECT_EQ(Entries(doc), (Texts{"43 ", "45 "}));
    EXPECT_EQ(ReportBody(doc, false), "43  45  \r\n");
}

} // namespace
} // namespace kestrel::test
