// The remote-port backend against ser2net serving a socat pty, and the ways an open can fail (a
// busy ser2net among them).

#include "platform/serial/rfc2217/Rfc2217Port.h"
#include "platform/serial/rfc2217/tests/rfc2217_fixture.h"

#include <atomic>
#include <cstring>
#include <poll.h>

namespace {

using namespace kestrel::test;
using namespace kestrel::test::rfc2217;

class Ser2net : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("ser2net") || !HaveProgram("socat")) {
            GTEST_SKIP() << "ser2net or socat missing (tools/deps.sh installs them)";
        }
        m_server = std::make_unique<CSer2net>();
        m_port = OpenPort(m_server->Name());
        ASSERT_NE(m_port, INVALID_HANDLE_VALUE) << "open failed with " << GetLastError();
        ASSERT_TRUE(SetUpLikeEngine(m_port)) << GetLastError();
    }
    void TearDown() override {
        // TearDown runs before the fixture is destroyed, so the port is closed while m_server, and
        // so ser2net, still exists.
        if (m_port != INVALID_HANDLE_VALUE && m_port != nullptr) {
            CloseHandle(m_port);
        }
    }

    // Everything the pty's far end receives until count bytes have come.
    std::vector<BYTE> PeerReceive(std::size_t count) const {
        // Waits at most 60 seconds for the count bytes.
        return rfc2217::PeerReceive(m_server->Peer(), count, std::chrono::seconds(60));
    }
    // The kill test passes stop and sets it once its reads have ended, so the sender can give up
    // on the rest of a 64 MiB stream.
    void PeerSend(const std::vector<BYTE>& bytes, const std::atomic<bool>* stop = nullptr) const {
        rfc2217::PeerSend(m_server->Peer(), bytes, stop);
    }

    std::unique_ptr<CSer2net> m_server;
    HANDLE m_port = INVALID_HANDLE_VALUE;
};

// Both directions run at once, in three threads beside the reading main thread, so neither side's
// buffers can stall the other. The two patterns differ in their second argument, so crossed or
// echoed streams show as a mismatch.
TEST_F(Ser2net, OneMebibyteEachWayArrivesWhole) {
    constexpr std::size_t kSize = 1 << 20;
    const std::vector<BYTE> down = Pattern(kSize, 3);
    const std::vector<BYTE> up = Pattern(kSize, 11);
    std::vector<BYTE> received;
    std::vector<BYTE> delivered;
    DWORD writeError = 0;
    std::thread sender([&] { PeerSend(down); });
    std::thread writer([&] { writeError = WriteAll(m_port, up, 1000); });
    std::thread peerReader([&] { delivered = PeerReceive(kSize); });
    const DWORD readError = ReadAll(m_port, kSize, received);
    sender.join();
    writer.join();
    peerReader.join();
    // Errors and sizes are checked before contents, so a short transfer is reported as such rather
    // than as a content difference.
    EXPECT_EQ(readError, ERROR_SUCCESS);
    EXPECT_EQ(writeError, ERROR_SUCCESS);
    ASSERT_EQ(received.size(), kSize);
    ASSERT_EQ(delivered.size(), kSize);
    EXPECT_TRUE(received == down) << "the port's input differs from what the line sent";
    EXPECT_TRUE(delivered == up) << "the line received other bytes than the port wrote";
}

TEST_F(Ser2net, SettingsAreAnsweredAndReadBack) {
    struct SCase {
        DWORD baud;
        BYTE parity;
        BYTE stopBits;
    };
    // A pty keeps 8 data bits; rate, parity and stop bits are the server's to answer.
    const SCase cases[] = {{9600, NOPARITY, ONESTOPBIT},
                           {115200, EVENPARITY, TWOSTOPBITS},
                           {57600, ODDPARITY, ONESTOPBIT},
                           {230400, NOPARITY, TWOSTOPBITS}};
    // Each case starts from GetCommState, so fields other than the four set keep their current
    // values.
    for (const SCase& c : cases) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(m_port, &dcb));
        dcb.BaudRate = c.baud;
        // Always 8, since the pty keeps 8 data bits whatever is asked.
        dcb.ByteSize = 8;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stopBits;
        ASSERT_TRUE(SetCommState(m_port, &dcb)) << c.baud << " refused: " << GetLastError();
        DCB got{};
        ASSERT_TRUE(GetCommState(m_port, &got));
        EXPECT_EQ(got.BaudRate, c.baud);
        EXPECT_EQ(got.ByteSize, 8);
        EXPECT_EQ(got.Parity, c.parity);
        EXPECT_EQ(got.StopBits, c.stopBits);
    }
    // Settings the line cannot take are refused by the answer and leave the port as it was.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(m_port, &dcb));
    DCB odd = dcb;
    // ONE5STOPBITS is the one stop-bits value none of the cases uses, and the test expects the
    // answer to refuse it.
    odd.StopBits = ONE5STOPBITS;
    EXPECT_FALSE(SetCommState(m_port, &odd));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DCB after{};
    // The read-back is polled rather than read once, so it may show the earlier stop bits only
    // after a while; rate and stop bits must then equal those from before the refusal.
    ASSERT_TRUE(WaitUntil([&] {
        GetCommState(m_port, &after);
        return after.StopBits == dcb.StopBits;
    }));
    EXPECT_EQ(after.BaudRate, dcb.BaudRate);
    // Data still flows after the refusal.
    const std::vector<BYTE> bytes = Pattern(300);
    PeerSend(bytes);
    std::vector<BYTE> got;
    EXPECT_EQ(ReadAll(m_port, bytes.size(), got), ERROR_SUCCESS);
    EXPECT_TRUE(got == bytes);
}

