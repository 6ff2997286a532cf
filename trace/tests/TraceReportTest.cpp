#include "trace/TraceReport.h"

#include "tests/support/TimeZone.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <functional>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kestrel::trace {
namespace {

// Trace entries held in a vector; onCount runs on every Count() call with the number of calls so
// far, so a test can append or break things while the report is being written.
class CVectorSource : public CTraceSource {
public:
    explicit CVectorSource(std::vector<TraceCode> codes) : m_codes(std::move(codes)) {}
    std::size_t Count() override {
        if (m_onCount) {
            m_onCount(++m_nCountCalls, m_codes);
        }
        return m_codes.size();
    }
    std::size_t Copy(std::size_t first, std::size_t count, TraceCode* out) override {
        if (first >= m_codes.size()) {
            return 0;
        }
        count = std::min(count, m_codes.size() - first);
        std::copy_n(m_codes.begin() + std::ptrdiff_t(first), count, out);
        return count;
    }
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, CTimeMark* out,
                          std::size_t max) override {
        std::size_t n = 0;
        for (const CTimeMark& mark : m_marks) {
            if (mark.first >= first && mark.first < end && n < max) {
                out[n++] = mark;
            }
        }
        return n;
    }

    void CopyMarkers(std::uint64_t first, std::uint64_t end,
                     std::vector<CTraceMarker>* out) override {
        for (const CTraceMarker& marker : m_markers) {
            if (marker.entry >= first && marker.entry < end) {
                out->push_back(marker);
            }
        }
    }

    std::function<void(int, std::vector<TraceCode>&)> m_onCount;
    std::vector<CTimeMark> m_marks;
    std::vector<CTraceMarker> m_markers;

private:
    std::vector<TraceCode> m_codes;
    int m_nCountCalls = 0;
};

class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() { Close(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
};

// Monday 7 June 2004, 14:03:59.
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

const std::string kPrefix = "Kestrel trace of vnull0\r\n\r\n"
                            "Trace created: Monday, June 07, 2004 - 14:03:59\r\n\r\n"
                            "00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\r\n" +
                            std::string(62, '-') + "\r\n";

// Writes the report into an anonymous in-memory file and reads it back.
std::string Report(CTraceSource& source, bool ascii, int* result = nullptr, bool withTimes = false,
                   ArrivalTime gapUs = 0) {
    CFd file(::memfd_create("trace-report", 0));
    EXPECT_GE(file.Get(), 0);
    const int rc =
        WriteTraceReport(file.Get(), "vnull0", SampleTime(), ascii, source, withTimes, gapUs);
    if (result) {
        *result = rc;
    } else {
        EXPECT_EQ(rc, 0);
    }
    std::string bytes;
    char chunk[65536];
    ::lseek(file.Get(), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file.Get(), chunk, sizeof chunk)) > 0;) {
        bytes.append(chunk, std::size_t(n));
    }
    return bytes;
}

std::string Body(std::vector<TraceCode> codes, bool ascii) {
    CVectorSource source(std::move(codes));
    const std::string bytes = Report(source, ascii);
    EXPECT_EQ(bytes.substr(0, kPrefix.size()), kPrefix);
    return bytes.size() >= kPrefix.size() ? bytes.substr(kPrefix.size()) : std::string();
}

