// Recording a port's trace to a file while it arrives: at any moment the file is a report that
// holds every entry so far, the row still being filled included; it equals the report saved at
// its end, and a failing disk or a vanished folder stops the recording, never the capture.

#include "engine/tests/reader_harness.h"
#include "trace/ReportReader.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A report without its "Trace created:" line, which tells when the writing began.
std::string WithoutTimeLine(const std::string& report) {
    const std::size_t at = report.find("Trace created: ");
    if (at == std::string::npos) {
        return report;
    }
    return report.substr(0, at) + report.substr(report.find("\r\n", at));
}

// The descriptor this process holds open on path; -1 when there is none.
int OpenDescriptorOf(const fs::path& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == path) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

class RecordingTest : public CVnullTest {
protected:
    void SetUp() override {
        CVnullTest::SetUp();
        char pattern[] = "/tmp/kestrel-record-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        CVnullTest::TearDown();
        fs::remove_all(m_dir);
    }
    // Pumps posted work until the file holds at least n bytes.
    bool WaitForSize(const fs::path& path, std::uintmax_t n) {
        return m_host.PumpUntil([&] {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(path, ec);
            return !ec && size >= n;
        });
    }
    bool WaitForBox(const std::string& text) {
        return m_host.PumpUntil([&] {
            const auto boxes = m_host.Boxes();
            return std::find(boxes.begin(), boxes.end(), text) != boxes.end();
        });
    }

    fs::path m_dir;
};

TEST_F(RecordingTest, RecordingEqualsTheReportSavedAtItsEnd) {
    for (bool withTimes : {false, true}) {
        SCOPED_TRACE(withTimes ? "with times" : "plain");
        CVnullPeer peer(1);
        CKestrelDoc* doc = OpenDoc("vnull0");
        const fs::path recording = m_dir / (withTimes ? "times.txt" : "plain.txt");
        ASSERT_TRUE(doc->StartRecording(recording.string(), withTimes));
        ASSERT_TRUE(doc->IsRecording());
        const std::uint64_t start = doc->GetTraceCount();

        // Bursts that complete rows and leave one partial, with line events between them; after
        // each, the file read back holds every entry so far, while the recording goes on.
        for (int burst = 0; burst < 4; ++burst) {
            std::vector<BYTE> bytes(std::size_t(21 + burst * 7));
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = BYTE(0x30 + burst * 16 + int(i % 16));
            }
            const std::uint64_t before = doc->GetTraceCount();
            peer.Write(bytes);
            peer.Escape(burst % 2 == 0 ? SETRTS : CLRRTS);
            ASSERT_TRUE(WaitForEntries(doc, DWORD(before + bytes.size() + 1)));
            const std::uint64_t count = doc->GetTraceCount();
            ASSERT_TRUE(m_host.PumpUntil([&] {
                const std::string text = ReadFile(recording);
                kestrel::trace::CTraceStore read;
                kestrel::trace::CReportReader reader(read);
                reader.Feed(text);
                reader.End();
                return read.Count() == count && reader.SkippedLines() == 0;
            }));
        }
        ASSERT_GT(doc->GetTraceCount(), start);
        doc->StopRecording();
        EXPECT_FALSE(doc->IsRecording());
        const fs::path saved = m_dir / "saved.txt";
        ASSERT_TRUE(doc->OnSaveDocument(saved.string(), withTimes));
        const std::string report = ReadFile(saved);
        EXPECT_EQ(WithoutTimeLine(ReadFile(recording)), WithoutTimeLine(report));
        EXPECT_EQ(report.find("\r\n[") != std::string::npos, withTimes);
        DeleteDoc(doc);
        EXPECT_TRUE(m_host.Boxes().empty());
    }
}

TEST_F(RecordingTest, FullDiskOrVanishedFolderStopsTheRecordingNotTheCapture) {
    CVnullPeer peer(1);
    CKestrelDoc* doc = OpenDoc("vnull0");
    // A file that cannot take even the heading is refused at once.
    EXPECT_FALSE(doc->StartRecording("/dev/full", false));
    EXPECT_FALSE(doc->IsRecording());
    ASSERT_EQ(m_host.Boxes(),
              std::vector<std::string>{"Unable to record to /dev/full: No space left on device."});

    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> breakIt;
        const char* reason;
    };
    const Case cases[] = {
        {"the disk fills up",
         [](const fs::path& file) {
             // The recorder's descriptor now writes to a device that is always full.
             const int fd = OpenDescriptorOf(file);
             ASSERT_GE(fd, 0);
             const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
             ASSERT_GE(full, 0);
             ASSERT_EQ(::dup2(full, fd), fd);
             ::close(full);
         },
         "No space left on device"},
        {"the folder goes", [](const fs::path& file) { fs::remove_all(file.parent_path()); },
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = m_dir / "sub";
        fs::create_directories(folder);
        const fs::path file = folder / "rec.txt";
        ASSERT_TRUE(doc->StartRecording(file.string(), false));
        const std::uintmax_t heading = fs::file_size(file);
        peer.Write(std::vector<BYTE>(16, 0x41));
        ASSERT_TRUE(WaitForSize(file, heading + 1));
        c.breakIt(file);

        std::uint64_t count = doc->GetTraceCount();
        peer.Write(std::vector<BYTE>(40, 0x42));
        ASSERT_TRUE(WaitForBox("Recording to " + file.string() + " stopped: " + c.reason + "."));
        EXPECT_FALSE(doc->IsRecording());
        // The capture goes on: every byte still arrives, and the port stays connected.
        ASSERT_TRUE(WaitForEntries(doc, DWORD(count + 40)));
        count = doc->GetTraceCount();
        peer.Write({0x43});
        ASSERT_TRUE(WaitForEntries(doc, DWORD(count + 1)));
        EXPECT_TRUE(doc->m_port.connected);
    }
}

} // namespace
} // namespace kestrel::test
