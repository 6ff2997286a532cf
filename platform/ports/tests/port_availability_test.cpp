/*
 * Tests CPortAvailability, which answers for each given name whether the port can be used now, and
 * ParseFlockHolders, which reads lines in the format of the kernel's lock list. A fixture gives
 * each test a pty slave that stands in for a serial port, a scratch folder, and a console list
 * that names only tty0. The slave therefore counts as the kernel console only when a test writes
 * its name there. Tests reach the slave through links, lock it with flock or a UUCP lock file, or
 * name nodes that are no ports, and check each answer of Check.
 */
#include "platform/ports/PortAvailability.h"

#include "platform/serial/termios/UucpLock.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using kestrel::platform::CPortAvailability;
using kestrel::platform::FlockHolder;
using kestrel::platform::ParseFlockHolders;

namespace {

// A pty pair whose slave stands for a serial port, and a scratch folder for links and files.
class PortAvailabilityTest : public testing::Test {
protected:
    // The console list names only tty0, so by default the slave is not taken for the kernel
    // console. Tests may rewrite the list or point m_sources elsewhere.
    void SetUp() override {
        ASSERT_TRUE(m_pty.Ok()) << m_pty.Error();
        m_slavePath = m_pty.Path();
        char pattern[] = "/tmp/kestrel-avail-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_sources.consoleActive = (m_dir / "console-active").string();
        WriteFile(m_sources.consoleActive, "tty0\n");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }
    // Builds a fresh CPortAvailability from m_sources on each call, so a test that changes
    // m_sources between calls sees the change on the next call.
    bool Available(const std::string& name) const {
        return CPortAvailability(m_sources).Check({name}).at(0);
    }

