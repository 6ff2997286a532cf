#pragma once
// Pseudo-terminals and reads for the terminal-backend tests (the overlapped records and the open
// come from tests/support). No test opens an existing device: every pty here is created by the
// test itself.

#include "platform/serial/Comm.h"
#include "tests/support/Overlapped.h"
#include "tests/support/Pty.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel::test {

// The terminal-backend tests' pty (tests/support): the terminal left as the kernel made it, since
// the tests look at what the backend changes, with the far end's writes and reads.
struct CTermiosPty : CPty {
    CTermiosPty() : CPty(Raw::No) {
        if (!Ok()) {
            ADD_FAILURE() << Error();
        }
    }
    void Send(const std::vector<BYTE>& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = write(Master(), bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }
    // Everything the master receives until `count` bytes have come or the deadline passes.
    std::vector<BYTE> Receive(std::size_t count) const {
        std::vector<BYTE> got;
        WaitUntil([&] {
            BYTE buffer[4096];
            const ssize_t n = read(Master(), buffer, sizeof buffer);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
            }
            return got.size() >= count;
        });
        return got;
    }
};

inline void UseEngineTimeouts(HANDLE port) {
    COMMTIMEOUTS t{1, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &t));
}

// A test of one port opened the way the engine opens it; the port is closed after the test.
class CEnginePortTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) {
            CloseHandle(port);
        }
    }
    // Opens the port at `path` for overlapped operations, with the engine's read time-outs.
    void OpenEnginePort(const std::string& path) {
        port = OpenPort(path);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        UseEngineTimeouts(port);
    }

    HANDLE port = INVALID_HANDLE_VALUE;
};

// Reads with 512-byte overlapped reads until `count` bytes have come; the sizes of the reads in
// `sizes` when given.
inline std::vector<BYTE> ReadBytes(HANDLE port, std::size_t count,
                                   std::vector<DWORD>* sizes = nullptr) {
    std::vector<BYTE> got;
    COverlapped op;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        BYTE buffer[512];
        DWORD n = 0;
        if (!ReadFile(port, buffer, sizeof buffer, &n, &op.ov)) {
            if (GetLastError() != ERROR_IO_PENDING || !op.Signalled() ||
                !GetOverlappedResult(port, &op.ov, &n, FALSE)) {
                ADD_FAILURE() << "read failed with " << GetLastError();
                break;
            }
        }
        got.insert(got.end(), buffer, buffer + n);
        if (sizes != nullptr) {
            sizes->push_back(n);
        }
    }
    return got;
}

} // namespace kestrel::test
