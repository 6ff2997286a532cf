// The report window on its own: reports written by the engine's own writer (plain and with times,
// hexadecimal and ASCII) open into its grid and save again to the same bytes; damaged lines are
// counted in one notice; a recording still being written is followed, and a file replaced at its
// path read again; a file that cannot be opened gives a message and no window.

#include "ui/tests/window_fixture.h"

#include "engine/DocTraceSource.h"
#include "tests/support/TempDir.h"
#include "trace/ReportFile.h"
#include "trace/TraceReport.h"
#include "trace/tests/StoreSource.h"
#include "ui/mainframe/MainFrm.h"
#include "ui/reportwindow/ReportFrm.h"
#include "ui/traceview/TraceModel.h"

#include <QPointer>
#include <QPrinter>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace kestrel::trace;

constexpr ArrivalTime kStart = 1'086'617'039'000'000; // 2004-06-07 14:03:59 UTC
constexpr ArrivalTime kMs = 1000;

std::tm HeadingTime() {
    std::tm tm{};
    tm.tm_year = 2004 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 7;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 59;
    return tm;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

struct CFormat {
    const char* name;
    bool ascii;
    bool withTimes;
};

class ReportWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_FALSE(m_dir.Path().empty());
        FillKnownTrace();
    }
    void TearDown() override {
        for (const QPointer<CReportFrame>& frame : m_reports) {
            if (frame) {
                frame->close();
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        CReportFrame::s_saveAsDialogHook = nullptr;
        CReportFrame::s_printDialogHook = nullptr;
        WindowTest::TearDown();
    }

    // Bursts of ten bytes 150 ms apart (text, CR LF, a zero byte, bytes above 0x7F), a run that
    // fills rows, line events, and markers of a connection.
    void FillKnownTrace() {
        ArrivalTime time = kStart;
        m_store.AppendMarker(kMarkConnected, "115200 8N1", time);
        for (int burst = 0; burst < 8; ++burst) {
            time += 150 * kMs;
            std::vector<TraceCode> codes;
            for (int i = 0; i < 8; ++i) {
                codes.push_back(ReceivedByte(std::uint8_t(0x41 + burst * 3 + i)));
            }
            codes.push_back(ReceivedByte(burst % 3 == 0 ? 0x00 : 0x0D));
            codes.push_back(ReceivedByte(burst % 2 == 0 ? 0x0A : 0xE9));
            m_store.Append(codes.data(), codes.size(), time);
        }
        time += 5 * kMs;
        const TraceCode events[] = {kCtsOn, kDsrOff, kBrk};
        m_store.Append(events, 3, time);
        time += 400 * kMs;
        std::vector<TraceCode> run;
        for (int i = 0; i < 40; ++i) {
            run.push_back(ReceivedByte(std::uint8_t(0x20 + i)));
        }
        m_store.Append(run.data(), run.size(), time);
        m_store.AppendMarker(kMarkDisconnected, {}, time + 30 * kMs);
    }

    // The report of the known trace as the engine writes it.
    std::string WriteReport(const std::string& name, bool ascii, bool withTimes) {
        const std::string path = m_dir.Entry(name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        CStoreSource source(m_store);
        EXPECT_EQ(WriteTraceReport(fd, "vnull0", HeadingTime(), ascii, source, withTimes,
                                   kDefaultRowGapUs),
                  0);
        ::close(fd);
        return path;
    }

    CReportFrame* OpenReport(const std::string& path) {
        CReportFrame* frame = CReportFrame::Open(QString::fromStdString(path));
        if (frame != nullptr) {
            frame->resize(720, 420);
            frame->show();
            m_reports.append(frame);
        }
        return frame;
    }

    // Save As to the given file, through the dialog's hook.
    static void SaveAs(CReportFrame* frame, const std::string& path) {
        CReportFrame::s_saveAsDialogHook = [path](const QString&) {
            return QString::fromStdString(path);
        };
        EXPECT_TRUE(frame->OnCommand(ID_FILE_SAVE_AS));
    }

    static std::vector<TraceCode> GridCodes(CKestrelView* view) {
        std::vector<TraceCode> codes;
        for (std::int64_t i = 0; i <= view->LastShown(); ++i) {
            codes.push_back(view->GetModel()->CodeAt(i));
        }
        return codes;
    }
    // The known trace's codes, without its markers for a plain report, which leaves them out.
    std::vector<TraceCode> KnownCodes(bool withMarkers) const {
        std::vector<TraceCode> codes(m_store.Count());
        m_store.Copy(0, codes.size(), codes.data());
        if (!withMarkers) {
            std::erase_if(codes, [](TraceCode code) { return IsMarker(code); });
        }
        return codes;
    }

    kestrel::test::CTempDir m_dir{"kestrel-report-window"};
    CTraceStore m_store;
    QList<QPointer<CReportFrame>> m_reports;
};

TEST_F(ReportWindowTest, SavedReportsOpenIntoTheGridAndSaveAgainToTheSameBytes) {
    const CFormat formats[] = {
        {"plain", false, false},
        {"plain-ascii", true, false},
        {"times", false, true},
        {"times-ascii", true, true},
    };
    for (const CFormat& format : formats) {
        SCOPED_TRACE(format.name);
        const std::string path =
            WriteReport(std::string(format.name) + ".txt", format.ascii, format.withTimes);
        CReportFrame* frame = OpenReport(path);
        ASSERT_NE(frame, nullptr) << m_boxes.join('|').toStdString();
        CKestrelView* view = frame->GetView();
        EXPECT_EQ(frame->windowTitle(), QString::fromLatin1(format.name) + ".txt (report)");
        // The grid takes the file's own form and holds every entry the file has.
        EXPECT_EQ(view->IsAsciiData(), format.ascii);
        EXPECT_EQ(view->IsShowTimes(), format.withTimes);
        ASSERT_TRUE(WaitFor(
            [&] { return view->LastShown() + 1 == std::int64_t(frame->GetReport()->Count()); }));
        std::vector<TraceCode> read(frame->GetReport()->Count());
        frame->GetReport()->Copy(0, read.size(), read.data());
        EXPECT_EQ(GridCodes(view), read);
        if (!format.ascii) {
            // Hexadecimal keeps every byte: the grid holds the very entries written.
            EXPECT_EQ(read, KnownCodes(format.withTimes));
        }
        EXPECT_EQ(frame->NoticeText(), "");

        const std::string again = m_dir.Entry(std::string(format.name) + "-again.txt");
        SaveAs(frame, again);
        EXPECT_EQ(ReadFile(again), ReadFile(path));

        if (!format.ascii) {
            // Save As writes the display mode the grid has: switched to ASCII, the report in
            // ASCII, as the engine writes it from the trace itself.
            EXPECT_TRUE(frame->OnCommand(ID_ASCII_DATA));
            EXPECT_TRUE(frame->OnCommand(ID_VIEW_SHOW_TIMES));
            // The user's choices stand while the file is followed.
            QTest::qWait(3 * CReportFrame::kPollMs);
            EXPECT_TRUE(view->IsAsciiData());
            EXPECT_EQ(view->IsShowTimes(), !format.withTimes);
            const std::string asAscii = m_dir.Entry(std::string(format.name) + "-as-ascii.txt");
            SaveAs(frame, asAscii);
            EXPECT_EQ(ReadFile(asAscii),
                      ReadFile(WriteReport(std::string(format.name) + "-ascii-ref.txt", true,
                                           format.withTimes)));
        }
    }
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

TEST_F(ReportWindowTest, DamagedLinesAreSkippedAndCountedInOneNotice) {
    std::string text = ReadFile(WriteReport("source.txt", false, true));
    // Three lines no report has, among the body lines: words, a bad cell, stray control bytes.
    const std::size_t body = text.find("\r\n", text.find("-----")) + 2;
    const std::size_t middle = text.find("\r\n", body + 100) + 2;
    text.insert(middle, "41  ZZ  43  \r\n\x01\x02\x03\r\n");
    text.insert(body, "this is no line of a report\r\n");
    const std::string path = m_dir.Entry("damaged.txt");
    WriteFile(path, text);

    CReportFrame* frame = OpenReport(path);
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(WaitFor([&] {
        return frame->GetView()->LastShown() + 1 == std::int64_t(KnownCodes(true).size());
    }));
    EXPECT_EQ(GridCodes(frame->GetView()), KnownCodes(true));
    EXPECT_EQ(frame->NoticeText(), "3 lines of damaged.txt could not be read and were skipped.");
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

TEST_F(ReportWindowTest, ARecordingIsFollowedAsItGrowsAndReadAgainWhenReplaced) {
    CKestrelDoc doc("vnull0");
    doc.SetRowGap(kDefaultRowGapUs);
    const auto burst = [&](std::uint8_t first) {
        CKestrelDoc::StampArrival();
        std::vector<TraceCode> codes;
        for (int i = 0; i < 10; ++i) {
            codes.push_back(ReceivedByte(std::uint8_t(first + i)));
        }
        doc.AppendTraceCodes(codes.data(), codes.size());
    };
    burst(0x30);
    const std::string path = m_dir.Entry("recording.txt");
    ASSERT_TRUE(doc.StartRecording(path, true));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("39") != std::string::npos; }));

    CReportFrame* frame = OpenReport(path);
    ASSERT_NE(frame, nullptr);
    CKestrelView* view = frame->GetView();
    ASSERT_TRUE(WaitFor([&] { return view->LastShown() == 9; }));
    // The recording grows: so does the grid, burst by burst, without anything done to the window.
    for (std::uint8_t first : {0x40, 0x50, 0x60}) {
        QTest::qWait(30);
        burst(first);
        const std::int64_t count = std::int64_t(doc.GetTraceCount());
        ASSERT_TRUE(WaitFor([&] { return view->LastShown() + 1 == count; }))
            << view->LastShown() + 1 << " of " << count;
    }
    EXPECT_TRUE(view->IsShowTimes());
    doc.StopRecording();
    std::vector<TraceCode> recorded(doc.GetTraceCount());
    doc.CopyTraceCodes(0, recorded.size(), recorded.data());
    EXPECT_EQ(GridCodes(view), recorded);
    // What was followed saves to what was recorded.
    SaveAs(frame, m_dir.Entry("followed.txt"));
    EXPECT_EQ(ReadFile(m_dir.Entry("followed.txt")), ReadFile(path));

    // Another, shorter report put in its place: the grid starts again with it.
    const std::string other = m_dir.Entry("other.txt");
    WriteFile(other, FormatReportTop("vnull1", HeadingTime(), false, 0) + "60  61  \r\n");
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    const std::vector<TraceCode> replaced = {ReceivedByte(0x60), ReceivedByte(0x61)};
    ASSERT_TRUE(WaitFor([&] { return GridCodes(view) == replaced; })) << view->LastShown() + 1;
    EXPECT_FALSE(view->IsShowTimes());
    EXPECT_EQ(frame->GetReport()->Generation(), 1u);
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

TEST_F(ReportWindowTest, PrintGoesToThePrinterTheDialogFilled) {
    CReportFrame* frame = OpenReport(WriteReport("print.txt", false, true));
    ASSERT_NE(frame, nullptr);
    const std::string pdf = m_dir.Entry("print.pdf");
    int asked = 0;
    CReportFrame::s_printDialogHook = [&](QPrinter& printer) {
        ++asked;
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        return true;
    };
    EXPECT_TRUE(frame->OnCommand(ID_FILE_PRINT));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ReadFile(pdf).substr(0, 5), "%PDF-");
}

TEST_F(ReportWindowTest, AFileThatCannotBeOpenedGivesAMessageAndNoWindow) {
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {m_dir.Entry("missing.txt"), "No such file or directory"},
        {m_dir.Path(), "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        m_boxes.clear();
        EXPECT_EQ(CReportFrame::Open(QString::fromStdString(c.path)), nullptr);
        EXPECT_EQ(m_boxes, QStringList{QStringLiteral("Unable to open %1: %2.")
                                           .arg(QString::fromStdString(c.path), c.reason)});
    }
}

TEST_F(ReportWindowTest, SaveAsLeavesAFileARecordingWritesAlone) {
    const std::string path = WriteReport("shown.txt", false, false);
    CReportFrame* frame = OpenReport(path);
    ASSERT_NE(frame, nullptr);
    const std::string busy = WriteReport("busy.txt", false, true);
    const std::string before = ReadFile(busy);
    const int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0); // as the recorder holds its file
    SaveAs(frame, busy);
    ::close(fd);
    EXPECT_EQ(ReadFile(busy), before);
    ASSERT_EQ(m_boxes.size(), 1);
    EXPECT_TRUE(m_boxes.front().startsWith(QStringLiteral("Unable to save ")));
}

} // namespace
