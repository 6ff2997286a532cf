// Markers and rows whose time belongs to their bytes: with markers on, connecting, disconnecting,
// losing the port, reconnecting after the loss and clearing a linked source leave marker entries,
// which the report with times writes and the plain report leaves out; with a row gap, bursts apart
// in time each get a row and a time line of their own, in the saved report and the recording.

#include "engine/tests/reader_harness.h"
#include "tests/support/TempDir.h"
#include "trace/ReportReader.h"
#include "trace/RowLayout.h"
#include "trace/TraceReport.h"

#include <fstream>
#include <iterator>

namespace kestrel::test {
namespace {

using kestrel::trace::ArrivalTime;
using kestrel::trace::CTimeMark;
using kestrel::trace::FormatArrivalTime;

class TraceMarkersTest : public CVnullTest {
protected:
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The report as saved now; empty when it was not saved.
    std::string Save(CKestrelDoc* doc, bool withTimes) {
        const std::string path = m_dir.Entry(withTimes ? "timed.txt" : "plain.txt");
        return doc->OnSaveDocument(path, withTimes) ? ReadFile(path) : std::string();
    }
    // What follows the column header.
    static std::string Body(const std::string& report) {
        const std::string_view header = kestrel::trace::ReportColumnHeader();
        const std::size_t at = report.find(header);
        return at == std::string::npos ? std::string() : report.substr(at + header.size());
    }
    static std::string TimeLine(CKestrelDoc* doc, std::uint64_t entry) {
        CTimeMark mark{};
        EXPECT_TRUE(doc->GetArrivalMark(entry, &mark));
        EXPECT_EQ(mark.first, entry) << "a read starts at " << entry;
        return "[" + FormatArrivalTime(mark.timeUs, 6) + "]\r\n";
    }
    // Connects doc with these settings, and sets the far end to the same, so that what it sends
    // arrives whole.
    static void Connect(CKestrelDoc* doc, CVnullPeer& peer, DWORD baud, BYTE bits, BYTE parity,
                        BYTE stopBits) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(peer.Handle(), &dcb));
        dcb.BaudRate = baud;
        dcb.ByteSize = bits;
        dcb.Parity = parity;
        dcb.StopBits = stopBits;
        ASSERT_TRUE(SetCommState(peer.Handle(), &dcb));
        doc->m_port.baudRate = baud;
        doc->m_port.byteSize = bits;
        doc->m_port.parity = parity;
        doc->m_port.stopBits = stopBits;
        ASSERT_NE(doc->OpenPort(), nullptr);
        WaitForEventMask(doc);
    }

    CTempDir m_dir{"kestrel-markers"};
};

TEST_F(TraceMarkersTest, ConnectionsLeaveMarkersThatOnlyTheReportWithTimesWrites) {
    CVnullPeer peer(1);
    CKestrelDoc* doc = NewDoc("vnull0");
    EXPECT_FALSE(doc->TraceMarkers()) << "off until the window turns them on";
    doc->SetTraceMarkers(true);

    Connect(doc, peer, 115200, 8, NOPARITY, ONESTOPBIT);
    peer.Write({0x41});
    ASSERT_TRUE(WaitForEntries(doc, 2));
    // The reader's report of a lost device, as it posts it.
    CKestrelDoc::PostPortLost(doc, doc->m_nConnection);
    m_host.RunPosted();
    ASSERT_FALSE(doc->IsConnected());
    Connect(doc, peer, 9600, 7, EVENPARITY, TWOSTOPBITS);
    peer.Write({0x42});
    ASSERT_TRUE(WaitForEntries(doc, 5));
    ASSERT_TRUE(doc->ClosePort());
    Connect(doc, peer, 9600, 7, EVENPARITY, TWOSTOPBITS);
    const Texts expected = {"<CONNECTED 115200 8N1>", "41 ", "<LOST>",
                            "<RECONNECTED 9600 7E2>", "42 ", "<DISCONNECTED>",
                            "<CONNECTED 9600 7E2>"};
    EXPECT_EQ(Entries(doc), expected);

    // The plain report is what it always was: no markers, the bytes 16 to a row.
    EXPECT_EQ(Body(Save(doc, false)), "41  42  \r\n");
    // With times every marker stands in its place, each with a time of its own.
    const std::string timed = Save(doc, true);
    EXPECT_EQ(Body(timed), TimeLine(doc, 0) +
                               "<CONNECTED 115200 8N1> 41  <LOST> <RECONNECTED 9600 7E2> 42  "
                               "<DISCONNECTED> <CONNECTED 9600 7E2> \r\n");
    for (std::uint64_t entry = 0; entry < expected.size(); ++entry) {
        CTimeMark mark{};
        ASSERT_TRUE(doc->GetArrivalMark(entry, &mark));
        EXPECT_EQ(mark.first, entry);
    }

    // Read back, the markers come with their details, and the report writes again the same.
    kestrel::trace::CTraceStore read;
    kestrel::trace::CReportReader reader(read);
    reader.Feed(timed);
    reader.End();
    EXPECT_EQ(reader.SkippedLines(), 0u);
    std::vector<kestrel::trace::CTraceMarker> markers;
    read.CopyMarkers(0, read.Count(), &markers);
    ASSERT_EQ(markers.size(), 5u);
    EXPECT_EQ(markers[3].code, kestrel::trace::kMarkDisconnected);
    EXPECT_EQ(markers[4].detail, "9600 7E2");
}