std::vector<TraceCode> Repeat(TraceCode code, std::size_t n) {
    return std::vector(n, code);
}
std::vector<TraceCode> operator+(std::vector<TraceCode> a, const std::vector<TraceCode>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::string Times(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

constexpr TraceCode R(std::uint8_t b) {
    return ReceivedByte(b);
}
constexpr TraceCode F(std::uint8_t b) {
    return ForwardedByte(b);
}

struct BodyCase {
    const char* name;
    std::vector<TraceCode> codes;
    bool ascii;
    std::string body;
};

TEST(TraceReportTest, BodyLayout) {
    const BodyCase cases[] = {
        {"empty hex", {}, false, ""},
        {"empty ascii", {}, true, ""},
        {"16 entries, one line", Repeat(R(0x41), 16), false, Times("41  ", 16) + "\r\n"},
        {"17 entries, two lines", Repeat(R(0x41), 17), false, Times("41  ", 16) + "\r\n41  \r\n"},
        {"event shifts the line", {R(0x0D), kCtsOn, R(0x0A)}, false, "0D  <CTS> 0A  \r\n"},
        {"zero byte in hex", {R(0x00), R(0xFF)}, false, "00  FF  \r\n"},
        {"received byte in ascii", {R(0x41)}, true, "A   \r\n"},
        {"event in ascii", {kBrk}, true, "<BRK> \r\n"},
        {"zero byte contributes nothing", {R(0x41), R(0x00), R(0x42)}, true, "A   B   \r\n"},
        {"16 zero bytes give an empty line", Repeat(R(0), 16) + std::vector<TraceCode>{R(0x41)},
         true, "\r\nA   \r\n"},
        {"empty last line is left out", Repeat(R(0), 16), true, ""},
        {"empty line then empty last line", Repeat(R(0), 17), true, "\r\n"},
        {"linked entries in hex",
         {F(0x41), kRtsOn, kBrkForwarded, R(0x42)},
         false,
         "(41)  (RTS)  (BRK) 42  \r\n"},
        {"linked entries in ascii",
         {F(0x41), kRtsOn, kBrkForwarded, R(0x42)},
         true,
         "(41) (RTS) (BRK)B   \r\n"},
        {"second line cells", Repeat(kCtsOff, 16) + std::vector<TraceCode>{kDsrOn, kNull}, false,
         Times("<cts> ", 16) + "\r\n<DSR> <NULL> \r\n"},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Body(c.codes, c.ascii), c.body);
    }
}

// The report laid out entry by entry the plain way, to hold the buffered writer against.
std::string ReferenceBody(const std::vector<TraceCode>& codes, bool ascii) {
    std::string body;
    std::string row;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i != 0 && i % 16 == 0) {
            body += row + "\r\n";
            row.clear();
        }
        const std::string_view text = EntryText(codes[i]);
        if (ascii && text[0] != '<') {
            row += EntryAsciiText(codes[i]);
        } else {
            row += std::string(text) + " ";
        }
    }
    if (!row.empty()) {
        body += row + "\r\n";
    }
    return body;
}

TEST(TraceReportTest, LargeMixedTraceMatchesPlainLayout) {
    // Well past the writer's buffer and code block sizes, with zero-byte runs for empty lines.
    std::mt19937 random(7);
    std::vector<TraceCode> codes;
    while (codes.size() < 400000) {
        const unsigned pick = random() % 100;
        if (pick < 2) {
            codes.insert(codes.end(), 16 + random() % 20, R(0));
        } else if (pick < 80) {
            codes.push_back(R(std::uint8_t(random())));
        } else {
            codes.push_back(TraceCode(random() % kCodeEnd));
        }
    }
    for (bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "ascii" : "hex");
        const std::string body = Body(codes, ascii);
        EXPECT_TRUE(body == ReferenceBody(codes, ascii)) << "body differs";
    }
}

TEST(TraceReportTest, EntriesAppendedWhileWritingAreIncluded) {
    CVectorSource source(Repeat(R(0x31), 10));
    source.m_onCount = [](int calls, std::vector<TraceCode>& codes) {
        if (calls == 2) {
            codes.insert(codes.end(), 20, R(0x32));
        }
    };
    EXPECT_EQ(Report(source, false),
              kPrefix + Times("31  ", 10) + Times("32  ", 6) + "\r\n" + Times("32  ", 14) + "\r\n");
}

struct TimeCase {
    std::tm tm;
    const char* line;
};

