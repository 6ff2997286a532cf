// Figures of the port engine on socat pty pairs, every byte checked:
//   capture    a connected port's trace against a plain poll+read loop;
//   forwarding A linked to B, unpaced, against a plain copy loop (read 512 from A, write what was
//              read to B) on the same pairs; nothing may be lost;
//   paced link A's peer sending at a fixed pace (300 kB/s unless told); nothing may be lost;
//   write      one-byte overlapped WriteFile calls against one-byte write() calls;
//   latency    from a byte written by the peer to its entry in the trace.
//
// Usage: engine_bench [capture MiB (64)] [forward MiB (16)] [latency samples (10000)]
//                     [paced kB/s (300)] [paced MiB (3)] [one-byte writes (200000)]

#include "engine/Host.h"
#include "engine/KestrelDoc.h"
#include "platform/serial/Comm.h"
#include "platform/base/Posix.h"
#include "tests/support/SocatPair.h"
#include "tests/support/WriteAll.h"
#include "trace/TraceEntry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kestrel::platform::RetryEintr;
using kestrel::test::MakeRaw;

// The window side as the engine sees it, reduced to what a benchmark needs: posted work is
// dropped (there is no view to refresh), boxes and debugging output go to stderr.
class CBenchHost final : public CKestrelHost {
public:
    CBenchHost() : m_uiThread(std::this_thread::get_id()) {}
    void ShowMessageBox(const std::string& text) override {
        std::fprintf(stderr, "box: %s\n", text.c_str());
    }
    void DebugOutput(const std::string& text) override {
        std::fprintf(stderr, "debug: %s", text.c_str());
    }
    void PostToUiThread(std::function<void()>) override {}
    bool IsUiThread() const override { return std::this_thread::get_id() == m_uiThread; }
    int GetProfileInt(const std::string&, const std::string&, int def) override { return def; }
    void WriteProfileInt(const std::string&, const std::string&, int) override {}

private:
    const std::thread::id m_uiThread;
};

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "engine_bench: %s\n", why.c_str());
    std::exit(1);
}

// Byte i of every stream: all 256 values, in an order that is not a plain count.
BYTE Pattern(std::size_t i) {
    return static_cast<BYTE>((i * 131u) ^ (i >> 9));
}

void WriteAll(int fd, const BYTE* data, std::size_t n) {
    if (!kestrel::test::WriteAll(fd, data, n)) {
        Die("write: " + std::to_string(errno));
    }
}

// A socat pair of ptys (tests/support): the port side is opened by the engine (or the plain
// loop), the peer side, blocking, by the benchmark. A pair that cannot start ends the benchmark.
class CSocatPair : public kestrel::test::CSocatPair {
public:
    explicit CSocatPair(const std::string& name) : kestrel::test::CSocatPair(PeerEnd::Blocking) {
        if (!Ok()) {
            Die(name + ": " + Error());
        }
    }
    const std::string& Port() const { return Path(); }
    int Peer() const { return PeerFd(); }
};

class CPlainPort {
public:
    explicit CPlainPort(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0) {
            Die("open " + path);
        }
        MakeRaw(m_fd);
    }
    ~CPlainPort() { ::close(m_fd); }
    CPlainPort(const CPlainPort&) = delete;
    CPlainPort& operator=(const CPlainPort&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

std::unique_ptr<CKestrelDoc> ConnectedDoc(const std::string& path) {
    auto doc = std::make_unique<CKestrelDoc>(path);
    doc->OnNewDocument();
    if (doc->OpenPort() == nullptr) {
        Die("cannot connect " + path);
    }
    return doc;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The peer writes `total` pattern bytes as fast as the pty takes them.
std::thread StartPeerWriter(int fd, std::size_t total) {
    return std::thread([fd, total] {
        std::vector<BYTE> chunk(64 * 1024);
        for (std::size_t at = 0; at < total;) {
            const std::size_t n = std::min(chunk.size(), total - at);
            for (std::size_t i = 0; i < n; ++i) {
                chunk[i] = Pattern(at + i);
            }
            WriteAll(fd, chunk.data(), n);
            at += n;
        }
    });
}

double PlainCapture(CSocatPair& pair, std::size_t total) {
    CPlainPort port(pair.Port());
    const Clock::time_point start = Clock::now();
    std::thread peer = StartPeerWriter(pair.Peer(), total);
    BYTE buffer[512];
    std::size_t got = 0;
    while (got < total) {
        pollfd p{port.Fd(), POLLIN, 0};
        if (RetryEintr([&] { return ::poll(&p, 1, 5000); }) <= 0) {
            Die("plain capture stalled at " + std::to_string(got));
        }
        const ssize_t n = RetryEintr([&] { return ::read(port.Fd(), buffer, sizeof buffer); });
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            Die("plain capture read failed");
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != Pattern(got + static_cast<std::size_t>(i))) {
                Die("plain capture: wrong byte at " + std::to_string(got + i));
            }
        }
        got += static_cast<std::size_t>(n);
    }
    const Clock::duration took = Clock::now() - start;
    peer.join();
    return Seconds(took);
}

