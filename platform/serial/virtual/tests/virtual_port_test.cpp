/*
 * Drives vnull0 and vnull1 through the Win32 comm calls and checks, at the far end, data order and
 * timing, modem lines, events, error words, read and write completion, and the ways pending
 * operations end. The fixture opens ends at a fast rate with the read time-outs {1, 0, 0, 0, 0}.
 * It records every open handle, and in TearDown closes them and demands that ResetCable succeed,
 * so a test that leaves an end open fails. Looping tests call Replug between cases so that each
 * case starts from the start-up cable. AwaitEvent and ReadBytes cancel an operation that does not
 * complete and wait for it again before returning, so no local OVERLAPPED is left with the cable.
 */
#include "platform/serial/Comm.h"
#include "platform/serial/CommPort.h"
#include "platform/serial/virtual/VirtualPort.h"
#include "tests/support/Overlapped.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestrel::test::COverlapped;
using kestrel::test::OpenPort;
using Clock = std::chrono::steady_clock;

constexpr DWORD kDeadlineMs = 10000; // generous: sanitizer builds on a busy machine
constexpr DWORD kFast = 1'000'000;   // a rate at which test traffic takes microseconds
// The mask used by the line tests: every modem-line and error event, but not the data or transmit
// ones.
constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR | EV_RING;

// The other DCB fields are kept. An ASSERT here returns only from this helper, but gtest still
// records the failure.
void SetLine(HANDLE h, DWORD baud, BYTE bits = 8, BYTE parity = NOPARITY, BYTE stop = ONESTOPBIT) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = baud;
    dcb.ByteSize = bits;
    dcb.Parity = parity;
    dcb.StopBits = stop;
    ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
}

DWORD Errors(HANDLE h, COMSTAT* stat = nullptr) {
    // This seeds all ones, so a call that did not write the word cannot pass as "no errors".
    DWORD errors = 0xFFFFFFFFu;
    EXPECT_TRUE(ClearCommError(h, &errors, stat));
    return errors;
}

DWORD ModemStatus(HANDLE h) {
    DWORD status = 0xFFFFFFFFu;
    EXPECT_TRUE(GetCommModemStatus(h, &status));
    return status;
}

// The next event word, whether already there or still to come; ~0 when none comes.
DWORD AwaitEvent(HANDLE h) {
    COverlapped op;
    DWORD word = 0;
    // TRUE means events were already kept and the word is filled now.
    if (WaitCommEvent(h, &word, &op.ov)) {
        return word;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return 0xFFFFFFFFu;
    }
    if (!op.Signalled()) {
        // The wait is cancelled and waited for again, because the cable holds the record's pointer
        // until the wait completes.
        CancelIoEx(h, &op.ov);
        op.Signalled();
        return 0xFFFFFFFFu;
    }
    return word;
}

bool WriteAll(HANDLE h, const std::string& text) {
    DWORD written = 0;
    // This is a synchronous write, and it counts as success only if every byte was taken.
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// Reads until `count` bytes have come or the deadline passes.
std::string ReadBytes(HANDLE h, std::size_t count) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    // Each read takes up to 512 bytes. With the fixture's time-outs, it ends once the line goes
    // idle.
    while (got.size() < count && Clock::now() < deadline) {
        char buffer[512];
        COverlapped op;
        DWORD n = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &n, &op.ov)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            if (!op.Signalled()) {
                // The read is cancelled and waited for, so the local record is not left pending
                // when it goes out of scope.
                CancelIoEx(h, &op.ov);
                op.Signalled();
                break;
            }
            if (!GetOverlappedResult(h, &op.ov, &n, FALSE)) {
                break;
            }
        }
        // A read that finished at once also lands here with its count.
        got.append(buffer, n);
    }
    return got;
}

std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // Byte i is (i × 7 + seed) mod 256, so seed 1 gives 1, 8, 15, and so on. Because 7 is odd,
        // the pattern repeats only every 256 bytes.
        s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    }
    return s;
}

