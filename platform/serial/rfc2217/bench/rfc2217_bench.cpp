// Capture from a remote port against a plain TCP client of the same ser2net port: ser2net serves
// one end of a socat pty pair, and the bench writes 16 MiB (every byte value, 0xFF included) into
// the other end. Our side reads as the engine's reader does (512-byte overlapped reads, 1 ms read
// interval); the plain side is one recv() loop that drops the Telnet commands. Every byte is
// checked on both sides. The two alternate, and the best run of each counts, which keeps the
// figures steady on a machine shared with other work. Then the latency of single bytes from the
// line to a completed read, and to the plain client's recv(), twice: ser2net itself waits after
// each byte from the line (its "chardelay", at least 1 ms by default) before it sends, so the
// second pair is measured on a connection with that wait switched off. Needs socat and ser2net.

#include "platform/base/Posix.h"
#include "platform/serial/Comm.h"
#include "tests/support/LocalTcp.h"
#include "tests/support/Overlapped.h"
#include "tests/support/Process.h"
#include "tests/support/SocatPair.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kestrel::platform::CUniqueFd;
using namespace kestrel::test;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCaptureBytes = 16u << 20;
constexpr int kRounds = 5;
constexpr int kLatencySamples = 2000;

std::vector<BYTE> Pattern(std::size_t count) {
    std::vector<BYTE> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<BYTE>(i + (i >> 8) * 7);
    }
    return bytes;
}