// The break and the DTR and RTS changes fall between two writes, and the peer must receive before
// followed by after, with no byte lost, added or reordered.
TEST_F(Ser2net, BreakAndLinesLeaveTheStreamIntact) {
    const std::vector<BYTE> before = Pattern(1000, 1);
    const std::vector<BYTE> after = Pattern(1000, 2);
    ASSERT_EQ(WriteAll(m_port, before), ERROR_SUCCESS);
    ASSERT_TRUE(EscapeCommFunction(m_port, SETBREAK));
    ASSERT_TRUE(EscapeCommFunction(m_port, CLRBREAK));
    ASSERT_TRUE(EscapeCommFunction(m_port, CLRDTR));
    ASSERT_TRUE(EscapeCommFunction(m_port, SETRTS));
    ASSERT_EQ(WriteAll(m_port, after), ERROR_SUCCESS);
    std::vector<BYTE> expected = before;
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_TRUE(PeerReceive(expected.size()) == expected);
    // Set to 0xFFFF so that a call leaving status untouched cannot pass as zero.
    DWORD status = 0xFFFF;
    EXPECT_TRUE(GetCommModemStatus(m_port, &status));
    EXPECT_EQ(status, 0u) << "a pty has no modem lines";
}

TEST_F(Ser2net, ServerThatStopsReadingHoldsTheWriterWithoutLoss) {
    // The line's far end reads nothing at first: the pty fills, ser2net stops reading, the
    // connection fills, and the port's writes wait.
    const std::vector<BYTE> up = Pattern(16 << 20, 4);
    DWORD writeError = ERROR_GEN_FAILURE;
    std::thread writer([&] { writeError = WriteAll(m_port, up, 4096); });
    COMSTAT stat{};
    // cbOutQue above zero shows bytes held in the port's output queue, meaning the writes are
    // waiting. The peer starts reading only after this.
    EXPECT_TRUE(WaitUntil([&] {
        DWORD errors = 0;
        return ClearCommError(m_port, &errors, &stat) && stat.cbOutQue > 0;
    })) << "the writes never waited";
    // Draining the peer is what lets the writer finish, so the join must come after it; joining
    // first would wait for a write that nobody reads.
    const std::vector<BYTE> delivered = PeerReceive(up.size());
    writer.join();
    EXPECT_EQ(writeError, ERROR_SUCCESS);
    ASSERT_EQ(delivered.size(), up.size());
    EXPECT_TRUE(delivered == up);
}

