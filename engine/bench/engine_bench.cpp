// Figures of the port engine on socat pty pairs: capture rate of a connected port against a plain
// poll+read loop, forwarding rate over a link against plain one-byte writes, and the latency from
// a byte written by the peer to its entry in the trace. Every byte is checked; nothing may drop.
//
// Usage: engine_bench [capture MiB (64)] [forward MiB (4)] [latency samples (10000)]

#include "engine/Host.h"
#include "engine/KestrelDoc.h"
#include "platform/Posix.h"
#include "trace/TraceEntry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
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

// The window side as the engine sees it, reduced to what a benchmark needs: posted work is
// dropped (there is no view to refresh), boxes and debugging output go to stderr.
class CBenchHost final : public CKestrelHost {
public:
    CBenchHost() : m_uiThread(std::this_thread::get_id()) {}
    void MessageBox(const std::string& text) override {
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

void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// Byte i of every stream: all 256 values, in an order that is not a plain count.
BYTE Pattern(std::size_t i) {
    return static_cast<BYTE>((i * 131u) ^ (i >> 9));
}

void WriteAll(int fd, const BYTE* data, std::size_t n) {
    while (n > 0) {
        const ssize_t done = RetryEintr([&] { return ::write(fd, data, n); });
        if (done < 0) {
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            Die("write: " + std::to_string(errno));
        }
        data += done;
        n -= static_cast<std::size_t>(done);
    }
}

// A socat pair of ptys: the port side is opened by the engine (or the plain loop), the peer
// side by the benchmark.
class CSocatPair {
public:
    explicit CSocatPair(const std::string& name) {
        char dir[] = "/tmp/kestrel-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            Die("mkdtemp");
        }
        m_dir = dir;
        m_port = m_dir + "/" + name;
        m_peer = m_dir + "/" + name + "-peer";
        const std::string a = "pty,raw,echo=0,link=" + m_port;
        const std::string b = "pty,raw,echo=0,link=" + m_peer;
        m_pid = fork();
        if (m_pid == 0) {
            execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat st {};
        for (int i = 0; i < 5000; ++i) {
            if (::stat(m_port.c_str(), &st) == 0 && ::stat(m_peer.c_str(), &st) == 0) {
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        m_nPeer = ::open(m_peer.c_str(), O_RDWR | O_NOCTTY);
        if (m_nPeer < 0) {
            Die("socat did not make " + m_peer);
        }
        MakeRaw(m_nPeer);
    }
    ~CSocatPair() {
        ::close(m_nPeer);
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        ::rmdir(m_dir.c_str());
    }
    CSocatPair(const CSocatPair&) = delete;
    CSocatPair& operator=(const CSocatPair&) = delete;

    const std::string& Port() const { return m_port; }
    int Peer() const { return m_nPeer; }

private:
    pid_t m_pid = -1;
    int m_nPeer = -1;
    std::string m_dir, m_port, m_peer;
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
    auto doc = std::make_unique<CKestrelDoc>();
    g_pendingPortName = path;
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

// Requests that B's queue is sure to hold: the four-page heap takes 510 requests, less a margin.
constexpr std::size_t kQueueBound = 490;

// The pace of A's peer keeps B's queue from ever refusing a request, with no guess about how fast
// B drains: once a burst has begun to arrive at B's peer (its read was forwarded whole), the peer
// writes only as many bytes as B's queue could hold if B sent nothing meanwhile (bytes written but
// not yet at B's peer bound what the queue holds). Each burst's read ends after the 1 ms quiet
// interval of the port time-outs, which B spends draining the burst before.
double EngineForwarding(CSocatPair& source, CSocatPair& target, std::size_t total,
                        std::size_t& bursts) {
    auto a = ConnectedDoc(source.Port());
    auto b = ConnectedDoc(target.Port());
    {
        CCriticalSectionLock lock(g_linkLock);
        g_portLinks[a.get()] = b.get();
    }
    const Clock::time_point start = Clock::now();
    CCheckedReader reader(target.Peer(), total);
    std::vector<BYTE> burst(kQueueBound);
    std::size_t written = 0;
    std::size_t arrived = 0;
    while (written < total) {
        const std::size_t n = std::min(total - written, kQueueBound - (written - arrived));
        for (std::size_t i = 0; i < n; ++i) {
            burst[i] = Pattern(written + i);
        }
        const std::size_t before = written;
        WriteAll(source.Peer(), burst.data(), n);
        written += n;
        ++bursts;
        arrived = reader.WaitBeyond(before);
        if (b->m_nDroppedRequests.load() != 0) {
            Die("forwarding dropped requests");
        }
    }
    const double took = Seconds(reader.Done() - start);
    if (b->m_nDroppedRequests.load() != 0) {
        Die("forwarding dropped requests");
    }
    // Both traces hold every byte: received on A, forwarded on B.
    while (b->GetTraceCount() < total) {
        std::this_thread::sleep_for(1ms);
    }
    CheckTrace(*a, total, Received);
    CheckTrace(*b, total, Forwarded);
    {
        CCriticalSectionLock lock(g_linkLock);
        g_portLinks.erase(a.get());
    }
    b->ClosePort();
    a->ClosePort();
    return took;
}

// B's writer fed directly, as Send feeds it: the writer's own rate, without A's reads.
double WriterFedDirectly(CSocatPair& target, std::size_t total) {
    auto b = ConnectedDoc(target.Port());
    const Clock::time_point start = Clock::now();
    CCheckedReader reader(target.Peer(), total);
    BYTE chunk[64];
    for (std::size_t at = 0; at < total;) {
        const std::size_t n = std::min(sizeof chunk, total - at);
        if (at - reader.Count() + n > kQueueBound) {
            reader.WaitBeyond(at + n - kQueueBound - 1);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            chunk[i] = Pattern(at + i);
        }
        if (!b->QueueWriteBytes(chunk, n)) {
            Die("writer queue refused a batch");
        }
        at += n;
    }
    const double took = Seconds(reader.Done() - start);
    b->ClosePort();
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
    const std::size_t captureMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const std::size_t forwardMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
    const std::size_t samples = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10000;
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
                    "(goal >= 0.75)\n",
                    captureMiB, bytes / engine / 1e6, bytes / plain / 1e6, plain / engine);
    }
    if (forwardMiB > 0) {
        CSocatPair source("source");
        CSocatPair target("target");
        const std::size_t slice = (forwardMiB << 20) / kSlices;
        double plain = 0;
        double engine = 0;
        double direct = 0;
        std::size_t bursts = 0;
        for (int i = 0; i < kSlices; ++i) {
            plain += PlainOneByteWrites(target, slice);
            engine += EngineForwarding(source, target, slice, bursts);
            direct += WriterFedDirectly(target, slice);
        }
        const double bytes = static_cast<double>(slice) * kSlices;
        std::printf("forwarding: %zu MiB, engine %.3f MB/s, plain one-byte writes %.3f MB/s, "
                    "ratio %.2f (goal >= 0.7); %.0f bytes per burst of A's peer; B's writer "
                    "fed directly %.3f MB/s, ratio %.2f\n",
                    forwardMiB, bytes / engine / 1e6, bytes / plain / 1e6, plain / engine,
                    bytes / static_cast<double>(bursts), bytes / direct / 1e6, plain / direct);
    }
    if (samples > 0) {
        CSocatPair pair("latency");
        Latency(pair, samples);
    }
    std::fflush(stdout);
    g_pHost = nullptr;
    return 0;
}