// Writes all bytes into the line's far end.
void PeerSend(int peer, const BYTE* bytes, std::size_t count) {
    for (std::size_t sent = 0; sent < count;) {
        const ssize_t n = write(peer, bytes + sent, std::min<std::size_t>(65536, count - sent));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else {
            pollfd p{peer, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

// Reads from the far end until it has `count` bytes or 20 s pass; the number read.
std::size_t PeerDrain(int peer, std::size_t count) {
    std::size_t got = 0;
    WaitUntil([&] {
        BYTE buffer[4096];
        const ssize_t n = read(peer, buffer, sizeof buffer);
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
        return got >= count;
    });
    return got;
}

struct SRun {
    double mbPerSecond = 0;
    std::size_t lost = 0; // bytes missing or wrong
};

// The engine's read time-outs: a read ends 1 ms after the line goes quiet.
constexpr COMMTIMEOUTS kEngineTimeouts{1, 0, 0, 0, 0};

// Opens a remote port with the engine's time-outs, once the server has the device open: one
// byte out to the line shows that it has.
HANDLE OpenWhenServed(const std::string& name, int peer) {
    const HANDLE port = OpenPort(name);
    if (port == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "open %s failed: %u\n", name.c_str(), GetLastError());
        std::exit(1);
    }
    COMMTIMEOUTS t = kEngineTimeouts;
    SetCommTimeouts(port, &t);
    const BYTE ping = 'p';
    DWORD n = 0;
    WriteFile(port, &ping, 1, &n, nullptr);
    PeerDrain(peer, 1);
    return port;
}

// Our side: the engine's read pattern on a remote port.
SRun CaptureOurs(const std::string& name, int peer, const std::vector<BYTE>& stream) {
    const HANDLE port = OpenWhenServed(name, peer);
    SetupComm(port, 2048, 1024);
    COverlapped op;
    std::size_t at = 0;
    std::size_t wrong = 0;
    const auto start = Clock::now();
    std::thread sender([&] { PeerSend(peer, stream.data(), stream.size()); });
    BYTE buffer[512];
    while (at < stream.size()) {
        DWORD got = 0;
        if (!ReadFile(port, buffer, sizeof buffer, &got, &op.ov)) {
            if (GetLastError() != ERROR_IO_PENDING || !op.Signalled(20000) ||
                !GetOverlappedResult(port, &op.ov, &got, FALSE)) {
                break;
            }
        }
        for (DWORD i = 0; i < got && at + i < stream.size(); ++i) {
            wrong += buffer[i] != stream[at + i];
        }
        at += got;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    CloseHandle(port);
    return {static_cast<double>(at) / seconds / 1e6,
            wrong + (stream.size() - std::min(at, stream.size()))};
}

// A plain TCP client of ser2net's port, once ser2net has the device open: one byte out to the
// line shows that it has. Not valid when the connection failed (errno says why).
CUniqueFd ConnectWhenServed(int tcpPort, int peer) {
    CUniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(tcpPort));
    if (connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return CUniqueFd();
    }
    const int one = 1;
    setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const BYTE ping = 'p';
    [[maybe_unused]] const ssize_t w = send(s.Get(), &ping, 1, MSG_NOSIGNAL);
    PeerDrain(peer, 1);
    return s;
}

// The plain side: a TCP client that keeps the payload and drops Telnet commands.
SRun CapturePlain(int tcpPort, int peer, const std::vector<BYTE>& stream) {
    const CUniqueFd s = ConnectWhenServed(tcpPort, peer);
    if (!s.IsValid()) {
        std::perror("connect");
        std::exit(1);
    }

    enum { kData, kIac, kVerb, kSub, kSubIac } state = kData;
    std::size_t at = 0;
    std::size_t wrong = 0;
    const auto start = Clock::now();
    std::thread sender([&] { PeerSend(peer, stream.data(), stream.size()); });
    std::vector<BYTE> buffer(65536);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (at < stream.size() && Clock::now() < deadline) {
        pollfd p{s.Get(), POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            continue;
        }
        const ssize_t n = recv(s.Get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const BYTE b = buffer[static_cast<std::size_t>(i)];
            bool data = false;
            switch (state) {
            case kData:
                state = b == 255 ? kIac : kData;
                data = b != 255;
                break;
            case kIac:
                data = b == 255;
                state = b == 255 ? kData : b == 250 ? kSub : b >= 251 ? kVerb : kData;
                break;
            case kVerb:
                state = kData;
                break;
            case kSub:
                state = b == 255 ? kSubIac : kSub;
                break;
            case kSubIac:
                state = b == 240 ? kData : kSub;
                break;
            }
            if (data && at < stream.size()) {
                wrong += b != stream[at];
                ++at;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    return {static_cast<double>(at) / seconds / 1e6,
            wrong + (stream.size() - std::min(at, stream.size()))};
}

void PrintLatency(const char* who, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("latency (%s): no samples\n", who);
        return;
    }
    std::printf("latency (%s) over %zu single bytes: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                who, ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

// The plain client's latency: one byte from the line to recv(), Telnet commands skipped.
void PlainLatency(int tcpPort, int peer) {
    const CUniqueFd s = ConnectWhenServed(tcpPort, peer);
    if (!s.IsValid()) {
        return;
    }
    // ser2net's opening negotiation comes first; let it all arrive before timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    BYTE scratch[4096];
    while (recv(s.Get(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    std::vector<double> ms;
    for (int i = 0; i < kLatencySamples; ++i) {
        const BYTE value = static_cast<BYTE>(i % 200); // no IAC: one byte on the wire
        const auto sent = Clock::now();
        PeerSend(peer, &value, 1);
        pollfd p{s.Get(), POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0 || recv(s.Get(), scratch, sizeof scratch, 0) <= 0) {
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    PrintLatency("plain TCP client", ms);
}

void Latency(const std::string& name, int peer) {
    const HANDLE port = OpenWhenServed(name, peer);
    COverlapped op;
    // Whatever came before the samples goes first, so that every read waits for its own byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    COMMTIMEOUTS immediate{0xFFFFFFFFu, 0, 0, 0, 0};
    SetCommTimeouts(port, &immediate);
    BYTE scratch[512];
    for (DWORD got = 1; got > 0;) {
        ReadFile(port, scratch, sizeof scratch, &got, nullptr);
    }
    COMMTIMEOUTS t = kEngineTimeouts;
    SetCommTimeouts(port, &t);
    std::vector<double> ms;
    int early = 0;
    for (int i = 0; i < kLatencySamples; ++i) {
        BYTE b = 0;
        DWORD got = 0;
        const BOOL done = ReadFile(port, &b, 1, &got, &op.ov);
        if (!done && GetLastError() != ERROR_IO_PENDING) {
            std::printf("  read failed with %u\n", GetLastError());
            break;
        }
        const auto sent = Clock::now();
        const BYTE value = static_cast<BYTE>(i);
        PeerSend(peer, &value, 1);
        if (!done && (!op.Signalled(5000) || !GetOverlappedResult(port, &op.ov, &got, FALSE))) {
            break;
        }
        early += done || b != value;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    if (early > 0) {
        std::printf("  %d reads found their byte already there or got another byte\n", early);
    }
    CloseHandle(port);
    PrintLatency("remote port", ms);
}

} // namespace

int main() {
    const CSocatPair line;
    if (!line.Ok()) {
        std::fprintf(stderr, "socat did not start: %s\n", line.Error().c_str());
        return 1;
    }
    const int peer = line.PeerFd();
    const CTempDir dir("kestrel-rfc2217-bench");
    const int tcpPort = FreeTcpPort();
    int quickPort = FreeTcpPort();
    while (quickPort == tcpPort) {
        quickPort = FreeTcpPort();
    }
    // The same device twice (one connection at a time): as ser2net comes, and without its
    // wait after each byte from the line.
    std::ofstream(dir.Entry("ser2net.yaml"))
        << "connection: &b1\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << tcpPort
        << "\n  connector: serialdev," << line.Path() << ",115200n81,local\n"
        << "  options:\n    kickolduser: true\n"
        << "connection: &b2\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << quickPort
        << "\n  connector: serialdev," << line.Path() << ",115200n81,local\n"
        << "  options:\n    kickolduser: true\n    chardelay: false\n";
    pid_t ser2net = Spawn({"ser2net", "-n", "-d", "-c", dir.Entry("ser2net.yaml")}, -1, -1,
                          dir.Entry("ser2net.log"));
    if (!WaitUntil([&] { return IsListening(tcpPort) && IsListening(quickPort); })) {
        std::fprintf(stderr, "ser2net did not listen\n");
        Stop(ser2net);
        return 1;
    }
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(tcpPort);
    const std::vector<BYTE> stream = Pattern(kCaptureBytes);

    SRun ours;
    SRun plain;
    std::size_t lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        const SRun o = CaptureOurs(name, peer, stream);
        const SRun p = CapturePlain(tcpPort, peer, stream);
        std::printf("round %d: remote port %.1f MB/s (lost %zu), plain TCP client %.1f MB/s "
                    "(lost %zu)\n",
                    round + 1, o.mbPerSecond, o.lost, p.mbPerSecond, p.lost);
        std::fflush(stdout);
        ours.mbPerSecond = std::max(ours.mbPerSecond, o.mbPerSecond);
        plain.mbPerSecond = std::max(plain.mbPerSecond, p.mbPerSecond);
        lost += o.lost;
    }
    std::printf("capture of %zu MiB, best of %d: remote port %.1f MB/s, plain TCP client %.1f "
                "MB/s, ratio %.2f (goal >= 0.75), bytes lost by the remote port %zu (goal 0)\n",
                kCaptureBytes >> 20, kRounds, ours.mbPerSecond, plain.mbPerSecond,
                ours.mbPerSecond / plain.mbPerSecond, lost);
    std::printf("ser2net as it comes (it waits >= 1 ms after each byte from the line):\n");
    Latency(name, peer);
    PlainLatency(tcpPort, peer);
    // ser2net lets the device go a little after the last client leaves; until then a client of
    // the other connection is turned away.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("ser2net with chardelay: false:\n");
    Latency("rfc2217://127.0.0.1:" + std::to_string(quickPort), peer);
    PlainLatency(quickPort, peer);

    Stop(ser2net);
    return 0;
}