    kestrel::test::CPty m_pty{kestrel::test::CPty::Raw::No};
    std::string m_slavePath;
    fs::path m_dir;
    CPortAvailability::Sources m_sources;
};

// Locks path with flock from a descriptor of its own; unlocks and closes when it goes.
class CFlockHolder {
public:
    // flock works on a read-only descriptor. LOCK_NB makes an already-held lock fail the
    // expectation instead of hanging the test.
    explicit CFlockHolder(const std::string& path)
        : m_fd(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)) {
        EXPECT_GE(m_fd, 0) << path;
        EXPECT_EQ(flock(m_fd, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~CFlockHolder() { close(m_fd); }
    CFlockHolder(const CFlockHolder&) = delete;
    CFlockHolder& operator=(const CFlockHolder&) = delete;

private:
    int m_fd;
};

} // namespace

// Only whole FLOCK lines are kept. The "->" line is a waiter, POSIX and OFDLCK are other lock
// kinds, and "zz" is not a hex major, so all of these are dropped. The major and minor are read as
// hex (103:0a becomes 0x103, 0x0a) and the inode as decimal. A last line without a line end still
// counts, and empty text gives no holders.
TEST(ProcLocks, ParsesHoldersOnly) {
    const char* text = "1: FLOCK  ADVISORY  WRITE 10561 00:1a:4 0 EOF\n"
                       "1: -> FLOCK  ADVISORY  WRITE 10570 00:1a:4 0 EOF\n"
                       "2: POSIX  ADVISORY  WRITE 882 00:19:1311 0 EOF\n"
                       "3: OFDLCK ADVISORY  READ  -1 00:05:9 0 EOF\n"
                       "4: FLOCK  ADVISORY  READ  12 103:0a:77 0 EOF\n"
                       "5: FLOCK  ADVISORY  WRITE 13 zz:01:2 0 EOF\n"
                       "6: FLOCK  ADVISORY  WRITE 14 00:1b:5 0 EOF"; // no final line end
    EXPECT_EQ(ParseFlockHolders(text),
              (std::vector<FlockHolder>{{0, 0x1a, 4}, {0x103, 0x0a, 77}, {0, 0x1b, 5}}));
    EXPECT_TRUE(ParseFlockHolders("").empty());
}

// A link to the slave is judged by the device it leads to. vnull0 and vnull1 are available with no
// node in any folder.
TEST_F(PortAvailabilityTest, FreePtyAndVirtualPortsAreAvailable) {
    const fs::path link = m_dir / "pA";
    fs::create_symlink(m_slavePath, link);
    EXPECT_EQ(CPortAvailability(m_sources).Check({m_slavePath, link.string(), "vnull0", "vnull1"}),
              (std::vector<bool>{true, true, true, true}));
}

// Of a regular file, a dangling link, a bare name with no node, /dev/null and the slave, only the
// slave counts as a port.
TEST_F(PortAvailabilityTest, MissingNodesAndPlainFilesAreNot) {
    const fs::path file = m_dir / "plain";
    WriteFile(file.string(), "not a tty");
    const fs::path dangling = m_dir / "dangling";
    fs::create_symlink(m_dir / "nowhere", dangling);
    // /dev/null is a character device anyone may read and write, but no line (told by its
    // number and sysfs; nothing is opened).
    EXPECT_EQ(
        CPortAvailability(m_sources).Check(
            {file.string(), dangling.string(), "ttyKestrelNoSuchPort", "/dev/null", m_slavePath}),
        (std::vector<bool>{false, false, false, false, true}));
}

// The lock is taken through the link, yet both names must report it, so the check compares the
// device behind a name and not the string. When the holder leaves the block it closes its
// descriptor, which frees both names again.
TEST_F(PortAvailabilityTest, FlockMakesPortUnavailableThroughAnyPath) {
    const fs::path link = m_dir / "pB";
    fs::create_symlink(m_slavePath, link);
    {
        CFlockHolder holder(link.string());
        EXPECT_FALSE(Available(m_slavePath));
        EXPECT_FALSE(Available(link.string()));
    }
    EXPECT_TRUE(Available(m_slavePath));
    EXPECT_TRUE(Available(link.string()));
}

TEST_F(PortAvailabilityTest, KernelConsoleIsUnavailable) {
    // The assert guarantees that substr(5) strips exactly "/dev/", leaving a name such as "pts/3"
    // in the form the console list uses.
    ASSERT_EQ(m_slavePath.rfind("/dev/", 0), 0u);
    WriteFile(m_sources.consoleActive, "tty0 " + m_slavePath.substr(5) + "\n");
    EXPECT_FALSE(Available(m_slavePath));
    // A console list that cannot be read stands for no console, so the slave is available again.
    m_sources.consoleActive = (m_dir / "no-console-list").string();
    EXPECT_TRUE(Available(m_slavePath));
}

// The lock file is named after the link's base name, so the port is found locked through the name
// it was reached by. A file holding this process's pid is a live lock. A child that has already
// exited and been reaped leaves a pid with no process behind it, so its lock is stale and ignored.
TEST_F(PortAvailabilityTest, LiveUucpLockMakesPortUnavailableStaleOneDoesNot) {
    std::string lockDir;
    // UucpLockDirectories is a list ending in nullptr; the first folder this user may write to is
    // used, and the test skips if there is none.
    for (const char* const* dir = kestrel::platform::UucpLockDirectories(); *dir != nullptr;
         ++dir) {
        if (access(*dir, W_OK) == 0) {
            lockDir = *dir;
            break;
        }
    }
    if (lockDir.empty()) {
        GTEST_SKIP() << "no writable lock directory";
    }
    // A link with a name of its own, so that the lock cannot meet anyone else's.
    const std::string base = "kestrel-avail-" + std::to_string(getpid());
    const fs::path link = m_dir / base;
    fs::create_symlink(m_slavePath, link);
    const std::string lockPath = lockDir + "/LCK.." + base;

    WriteFile(lockPath, std::to_string(getpid()) + "\n");
    EXPECT_FALSE(Available(link.string()));

    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    WriteFile(lockPath, std::to_string(child) + "\n");
    EXPECT_TRUE(Available(link.string()));
    // EXPECT failures do not return early, so the lock file is removed whatever the results.
    unlink(lockPath.c_str());
}
