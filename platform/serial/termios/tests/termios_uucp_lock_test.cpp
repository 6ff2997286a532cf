/*
 * Tests the reader and the liveness check for UUCP-style device lock files. ReadUucpLockPid gets a
 * temporary file for each accepted layout: space-padded text, plain, zero-padded, multi-line, and
 * four raw bytes of a 32-bit pid. It also gets malformed ones, and -1 is expected for empty,
 * non-numeric, zero or missing files. IsUucpLockHeld is checked against a real LCK.. file in the
 * first lock directory, rewritten in turn for this process, pid 1 and a reaped child, and must
 * refuse empty names and names that climb out with "../".
 */
#include "platform/serial/termios/UucpLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kestrel::platform::IsUucpLockHeld;
using kestrel::platform::ReadUucpLockPid;
using kestrel::platform::UucpLockDirectories;

std::string WriteTemp(const std::string& bytes) {
    // mkstemp replaces the six X's in place, so the array must be writable, and its final content
    // is the path returned; each caller unlinks it.
    char path[] = "/tmp/kestrel-lockXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
}

// The child exits at once and is reaped by waitpid, so its pid names no live process unless the
// system has handed it out again.
pid_t DeadPid() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

TEST(UucpLockFile, ReadsEveryKnownForm) {
    const std::int32_t binaryPid = 4321;
    // The int's four bytes in host byte order, with no newline, make the binary case.
    const std::string binary(reinterpret_cast<const char*>(&binaryPid), sizeof binaryPid);
    struct Case {
        const char* name;
        std::string content;
        pid_t expected;
    } cases[] = {
        {"hdb", "      1234\n", 1234},
        {"plain", "1234\n", 1234},
        {"zero padded", "0042\n", 42},
        {"four ascii bytes", "123\n", 123},
        {"qt multi-line", "777\nkestrel\nhost\nmachine\nboot\n", 777},
        {"binary", binary, 4321},
        {"empty", "", -1},
        {"garbage", "abc\n", -1},
        {"zero", "0\n", -1},
    };
    for (const Case& c : cases) {
        const std::string path = WriteTemp(c.content);
        EXPECT_EQ(ReadUucpLockPid(path), c.expected) << c.name;
        unlink(path.c_str());
    }
    EXPECT_EQ(ReadUucpLockPid("/tmp/kestrel-no-such-lock-file"), -1);
}

TEST(UucpLockFile, LiveLockHoldsStaleLockDoesNot) {
    // Only the first listed directory is used; the test skips when it cannot create a file there.
    const std::string dir = UucpLockDirectories()[0];
    if (access(dir.c_str(), W_OK) != 0) {
        GTEST_SKIP() << dir << " is not writable";
    }
    // The pid in the name keeps concurrent runs of this test from sharing a lock file.
    const std::string name = "kestrel-test-" + std::to_string(getpid());
    const std::string path = dir + "/LCK.." + name;
    struct Case {
        const char* what;
        pid_t pid;
        bool held;
    } cases[] = {{"this process", getpid(), true}, {"init", 1, true}, {"dead", DeadPid(), false}};
    for (const Case& c : cases) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Ten columns, right-aligned, the same layout as the "hdb" case read above.
        std::fprintf(f, "%10d\n", static_cast<int>(c.pid));
        std::fclose(f);
        EXPECT_EQ(IsUucpLockHeld(name), c.held) << c.what;
    }
    unlink(path.c_str());
    // With the file gone, no lock is held, whatever pid it last named.
    EXPECT_FALSE(IsUucpLockHeld(name));
    EXPECT_FALSE(IsUucpLockHeld(""));
    EXPECT_FALSE(IsUucpLockHeld("../" + name));
}

} // namespace
