#include "trace/ReportReader.h"

#include "tests/support/TempDir.h"
#include "tests/support/TimeZone.h"
#include "tests/support/Wait.h"
#include "trace/ReportFile.h"
#include "trace/RowLayout.h"
#include "trace/TraceRecorder.h"
#include "trace/TraceReport.h"
#include "trace/tests/StoreSource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kestrel::trace {
namespace {

constexpr ArrivalTime kStart = 1'086'617'039'000'000; // 2004-06-07 14:03:59 UTC
constexpr ArrivalTime kMs = 1000;

std::tm SampleTime() {
    std::tm tm{};
    tm.tm_year = 2004 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 7;
    tm.tm_wday = 1;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 59;
    return tm;
}

using CZone = kestrel::test::CTimeZone;

struct CFormat {
    bool ascii;
    bool withTimes;
    ArrivalTime gapUs;
};

std::string Write(CTraceSource& source, const std::string& port, const std::tm& tm,
                  const CFormat& format) {
    const int fd = ::memfd_create("report", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(WriteTraceReport(fd, port, tm, format.ascii, source, format.withTimes, format.gapUs),
              0);
    std::string bytes(std::size_t(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::close(fd);
    return bytes;
}

// Reads a report into store in pieces of the given sizes (cycled), then ends it.
CReportReader* ReadInPieces(CReportReader& reader, std::string_view bytes,
                            const std::vector<std::size_t>& pieces) {
    std::size_t k = 0;
    for (std::size_t at = 0; at < bytes.size(); ++k) {
        const std::size_t n = std::min(pieces[k % pieces.size()], bytes.size() - at);
        reader.Feed(bytes.substr(at, n));
        at += n;
    }
    reader.End();
    return &reader;
}

// Writes again what a reader read, with the heading, mode and gap it read.
std::string WriteAgain(const CTraceStore& store, const CReportReader& reader) {
    CStoreSource source(store);
    const CReportHeading& heading = reader.Heading();
    return Write(source, heading.portName, heading.created,
                 {heading.bAscii, heading.bWithTimes, heading.gapUs});
}

std::vector<TraceCode> Codes(const CTraceStore& store) {
    std::vector<TraceCode> codes(store.Count());
    store.Copy(0, codes.size(), codes.data());
    return codes;
}

// A trace of many kinds of reads: bytes of every value, zero-byte runs long and short, line
// events, entries passed on, markers, and gaps on both sides of 20 ms.
void MixedTrace(CTraceStore& store, unsigned seed, bool clears) {
    std::mt19937 random(seed);
    ArrivalTime time = kStart;
    for (int r = 0; r < 400; ++r) {
        time += 1 + ArrivalTime(random() % 40) * kMs + ArrivalTime(random() % 1000);
        std::vector<TraceCode> codes;
        switch (random() % 12) {
        case 0:
            store.AppendMarker(TraceCode(kMarkConnected + random() % 5),
                               random() % 2 ? "115200 8N1" : "", time);
            continue;
        case 1:
            if (clears) {
                store.AppendMarker(kMarkCleared, {}, time);
                continue;
            }
            codes.assign(1 + random() % 40, ReceivedByte(0));
            break;
        case 2:
            codes.assign(1 + random() % 40, ReceivedByte(0));
            break;
        case 3:
            codes = {kCtsOn, kRtsOn, kBrk, kBrk, kBrkForwarded, kRlsdOff, kDtrOff, kNull};
            codes.resize(1 + random() % codes.size());
            break;
        default:
            codes.resize(1 + random() % 30);
            for (TraceCode& code : codes) {
                const unsigned pick = random() % 10;
                code = pick == 0 ? ForwardedByte(std::uint8_t(random()))
                                 : ReceivedByte(std::uint8_t(pick == 1 ? 0 : random()));
            }
        }
        store.Append(codes.data(), codes.size(), time);
    }
}

void EmptyTrace(CTraceStore&, unsigned, bool) {}

// A row of zero bytes cut short by the gap, then a last one after its own time line.
void ZeroRowsTrace(CTraceStore& store, unsigned, bool) {
    const std::vector<TraceCode> zeros(5, ReceivedByte(0));
    const std::vector<TraceCode> bytes(20, ReceivedByte(0x41));
    store.Append(bytes.data(), bytes.size(), kStart);
    store.Append(zeros.data(), zeros.size(), kStart + 100 * kMs);
    store.Append(bytes.data(), 3, kStart + 101 * kMs);
    store.Append(zeros.data(), 2, kStart + 900 * kMs);
}

struct TraceCase {
    const char* name;
    void (*fill)(CTraceStore&, unsigned, bool);
    bool clears;
};

TEST(ReportReaderTest, ReportsReadBackAndWriteAgainToTheSameBytes) {
    CZone zone("UTC");
    const TraceCase traces[] = {
        {"mixed", MixedTrace, false},
        {"mixed, through clears", MixedTrace, true},
        {"empty", EmptyTrace, false},
        {"zero rows", ZeroRowsTrace, false},
    };
    const CFormat formats[] = {{false, false, 0},      {true, false, 0}, {false, true, 20 * kMs},
                               {true, true, 20 * kMs}, {false, true, 0}, {true, true, 0},
                               {true, true, 500}};
    for (const TraceCase& trace : traces) {
        for (const CFormat& format : formats) {
            SCOPED_TRACE(testing::Message()
                         << trace.name << (format.ascii ? ", ascii" : ", hex")
                         << (format.withTimes ? ", times, gap " : ", plain") << format.gapUs);
            CTraceStore original;
            trace.fill(original, 11, trace.clears);
            CStoreSource source(original);
            const std::string report = Write(source, "/dev/ttyUSB0", SampleTime(), format);

            CTraceStore whole;
            CReportReader wholeReader(whole);
            ReadInPieces(wholeReader, report, {report.size() + 1});
            EXPECT_EQ(wholeReader.SkippedLines(), 0u);
            EXPECT_EQ(wholeReader.Heading().portName, "/dev/ttyUSB0");
            EXPECT_TRUE(wholeReader.Heading().bCreated);
            EXPECT_EQ(WriteAgain(whole, wholeReader), report);

            // Fed a few bytes at a time, as a recording is followed, it reads the same.
            CTraceStore pieces;
            CReportReader pieceReader(pieces);
            ReadInPieces(pieceReader, report, {1, 7, 2, 64, 3});
            EXPECT_EQ(Codes(pieces), Codes(whole));
            EXPECT_EQ(pieces.Times().Count(), whole.Times().Count());
            EXPECT_EQ(WriteAgain(pieces, pieceReader), report);

            if (!format.ascii) {
                // Every entry has its text in hex: the plain report loses only the markers (a
                // clear is a fresh column header there too), and the one with times none.
                std::vector<TraceCode> expected = Codes(original);
                if (!format.withTimes) {
                    std::erase_if(expected,
                                  [](TraceCode c) { return IsMarker(c) && c != kMarkCleared; });
                }
                const std::size_t clears =
                    std::size_t(std::count(expected.begin(), expected.end(), kMarkCleared));
                EXPECT_EQ(Codes(whole), expected);
                EXPECT_EQ(wholeReader.Clears(), clears);
            } else {
                // In ASCII a zero byte has no text: every other entry reads back in its place.
                const auto others = [](const CTraceStore& store, bool withTimes) {
                    std::vector<TraceCode> codes = Codes(store);
                    std::erase_if(codes, [&](TraceCode c) {
                        return c == ReceivedByte(0) ||
                               (!withTimes && IsMarker(c) && c != kMarkCleared);
                    });
                    return codes;
                };
                EXPECT_EQ(others(whole, true), others(original, format.withTimes));
            }
        }
    }
}

// Bursts of 10 bytes 150 ms apart: each row's time line reads back as the time of its burst, and
// in ASCII too no row the gap cut short is taken for a full one with zero bytes in it.
TEST(ReportReaderTest, TimeLinesGiveTheTimesOfTheRowsThatStartAtReads) {
    // Local time with summer time: the time lines are read back as the writer meant them.
    CZone zone("Europe/Berlin");
    CTraceStore original;
    const std::vector<TraceCode> burst(10, ReceivedByte(0x55));
    for (int b = 0; b < 8; ++b) {
        original.Append(burst.data(), burst.size(), kStart + b * 150 * kMs + 7);
    }
    CStoreSource source(original);
    for (bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "ascii" : "hex");
        const std::string report = Write(source, "vnull0", SampleTime(), {ascii, true, 20 * kMs});
        CTraceStore read;
        CReportReader reader(read);
        ReadInPieces(reader, report, {4096});
        EXPECT_EQ(Codes(read), Codes(original));
        ASSERT_EQ(read.Times().Count(), 8u);
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_EQ(read.Times().At(k).first, 10 * k);
            EXPECT_EQ(read.Times().At(k).timeUs, kStart + ArrivalTime(k) * 150 * kMs + 7);
        }
        EXPECT_EQ(reader.Heading().gapUs, 20 * kMs);
        EXPECT_EQ(reader.Heading().bAscii, ascii);
    }
}

// Reports damaged at random (bytes changed, lines cut or run together), read whole or in pieces,
// still give a store whose parts agree: marks in order within the entries, every listed marker on
// a marker entry of its code, and rows that the row index lays out without a hole.
TEST(ReportReaderTest, DamagedReportsStillGiveAConsistentTrace) {
    CZone zone("UTC");
    std::mt19937 random(17);
    for (int round = 0; round < 60; ++round) {
        CTraceStore original;
        MixedTrace(original, unsigned(round), round % 2 == 0);
        CStoreSource source(original);
        const CFormat format{round % 3 == 0, round % 4 != 0, round % 5 == 0 ? 0 : 20 * kMs};
        std::string report = Write(source, "p", SampleTime(), format);
        for (int m = 0; m < 40; ++m) {
            const std::size_t at = random() % report.size();
            switch (random() % 4) {
            case 0:
                report[at] = char(random());
                break;
            case 1:
                report.erase(at, random() % 12);
                break;
            case 2:
                report.insert(at, "\r\n");
                break;
            default:
                report.insert(at, std::string(1 + random() % 3, "<([ 0A>)-"[random() % 9]));
            }
        }
        for (const std::size_t piece : {report.size(), std::size_t(1 + random() % 9)}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", pieces of " << piece);
            CTraceStore read;
            CReportReader reader(read);
            ReadInPieces(reader, report, {piece});
            const CTimeIndex& times = read.Times();
            for (std::size_t k = 0; k < times.Count(); ++k) {
                ASSERT_LT(times.At(k).first, read.Count());
                if (k > 0) {
                    ASSERT_GT(times.At(k).first, times.At(k - 1).first);
                }
            }
            std::vector<CTraceMarker> markers;
            read.CopyMarkers(0, read.Count(), &markers);
            for (const CTraceMarker& marker : markers) {
                ASSERT_LT(marker.entry, read.Count());
                ASSERT_EQ(read.At(marker.entry), marker.code);
            }
            CStoreSource readSource(read);
            CRowIndex rows(20 * kMs);
            rows.Update(readSource);
            std::uint64_t next = 0;
            for (std::uint64_t row = 0; row < rows.RowCount(); ++row) {
                ASSERT_EQ(rows.RowStart(row), next);
                next = rows.RowEnd(row);
            }
            EXPECT_EQ(next, read.Count());
        }
    }
}

TEST(ReportReaderTest, DamagedLinesAreSkippedAndCounted) {
    const std::string top = FormatReportTop("vnull0", SampleTime(), false, 0);
    std::string seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen += "41  ";
    }
    const std::string body = "41  42  \r\n"
                             "hello\r\n"    // no report line
                             "43  4G  \r\n" // a damaged cell
                             + seventeen +
                             "\r\n"           // more cells than a row holds
                             "<FOO> 44  \r\n" // no event of the set
                             "45  46  47  \r\n";
    CTraceStore store;
    CReportReader reader(store);
    ReadInPieces(reader, top + body, {top.size() + body.size()});
    EXPECT_EQ(reader.SkippedLines(), 4u);
    EXPECT_EQ(Codes(store),
              (std::vector<TraceCode>{ReceivedByte(0x41), ReceivedByte(0x42), ReceivedByte(0x45),
                                      ReceivedByte(0x46), ReceivedByte(0x47)}));
    // Followed as it is written, the cells of a line taken before its damage showed stay; the
    // line is counted all the same.
    CTraceStore followed;
    CReportReader follower(followed);
    ReadInPieces(follower, top + body, {5});
    EXPECT_EQ(follower.SkippedLines(), 4u);
    // A file that is no report at all reads as nothing, every line counted.
    CTraceStore none;
    CReportReader noReport(none);
    ReadInPieces(noReport, "just\r\nsome text\r\n\r\nwithout end", {100});
    EXPECT_EQ(none.Count(), 0u);
    EXPECT_EQ(noReport.SkippedLines(), 3u);
    EXPECT_FALSE(noReport.InBody());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void AppendFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(ReportReaderTest, AGrowingFileIsFollowedAndAReplacedOneReadAgain) {
    test::CTempDir dir("kestrel-report-file");
    const std::string path = dir.Entry("rec.txt");
    const std::string top = FormatReportTop("vnull0", SampleTime(), false, 0);
    AppendFile(path, top + "41  42  4");
    int error = -1;
    std::unique_ptr<CReportFile> file = CReportFile::Open(path, &error);
    ASSERT_TRUE(file) << error;
    // The complete cells of a line still being written are there at once; the cut one waits.
    EXPECT_EQ(file->Poll().error, 0);
    EXPECT_EQ(file->Count(), 2u);
    AppendFile(path, "3  44  45  46  47  48  49  4A  4B  4C  4D  4E  4F  50  \r\n51  ");
    EXPECT_EQ(file->Poll().error, 0);
    EXPECT_EQ(file->Count(), 17u);
    EXPECT_EQ(file->SkippedLines(), 0u);
    EXPECT_EQ(file->Generation(), 0u);

    // A new recording at the same path: read again from its start.
    const std::string again = dir.Entry("again.txt");
    AppendFile(again, top + "60  \r\n");
    ASSERT_EQ(::rename(again.c_str(), path.c_str()), 0);
    const CReportFile::CPollResult result = file->Poll();
    EXPECT_TRUE(result.bRestarted);
    EXPECT_EQ(file->Generation(), 1u);
    EXPECT_EQ(file->Count(), 1u);
    TraceCode code = 0;
    ASSERT_EQ(file->Copy(0, 1, &code), 1u);
    EXPECT_EQ(code, ReceivedByte(0x60));
    EXPECT_EQ(file->Finish(), 0);
    EXPECT_EQ(file->Heading().portName, "vnull0");
    EXPECT_EQ(CReportFile::Open(dir.Entry("missing.txt"), &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

// A store behind a lock, appended to by the test while the recorder reads it.
class CLockedStoreSource : public CTraceSource {
public:
    void Append(const std::vector<TraceCode>& codes, ArrivalTime time) {
        std::lock_guard lock(m_mutex);
        m_store.Append(codes.data(), codes.size(), time);
    }
    void AppendMarker(TraceCode code, std::string_view detail, ArrivalTime time) {
        std::lock_guard lock(m_mutex);
        m_store.AppendMarker(code, detail, time);
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_store.Clear();
    }
    std::uint64_t Count() override {
        std::lock_guard lock(m_mutex);
        return m_store.Count();
    }
    std::size_t Copy(std::uint64_t first, std::size_t count, TraceCode* out) override {
        std::lock_guard lock(m_mutex);
        return m_store.Copy(first, count, out);
    }
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, CTimeMark* out,
                          std::size_t max) override {
        std::lock_guard lock(m_mutex);
        return CStoreSource(m_store).CopyMarks(first, end, out, max);
    }
    void CopyMarkers(std::uint64_t first, std::uint64_t end,
                     std::vector<CTraceMarker>* out) override {
        std::lock_guard lock(m_mutex);
        m_store.CopyMarkers(first, end, out);
    }

private:
    std::mutex m_mutex;
    CTraceStore m_store;
};

// While a recording runs, every entry reaches the file within a pass, the row still being
// filled too; the finished recording, read back and written again, is the same file, a clear
// in the middle of it included.
TEST(ReportReaderTest, RecordingKeepsUpAndReadsBackToItself) {
    CZone zone("UTC");
    test::CTempDir dir("kestrel-record-read");
    const CFormat formats[] = {
        {false, false, 0}, {true, false, 0}, {false, true, 20 * kMs}, {true, true, 20 * kMs}};
    for (const CFormat& format : formats) {
        SCOPED_TRACE(testing::Message() << format.ascii << format.withTimes);
        CLockedStoreSource source;
        CTraceRecorder::CSettings settings;
        settings.path = dir.Entry("rec.txt");
        settings.portName = "vnull0";
        settings.localTime = SampleTime();
        settings.ascii = format.ascii;
        settings.withTimes = format.withTimes;
        settings.gapUs = format.gapUs;
        settings.periodMs = 20;
        int error = 0;
        std::unique_ptr<CTraceRecorder> recorder =
            CTraceRecorder::Start(source, settings, nullptr, &error);
        ASSERT_TRUE(recorder) << error;

        ArrivalTime time = kStart;
        // The entries the file should show so far: in the plain report no marker, and read back
        // a "<CLEARED>" where the recording went through the clear.
        std::uint64_t shown = 0;
        for (int burst = 0; burst < 6; ++burst) {
            if (burst == 3) {
                recorder->BeforeClear();
                source.Clear();
                recorder->AfterClear();
                source.AppendMarker(kMarkConnected, "9600 8N1", time += 3 * kMs);
                shown += format.withTimes ? 2 : 1;
            }
            // 10 bytes, one of them zero: rows are left part-filled between bursts.
            std::vector<TraceCode> codes(10, ReceivedByte(std::uint8_t(0x30 + burst)));
            codes[std::size_t(burst)] = ReceivedByte(0);
            source.Append(codes, time += 150 * kMs);
            shown += codes.size();
            // Every entry reaches the file while the recording runs, the part-filled row's too.
            // In ASCII a zero byte has no text: there the others are counted.
            const std::uint64_t zeros = format.ascii ? std::uint64_t(burst + 1) : 0;
            ASSERT_TRUE(test::WaitUntil([&] {
                CTraceStore now;
                CReportReader reader(now);
                reader.Feed(ReadFile(settings.path));
                reader.End();
                const std::vector<TraceCode> read = Codes(now);
                const std::uint64_t told =
                    format.ascii
                        ? read.size() -
                              std::size_t(std::count(read.begin(), read.end(), ReceivedByte(0)))
                        : read.size();
                return told >= shown - zeros && reader.SkippedLines() == 0;
            })) << burst;
        }
        ASSERT_EQ(recorder->Stop(), 0);
        const std::string recording = ReadFile(settings.path);
        CTraceStore read;
        CReportReader reader(read);
        ReadInPieces(reader, recording, {recording.size()});
        EXPECT_EQ(reader.SkippedLines(), 0u);
        EXPECT_EQ(reader.Clears(), 1u);
        EXPECT_EQ(WriteAgain(read, reader), recording);
    }
}

} // namespace
} // namespace kestrel::trace