TEST_F(Ser2net, KilledServerIsALostDeviceAfterEverythingBefore) {
    std::atomic<bool> stop{false};
    const std::vector<BYTE> stream = Pattern(64 << 20, 5);
    std::thread sender([&] { PeerSend(stream, &stop); });
    std::vector<BYTE> received;
    COverlapped op;
    DWORD error = ERROR_SUCCESS;
    // At least 256 KiB arrive before the kill, so the loss happens mid-stream.
    while (error == ERROR_SUCCESS && received.size() < (256u << 10)) {
        error = ReadSome(m_port, received, op);
    }
    ASSERT_EQ(error, ERROR_SUCCESS);
    m_server->Kill();
    // After the kill, reading goes on until any error: bytes already on their way are still
    // delivered before the loss is reported.
    while (error == ERROR_SUCCESS) {
        error = ReadSome(m_port, received, op);
    }
    stop = true;
    sender.join();
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
    // What arrived must be a prefix of the stream, with nothing lost or reordered before the loss.
    ASSERT_LE(received.size(), stream.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), stream.begin()))
        << "bytes before the loss were lost or reordered";
    // Every later call that needs the server reports the loss.
    DWORD word = 0;
    COverlapped wait;
    // SetCommMask is expected to succeed after the loss. WaitCommEvent, WriteFile and
    // GetCommModemStatus must each fail with ERROR_DEVICE_NOT_CONNECTED.
    ASSERT_TRUE(SetCommMask(m_port, EV_CTS));
    EXPECT_FALSE(WaitCommEvent(m_port, &word, &wait.ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    const BYTE one = 1;
    DWORD n = 0;
    COverlapped write;
    EXPECT_FALSE(WriteFile(m_port, &one, 1, &n, &write.ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(m_port, &status));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST(Ser2netBusy, ASecondClientIsToldWhatTheServerSaid) {
    if (!HaveProgram("ser2net") || !HaveProgram("socat")) {
        GTEST_SKIP() << "ser2net or socat missing (tools/deps.sh installs them)";
    }
    CSer2net server(false);
    // The first handle stays open while the second open is tried and is closed only at the end.
    const HANDLE first = OpenPort(server.Name());
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    // The server agrees to the options, says why in a line of text and closes.
    EXPECT_EQ(OpenPort(server.Name()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(kestrel::platform::Rfc2217Remark(server.Name()),
              "The server said: Port already in use");
    CloseHandle(first);
}

// A server of the test's own that accepts and then does what `behave` says.
class CFakeServer {
public:
    // sin_port is zero after the value-initialisation, so bind takes any free loopback port, and
    // getsockname reads back which one. Name then uses that port.
    explicit CFakeServer(std::function<void(int)> behave) {
        m_listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listener.Get(), 1);
        getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        // The thread accepts a single client and runs behave on its descriptor only when the
        // accept succeeded.
        m_thread = std::thread([this, behave] {
            kestrel::platform::CUniqueFd client(accept(m_listener.Get(), nullptr, nullptr));
            if (client.IsValid()) {
                behave(client.Get());
            }
        });
    }
    ~CFakeServer() {
        // Shutting down the listener makes an accept still waiting return, so the join does not
        // hang when no client ever connected.
        shutdown(m_listener.Get(), SHUT_RDWR);
        m_thread.join();
    }
    std::string Name() const { return "rfc2217://localhost:" + std::to_string(m_port); }

private:
    kestrel::platform::CUniqueFd m_listener;
    int m_port = 0;
    std::thread m_thread;
};

TEST(Rfc2217Open, FailuresSayWhy) {
    // Each name lacks a host or a port, has a port outside 1 to 65535, non-digits, an unclosed
    // bracket, a slash in the host or a leading zero, and each must fail with ERROR_INVALID_NAME.
    const char* malformed[] = {"rfc2217://",         "rfc2217://host",       "rfc2217://:2000",
                               "rfc2217://host:0",   "rfc2217://host:65536", "rfc2217://host:x1",
                               "rfc2217://[::1:200", "rfc2217://a/b:2000",   "rfc2217://host:020"};
    for (const char* name : malformed) {
        EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
    }
    // A port expected to have no listener, so the connect is refused.
    const int unused = FreeTcpPort();
    EXPECT_EQ(OpenPort("rfc2217://127.0.0.1:" + std::to_string(unused)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_CONNECTION_REFUSED);
    // Names under .invalid never resolve, and either a failed lookup or a timeout is accepted.
    EXPECT_EQ(OpenPort("rfc2217://no-such-host.invalid:2000"), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetLastError() == ERROR_BAD_NET_NAME || GetLastError() == ERROR_TIMEOUT)
        << GetLastError();
}

TEST(Rfc2217Open, SilentServerTimesOutAndRefusingServerIsNotAComPort) {
    std::atomic<bool> release{false};
    {
        // The silent server holds its connection until release is set. release is set before the
        // block ends, so the server thread can return and the destructor's join is not held up.
        CFakeServer silent([&](int) { WaitUntil([&] { return release.load(); }); });
        // The attempt has a bound of its own, shortened here; the limit below only catches an
        // attempt that has none.
        kestrel::platform::SetRfc2217TimeLimits(std::chrono::milliseconds(500),
                                                std::chrono::milliseconds(0));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(OpenPort(silent.Name()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        // The open must give up well within 15 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        // The limits go back to zero before the second server is tried.
        kestrel::platform::SetRfc2217TimeLimits(std::chrono::milliseconds(0),
                                                std::chrono::milliseconds(0));
        release = true;
    }
    // A Telnet server that will not speak the com port option.
    CFakeServer plain([](int s) {
        BYTE buffer[64];
        std::vector<BYTE> seen;
        // 15 bytes is the length of the client's opening requests: IAC WILL 0, IAC DO 0, IAC WILL
        // 3, IAC DO 3 and IAC WILL 44, three bytes each.
        while (seen.size() < 15) {
            const ssize_t n = read(s, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            seen.insert(seen.end(), buffer, buffer + n);
        }
        // IAC DONT 44 refuses the com port option, while IAC WILL 0 and IAC DO 0 agree to binary.
        // The open must therefore fail on the com port refusal alone.
        const BYTE refuse[] = {255, 254, 44, 255, 251, 0, 255, 253, 0};
        [[maybe_unused]] const ssize_t n = write(s, refuse, sizeof refuse);
        // This read keeps the connection open until the client closes it.
        read(s, buffer, sizeof buffer);
    });
    EXPECT_EQ(OpenPort(plain.Name()), INVALID_HANDLE_VALUE);
    // A server that refuses the com port option is reported as ERROR_NOT_SUPPORTED, not as a lost
    // or refused connection.
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

} // namespace