TEST(TraceReportTest, HeadingUsesEnglishNamesWhateverTheLocale) {
    std::tm newYear{};
    newYear.tm_year = 2023 - 1900;
    newYear.tm_mday = 1;
    newYear.tm_wday = 0;
    std::tm lastDay{};
    lastDay.tm_year = 1999 - 1900;
    lastDay.tm_mon = 11;
    lastDay.tm_mday = 31;
    lastDay.tm_wday = 5;
    lastDay.tm_hour = 23;
    lastDay.tm_min = 59;
    lastDay.tm_sec = 59;
    const TimeCase cases[] = {
        {SampleTime(), "Trace created: Monday, June 07, 2004 - 14:03:59\r\n\r\n"},
        {newYear, "Trace created: Sunday, January 01, 2023 - 00:00:00\r\n\r\n"},
        {lastDay, "Trace created: Friday, December 31, 1999 - 23:59:59\r\n\r\n"},
    };
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    std::vector<const char*> locales = {"C"};
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
        if (std::setlocale(LC_ALL, name)) {
            locales.push_back(name);
        }
    }
    for (const char* name : locales) {
        ASSERT_TRUE(std::setlocale(LC_ALL, name));
        for (const TimeCase& c : cases) {
            SCOPED_TRACE(testing::Message() << name << ": " << c.line);
            EXPECT_EQ(FormatReportHeading("/dev/ttyUSB0", c.tm),
                      std::string("Kestrel trace of /dev/ttyUSB0\r\n\r\n") + c.line);
        }
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(TraceReportTest, WriteErrorReturnsTheErrno) {
    std::signal(SIGPIPE, SIG_IGN);
    // Closing the reading end before the writing fails the heading; closing it from within the
    // source fails the first body write after the heading went through.
    for (bool duringBody : {false, true}) {
        SCOPED_TRACE(duringBody ? "during the body" : "before the heading");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        CFd readEnd(fds[0]);
        CFd writeEnd(fds[1]);
        CVectorSource source(Repeat(R(0x41), 100));
        if (duringBody) {
            source.m_onCount = [&readEnd](int, std::vector<TraceCode>&) { readEnd.Close(); };
        } else {
            readEnd.Close();
        }
        EXPECT_EQ(WriteTraceReport(writeEnd.Get(), "vnull0", SampleTime(), false, source), EPIPE);
    }
    CVectorSource source({});
    EXPECT_EQ(WriteTraceReport(-1, "vnull0", SampleTime(), false, source), EBADF);
}

using CZone = kestrel::test::CTimeZone;

// 2004-06-07 14:03:59 UTC, in microseconds.
constexpr ArrivalTime kSampleUs = 1086617039LL * 1000000;

TEST(TraceReportTest, ReportWithTimesMatchesAHandMadeFile) {
    CZone zone("UTC");
    // Reads: 3 bytes at entry 0; 20 bytes 2.5 ms later at 3 (running into the second row); a
    // line-event burst a second later at 23; 26 bytes 1 us after it at 24; 14 bytes a minute
    // later at 50; 2 bytes an hour later at 64, and a marker 5 us after them.
    std::vector<TraceCode> codes = Repeat(R(0x41), 3) + Repeat(R(0x42), 20) +
                                   std::vector<TraceCode>{kCtsOn} + Repeat(R(0x43), 26) +
                                   Repeat(R(0x44), 14) + Repeat(R(0x45), 2) +
                                   std::vector<TraceCode>{kMarkConnected};
    CVectorSource source(codes);
    source.m_marks = {{0, kSampleUs + 1},
                      {3, kSampleUs + 2500},
                      {23, kSampleUs + 1000000},
                      {24, kSampleUs + 1000001},
                      {50, kSampleUs + 61'999'999},
                      {64, kSampleUs + 3600'000'000LL},
                      {66, kSampleUs + 3600'000'005LL}};
    source.m_markers = {{66, kMarkConnected, "9600 8N1"}};
    const std::string heading = kPrefix.substr(0, kPrefix.find("00  01"));
    const std::string header = kPrefix.substr(heading.size());
    struct Case {
        const char* name;
        ArrivalTime gapUs;
        std::string expected;
    };
    const Case cases[] = {
        // Every row that starts at a read has its time; the gap cuts the second row short, since
        // the line event came a second after its last byte, and the reads a minute and an hour
        // later start rows of their own.
        {"gap 20 ms", 20000,
         heading + "Row gap: 20 ms\r\n\r\n" + header + "[2004-06-07 14:03:59.000001]\r\n" +
             Times("41  ", 3) + Times("42  ", 13) + "\r\n" + Times("42  ", 7) +
             "\r\n[2004-06-07 14:04:00.000000]\r\n<CTS> " + Times("43  ", 15) + "\r\n" +
             Times("43  ", 11) + "\r\n[2004-06-07 14:05:00.999999]\r\n" + Times("44  ", 14) +
             "\r\n[2004-06-07 15:03:59.000000]\r\n45  45  <CONNECTED 9600 8N1> \r\n"},
        // Whole 16-entry rows: only those that start at a read have a time line, the time of
        // their first entry.
        {"gap 0", 0,
         kPrefix + "[2004-06-07 14:03:59.000001]\r\n" + Times("41  ", 3) + Times("42  ", 13) +
             "\r\n" + Times("42  ", 7) + "<CTS> " + Times("43  ", 8) + "\r\n" + Times("43  ", 16) +
             "\r\n" + Times("43  ", 2) + Times("44  ", 14) +
             "\r\n[2004-06-07 15:03:59.000000]\r\n45  45  <CONNECTED 9600 8N1> \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Report(source, false, nullptr, true, c.gapUs), c.expected);
    }
    // The plain report of the same source has no times and no marker: it is the report of the
    // entries without the marker, whatever the gap.
    CVectorSource plain(codes);
    plain.m_marks = source.m_marks;
    plain.m_markers = source.m_markers;
    codes.pop_back();
    EXPECT_EQ(Report(plain, false, nullptr, false, 20000), kPrefix + ReferenceBody(codes, false));
}

// Markers in the plain report are not there at all: rows still count 16 other entries. In the
// report with times they are cells; a "<CLEARED>" read back from a recording is a fresh start.
TEST(TraceReportTest, MarkersLeaveThePlainReportAsItWas) {
    const std::vector<TraceCode> bytes = Repeat(R(0x30), 20);
    std::vector<TraceCode> marked = bytes;
    marked.insert(marked.begin() + 10, kMarkDisconnected);
    marked.insert(marked.begin(), kMarkConnected);
    for (bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "ascii" : "hex");
        CVectorSource withMarkers(marked);
        withMarkers.m_markers = {{0, kMarkConnected, "9600 8N1"}, {11, kMarkDisconnected, ""}};
        EXPECT_EQ(Report(withMarkers, ascii), kPrefix + ReferenceBody(bytes, ascii));
    }
    const std::string cell = "30  ";
    struct Case {
        const char* name;
        bool withTimes;
        std::string body;
    };
    // A clear after 20 bytes: the rows end as a report ends, a fresh header follows, and the
    // 3 bytes after it start a row of their own.
    std::vector<TraceCode> cleared = bytes + std::vector<TraceCode>{kMarkCleared} + Repeat(R(1), 3);
    const Case cases[] = {
        {"plain", false,
         Times(cell, 16) + "\r\n" + Times(cell, 4) + "\r\n" + std::string(ReportColumnHeader()) +
             "01  01  01  \r\n"},
        {"times", true,
         Times(cell, 16) + "\r\n" + Times(cell, 4) + "\r\n" + std::string(ReportColumnHeader()) +
             "01  01  01  \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVectorSource source(cleared);
        EXPECT_EQ(Report(source, false, nullptr, c.withTimes), kPrefix + c.body);
    }
    CVectorSource timed(marked);
    timed.m_markers = {{0, kMarkConnected, "9600 8N1"}, {11, kMarkDisconnected, ""}};
    EXPECT_EQ(Report(timed, false, nullptr, true),
              kPrefix + "<CONNECTED 9600 8N1> " + Times(cell, 10) + "<DISCONNECTED> " +
                  Times(cell, 4) + "\r\n" + Times(cell, 6) + "\r\n");
}

struct GapCase {
    ArrivalTime gapUs;
    const char* line;
};

TEST(TraceReportTest, RowGapLine) {
    const GapCase cases[] = {{0, ""},
                             {20000, "Row gap: 20 ms\r\n\r\n"},
                             {500, "Row gap: 0.5 ms\r\n\r\n"},
                             {1250, "Row gap: 1.25 ms\r\n\r\n"},
                             {1001, "Row gap: 1.001 ms\r\n\r\n"}};
    for (const GapCase& c : cases) {
        EXPECT_EQ(FormatRowGapLine(c.gapUs), c.line) << c.gapUs;
    }
}

// A source of 2^32 + 3 entries that holds none: entry i is the received byte i mod 256, and one
// read starts at 2^32.
class CHugeSource : public CTraceSource {
public:
    static constexpr std::uint64_t kCount = (std::uint64_t{1} << 32) + 3;
    std::uint64_t Count() override { return kCount; }
    std::size_t Copy(std::uint64_t first, std::size_t count, TraceCode* out) override {
        const std::size_t n =
            first >= kCount ? 0 : std::size_t(std::min<std::uint64_t>(count, kCount - first));
        for (std::size_t k = 0; k < n; ++k) {
            out[k] = R(std::uint8_t(first + k));
        }
        return n;
    }
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, CTimeMark* out,
                          std::size_t max) override {
        const CTimeMark mark{kCount - 3, kSampleUs};
        if (max == 0 || mark.first < first || mark.first >= end) {
            return 0;
        }
        out[0] = mark;
        return 1;
    }
};

// Counts past 2^32 do not wrap: the rows there are the trace's last entries, not its first.
TEST(TraceReportTest, RowsPastFourGigaEntries) {
    CZone zone("UTC");
    CHugeSource source;
    const std::string lastRow =
        "F0  F1  F2  F3  F4  F5  F6  F7  F8  F9  FA  FB  FC  FD  FE  FF  \r\n";
    struct Case {
        bool bEnd;
        bool withTimes;
        std::string rows;
    };
    // Without the end the last row goes out too, its line left open.
    const Case cases[] = {
        {false, false, lastRow + "00  01  02  "},
        {true, false, lastRow + "00  01  02  \r\n"},
        {true, true, lastRow + "[2004-06-07 14:03:59.000000]\r\n00  01  02  \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bEnd << c.withTimes);
        CFd file(::memfd_create("rows", 0));
        CReportRows rows(false, c.withTimes);
        std::uint64_t next = (std::uint64_t{1} << 32) - 16;
        ASSERT_EQ(WriteReportRows(file.Get(), source, rows, &next, c.bEnd), 0);
        EXPECT_EQ(next, CHugeSource::kCount);
        std::string bytes(4096, '\0');
        bytes.resize(std::size_t(::pread(file.Get(), bytes.data(), bytes.size(), 0)));
        EXPECT_EQ(bytes, c.rows);
    }
}

} // namespace
} // namespace kestrel::trace