class VirtualPortTest : public testing::Test {
protected:
    void TearDown() override {
        for (HANDLE h : m_open) {
            CloseHandle(h);
        }
        m_open.clear();
        // A refused reset means some end is still open.
        EXPECT_TRUE(kestrel::vnull::ResetCable()) << "an end was left open";
    }

    // Opens an end as the engine does, with the read time-outs {1, 0, 0, 0, 0}.
    HANDLE Open(int end, DWORD baud = kFast) {
        HANDLE h = OpenPort(end == 0 ? "vnull0" : "vnull1");
        if (h == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "open failed: " << GetLastError();
            return h;
        }
        m_open.push_back(h);
        SetLine(h, baud);
        COMMTIMEOUTS t{1, 0, 0, 0, 0};
        EXPECT_TRUE(SetCommTimeouts(h, &t));
        return h;
    }
    void Close(HANDLE h) {
        // The handle leaves the list first, so TearDown does not close it a second time.
        std::erase(m_open, h);
        EXPECT_TRUE(CloseHandle(h));
    }
    // Closes both ends and puts the cable back, for tests that loop over cases.
    void Replug() {
        while (!m_open.empty()) {
            Close(m_open.back());
        }
        ASSERT_TRUE(kestrel::vnull::ResetCable());
    }

    std::vector<HANDLE> m_open;
};

