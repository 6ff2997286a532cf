// Saving a port's trace as a report file through the document.

#include "engine/KestrelDoc.h"
#include "engine/tests/FakeHost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace kestrel::trace;

// The column heading and rule that follow the time line in every report; a report of an empty
// trace ends right after them, so its rest equals this string exactly.
const std::string kColumns = "00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\r\n"
                             "--------------------------------------------------------------\r\n";
// The time line in the classic form: English names, two-digit day, hours, minutes and seconds.
bool IsTimeLine(const std::string& line) {
    // The line must parse into seven fields, its names must be English day and month names, and
    // rebuilding it with zero padding must give the same text back, blank line included. A day of
    // 5 must appear as 05, so an unpadded field or trailing text fails the check.
    static const std::set<std::string> days = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
    static const std::set<std::string> months = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
    // Sized 16 for the %15 widths in the format, leaving room for the terminator.
    char day[16] = {};
    char month[16] = {};
    int mday = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(line.c_str(), "Trace created: %15[A-Za-z], %15[A-Za-z] %d, %d - %d:%d:%d", day,
                    month, &mday, &year, &hour, &minute, &second) != 7 ||
        days.count(day) == 0 || months.count(month) == 0) {
        return false;
    }
    char rebuilt[128];
    std::snprintf(rebuilt, sizeof rebuilt,
                  "Trace created: %s, %s %02d, %04d - %02d:%02d:%02d\r\n\r\n", day, month, mday,
                  year, hour, minute, second);
    // Seconds up to 60 are accepted to allow a leap second.
    return line == rebuilt && mday >= 1 && mday <= 31 && hour < 24 && minute < 60 && second < 61;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ReportSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_pHost = &m_host;
        char pattern[] = "/tmp/kestrel-report-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Must match the name in Split's fixed banner, or every banner comparison fails.
        m_doc.m_portName = "COM1";
    }
    void TearDown() override {
        fs::remove_all(m_dir);
        g_pHost = nullptr;
    }

    // Splits a report into the heading with the time line taken out, the time line, and the rest.
    struct Parts {
        std::string banner, time, rest;
    };
    // The banner has a fixed length; the time line runs from there to the first blank line, and
    // the four bytes of that blank line belong to it. With no blank line, time and rest stay
    // empty, so the callers' checks fail instead of reading past the end.
    static Parts Split(const std::string& report) {
        const std::string banner = "Kestrel trace of COM1\r\n\r\n";
        Parts parts;
        parts.banner = report.substr(0, banner.size());
        const std::size_t timeEnd = report.find("\r\n\r\n", banner.size());
        if (timeEnd == std::string::npos) {
            return parts;
        }
        parts.time = report.substr(banner.size(), timeEnd + 4 - banner.size());
        parts.rest = report.substr(timeEnd + 4);
        return parts;
    }

    CFakeHost m_host;
    CKestrelDoc m_doc;
    fs::path m_dir;
};

// Saving with nothing traced still writes the banner, time line, columns and rule, and raises no
// message box.
TEST_F(ReportSaveTest, EmptyTraceGivesHeadingColumnsAndRuleOnly) {
    const fs::path file = m_dir / "empty.txt";
    ASSERT_TRUE(m_doc.OnSaveDocument(file.string()));
    const Parts parts = Split(ReadFile(file));
    EXPECT_EQ(parts.banner, "Kestrel trace of COM1\r\n\r\n");
    EXPECT_TRUE(IsTimeLine(parts.time)) << parts.time;
    EXPECT_EQ(parts.rest, kColumns);
    EXPECT_TRUE(m_host.Boxes().empty());
}