void CheckTrace(CKestrelDoc& doc, std::size_t total, kestrel::trace::TraceCode (*code)(BYTE)) {
    std::vector<kestrel::trace::TraceCode> codes(64 * 1024);
    for (std::size_t at = 0; at < total;) {
        const std::size_t n = doc.CopyTraceCodes(at, codes.size(), codes.data());
        if (n == 0) {
            Die("trace ends early at " + std::to_string(at));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (codes[i] != code(Pattern(at + i))) {
                Die("trace: wrong entry at " + std::to_string(at + i));
            }
        }
        at += n;
    }
}

kestrel::trace::TraceCode Received(BYTE b) {
    return kestrel::trace::ReceivedByte(b);
}
kestrel::trace::TraceCode Forwarded(BYTE b) {
    return kestrel::trace::ForwardedByte(b);
}

double EngineCapture(CSocatPair& pair, std::size_t total) {
    auto doc = ConnectedDoc(pair.Port());
    const Clock::time_point start = Clock::now();
    std::thread peer = StartPeerWriter(pair.Peer(), total);
    Clock::time_point lastGrowth = start;
    std::size_t seen = 0;
    while (seen < total) {
        std::this_thread::sleep_for(200us);
        const std::size_t now = doc->GetTraceCount();
        if (now != seen) {
            seen = now;
            lastGrowth = Clock::now();
        } else if (Clock::now() - lastGrowth > 5s) {
            Die("capture stalled at " + std::to_string(seen));
        }
    }
    const Clock::duration took = Clock::now() - start;
    peer.join();
    if (doc->GetTraceCount() != total) {
        Die("capture: more entries than bytes");
    }
    CheckTrace(*doc, total, Received);
    doc->ClosePort();
    return Seconds(took);
}

// The peer of B reads what arrives and checks it; returns the count so far.
class CCheckedReader {
public:
    CCheckedReader(int fd, std::size_t total) : m_fd(fd), m_nTotal(total) {
        m_thread = std::thread([this] { Run(); });
    }
    ~CCheckedReader() { Done(); }
    CCheckedReader(const CCheckedReader&) = delete;
    CCheckedReader& operator=(const CCheckedReader&) = delete;
    std::size_t Count() const { return m_nGot.load(std::memory_order_acquire); }
    // Blocks until more than `count` bytes have arrived; returns how many have.
    std::size_t WaitBeyond(std::size_t count) {
        std::unique_lock lock(m_cs);
        if (!m_cv.wait_for(lock, 10s, [&] { return Count() > count; })) {
            Die("forwarding stalled at " + std::to_string(Count()));
        }
        return Count();
    }
    // Waits until every byte has arrived; the time the last one did.
    Clock::time_point Done() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_done;
    }

private:
    void Run() {
        BYTE buffer[4096];
        std::size_t got = 0;
        while (got < m_nTotal) {
            pollfd p{m_fd, POLLIN, 0};
            if (RetryEintr([&] { return ::poll(&p, 1, 10000); }) <= 0) {
                Die("forwarding stalled at " + std::to_string(got));
            }
            const ssize_t n = RetryEintr([&] { return ::read(m_fd, buffer, sizeof buffer); });
            if (n < 0 && errno == EAGAIN) {
                continue;
            }
            if (n <= 0) {
                Die("forwarding: read failed");
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != Pattern(got + static_cast<std::size_t>(i))) {
                    Die("forwarding: wrong byte at " + std::to_string(got + i));
                }
            }
            got += static_cast<std::size_t>(n);
            {
                std::lock_guard lock(m_cs);
                m_nGot.store(got, std::memory_order_release);
            }
            m_cv.notify_all();
        }
        m_done = Clock::now();
    }

    int m_fd;
    std::size_t m_nTotal;
    std::atomic<std::size_t> m_nGot{0};
    std::mutex m_cs;
    std::condition_variable m_cv;
    Clock::time_point m_done{};
    std::thread m_thread;
};

