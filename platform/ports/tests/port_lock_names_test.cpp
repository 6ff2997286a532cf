// Port names that lead through a link: a lock under either name keeps the port from this
// program's open and greys its button alike.

#include "platform/ports/PortAvailability.h"
#include "platform/serial/termios/UucpLock.h"
#include "platform/serial/termios/tests/lock_fixture.h"
#include "platform/serial/termios/tests/termios_fixture.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kestrel::platform::ReadUucpLockPid;
using namespace kestrel::test;

// A port listed through a link (a socat link, /dev/serial/by-id/...) can be locked under the
// link's name or under the device's. Both block Connect, as both grey the ports bar's button; the
// lock made here carries the device's name.
TEST(PortLockNames, LiveLockUnderEitherNameBlocksAPortListedThroughALink) {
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