TEST_F(VirtualPortTest, BytesPassBothWaysInOrder) {
    HANDLE a = Open(0);
    HANDLE b = Open(1);
    // Three times the transmit queue, so that the write is taken in while bytes go out.
    const std::string there = Pattern(3000, 1);
    const std::string back = Pattern(200, 2);
    COverlapped op;
    DWORD n = 0;
    // The write is larger than the queue, so it pends. It completes only once every byte has been
    // taken in.
    ASSERT_FALSE(WriteFile(a, there.data(), static_cast<DWORD>(there.size()), &n, &op.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The reverse direction runs while the long write is still going.
    ASSERT_TRUE(WriteAll(b, back));

    EXPECT_EQ(ReadBytes(b, there.size()), there);
    EXPECT_EQ(ReadBytes(a, back.size()), back);
    ASSERT_TRUE(op.Signalled());
    EXPECT_TRUE(GetOverlappedResult(a, &op.ov, &n, FALSE));
    EXPECT_EQ(n, there.size());
    EXPECT_EQ(Errors(a), 0u);
    EXPECT_EQ(Errors(b), 0u);
}

TEST_F(VirtualPortTest, BytesTakeTheirFramesTimeOnTheWire) {
    // A byte can never arrive before its last stop bit, so these floors hold on any machine.
    struct {
        DWORD baud;
        BYTE bits, parity, stop;
        std::size_t count;
        std::chrono::milliseconds floor; // the exact time is in the comment
    } const cases[] = {
        {9600, 8, NOPARITY, ONESTOPBIT, 100, 80ms},    // 10 bits: 104 ms
        {1200, 7, EVENPARITY, TWOSTOPBITS, 20, 180ms}, // 11 bits: 183 ms
        {300, 5, NOPARITY, ONE5STOPBITS, 8, 195ms},    // 7.5 bits: 200 ms (187 with 1 stop)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        HANDLE a = Open(0);
        HANDLE b = Open(1);
        SetLine(a, c.baud, c.bits, c.parity, c.stop);
        SetLine(b, c.baud, c.bits, c.parity, c.stop);
        const std::string data = Pattern(c.count, 3);
        const auto start = Clock::now();
        COverlapped op;
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(a, data.data(), static_cast<DWORD>(data.size()), &n, &op.ov))
            << "fits the transmit queue, so it is taken in at once";
        EXPECT_EQ(ReadBytes(b, data.size()), data);
        EXPECT_GE(Clock::now() - start, c.floor);
        // Each case gets fresh ends at its own settings.
        Replug();
    }
}

TEST_F(VirtualPortTest, WriteBeyondTheTransmitQueuePendsUntilTakenIn) {
    HANDLE a = Open(0, 9600);
    HANDLE b = Open(1, 9600);
    // With a 16-byte transmit queue, 16 of the 100 bytes are taken in at once and the rest wait.
    ASSERT_TRUE(SetupComm(a, 4096, 16));
    const std::string first = Pattern(100, 4);
    const std::string second = Pattern(10, 5);
    const auto start = Clock::now();
    COverlapped op1, op2;
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(a, first.data(), static_cast<DWORD>(first.size()), &n, &op1.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Fits the queue's room, yet must wait behind the pending write to keep the order.
    ASSERT_FALSE(WriteFile(a, second.data(), static_cast<DWORD>(second.size()), &n, &op2.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    ASSERT_TRUE(op1.Signalled());
    // The last 16 bytes can be taken in only once 83 have left: about 87 ms at 9600 8N1.
    EXPECT_GE(Clock::now() - start, 70ms);
    EXPECT_TRUE(GetOverlappedResult(a, &op1.ov, &n, FALSE));
    EXPECT_EQ(n, first.size());
    // The second write's bytes arrive after all of the first's, in the order written.
    EXPECT_EQ(ReadBytes(b, first.size() + second.size()), first + second);
    ASSERT_TRUE(op2.Signalled());
}

TEST_F(VirtualPortTest, EachEndOpensOnceAtATime) {
    HANDLE a = Open(0);
    const auto again = [] {
        // Share mode 0, as a real COM port is opened.
        return CreateFileA("vnull0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    };
    EXPECT_EQ(again(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    HANDLE b = Open(1); // the other end is a port of its own
    EXPECT_NE(b, INVALID_HANDLE_VALUE);

    Close(a);
    DCB dcb{};
    // The closed handle now fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(GetCommState(a, &dcb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE reopened = again();
    ASSERT_NE(reopened, INVALID_HANDLE_VALUE);
    // Added to the list, so TearDown closes it.
    m_open.push_back(reopened);
}

TEST_F(VirtualPortTest, LinesAndErrorsRaiseTheirEventsAtTheFarEnd) {
    struct {
        const char* name;
        std::function<void(HANDLE near)> act;
        DWORD word, status, errors;
    } const cases[] = {
        {"RTS is CTS", [](HANDLE h) { EscapeCommFunction(h, SETRTS); }, EV_CTS, MS_CTS_ON, 0},
        {"DTR is DSR and RLSD", [](HANDLE h) { EscapeCommFunction(h, SETDTR); }, EV_DSR | EV_RLSD,
         MS_DSR_ON | MS_RLSD_ON, 0},
        {"DTR enabled by the settings",
         [](HANDLE h) {
             DCB dcb{};
             GetCommState(h, &dcb);
             dcb.fDtrControl = DTR_CONTROL_ENABLE;
             SetCommState(h, &dcb);
         },
         EV_DSR | EV_RLSD, MS_DSR_ON | MS_RLSD_ON, 0},
        {"break", [](HANDLE h) { EscapeCommFunction(h, SETBREAK); }, EV_BREAK, 0, CE_BREAK},
        {"ring", [](HANDLE) { kestrel::vnull::SetRing(1, true); }, EV_RING, MS_RING_ON, 0},
        {"line error", [](HANDLE) { kestrel::vnull::InjectLineError(1, CE_RXPARITY | CE_OVERRUN); },
         EV_ERR, 0, CE_RXPARITY | CE_OVERRUN},
        {"several at once",
         [](HANDLE h) {
             EscapeCommFunction(h, SETRTS);
             EscapeCommFunction(h, SETDTR);
             EscapeCommFunction(h, SETBREAK);
             kestrel::vnull::SetRing(1, true);
         },
         EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_RING,
         MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON, CE_BREAK},
    };
    for (const auto& c : cases) {
        // Each case runs twice: with a wait already pending when the lines move, and with the
        // events kept for a later wait.
        for (const bool waitFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (waitFirst ? ", wait pending" : ", accumulated"));
            HANDLE a = Open(0);
            HANDLE b = Open(1);
            ASSERT_TRUE(SetCommMask(b, kLineEvents));
            EXPECT_EQ(ModemStatus(b), 0u) << "an end opens with its lines low";
            COverlapped op;
            // A sentinel value that none of the expected words equals.
            DWORD word = 0xDEAD;
            if (waitFirst) {
                ASSERT_FALSE(WaitCommEvent(b, &word, &op.ov));
                ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
                EXPECT_TRUE(op.StillPending());
                c.act(a);
                ASSERT_TRUE(op.Signalled());
                DWORD scratch = 0;
                EXPECT_TRUE(GetOverlappedResult(b, &op.ov, &scratch, FALSE));
                if (word != c.word) {
                    word |= AwaitEvent(b); // the wait ended at the first; the rest were kept
                }
            } else {
                c.act(a);
                ASSERT_TRUE(WaitCommEvent(b, &word, &op.ov)) << "events kept for the next wait";
            }
            EXPECT_EQ(word, c.word);
            EXPECT_EQ(ModemStatus(b), c.status);
            EXPECT_EQ(Errors(b), c.errors);
            EXPECT_EQ(Errors(b), 0u) << "reading the errors clears them";
            EXPECT_EQ(ModemStatus(a), 0u) << "the near end's own inputs are unmoved";
            Replug();
        }
    }
}

TEST_F(VirtualPortTest, TheMaskFiltersEventsAndChangingItEndsAPendingWait) {
    HANDLE a = Open(0);
    HANDLE b = Open(1);
    ASSERT_TRUE(SetCommMask(b, EV_DSR));
    // Because RTS is not in the mask, its change is not kept, and the next wait sees only EV_DSR.
    EscapeCommFunction(a, SETRTS); // not asked for: not reported
    EscapeCommFunction(a, SETDTR);
    EXPECT_EQ(AwaitEvent(b), static_cast<DWORD>(EV_DSR));

    COverlapped op;
    DWORD word = 0xDEAD;
    ASSERT_FALSE(WaitCommEvent(b, &word, &op.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Changing the mask completes the pending wait with a word of 0.
    ASSERT_TRUE(SetCommMask(b, kLineEvents));
    ASSERT_TRUE(op.Signalled());
    DWORD scratch = 0;
    EXPECT_TRUE(GetOverlappedResult(b, &op.ov, &scratch, FALSE));
    EXPECT_EQ(word, 0u);

    // Falling edges count as changes too.
    EscapeCommFunction(a, CLRRTS);
    // Once CTS is in the mask, its falling edge is reported.
    EXPECT_EQ(AwaitEvent(b), static_cast<DWORD>(EV_CTS));
    EXPECT_EQ(ModemStatus(b), static_cast<DWORD>(MS_DSR_ON | MS_RLSD_ON));
    EscapeCommFunction(a, CLRDTR);
    EXPECT_EQ(AwaitEvent(b), static_cast<DWORD>(EV_DSR | EV_RLSD));
    EXPECT_EQ(ModemStatus(b), 0u);
}

TEST_F(VirtualPortTest, DifferentLineSettingsTurnEveryByteIntoAFramingError) {
    struct {
        const char* name;
        DWORD baud;
        BYTE bits, parity, stop;
        bool framingErrors;
    } const cases[] = {
        {"same settings", kFast, 8, NOPARITY, ONESTOPBIT, false},
        {"baud rate", kFast / 2, 8, NOPARITY, ONESTOPBIT, true},
        {"data bits", kFast, 7, NOPARITY, ONESTOPBIT, true},
        {"parity", kFast, 8, EVENPARITY, ONESTOPBIT, true},
        {"stop bits", kFast, 8, NOPARITY, TWOSTOPBITS, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE a = Open(0);
        HANDLE b = Open(1);
        // Only b is changed; a stays at the fixture's fast 8N1.
        SetLine(b, c.baud, c.bits, c.parity, c.stop);
        ASSERT_TRUE(SetCommMask(a, EV_TXEMPTY));
        ASSERT_TRUE(SetCommMask(b, kLineEvents));
        ASSERT_TRUE(WriteAll(a, "ABCD"));
        ASSERT_EQ(AwaitEvent(a), static_cast<DWORD>(EV_TXEMPTY)); // every byte has arrived
        COMSTAT stat{};
        if (!c.framingErrors) {
            EXPECT_EQ(Errors(b, &stat), 0u);
            EXPECT_EQ(stat.cbInQue, 4u);
            EXPECT_EQ(ReadBytes(b, 4), "ABCD");
        } else {
            EXPECT_EQ(AwaitEvent(b), static_cast<DWORD>(EV_ERR));
            // However many bytes were mis-framed, the error word holds CE_FRAME once.
            EXPECT_EQ(Errors(b, &stat), static_cast<DWORD>(CE_FRAME));
            EXPECT_EQ(stat.cbInQue, 0u) << "no byte is delivered as data";
        }
        Replug();
    }
}

TEST_F(VirtualPortTest, SettingsAUartRefusesAreRefusedAndChangeNothing) {
    HANDLE a = Open(0);
    DCB kept{};
    ASSERT_TRUE(GetCommState(a, &kept));
    // Fields the cable does not check, such as fOutX, XonLim and EvtChar, are set here to show
    // that a refused call leaves them as they were too.
    kept.BaudRate = 2400;
    kept.ByteSize = 7;
    kept.Parity = MARKPARITY;
    kept.fOutX = 1;
    kept.XonLim = 77;
    kept.EvtChar = 0x0A;
    ASSERT_TRUE(SetCommState(a, &kept));

    struct {
        const char* name;
        std::function<void(DCB&)> spoil;
    } const refused[] = {
        {"baud 0", [](DCB& d) { d.BaudRate = 0; }},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"parity code 5", [](DCB& d) { d.Parity = 5; }},
        {"stop code 3", [](DCB& d) { d.StopBits = 3; }},
        {"1.5 stop bits with 6 data bits",
         [](DCB& d) { d.ByteSize = 6, d.StopBits = ONE5STOPBITS; }},
        {"2 stop bits with 5 data bits", [](DCB& d) { d.ByteSize = 5, d.StopBits = TWOSTOPBITS; }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        DCB bad = kept;
        r.spoil(bad);
        // The last error is cleared first, so an earlier ERROR_INVALID_PARAMETER cannot pass the
        // check.
        SetLastError(0);
        EXPECT_FALSE(SetCommState(a, &bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        DCB now{};
        ASSERT_TRUE(GetCommState(a, &now));
        EXPECT_EQ(now.BaudRate, 2400u);
        EXPECT_EQ(now.ByteSize, 7);
        EXPECT_EQ(now.Parity, MARKPARITY);
        EXPECT_EQ(now.StopBits, ONESTOPBIT);
        EXPECT_EQ(now.fOutX, 1u);
        EXPECT_EQ(now.XonLim, 77);
        EXPECT_EQ(now.EvtChar, 0x0A);
    }
    DCB edge = kept;
    edge.ByteSize = 5;
    edge.StopBits = ONE5STOPBITS;
    EXPECT_TRUE(SetCommState(a, &edge)) << "1.5 stop bits go with 5 data bits";

    COMMTIMEOUTS t{7, 8, 9, 10, 11}, back{};
    ASSERT_TRUE(SetCommTimeouts(a, &t));
    ASSERT_TRUE(GetCommTimeouts(a, &back));
    // The time-outs read back match every field that was set.
    EXPECT_EQ(std::memcmp(&t, &back, sizeof t), 0);
}

TEST_F(VirtualPortTest, WhatIsWrittenTowardsAClosedEndIsLost) {
    HANDLE a = Open(0);
    ASSERT_TRUE(SetCommMask(a, EV_TXEMPTY));
    ASSERT_TRUE(WriteAll(a, "lost bytes"));
    // The bytes have left a while b was closed. Only "xyz", sent after b opened, arrives.
    ASSERT_EQ(AwaitEvent(a), static_cast<DWORD>(EV_TXEMPTY));
    HANDLE b = Open(1);
    ASSERT_TRUE(WriteAll(a, "xyz"));
    EXPECT_EQ(ReadBytes(b, 3), "xyz");
}

TEST_F(VirtualPortTest, ReadsEndOnAQuietLineAFullBufferOrTheirTimeOut) {
    HANDLE a = Open(0);
    HANDLE b = Open(1);
    char buffer[512];
    DWORD n = 0;
    {
        // A burst sent back to back is one read, however fast the line.
        COverlapped op;
        ASSERT_FALSE(ReadFile(b, buffer, sizeof buffer, &n, &op.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(WriteAll(a, Pattern(200, 6)));
        ASSERT_TRUE(op.Signalled());
        EXPECT_TRUE(GetOverlappedResult(b, &op.ov, &n, FALSE));
        EXPECT_EQ(n, 200u);
    }
    {
        // Also where a character takes longer than the 1 ms interval: the interval is idle line.
        SetLine(a, 1200);
        SetLine(b, 1200);
        COverlapped op;
        ASSERT_FALSE(ReadFile(b, buffer, sizeof buffer, &n, &op.ov));
        ASSERT_TRUE(WriteAll(a, Pattern(10, 9)));
        ASSERT_TRUE(op.Signalled());
        EXPECT_TRUE(GetOverlappedResult(b, &op.ov, &n, FALSE));
        EXPECT_EQ(n, 10u);
        SetLine(a, kFast);
        SetLine(b, kFast);
    }
    {
        COverlapped op;
        ASSERT_FALSE(ReadFile(b, buffer, sizeof buffer, &n, &op.ov));
        ASSERT_TRUE(WriteAll(a, Pattern(600, 7)));
        ASSERT_TRUE(op.Signalled());
        EXPECT_TRUE(GetOverlappedResult(b, &op.ov, &n, FALSE));
        EXPECT_EQ(n, 512u) << "a full buffer ends the read";
        EXPECT_EQ(std::string(buffer, 512), Pattern(600, 7).substr(0, 512));
        // The 88 bytes beyond the buffer stay in the receive queue for the next read.
        EXPECT_EQ(ReadBytes(b, 88), Pattern(600, 7).substr(512));
    }
    {
        // Enough waiting already: done at once.
        ASSERT_TRUE(SetCommMask(a, EV_TXEMPTY));
        ASSERT_TRUE(WriteAll(a, "12345"));
        // Once EV_TXEMPTY arrives, all five bytes are waiting at b, so a read of 3 completes
        // synchronously.
        ASSERT_EQ(AwaitEvent(a), static_cast<DWORD>(EV_TXEMPTY));
        COverlapped op;
        ASSERT_TRUE(ReadFile(b, buffer, 3, &n, &op.ov));
        EXPECT_EQ(std::string(buffer, n), "123");
        EXPECT_EQ(ReadBytes(b, 2), "45");
    }
    struct {
        const char* name;
        COMMTIMEOUTS t;
        bool atOnce;
        std::chrono::milliseconds floor;
    } const empty[] = {
        {"return at once", {0xFFFFFFFFu, 0, 0, 0, 0}, true, 0ms},
        {"constant", {0, 0, 40, 0, 0}, false, 35ms},
        {"multiplier", {1, 10, 0, 0, 0}, false, 35ms}, // 10 ms for each of 4 bytes asked
    };
    for (const auto& c : empty) {
        SCOPED_TRACE(c.name);
        COMMTIMEOUTS t = c.t;
        ASSERT_TRUE(SetCommTimeouts(b, &t));
        COverlapped op;
        n = 0xDEAD;
        const auto start = Clock::now();
        if (ReadFile(b, buffer, 4, &n, &op.ov)) {
            EXPECT_TRUE(c.atOnce);
        } else {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            EXPECT_FALSE(c.atOnce);
            ASSERT_TRUE(op.Signalled());
            EXPECT_TRUE(GetOverlappedResult(b, &op.ov, &n, FALSE));
            EXPECT_GE(Clock::now() - start, c.floor);
        }
        // Nothing was sent, so each read ends with 0 bytes.
        EXPECT_EQ(n, 0u);
    }
    {
        // Any byte at all ends this one long before its time-out.
        COMMTIMEOUTS t{0xFFFFFFFFu, 0xFFFFFFFFu, 600000, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(b, &t));
        COverlapped op;
        ASSERT_FALSE(ReadFile(b, buffer, sizeof buffer, &n, &op.ov));
        ASSERT_TRUE(WriteAll(a, "Z"));
        ASSERT_TRUE(op.Signalled());
        EXPECT_TRUE(GetOverlappedResult(b, &op.ov, &n, FALSE));
        EXPECT_EQ(std::string(buffer, n), "Z");
    }
}

TEST_F(VirtualPortTest, AFullReceiveBufferLosesBytesAsAnOverrun) {
    HANDLE a = Open(0);
    HANDLE b = Open(1);
    // b's receive buffer holds 16 bytes, so 4 of the 20 sent are lost.
    ASSERT_TRUE(SetupComm(b, 16, 1024));
    ASSERT_TRUE(SetCommMask(a, EV_TXEMPTY));
    ASSERT_TRUE(SetCommMask(b, EV_ERR));
    ASSERT_TRUE(WriteAll(a, Pattern(20, 8)));
    ASSERT_EQ(AwaitEvent(a), static_cast<DWORD>(EV_TXEMPTY));
    EXPECT_EQ(AwaitEvent(b), static_cast<DWORD>(EV_ERR));
    COMSTAT stat{};
    EXPECT_EQ(Errors(b, &stat), static_cast<DWORD>(CE_RXOVER));
    EXPECT_EQ(stat.cbInQue, 16u);
    // The bytes kept are the first 16 that arrived.
    EXPECT_EQ(ReadBytes(b, 16), Pattern(16, 8));
}

TEST_F(VirtualPortTest, CtsFlowControlHoldsTheTransmitterUntilThePeerRaisesRts) {
    HANDLE a = Open(0);
    HANDLE b = Open(1);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(a, &dcb));
    dcb.fOutxCtsFlow = 1;
    ASSERT_TRUE(SetCommState(a, &dcb));
    // The write fits the transmit queue, so it succeeds although nothing may leave yet.
    ASSERT_TRUE(WriteAll(a, "held"));
    COMSTAT stat{};
    Errors(a, &stat);
    EXPECT_EQ(stat.fCtsHold, 1u);
    EXPECT_EQ(stat.cbOutQue, 4u);
    // b's RTS is a's CTS, so raising it releases the held bytes.
    ASSERT_TRUE(EscapeCommFunction(b, SETRTS));
    EXPECT_EQ(ReadBytes(b, 4), "held");
}

// Which of a pending read, write and event wait each way of ending operations ends.
TEST_F(VirtualPortTest, CancelPurgeAndCloseEndPendingOperationsAsAborted) {
    enum : unsigned { kRead = 1, kWrite = 2, kWait = 4 };
    struct {
        const char* name;
        unsigned ended;
    } const cases[] = {
        {"cancel the read", kRead},        {"cancel the write", kWrite},
        {"cancel the wait", kWait},        {"purge RXABORT", kRead},
        {"purge TXABORT", kWrite},         {"cancel all", kRead | kWrite | kWait},
        {"close", kRead | kWrite | kWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        HANDLE a = Open(0);
        ASSERT_TRUE(SetCommMask(a, kLineEvents));
        ASSERT_TRUE(EscapeCommFunction(a, SETBREAK)); // holds the transmitter: the write stays
        char buffer[16];
        const std::string data(2000, 'w');
        COverlapped read, write, wait;
        DWORD n = 0, word = 0;
        // With no peer open, the read gets no bytes and stays pending.
        ASSERT_FALSE(ReadFile(a, buffer, sizeof buffer, &n, &read.ov));
        ASSERT_FALSE(WriteFile(a, data.data(), static_cast<DWORD>(data.size()), &n, &write.ov));
        ASSERT_FALSE(WaitCommEvent(a, &word, &wait.ov));
        // Only the last call's error is checked; the two before it are already shown to have
        // returned FALSE.
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

        if (name == "cancel the read") {
            EXPECT_TRUE(CancelIoEx(a, &read.ov));
        } else if (name == "cancel the write") {
            EXPECT_TRUE(CancelIoEx(a, &write.ov));
        } else if (name == "cancel the wait") {
            EXPECT_TRUE(CancelIoEx(a, &wait.ov));
        } else if (name == "purge RXABORT") {
            EXPECT_TRUE(PurgeComm(a, PURGE_RXABORT));
        } else if (name == "purge TXABORT") {
            EXPECT_TRUE(PurgeComm(a, PURGE_TXABORT));
        } else if (name == "cancel all") {
            EXPECT_TRUE(CancelIoEx(a, nullptr));
        } else {
            Close(a);
        }
        const std::pair<unsigned, COverlapped*> ops[] = {
            {kRead, &read}, {kWrite, &write}, {kWait, &wait}};
        for (auto [bit, op] : ops) {
            SCOPED_TRACE(bit);
            if (c.ended & bit) {
                ASSERT_TRUE(op->Signalled());
                EXPECT_EQ(op->Status(), ERROR_OPERATION_ABORTED);
            } else {
                EXPECT_TRUE(op->StillPending());
            }
        }
        // The operations not yet ended are cancelled together, and a second cancel then finds
        // nothing.
        if (c.ended != (kRead | kWrite | kWait)) {
            EXPECT_TRUE(CancelIoEx(a, nullptr));
            for (auto [bit, op] : ops) {
                ASSERT_TRUE(op->Signalled());
            }
            SetLastError(0);
            EXPECT_FALSE(CancelIoEx(a, nullptr)) << "nothing left to cancel";
            EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
        } else if (name == "cancel all") {
            DWORD count = 0;
            // A record ended by cancel reports ERROR_OPERATION_ABORTED through
            // GetOverlappedResult.
            EXPECT_FALSE(GetOverlappedResult(a, &read.ov, &count, FALSE));
            EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        }
        Replug();
    }
}

TEST_F(VirtualPortTest, ClosingAnEndDropsItsLinesAtThePeer) {
    HANDLE a = Open(0);
    HANDLE b = Open(1);
    ASSERT_TRUE(SetCommMask(b, kLineEvents));
    ASSERT_TRUE(EscapeCommFunction(a, SETRTS));
    ASSERT_TRUE(EscapeCommFunction(a, SETDTR));
    ASSERT_EQ(AwaitEvent(b), static_cast<DWORD>(EV_CTS | EV_DSR | EV_RLSD));

    COverlapped wait;
    DWORD word = 0xDEAD;
    ASSERT_FALSE(WaitCommEvent(b, &word, &wait.ov));
    // Closing a drops its RTS and DTR, which ends b's pending wait with the three falling lines.
    Close(a);
    ASSERT_TRUE(wait.Signalled());
    EXPECT_EQ(word, static_cast<DWORD>(EV_CTS | EV_DSR | EV_RLSD));
    EXPECT_EQ(ModemStatus(b), 0u);

    // Reopened, the end starts with its lines low: the peer sees no change.
    Open(0);
    // The reopened end's lines start low, so b's status stays 0 and no error is added.
    EXPECT_EQ(ModemStatus(b), 0u);
    EXPECT_EQ(Errors(b), 0u);
}

} // namespace