// The peer writes `total` pattern bytes at `bytesPerSecond` (0: as fast as the pty takes them),
// in 1 ms ticks.
std::thread StartPacedPeerWriter(int fd, std::size_t total, double bytesPerSecond) {
    if (bytesPerSecond <= 0) {
        return StartPeerWriter(fd, total);
    }
    return std::thread([fd, total, bytesPerSecond] {
        std::vector<BYTE> chunk(64 * 1024);
        const Clock::time_point start = Clock::now();
        for (std::size_t at = 0; at < total;) {
            const double due = Seconds(Clock::now() - start) * bytesPerSecond;
            const std::size_t upTo = std::min(total, static_cast<std::size_t>(due));
            if (upTo <= at) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const std::size_t n = std::min(chunk.size(), upTo - at);
            for (std::size_t i = 0; i < n; ++i) {
                chunk[i] = Pattern(at + i);
            }
            WriteAll(fd, chunk.data(), n);
            at += n;
        }
    });
}

// Read 512 bytes from A's port, write what was read to B's port: what a link does, without the
// engine.
double PlainCopyLoop(CSocatPair& source, CSocatPair& target, std::size_t total) {
    CPlainPort a(source.Port());
    CPlainPort b(target.Port());
    const Clock::time_point start = Clock::now();
    CCheckedReader reader(target.Peer(), total);
    std::thread peer = StartPeerWriter(source.Peer(), total);
    BYTE buffer[512];
    for (std::size_t copied = 0; copied < total;) {
        pollfd p{a.Fd(), POLLIN, 0};
        if (RetryEintr([&] { return ::poll(&p, 1, 10000); }) <= 0) {
            Die("copy loop stalled at " + std::to_string(copied));
        }
        const ssize_t n = RetryEintr([&] { return ::read(a.Fd(), buffer, sizeof buffer); });
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            Die("copy loop: read failed");
        }
        WriteAll(b.Fd(), buffer, static_cast<std::size_t>(n));
        copied += static_cast<std::size_t>(n);
    }
    const double took = Seconds(reader.Done() - start);
    peer.join();
    return took;
}

struct SLinkRun {
    double seconds = 0;
    std::uint64_t discarded = 0;
};

// A linked to B; A's peer sends `total` pattern bytes at the given pace (0: unpaced). B's peer
// checks every byte; then both traces are checked whole.
SLinkRun EngineLink(CSocatPair& source, CSocatPair& target, std::size_t total,
                    double bytesPerSecond) {
    auto a = ConnectedDoc(source.Port());
    auto b = ConnectedDoc(target.Port());
    {
        CCriticalSectionLock lock(g_linkLock);
        g_portLinks[a.get()] = b.get();
    }
    const Clock::time_point start = Clock::now();
    CCheckedReader reader(target.Peer(), total);
    std::thread peer = StartPacedPeerWriter(source.Peer(), total, bytesPerSecond);
    const double took = Seconds(reader.Done() - start);
    peer.join();
    while (b->GetTraceCount() < total) {
        std::this_thread::sleep_for(1ms);
    }
    CheckTrace(*a, total, Received);
    CheckTrace(*b, total, Forwarded);
    const std::uint64_t discarded = a->m_nForwardDiscarded.load();
    {
        CCriticalSectionLock lock(g_linkLock);
        g_portLinks.erase(a.get());
    }
    b->ClosePort();
    a->ClosePort();
    return {took, discarded};
}

// One-byte writes, each waited for, on B's port: plain write() against overlapped WriteFile with
// the record and event reused, as the engine's writer makes them. B's peer checks every byte.
double PlainOneByteWrites(CSocatPair& target, std::size_t total) {
    CPlainPort port(target.Port());
    const Clock::time_point start = Clock::now();
    CCheckedReader reader(target.Peer(), total);
    for (std::size_t i = 0; i < total; ++i) {
        const BYTE b = Pattern(i);
        WriteAll(port.Fd(), &b, 1);
    }
    return Seconds(reader.Done() - start);
}

double OverlappedOneByteWrites(CSocatPair& target, std::size_t total, std::size_t& pended) {
    const HANDLE h = CreateFileA(target.Port().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Die("cannot open " + target.Port());
    }
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const Clock::time_point start = Clock::now();
    CCheckedReader reader(target.Peer(), total);
    for (std::size_t i = 0; i < total; ++i) {
        const BYTE b = Pattern(i);
        DWORD n = 0;
        if (!WriteFile(h, &b, 1, &n, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(h, &ov, &n, TRUE)) {
                Die("overlapped write failed");
            }
            ++pended;
        }
    }
    const double took = Seconds(reader.Done() - start);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
    return took;
}