TEST_F(TraceMarkersTest, AClearOfALinkedSourceIsMarkedInItsTarget) {
    CVnullPeer peer(1);
    const auto [source, target, targetPty] = OpenVnullLinkedToPty();
    target->SetTraceMarkers(true);
    peer.Write({0x31, 0x32});
    ASSERT_TRUE(WaitForEntries(target, 2));
    source->ClearTrace();
    EXPECT_EQ(source->GetTraceCount(), 0u);
    EXPECT_EQ(Entries(target), (Texts{"(31) ", "(32) ", "<SOURCE CLEARED vnull0>"}));
    // A target with markers off keeps only what was passed on.
    target->SetTraceMarkers(false);
    source->ClearTrace();
    EXPECT_EQ(target->GetTraceCount(), 3u);
}

// Bursts of 10 bytes 150 ms apart, then aligned 16-byte bursts: with the gap rule, one row and one
// time line per burst, the time of its first byte, in the report and the recording with times;
// the plain report keeps whole rows of 16.
TEST_F(TraceMarkersTest, EachBurstHasItsRowAndItsTime) {
    CVnullPeer peer(1);
    CKestrelDoc* doc = OpenDoc("vnull0");
    doc->SetRowGap(kestrel::trace::kDefaultRowGapUs);
    const std::string recording = m_dir.Entry("recording.txt");
    ASSERT_TRUE(doc->StartRecording(recording, true));

    std::string rows;
    std::string plain;
    std::string plainRow;
    const auto burst = [&](std::size_t size, BYTE first) {
        const std::uint64_t start = doc->GetTraceCount();
        std::vector<BYTE> bytes(size);
        std::string row;
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = BYTE(first + i);
            char cell[8];
            std::snprintf(cell, sizeof cell, "%02X  ", bytes[i]);
            row += cell;
            plainRow += cell;
            if (plainRow.size() == 64) {
                plain += plainRow + "\r\n";
                plainRow.clear();
            }
        }
        peer.Write(bytes);
        ASSERT_TRUE(WaitForEntries(doc, DWORD(start + size)));
        rows += TimeLine(doc, start) + row + "\r\n";
        // The next burst comes well after the gap.
        std::this_thread::sleep_for(150ms);
    };
    for (int b = 0; b < 8; ++b) {
        burst(10, BYTE(0x10 * b));
    }
    for (int b = 0; b < 3; ++b) {
        burst(16, BYTE(0x80 + 0x10 * b));
    }
    if (!plainRow.empty()) {
        plain += plainRow + "\r\n";
    }
    const std::string timed = Save(doc, true);
    EXPECT_NE(timed.find("\r\n\r\nRow gap: 20 ms\r\n\r\n00  01"), std::string::npos);
    EXPECT_EQ(Body(timed), rows);
    EXPECT_EQ(Body(Save(doc, false)), plain);
    doc->StopRecording();
    EXPECT_EQ(Body(ReadFile(recording)), rows);
}

} // namespace
} // namespace kestrel::test
