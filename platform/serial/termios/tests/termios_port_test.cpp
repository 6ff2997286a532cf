// The terminal backend on pty pairs made in-process: byte path, read completion, cancellation,
// closing with operations pending, hang-up, settings, and the lines a pty does not have.

#include "platform/serial/termios/TermiosSettings.h"
#include "platform/serial/termios/tests/termios_fixture.h"

#include <numeric>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

using namespace kestrel::platform;
using namespace kestrel::test;

class TermiosPort : public CEnginePortTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(pty.Path().empty());
        OpenEnginePort(pty.Path());
    }
    // Waits until the port's input queue holds `count` bytes, so that a test can start its reads
    // with everything already there.
    void WaitQueued(DWORD count) {
        ASSERT_TRUE(WaitUntil([&] {
            COMSTAT stat{};
            DWORD errors = 0;
            return ClearCommError(port, &errors, &stat) && stat.cbInQue >= count;
        }));
    }

    CTermiosPty pty;
};

TEST_F(TermiosPort, BytesPassBothWaysUnchanged) {
    // 0xFF arrives doubled by the line discipline's error marking and must come out once; 0x00,
    // CR and LF must pass untranslated.
    const std::vector<BYTE> in{0x41, 0x00, 0xFF, 0x0D, 0x0A, 0xFF, 0xFF, 0x42, 0x11, 0x13, 0x03};
    pty.Send(in);
    EXPECT_EQ(ReadBytes(port, in.size()), in);

    std::vector<BYTE> out(256);
    std::iota(out.begin(), out.end(), 0);
    COverlapped op;
    for (BYTE b : out) {
        DWORD n = 0;
        if (!WriteFile(port, &b, 1, &n, &op.ov)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            ASSERT_TRUE(op.Signalled());
            ASSERT_TRUE(GetOverlappedResult(port, &op.ov, &n, FALSE));
        }
        ASSERT_EQ(n, 1u);
    }
    EXPECT_EQ(pty.Receive(out.size()), out);
}

TEST_F(TermiosPort, AReadEndsAfterAQuietGapOrWhenFull) {
    // Fewer bytes than asked are not a completion at once: the read waits for the line to go
    // quiet, then ends with what it has.
    pty.Send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    WaitQueued(10);
    COverlapped op;
    BYTE buffer[512];
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &n, &op.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(op.Signalled());
    ASSERT_TRUE(GetOverlappedResult(port, &op.ov, &n, FALSE));
    EXPECT_EQ(n, 10u);

    // A second part after the first read has ended is a read of its own.
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &n, &op.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    pty.Send({11, 12, 13, 14, 15});
    ASSERT_TRUE(op.Signalled());
    ASSERT_TRUE(GetOverlappedResult(port, &op.ov, &n, FALSE));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(buffer[0], 11);

    // A burst longer than the buffer: full reads at once, then the rest after the gap.
    std::vector<BYTE> burst(2000);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        burst[i] = static_cast<BYTE>(i % 251);
    }
    pty.Send(burst);
    WaitQueued(2000);
    std::vector<DWORD> sizes;
    EXPECT_EQ(ReadBytes(port, burst.size(), &sizes), burst);
    EXPECT_EQ(sizes, (std::vector<DWORD>{512, 512, 512, 464}));
}

TEST_F(TermiosPort, ABurstInTwoPartsFiveMillisecondsApartGivesTwoReads) {
    // On a loaded machine a thread can wait several milliseconds for a CPU, longer than the gap
    // under test (measured here: p99 of pty arrival latency 8 ms with 13 runnable threads on 2
    // cores). So the timing is tried a few times and must come out right once; a read that does
    // not end on the quiet gap merges the parts every time. Every attempt must keep every byte.
    bool split = false;
    for (int attempt = 0; attempt < 8 && !split; ++attempt) {
        std::thread sender([&] {
            pty.Send(std::vector<BYTE>(100, 0x55));
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the gap under test
            pty.Send(std::vector<BYTE>(100, 0xAA));
        });
        std::vector<DWORD> sizes;
        const std::vector<BYTE> got = ReadBytes(port, 200, &sizes);
        sender.join();
        ASSERT_EQ(got.size(), 200u);
        EXPECT_EQ(got.front(), 0x55);
        EXPECT_EQ(got.back(), 0xAA);
        split = sizes == std::vector<DWORD>{100, 100};
    }
    EXPECT_TRUE(split) << "the two parts always came in one read";
}

