#include "platform/base/TextFile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using kestrel::platform::ReadFirstLine;
using kestrel::platform::ReadSmallFile;
using kestrel::test::CTempDir;

namespace {

// Writes a file of the folder with exactly these bytes; its path.
std::string WriteBytes(const CTempDir& folder, const std::string& name, const std::string& bytes) {
    const std::string path = folder.Entry(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

} // namespace

TEST(TextFile, WholeFileAndTrimmedFirstLine) {
    // Longer than one read, so both readers must carry on past the first chunk.
    const std::string longLine(10000, 'x');
    struct Case {
        const char* what;
        std::string content;
        std::string firstLine;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"sysfs attribute", "0x3f8\n", "0x3f8"},
        {"no newline", "ftdi_sio", "ftdi_sio"},
        {"trailing blanks", "FT232R USB UART \t\r\n", "FT232R USB UART"},
        {"inner and leading blanks kept", "  tty0 ttyS0\n", "  tty0 ttyS0"},
        {"only blanks", " \t\r\n", ""},
        {"first line only", "first \nsecond\n", "first"},
        {"empty first line", "\nsecond\n", ""},
        {"line over one read", longLine + "\nrest", longLine},
    };
    const CTempDir folder;
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = WriteBytes(folder, "file" + std::to_string(index++), c.content);
        EXPECT_EQ(ReadSmallFile(path), c.content) << c.what;
        EXPECT_EQ(ReadFirstLine(path), c.firstLine) << c.what;
    }
}

TEST(TextFile, WhatCannotBeReadIsEmpty) {
    const CTempDir folder;
    EXPECT_EQ(ReadSmallFile(folder.Entry("missing")), "");
    EXPECT_EQ(ReadFirstLine(folder.Entry("missing")), "");
    // A folder opens but does not read.
    EXPECT_EQ(ReadSmallFile(folder.Path()), "");
    EXPECT_EQ(ReadFirstLine(folder.Path()), "");
}

TEST(TextFile, KernelFilesThatReportNoSizeAreReadToTheEnd) {
    // /proc files stat as empty; a reader that trusted the size would return nothing. The
    // command line holds NUL separators, which must come through as well.
    std::ifstream stream("/proc/self/cmdline", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(stream)),
                               std::istreambuf_iterator<char>());
    ASSERT_GT(expected.size(), 0u);
    EXPECT_EQ(ReadSmallFile("/proc/self/cmdline"), expected);
    std::ifstream version("/proc/version");
    std::string line;
    std::getline(version, line);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(ReadFirstLine("/proc/version"), line.substr(0, line.find_last_not_of(" \t\r") + 1));
}
