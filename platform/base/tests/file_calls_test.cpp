// The file calls of saving, recording and reading reports back, on the system they run on: a
// writer holds its file against other writers but not readers, bytes go out and come back as
// they are, and a file put in place of another is told apart from it.

#include "platform/base/FileCalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace kestrel::platform;

class FileCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = std::filesystem::path(::testing::TempDir()) /
                (std::string("kestrel-file-calls-") + info->name());
        std::filesystem::remove_all(m_dir);
        ASSERT_TRUE(std::filesystem::create_directories(m_dir));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::string Path(const char* name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
};

TEST_F(FileCallsTest, AWriterHoldsItsFileAgainstWritersButNotReaders) {
    const std::string path = Path("held.txt");
    int error = -1;
    const int first = OpenHeldForWriting(path, &error);
    ASSERT_GE(first, 0) << error;
    EXPECT_EQ(error, 0);

    EXPECT_EQ(OpenHeldForWriting(path, &error), -1);
    EXPECT_EQ(error, EWOULDBLOCK);

    const int reader = OpenForReading(path, &error);
    EXPECT_GE(reader, 0) << error;
    if (reader >= 0) {
        EXPECT_EQ(CloseFile(reader), 0);
    }

    EXPECT_EQ(CloseFile(first), 0);
    const int again = OpenHeldForWriting(path, &error);
    EXPECT_GE(again, 0) << "the hold ends with its descriptor: " << error;
    if (again >= 0) {
        EXPECT_EQ(CloseFile(again), 0);
    }
}

TEST_F(FileCallsTest, BytesComeBackAsTheyWentOutAndEmptyingEmpties) {
    const std::string path = Path("bytes.txt");
    // Line ends of every kind and a byte of each high value: a text mode would change them.
    std::string bytes = "a\nb\r\nc\rd\x1a";
    for (int b = 128; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    int error = -1;
    const int fd = OpenHeldForWriting(path, &error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_EQ(WriteWhole(fd, bytes.data(), bytes.size()), 0);
    CFileFacts facts;
    ASSERT_EQ(FactsOfOpenFile(fd, &facts), 0);
    EXPECT_EQ(facts.size, bytes.size());
    EXPECT_TRUE(facts.bRegular);
    EXPECT_FALSE(facts.bFolder);

    const int reader = OpenForReading(path, &error);
    ASSERT_GE(reader, 0) << error;
    std::string back(bytes.size() + 8, '\0');
    EXPECT_EQ(ReadAt(reader, back.data(), back.size(), 0, &error),
              static_cast<long long>(bytes.size()));
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    char tail[4] = {};
    EXPECT_EQ(ReadAt(reader, tail, sizeof tail, bytes.size() - 2, &error), 2);
    EXPECT_EQ(std::memcmp(tail, bytes.data() + bytes.size() - 2, 2), 0);
    EXPECT_EQ(ReadAt(reader, tail, sizeof tail, bytes.size() + 100, &error), 0);

    ASSERT_EQ(EmptyFile(fd), 0);
    ASSERT_EQ(FactsOfOpenFile(reader, &facts), 0);
    EXPECT_EQ(facts.size, 0u);
    EXPECT_EQ(CloseFile(reader), 0);
    EXPECT_EQ(CloseFile(fd), 0);
}

// Windows keeps an open file's name (a rename onto it is refused): the reader has let go of the
// first file before the second takes its place, as a recording's reader that was told to start
// over has.
TEST_F(FileCallsTest, AFilePutInPlaceOfAnotherIsAnotherFile) {
    const std::string path = Path("report.txt");
    std::ofstream(path) << "first";
    int error = -1;
    const int reader = OpenForReading(path, &error);
    ASSERT_GE(reader, 0) << error;
    CFileFacts open;
    CFileFacts there;
    ASSERT_EQ(FactsOfOpenFile(reader, &open), 0);
    ASSERT_EQ(FactsOfPath(path, &there), 0);
    EXPECT_TRUE(open.SameFile(there));

    EXPECT_EQ(CloseFile(reader), 0);
    std::ofstream(Path("new.txt")) << "second";
    std::filesystem::rename(Path("new.txt"), path);
    ASSERT_EQ(FactsOfPath(path, &there), 0);
    EXPECT_FALSE(open.SameFile(there));

    CFileFacts folder;
    ASSERT_EQ(FactsOfPath(m_dir.string(), &folder), 0);
    EXPECT_TRUE(folder.bFolder);
    EXPECT_FALSE(folder.bRegular);
    EXPECT_EQ(FactsOfPath(Path("missing.txt"), &there), ENOENT);
}

TEST(Pages, AreZeroedWritableAndGivenBack) {
    constexpr std::size_t kBytes = std::size_t{1} << 20;
    auto* pages = static_cast<unsigned char*>(TakePages(kBytes));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages[0], 0);
    EXPECT_EQ(pages[kBytes - 1], 0);
    pages[0] = 1;
    pages[kBytes - 1] = 2;
    EXPECT_EQ(pages[0] + pages[kBytes - 1], 3);
    GivePagesBack(pages, kBytes);
}

} // namespace