TEST_F(TermiosPort, OtherTimeoutsFollowTheCommRules) {
    constexpr DWORD kMax = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        COMMTIMEOUTS timeouts;
        std::vector<BYTE> queued; // in the input queue before the read
        bool atOnce;
        DWORD count;
    } cases[] = {
        {"return at once, nothing there", {kMax, 0, 0, 0, 0}, {}, true, 0},
        {"return at once with what is there", {kMax, 0, 0, 0, 0}, {1, 2, 3}, true, 3},
        {"first byte, one there", {kMax, kMax, 5000, 0, 0}, {7}, true, 1},
        {"first byte, none comes", {kMax, kMax, 30, 0, 0}, {}, false, 0},
        {"total time-out, none comes", {0, 0, 30, 0, 0}, {}, false, 0},
        {"total time-out with a few bytes", {0, 1, 20, 0, 0}, {4, 5}, false, 2},
    };
    for (Case& c : cases) {
        ASSERT_TRUE(SetCommTimeouts(port, &c.timeouts)) << c.name;
        pty.Send(c.queued);
        WaitQueued(static_cast<DWORD>(c.queued.size()));
        COverlapped op;
        BYTE buffer[512];
        DWORD n = 0xDEAD;
        const BOOL atOnce = ReadFile(port, buffer, sizeof buffer, &n, &op.ov);
        EXPECT_EQ(atOnce != FALSE, c.atOnce) << c.name;
        if (!atOnce) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << c.name;
            ASSERT_TRUE(op.Signalled()) << c.name;
        }
        EXPECT_TRUE(GetOverlappedResult(port, &op.ov, &n, FALSE)) << c.name;
        EXPECT_EQ(n, c.count) << c.name;
        EXPECT_TRUE(std::equal(c.queued.begin(), c.queued.end(), buffer)) << c.name;
    }
}

