// Opening terminal devices: errors that tell missing, refused and busy apart, and exclusivity
// against this process, other processes (flock, UUCP lock files, TIOCEXCL) and stale locks.

#include "platform/PortAvailability.h"
#include "platform/PortLock.h"
#include "platform/UucpLock.h"
#include "termios_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using kestrel::platform::ReadUucpLockPid;
using kestrel::platform::UucpLockDirectories;
using kestrel::platform::UucpLockNameOf;
using kestrel::test::CTermiosPty;
using kestrel::test::OpenPort;

// A child process that runs `body` and then waits until told to go; its pid stays alive
// (and its descriptors open) until Finish.
class CChild {
public:
    template <class Body> explicit CChild(Body body) {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(go[1]);
            const int result = body();
            [[maybe_unused]] ssize_t n = write(ready[1], &result, sizeof result);
            char c;
            n = read(go[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        m_go = go[1];
        if (read(ready[0], &m_result, sizeof m_result) != sizeof m_result) {
            ADD_FAILURE() << "child did not report";
        }
        close(ready[0]);
    }
    ~CChild() { Finish(); }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    int Result() const { return m_result; }
    pid_t Pid() const { return m_pid; }
    void Finish() {
        if (m_pid > 0) {
            close(m_go);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_go = -1;
    int m_result = -1;
};

// The lock file for a device base name in the directory where locks are made; empty when that
// directory cannot be written.
std::string LockFileNamed(const std::string& name) {
    for (const char* const* d = UucpLockDirectories(); *d != nullptr; ++d) {
        struct stat st {};
        if (stat(*d, &st) == 0 && S_ISDIR(st.st_mode)) {
            return access(*d, W_OK) == 0 ? std::string(*d) + "/LCK.." + name : std::string();
        }
    }
    return {};
}

std::string LockFileOf(const CTermiosPty& pty) {
    char* resolved = realpath(pty.Path().c_str(), nullptr);
    const std::string name = UucpLockNameOf(resolved != nullptr ? resolved : pty.Path());
    std::free(resolved);
    return LockFileNamed(name);
}

bool IsExclusive(int fd) {
    int exclusive = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    return exclusive == 1;
}

void WriteLock(const std::string& path, pid_t pid) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%10d\n", static_cast<int>(pid));
    std::fclose(f);
}

TEST(TermiosOpen, FailuresTellTheReason) {
    char file[] = "/tmp/kestrel-regular-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        std::string name;
        DWORD error;
    } cases[] = {
        {"/tmp/kestrel-no-such-port-" + std::to_string(getpid()), ERROR_FILE_NOT_FOUND},
        {"ttyKestrelNoSuchPort", ERROR_FILE_NOT_FOUND}, // looked up in /dev, not opened
        {file, ERROR_NOT_SUPPORTED},
        {"/tmp", ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(OpenPort(c.name), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    unlink(file);
}

TEST(TermiosOpen, OnlyOneOpenInThisProcess) {
    CTermiosPty pty;
    HANDLE first = OpenPort(pty.Path());
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenPort(pty.Path()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    const std::string lock = LockFileOf(pty);
    if (!lock.empty()) {
        EXPECT_EQ(ReadUucpLockPid(lock), getpid()) << "the port is locked for other programs";
    }
    ASSERT_TRUE(CloseHandle(first));
    if (!lock.empty()) {
        EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the lock file goes at close";
    }
    HANDLE again = OpenPort(pty.Path());
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST(TermiosOpen, AnotherProcessHoldingFlockMakesItBusy) {
    CTermiosPty pty;
    CChild holder([&] {
        const int fd = open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
        return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    });
    ASSERT_EQ(holder.Result(), 0);
    EXPECT_EQ(OpenPort(pty.Path()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    holder.Finish();
    HANDLE port = OpenPort(pty.Path());
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    CloseHandle(port);
}

TEST(TermiosOpen, UucpLockOfALiveProcessBlocksAStaleOneDoesNot) {
    CTermiosPty pty;
    const std::string lock = LockFileOf(pty);
    if (lock.empty()) {
        GTEST_SKIP() << "no writable lock directory";
    }
    {
        CChild live([] { return 0; });
        WriteLock(lock, live.Pid());
        EXPECT_EQ(OpenPort(pty.Path()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(ReadUucpLockPid(lock), live.Pid()) << "another program's lock is left alone";
        // The same file is stale once its process is gone.
        live.Finish();
        HANDLE port = OpenPort(pty.Path());
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        EXPECT_EQ(ReadUucpLockPid(lock), getpid());
        CloseHandle(port);
    }
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
}

// A stale lock that the opening user may not remove (root's file in the sticky lock directory)
// must not block that user.
TEST(TermiosOpen, StaleLockOfAnotherUserDoesNotBlock) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to another user";
    }
    CTermiosPty pty;
    ASSERT_EQ(chmod(pty.Path().c_str(), 0666), 0);
    const std::string lock = LockFileOf(pty);
    if (lock.empty()) {
        GTEST_SKIP() << "no writable lock directory";
    }
    pid_t dead = 0;
    {
        CChild gone([] { return 0; });
        dead = gone.Pid();
    }
    WriteLock(lock, dead);
    CChild nobody([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return -1;
        }
        HANDLE h = OpenPort(pty.Path());
        return h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
    });
    EXPECT_EQ(nobody.Result(), 0);
    nobody.Finish();
    unlink(lock.c_str());
}

// Root ignores file permissions and TIOCEXCL, so these run in a child that drops to nobody.
TEST(TermiosOpen, OtherUsersAreRefusedOrFindItBusy) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to another user";
    }
    struct Case {
        const char* name;
        mode_t mode;
        bool heldHere;
        int createError;
        int rawOpenErrno;
    } cases[] = {
        {"no permission", 0600, false, ERROR_ACCESS_DENIED, EACCES},
        {"held here with TIOCEXCL", 0666, true, ERROR_SHARING_VIOLATION, EBUSY},
    };
    for (const Case& c : cases) {
        CTermiosPty pty;
        ASSERT_EQ(chmod(pty.Path().c_str(), c.mode), 0);
        HANDLE port = c.heldHere ? OpenPort(pty.Path()) : INVALID_HANDLE_VALUE;
        ASSERT_EQ(port != INVALID_HANDLE_VALUE, c.heldHere);
        // Both outcomes travel in one int: the create error and the raw open's errno.
        CChild nobody([&] {
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                return -1;
            }
            const int fd = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const int rawErrno = fd < 0 ? errno : 0;
            HANDLE h = OpenPort(pty.Path());
            const int createError =
                h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
            return createError * 1000 + rawErrno;
        });
        EXPECT_EQ(nobody.Result() / 1000, c.createError) << c.name;
        EXPECT_EQ(nobody.Result() % 1000, c.rawOpenErrno) << c.name;
        nobody.Finish();
        if (port != INVALID_HANDLE_VALUE) {
            CloseHandle(port);
        }
    }
}

// Root passes another holder's TIOCEXCL at open. The port is busy all the same, and the holder's
// exclusive mode outlives the attempt, also when its flock is what turns the open away.
TEST(TermiosOpen, AnotherHoldersExclusiveModeMakesItBusyAndIsKept) {
    for (const bool withFlock : {false, true}) {
        CTermiosPty pty;
        const std::string lock = LockFileOf(pty);
        ASSERT_EQ(ioctl(pty.Slave(), TIOCEXCL), 0);
        if (withFlock) {
            ASSERT_EQ(flock(pty.Slave(), LOCK_EX | LOCK_NB), 0);
        }
        SetLastError(0);
        EXPECT_EQ(OpenPort(pty.Path()), INVALID_HANDLE_VALUE) << "flock " << withFlock;
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << "flock " << withFlock;
        EXPECT_TRUE(IsExclusive(pty.Slave())) << "the holder's hold is left as it was";
        if (!lock.empty()) {
            EXPECT_NE(access(lock.c_str(), F_OK), 0) << "no lock file left by the failed open";
        }

        // Once the holder lets go, the port opens, and the mode it set itself goes at close.
        ASSERT_EQ(ioctl(pty.Slave(), TIOCNXCL), 0);
        flock(pty.Slave(), LOCK_UN);
        HANDLE port = OpenPort(pty.Path());
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        EXPECT_TRUE(IsExclusive(pty.Slave()));
        CloseHandle(port);
        EXPECT_FALSE(IsExclusive(pty.Slave()));
    }
}

// A port listed through a link (a socat link, /dev/serial/by-id/...) can be locked under the
// link's name or under the device's. Both block Connect, as both grey the ports bar's button; the
// lock made here carries the device's name.
TEST(TermiosOpen, LiveLockUnderEitherNameBlocksAPortListedThroughALink) {
    CTermiosPty pty;
    const std::string ownLock = LockFileOf(pty);
    if (ownLock.empty()) {
        GTEST_SKIP() << "no writable lock directory";
    }
    char dir[] = "/tmp/kestrel-link-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string linkName = "pA-" + std::to_string(getpid());
    const std::string link = std::string(dir) + "/" + linkName;
    ASSERT_EQ(symlink(pty.Path().c_str(), link.c_str()), 0);
    const kestrel::platform::CPortAvailability availability;

    for (const std::string& lock : {LockFileNamed(linkName), ownLock}) {
        CChild live([] { return 0; });
        WriteLock(lock, live.Pid());
        EXPECT_EQ(availability.Check({link}), std::vector<bool>{false}) << lock;
        SetLastError(0);
        EXPECT_EQ(OpenPort(link), INVALID_HANDLE_VALUE) << lock;
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << lock;
        EXPECT_EQ(ReadUucpLockPid(lock), live.Pid()) << "another program's lock is left alone";
        live.Finish();
        unlink(lock.c_str());
    }

    EXPECT_EQ(availability.Check({link}), std::vector<bool>{true});
    HANDLE port = OpenPort(link);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    EXPECT_EQ(ReadUucpLockPid(ownLock), getpid());
    EXPECT_NE(access(LockFileNamed(linkName).c_str(), F_OK), 0);
    CloseHandle(port);
    EXPECT_NE(access(ownLock.c_str(), F_OK), 0);
    unlink(link.c_str());
    rmdir(dir);
}

} // namespace