void Latency(CSocatPair& pair, std::size_t samples) {
    auto doc = ConnectedDoc(pair.Port());
    std::vector<double> ms;
    ms.reserve(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const BYTE b = Pattern(i);
        const std::size_t before = doc->GetTraceCount();
        const Clock::time_point start = Clock::now();
        WriteAll(pair.Peer(), &b, 1);
        while (doc->GetTraceCount() == before) {
            std::this_thread::sleep_for(20us);
            if (Clock::now() - start > 5s) {
                Die("latency: byte " + std::to_string(i) + " never arrived");
            }
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    CheckTrace(*doc, samples, Received);
    doc->ClosePort();
    std::sort(ms.begin(), ms.end());
    std::printf("latency: %zu single bytes, median %.3f ms, p99 %.3f ms, max %.3f ms "
                "(goal: median < 3 ms)\n",
                samples, ms[samples / 2], ms[samples * 99 / 100], ms.back());
}

} // namespace

// Each figure is measured in slices, the methods taking turns, so that a change in the load of
// the machine during the run weighs on all of them alike.
constexpr int kSlices = 8;

int main(int argc, char** argv) {
    const auto arg = [&](int i, double def) {
        return argc > i ? std::strtod(argv[i], nullptr) : def;
    };
    const auto captureMiB = static_cast<std::size_t>(arg(1, 64));
    const auto forwardMiB = static_cast<std::size_t>(arg(2, 16));
    const auto samples = static_cast<std::size_t>(arg(3, 10000));
    const double pacedKBps = arg(4, 300);
    const double pacedMiB = arg(5, 3);
    const auto writes = static_cast<std::size_t>(arg(6, 200000));
    CBenchHost host;
    g_pHost = &host;
    std::signal(SIGPIPE, SIG_IGN);

    if (captureMiB > 0) {
        CSocatPair pair("capture");
        const std::size_t slice = (captureMiB << 20) / kSlices;
        double plain = 0;
        double engine = 0;
        for (int i = 0; i < kSlices; ++i) {
            plain += PlainCapture(pair, slice);
            engine += EngineCapture(pair, slice);
        }
        const double bytes = static_cast<double>(slice) * kSlices;
        std::printf("capture: %zu MiB, engine %.1f MB/s, plain poll+read %.1f MB/s, ratio %.2f "
                    "(goal >= 0.9)\n",
                    captureMiB, bytes / engine / 1e6, bytes / plain / 1e6, plain / engine);
        std::fflush(stdout);
    }
    if (forwardMiB > 0 || pacedMiB > 0) {
        CSocatPair source("source");
        CSocatPair target("target");
        if (forwardMiB > 0) {
            const std::size_t slice = (forwardMiB << 20) / kSlices;
            double plain = 0;
            double engine = 0;
            std::uint64_t discarded = 0;
            for (int i = 0; i < kSlices; ++i) {
                plain += PlainCopyLoop(source, target, slice);
                const SLinkRun run = EngineLink(source, target, slice, 0);
                engine += run.seconds;
                discarded += run.discarded;
            }
            const double bytes = static_cast<double>(slice) * kSlices;
            std::printf("forwarding, unpaced: %zu MiB, engine %.1f MB/s, plain copy loop %.1f "
                        "MB/s, ratio %.2f (goal >= 0.75); lost 0 bytes (every byte checked at "
                        "B's peer), discarded %llu\n",
                        forwardMiB, bytes / engine / 1e6, bytes / plain / 1e6, plain / engine,
                        static_cast<unsigned long long>(discarded));
            std::fflush(stdout);
        }
        if (pacedMiB > 0) {
            const auto total = static_cast<std::size_t>(pacedMiB * 1024 * 1024);
            const SLinkRun run = EngineLink(source, target, total, pacedKBps * 1000);
            std::printf("forwarding, paced at %.0f kB/s: %.1f MiB in %.2f s (%.1f kB/s); lost 0 "
                        "bytes (every byte checked at B's peer), discarded %llu\n",
                        pacedKBps, pacedMiB, run.seconds,
                        static_cast<double>(total) / run.seconds / 1000,
                        static_cast<unsigned long long>(run.discarded));
            std::fflush(stdout);
        }
    }
    if (writes > 0) {
        CSocatPair target("writes");
        const std::size_t slice = writes / kSlices;
        double plain = 0;
        double overlapped = 0;
        std::size_t pended = 0;
        for (int i = 0; i < kSlices; ++i) {
            plain += PlainOneByteWrites(target, slice);
            overlapped += OverlappedOneByteWrites(target, slice, pended);
        }
        const double bytes = static_cast<double>(slice) * kSlices;
        std::printf("one-byte writes: %zu, overlapped WriteFile %.3f MB/s, plain write() %.3f "
                    "MB/s, ratio %.2f (goal >= 0.8); %zu went pending\n",
                    slice * kSlices, bytes / overlapped / 1e6, bytes / plain / 1e6,
                    plain / overlapped, pended);
        std::fflush(stdout);
    }
    if (samples > 0) {
        CSocatPair pair("latency");
        Latency(pair, samples);
    }
    std::fflush(stdout);
    g_pHost = nullptr;
    return 0;
}
