// The terminal backend against a real peer program: a socat pty pair.

#include "platform/serial/termios/tests/termios_fixture.h"
#include "tests/support/Process.h"
#include "tests/support/SocatPair.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

namespace {

using namespace kestrel::test;

// socat linking two ptys (tests/support): the port under test opens Path(), the test talks
// through PeerFd() with plain reads and writes. A pair that cannot start fails the test.
class CSocatPair : public kestrel::test::CSocatPair {
public:
    CSocatPair() {
        if (!Ok()) {
            ADD_FAILURE() << Error();
        }
    }
};

class TermiosSocat : public CEnginePortTest {
protected:
    void SetUp() override {
        if (!HaveProgram("socat")) {
            GTEST_SKIP() << "socat is not installed";
        }
        OpenEnginePort(pair.Path());
    }

    CSocatPair pair;
};

TEST_F(TermiosSocat, EveryByteValuePassesBothWays) {
    std::vector<BYTE> bytes(4096);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<BYTE>(i * 37 + i / 256); // every value, 0x00 and 0xFF included
    }
    std::size_t sent = 0;
    std::vector<BYTE> got;
    std::thread sender([&] {
        while (sent < bytes.size()) {
            const ssize_t n = write(pair.PeerFd(), bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    });
    got = ReadBytes(port, bytes.size());
    sender.join();
    EXPECT_EQ(got, bytes);

    COverlapped op;
    DWORD n = 0;
    if (!WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &op.ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    std::vector<BYTE> back;
    EXPECT_TRUE(WaitUntil([&] {
        BYTE buffer[4096];
        const ssize_t r = read(pair.PeerFd(), buffer, sizeof buffer);
        if (r > 0) {
            back.insert(back.end(), buffer, buffer + r);
        }
        return back.size() >= bytes.size();
    }));
    ASSERT_TRUE(op.Signalled());
    ASSERT_TRUE(GetOverlappedResult(port, &op.ov, &n, FALSE));
    EXPECT_EQ(n, bytes.size());
    EXPECT_EQ(back, bytes);
}

TEST_F(TermiosSocat, PeerGoneEndsThePendingReadAsLost) {
    const BYTE hello[] = {0x48, 0x00, 0xFF, 0x49};
    ASSERT_EQ(write(pair.PeerFd(), hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
    // Only once every byte has arrived may socat go: killing it earlier loses bytes in flight.
    ASSERT_EQ(ReadBytes(port, sizeof hello), std::vector<BYTE>(hello, hello + sizeof hello));

    COverlapped read;
    BYTE buffer[512];
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &n, &read.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    pair.Kill();
    ASSERT_TRUE(read.Signalled());
    EXPECT_FALSE(GetOverlappedResult(port, &read.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, &n, &read.ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // Closing a lost port still works and frees it.
    EXPECT_TRUE(CloseHandle(port));
    port = INVALID_HANDLE_VALUE;
}

} // namespace