TEST_F(ReportSaveTest, MixedTraceInBothDisplayModes) {
    // 16 received bytes fill line one; then a line event, a forwarded byte, a zero byte and the
    // three entries of the classic example.
    for (int b = 0x41; b < 0x51; ++b) {
        m_doc.AppendTraceCode(ReceivedByte(std::uint8_t(b)));
    }
    for (const char* text : {"<BRK>", "(0A) ", "00 ", "0D ", "<CTS>", "0A "}) {
        m_doc.AppendTraceEntry(text);
    }
    const std::string hexFirst =
        "41  42  43  44  45  46  47  48  49  4A  4B  4C  4D  4E  4F  50  \r\n";
    const std::string asciiFirst =
        "A   B   C   D   E   F   G   H   I   J   K   L   M   N   O   P   \r\n";
    struct Case {
        const char* name;
        bool hasView;
        bool ascii;
        std::string body;
    };
    // With no view the report uses the hex form, the same as a hex view; only the ascii view
    // changes how plain byte entries are written.
    const Case cases[] = {
        {"no view", false, false, hexFirst + "<BRK> (0A)  00  0D  <CTS> 0A  \r\n"},
        {"hex", true, false, hexFirst + "<BRK> (0A)  00  0D  <CTS> 0A  \r\n"},
        {"ascii", true, true, asciiFirst + "<BRK> (0A) \r   <CTS> \n   \r\n"},
    };
    CFakeViewSite view;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.m_bAsciiData = c.ascii;
        m_doc.m_pView = c.hasView ? &view : nullptr;
        const fs::path file = m_dir / (std::string(c.name) + ".txt");
        ASSERT_TRUE(m_doc.OnSaveDocument(file.string()));
        const Parts parts = Split(ReadFile(file));
        EXPECT_TRUE(IsTimeLine(parts.time)) << parts.time;
        EXPECT_EQ(parts.rest, kColumns + c.body);
    }
    // 16 bytes plus 6 entries; the three saves leave the trace as it was.
    EXPECT_EQ(m_doc.GetTraceCount(), 22u);
    m_doc.m_pView = nullptr;
}

// A 4096-byte file replaced by a short report: the file is cut to the new length, so none of the
// old bytes remain after it.
TEST_F(ReportSaveTest, ReplacesALongerFile) {
    const fs::path file = m_dir / "old.txt";
    std::ofstream(file) << std::string(4096, 'x');
    m_doc.AppendTraceEntry("41 ");
    ASSERT_TRUE(m_doc.OnSaveDocument(file.string()));
    const Parts parts = Split(ReadFile(file));
    EXPECT_EQ(parts.rest, kColumns + "41  \r\n");
}

// A directory as the target gives the denied message; a missing parent and a plain file in the
// parent's place both give the incorrect-path message. After each refusal the trace still holds
// its one entry.
TEST_F(ReportSaveTest, FileErrorsAreReportedAndChangeNothing) {
    // Paths that fail for root too: permission bits would not stop the test runner.
    const fs::path missing = m_dir / "no-such-dir" / "trace.txt";
    const fs::path notDir = m_dir / "plain" / "trace.txt";
    std::ofstream(m_dir / "plain") << "x";
    struct Case {
        fs::path path;
        std::string message;
    };
    const Case cases[] = {
        {m_dir, "Access to " + m_dir.string() + " was denied."},
        {missing, missing.string() + " contains an incorrect path."},
        {notDir, notDir.string() + " contains an incorrect path."},
    };
    m_doc.AppendTraceEntry("41 ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::size_t boxes = m_host.Boxes().size();
        EXPECT_FALSE(m_doc.OnSaveDocument(c.path.string()));
        ASSERT_EQ(m_host.Boxes().size(), boxes + 1);
        EXPECT_EQ(m_host.Boxes().back(), c.message);
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(m_doc.GetTraceCount(), 1u);
    EXPECT_EQ(m_doc.GetTraceEntry(0), "41 ");
}

// The holder takes an exclusive flock, which is advisory, so the refusal depends on the save
// locking the file itself. It fails with the general message and leaves the other writer's bytes
// in place.
TEST_F(ReportSaveTest, FileHeldByAnotherWriterIsLeftWhole) {
    const fs::path file = m_dir / "busy.txt";
    std::ofstream(file) << "theirs";
    const int holder = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    EXPECT_FALSE(m_doc.OnSaveDocument(file.string()));
    ASSERT_EQ(m_host.Boxes().size(), 1u);
    EXPECT_EQ(m_host.Boxes()[0], "Failed to save document.");
    EXPECT_EQ(ReadFile(file), "theirs");

    ::close(holder);
    // Once the lock is released, the same path saves normally and the old content is replaced.
    EXPECT_TRUE(m_doc.OnSaveDocument(file.string()));
    EXPECT_EQ(Split(ReadFile(file)).rest, kColumns);
}

} // namespace