TEST_F(TermiosPort, CancelAndAbortEndPendingOperations) {
    struct Case {
        const char* name;
        bool write; // a write held up by a full output queue, else a read with nothing to read
        std::function<BOOL(HANDLE, OVERLAPPED*)> cancel;
    } cases[] = {
        {"CancelIoEx of the read", false,
         [](HANDLE h, OVERLAPPED* ov) { return CancelIoEx(h, ov); }},
        {"CancelIoEx of all", false, [](HANDLE h, OVERLAPPED*) { return CancelIoEx(h, nullptr); }},
        {"RXABORT", false, [](HANDLE h, OVERLAPPED*) { return PurgeComm(h, PURGE_RXABORT); }},
        {"TXABORT", true, [](HANDLE h, OVERLAPPED*) { return PurgeComm(h, PURGE_TXABORT); }},
        {"CancelIoEx of the write", true,
         [](HANDLE h, OVERLAPPED* ov) { return CancelIoEx(h, ov); }},
    };
    std::vector<BYTE> big(1 << 20, 0x5A);
    for (const Case& c : cases) {
        COverlapped op;
        BYTE buffer[512];
        DWORD n = 0;
        const BOOL started =
            c.write ? WriteFile(port, big.data(), static_cast<DWORD>(big.size()), &n, &op.ov)
                    : ReadFile(port, buffer, sizeof buffer, &n, &op.ov);
        ASSERT_FALSE(started) << c.name;
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << c.name;
        ASSERT_TRUE(c.cancel(port, &op.ov)) << c.name;
        ASSERT_TRUE(op.Signalled()) << c.name;
        EXPECT_FALSE(GetOverlappedResult(port, &op.ov, &n, FALSE)) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED) << c.name;
        if (c.write) {
            EXPECT_LT(n, big.size()) << c.name;
            ASSERT_TRUE(PurgeComm(port, PURGE_TXCLEAR));
            while (read(pty.Master(), big.data(), big.size()) > 0) {
            }
            std::fill(big.begin(), big.end(), 0x5A);
        }
    }
    EXPECT_FALSE(CancelIoEx(port, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // The port still works afterwards.
    pty.Send({0x31, 0x32});
    EXPECT_EQ(ReadBytes(port, 2), (std::vector<BYTE>{0x31, 0x32}));
}

TEST_F(TermiosPort, AWriteTheDeviceCannotTakeAtOnceEndsWhenThePeerDrains) {
    std::vector<BYTE> big(256 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<BYTE>(i * 7);
    }
    COverlapped op;
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(port, big.data(), static_cast<DWORD>(big.size()), &n, &op.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    const std::vector<BYTE> got = pty.Receive(big.size());
    ASSERT_TRUE(op.Signalled());
    ASSERT_TRUE(GetOverlappedResult(port, &op.ov, &n, FALSE));
    EXPECT_EQ(n, big.size());
    EXPECT_EQ(got, big);
}

TEST_F(TermiosPort, ClosingEndsEveryPendingOperationAndFreesThePort) {
    COverlapped read;
    COverlapped wait;
    COverlapped write;
    BYTE buffer[512];
    DWORD n = 0;
    DWORD word = 0xDEAD;
    std::vector<BYTE> big(1 << 20, 0x33);
    ASSERT_TRUE(SetCommMask(port, EV_BREAK | EV_ERR));
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &n, &read.ov));
    ASSERT_FALSE(WaitCommEvent(port, &word, &wait.ov));
    ASSERT_FALSE(WriteFile(port, big.data(), static_cast<DWORD>(big.size()), &n, &write.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    ASSERT_TRUE(CloseHandle(port));
    port = INVALID_HANDLE_VALUE;
    for (const COverlapped* op : {&read, &wait, &write}) {
        ASSERT_TRUE(op->Signalled());
        EXPECT_EQ(op->Status(), ERROR_OPERATION_ABORTED);
    }
    port = OpenPort(pty.Path());
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
}

TEST_F(TermiosPort, HangUpIsNotAnAbort) {
    pty.Send({0x10, 0x20});
    ASSERT_EQ(ReadBytes(port, 2).size(), 2u);
    COverlapped read;
    COverlapped wait;
    COverlapped write;
    BYTE buffer[512];
    DWORD n = 0;
    DWORD word = 0;
    std::vector<BYTE> big(1 << 20, 0x44); // more than the pty takes: the write stays pending
    ASSERT_TRUE(SetCommMask(port, EV_BREAK | EV_ERR | EV_CTS));
    ASSERT_FALSE(ReadFile(port, buffer, sizeof buffer, &n, &read.ov));
    ASSERT_FALSE(WaitCommEvent(port, &word, &wait.ov));
    ASSERT_FALSE(WriteFile(port, big.data(), static_cast<DWORD>(big.size()), &n, &write.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    pty.CloseMaster();
    for (COverlapped* op : {&read, &wait, &write}) {
        ASSERT_TRUE(op->Signalled());
        EXPECT_FALSE(GetOverlappedResult(port, &op->ov, &n, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    }
    const BYTE b = 1;
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, &n, &read.ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(WriteFile(port, &b, 1, &n, &read.ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(WaitCommEvent(port, &word, &wait.ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

// Bytes that came before the open were received unmarked, so a lone FF among them looks like the
// start of a marker. With nothing after it, it is a data byte; marking works on after it.
TEST(TermiosPortInput, ALoneFFFromBeforeTheOpenIsData) {
    const struct {
        std::vector<BYTE> before;
        std::vector<BYTE> expected;
    } cases[] = {
        {{0x46, 0xFF}, {0x46, 0xFF}},
        {{0xFF}, {0xFF}},
        {{0x46, 0xFF, 0x00}, {0x46, 0xFF, 0x00}},
    };
    for (const auto& c : cases) {
        CTermiosPty pty;
        termios raw{};
        ASSERT_EQ(tcgetattr(pty.Slave(), &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(pty.Slave(), TCSANOW, &raw), 0);
        pty.Send(c.before);
        ASSERT_TRUE(WaitUntil([&] {
            int queued = 0;
            return ioctl(pty.Slave(), TIOCINQ, &queued) == 0 &&
                   queued == static_cast<int>(c.before.size());
        }));
        HANDLE port = OpenPort(pty.Path());
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        UseEngineTimeouts(port);
        EXPECT_EQ(ReadBytes(port, c.expected.size()), c.expected);
        pty.Send({0xFF, 0x41});
        EXPECT_EQ(ReadBytes(port, 2), (std::vector<BYTE>{0xFF, 0x41}));
        CloseHandle(port);
    }
}

DCB StateOf(HANDLE port) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(port, &dcb));
    return dcb;
}

TEST(TermiosPortSettings, RoundTripAndRestoreAtClose) {
    CTermiosPty pty;
    // A custom rate found at open must survive the close (glibc's record would lose it).
    SLineTermios before;
    ASSERT_EQ(GetLineTermios(pty.Slave(), before), 0);
    SLineTermios custom = before;
    custom.cflag = (custom.cflag & ~0x100Fu) | 0x1000u; // BOTHER
    custom.ospeed = custom.ispeed = 56000;
    ASSERT_EQ(SetLineTermios(pty.Slave(), custom), 0);
    ASSERT_EQ(GetLineTermios(pty.Slave(), before), 0);
    ASSERT_EQ(TermiosBaudRate(before), 56000u);

    HANDLE port = OpenPort(pty.Path());
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(StateOf(port).BaudRate, 56000u);

    struct Case {
        DWORD baud;
        BYTE bits, parity, stop;
    } cases[] = {{14400, 7, ODDPARITY, TWOSTOPBITS},
                 {115200, 8, NOPARITY, ONESTOPBIT},
                 {300, 5, MARKPARITY, ONE5STOPBITS},
                 {250000, 6, SPACEPARITY, ONESTOPBIT},
                 {9600, 8, EVENPARITY, ONESTOPBIT}};
    for (const Case& c : cases) {
        DCB dcb = StateOf(port);
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.bits;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        dcb.fOutX = 1;
        dcb.XonChar = 0x21;
        dcb.XoffChar = 0x23;
        dcb.XonLim = 100;
        dcb.EvtChar = 0x7E;
        ASSERT_TRUE(SetCommState(port, &dcb)) << c.baud << " error " << GetLastError();
        const DCB got = StateOf(port);
        EXPECT_EQ(got.BaudRate, c.baud);
        EXPECT_EQ(got.ByteSize, c.bits);
        EXPECT_EQ(got.Parity, c.parity);
        EXPECT_EQ(got.StopBits, c.stop);
        EXPECT_EQ(got.fOutX, 1u);
        EXPECT_EQ(got.XonChar, 0x21);
        EXPECT_EQ(got.XoffChar, 0x23);
        EXPECT_EQ(got.XonLim, 100);
        EXPECT_EQ(got.EvtChar, 0x7E);
        SLineTermios kernel;
        ASSERT_EQ(GetLineTermios(pty.Slave(), kernel), 0);
        EXPECT_EQ(TermiosBaudRate(kernel), c.baud) << "the device holds the rate";
    }

    // Refused settings fail and leave the port as it was.
    const DCB kept = StateOf(port);
    SLineTermios keptKernel;
    ASSERT_EQ(GetLineTermios(pty.Slave(), keptKernel), 0);
    struct Refused {
        const char* name;
        DWORD baud;
        BYTE bits, stop;
    } refused[] = {{"1.5 stop bits with 8 data bits", 9600, 8, ONE5STOPBITS},
                   {"2 stop bits with 5 data bits", 9600, 5, TWOSTOPBITS},
                   {"baud 0", 0, 8, ONESTOPBIT},
                   {"9 data bits", 9600, 9, ONESTOPBIT}};
    for (const Refused& r : refused) {
        DCB dcb = kept;
        dcb.BaudRate = r.baud;
        dcb.ByteSize = r.bits;
        dcb.StopBits = r.stop;
        EXPECT_FALSE(SetCommState(port, &dcb)) << r.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << r.name;
        const DCB after = StateOf(port);
        EXPECT_EQ(after.BaudRate, kept.BaudRate) << r.name;
        EXPECT_EQ(after.ByteSize, kept.ByteSize) << r.name;
        EXPECT_EQ(after.StopBits, kept.StopBits) << r.name;
        SLineTermios kernel;
        ASSERT_EQ(GetLineTermios(pty.Slave(), kernel), 0);
        EXPECT_EQ(kernel.cflag, keptKernel.cflag) << r.name;
        EXPECT_EQ(kernel.ospeed, keptKernel.ospeed) << r.name;
    }

    COMMTIMEOUTS timeouts{1, 2, 3, 4, 5};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(port, &back));
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(back.WriteTotalTimeoutConstant, 5u);

    ASSERT_TRUE(CloseHandle(port));
    SLineTermios after;
    ASSERT_EQ(GetLineTermios(pty.Slave(), after), 0);
    EXPECT_EQ(TermiosBaudRate(after), 56000u);
    EXPECT_EQ(after.iflag, before.iflag);
    EXPECT_EQ(after.oflag, before.oflag);
    EXPECT_EQ(after.cflag, before.cflag);
    EXPECT_EQ(after.lflag, before.lflag);
}

// A pty has no modem lines: that reads as every line off, never as a failure.
TEST_F(TermiosPort, MissingModemLinesAreNotFailures) {
    DWORD status = 0xFFFF;
    EXPECT_TRUE(GetCommModemStatus(port, &status));
    EXPECT_EQ(status, 0u);
    for (DWORD f : {SETDTR, SETRTS, CLRDTR, CLRRTS, SETBREAK, CLRBREAK}) {
        EXPECT_TRUE(EscapeCommFunction(port, f)) << f;
    }
    EXPECT_FALSE(EscapeCommFunction(port, 77));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD errors = 0xFF;
    COMSTAT stat{};
    EXPECT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(SetupComm(port, 2048, 1024));
}

TEST_F(TermiosPort, EventWaitsFollowTheMask) {
    DWORD word = 0xDEAD;
    COverlapped wait;
    ASSERT_FALSE(WaitCommEvent(port, &word, &wait.ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "no mask, nothing to wait for";

    // Changing the mask ends a pending wait with an empty word.
    ASSERT_TRUE(SetCommMask(port, 0x1F8));
    ASSERT_FALSE(WaitCommEvent(port, &word, &wait.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(SetCommMask(port, 0x1F8 | EV_RXCHAR));
    ASSERT_TRUE(wait.Signalled());
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(port, &wait.ov, &n, FALSE));
    EXPECT_EQ(word, 0u);
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(port, &mask));
    EXPECT_EQ(mask, 0x1F8u | EV_RXCHAR);

    // A received byte completes a wait for EV_RXCHAR; EV_RXFLAG needs the event character.
    ASSERT_FALSE(WaitCommEvent(port, &word, &wait.ov));
    pty.Send({0x41});
    ASSERT_TRUE(wait.Signalled());
    EXPECT_TRUE(GetOverlappedResult(port, &wait.ov, &n, FALSE));
    EXPECT_EQ(word, static_cast<DWORD>(EV_RXCHAR));

    // An event that came while no wait was pending is reported at once by the next wait.
    DCB dcb = StateOf(port);
    dcb.EvtChar = 0x7E;
    ASSERT_TRUE(SetCommState(port, &dcb));
    ASSERT_TRUE(SetCommMask(port, EV_RXFLAG));
    ResetEvent(wait.ov.hEvent);
    pty.Send({0x7E});
    // The byte is only looked at once something reads: a read takes it.
    EXPECT_EQ(ReadBytes(port, 2), (std::vector<BYTE>{0x41, 0x7E}));
    word = 0;
    EXPECT_TRUE(WaitCommEvent(port, &word, &wait.ov));
    EXPECT_EQ(word, static_cast<DWORD>(EV_RXFLAG));
}

} // namespace
