// Opening terminal devices: errors that tell missing, refused and busy apart, and exclusivity
// against this process, other processes (flock, UUCP lock files, TIOCEXCL) and stale locks.

#include "platform/serial/termios/PortLock.h"
#include "platform/serial/termios/UucpLock.h"
#include "platform/serial/termios/tests/lock_fixture.h"
#include "platform/serial/termios/tests/termios_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using kestrel::platform::ReadUucpLockPid;
using namespace kestrel::test;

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

} // namespace
