// Throughput of the terminal backend against plain system calls on the same socat pty pair:
// 512-byte overlapped reads against a poll+read loop, and one-byte overlapped writes (with an
// event made per write, as the engine's writer does) against one-byte write() calls. Every byte
// is checked. Each side runs several times, alternating, and the best run of each counts, which
// keeps the figures steady on a machine shared with other work. The process's CPU time per byte is
// printed too (socat's excluded): it shows the layer's own cost, whatever else the machine does.

#include "platform/serial/Comm.h"
#include "tests/support/SocatPair.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 8 << 20 is 8,388,608 bytes, which main prints as 8 MiB by shifting back down by 20.
constexpr std::size_t kReadBytes = 8u << 20;
// Writes go one byte per call, so this run is far shorter than the read run.
constexpr std::size_t kWriteBytes = 20000;
constexpr int kRounds = 15;

// Summed over every LayerWrite round and never reset, so main reports it out of kWriteBytes *
// kRounds.
std::size_t g_nPendingWrites = 0; // one-byte writes that the device could not take at once

struct SRun {
    double bytesPerSecond = 0;
    double cpuMicroseconds = 0; // of this process, per byte
};

// CLOCK_PROCESS_CPUTIME_ID counts every thread of the process, so the feeder or drainer thread's
// CPU is included in the side being measured.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times a run of `bytes` bytes: wall clock and process CPU until `finish` returns.
template <class Work, class Finish> SRun Measure(std::size_t bytes, Work work, Finish finish) {
    const auto start = Clock::now();
    const double cpu = ProcessCpuSeconds();
    work();
    finish();
    const double cpuSeconds = ProcessCpuSeconds() - cpu;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // For example, 8 MiB in 0.5 s gives about 16.78 MB/s, and 0.2 s of CPU gives 0.2e6 / 8388608,
    // about 0.024 us per byte.
    return {static_cast<double>(bytes) / seconds, cpuSeconds * 1e6 / static_cast<double>(bytes)};
}

// Each field is taken separately, so the best throughput and the lowest CPU may come from
// different rounds. A CPU figure of 0 marks the default-constructed start, so the first real run
// replaces it instead of min keeping 0.
SRun Best(const SRun& a, const SRun& b) {
    return {std::max(a.bytesPerSecond, b.bytesPerSecond),
            a.cpuMicroseconds == 0 ? b.cpuMicroseconds
                                   : std::min(a.cpuMicroseconds, b.cpuMicroseconds)};
}

BYTE Pattern(std::size_t i) {
    // i*37 alone repeats every 256 bytes, and the i/251 term breaks that repeat: Pattern(0) is 0
    // but Pattern(256) is 1, so a lost or doubled 256-byte block fails the check.
    return static_cast<BYTE>(i * 37 + i / 251);
}

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "serial_bench: %s (errno %d, last error %u)\n", what, errno,
                 static_cast<unsigned>(GetLastError()));
    std::exit(1);
}

// A socat pty pair (tests/support) whose two ends the benchmark opens itself.
class CSocat : public kestrel::test::CSocatPair {
public:
    // Ends the process at once if the pair could not be set up, so every run can rely on both
    // paths.
    CSocat() : kestrel::test::CSocatPair(PeerEnd::Closed) {
        if (!Ok()) {
            Die(Error().c_str());
        }
    }
    std::string A() const { return Path(); }
    std::string B() const { return PeerPath(); }
};

int OpenRaw(const std::string& path) {
    // Non-blocking, so the loops wait in poll and see EAGAIN instead of sleeping inside read or
    // write.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Die("open");
    }
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode with VMIN 1 and VTIME 0 passes every byte unchanged and lets a read return as soon
    // as one byte is there.
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

void WaitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    // Retries only on EINTR; any other poll error ends the wait, and the caller's next read or
    // write reports the problem.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Writes `count` pattern bytes to fd as fast as it takes them.
void Feed(int fd, std::size_t count) {
    std::vector<BYTE> chunk(4096);
    std::size_t sent = 0;
    // Chunks of up to 4096 bytes are numbered by their absolute position, so the reader can check
    // each byte against Pattern.
    while (sent < count) {
        const std::size_t n = std::min(chunk.size(), count - sent);
        for (std::size_t i = 0; i < n; ++i) {
            chunk[i] = Pattern(sent + i);
        }
        std::size_t off = 0;
        while (off < n) {
            const ssize_t w = write(fd, chunk.data() + off, n - off);
            if (w > 0) {
                off += static_cast<std::size_t>(w);
            } else if (errno == EAGAIN) {
                // EAGAIN means the pty's buffer is full; wait until it takes more, then resend the
                // rest of the chunk from off.
                WaitFor(fd, POLLOUT);
            } else {
                Die("feed write");
            }
        }
        sent += n;
    }
}

// Reads `count` bytes from fd, checking each; returns the time at which the last came.
Clock::time_point Drain(int fd, std::size_t count) {
    BYTE buffer[4096];
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != Pattern(got + static_cast<std::size_t>(i))) {
                    Die("drained byte differs");
                }
            }
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // Nothing to read yet on the non-blocking end; a read of 0 or any other error ends the
            // bench.
            WaitFor(fd, POLLIN);
        } else {
            Die("drain read");
        }
    }
    return Clock::now();
}

void Check(const BYTE* data, std::size_t n, std::size_t offset) {
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] != Pattern(offset + i)) {
            Die("read byte differs");
        }
    }
}

// The feeder writes into the peer while this thread polls and reads 512 bytes at a time. The
// timing stops at the last byte read, and the join and close fall outside it.
SRun PlainRead(const CSocat& pair, int peer) {
    const int fd = OpenRaw(pair.A());
    std::thread feeder;
    const SRun run = Measure(
        kReadBytes,
        [&] {
            // Started inside the timed work, so the thread's start-up is counted in the run.
            feeder = std::thread([&] { Feed(peer, kReadBytes); });
            BYTE buffer[512];
            std::size_t got = 0;
            while (got < kReadBytes) {
                WaitFor(fd, POLLIN);
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    Check(buffer, static_cast<std::size_t>(n), got);
                    got += static_cast<std::size_t>(n);
                } else if (n == 0 || errno != EAGAIN) {
                    Die("plain read");
                }
            }
        },
        [] {});
    feeder.join();
    close(fd);
    return run;
}

HANDLE OpenLayer(const CSocat& pair) {
    // Overlapped and unshared; the pty path contains "/", so it is opened as given.
    HANDLE h = CreateFileA(pair.A().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Die("CreateFileA");
    }
    // Only a 1 ms interval time-out is set and every total is 0. In the system's meaning of these
    // fields, a read returns what has arrived once the line goes quiet rather than waiting for all
    // 512 bytes.
    COMMTIMEOUTS t{1, 0, 0, 0, 0};
    if (!SetCommTimeouts(h, &t)) {
        Die("SetCommTimeouts");
    }
    return h;
}

SRun LayerRead(const CSocat& pair, int peer) {
    HANDLE h = OpenLayer(pair);
    // One record and event serve every read in turn, since only one read is outstanding at a time.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread feeder;
    const SRun run = Measure(
        kReadBytes,
        [&] {
            feeder = std::thread([&] { Feed(peer, kReadBytes); });
            BYTE buffer[512];
            std::size_t got = 0;
            while (got < kReadBytes) {
                DWORD n = 0;
                // TRUE means the read finished at once with n filled. Otherwise only
                // ERROR_IO_PENDING is accepted, and after the event fires the result supplies n.
                if (!ReadFile(h, buffer, sizeof buffer, &n, &ov)) {
                    if (GetLastError() != ERROR_IO_PENDING ||
                        WaitForSingleObject(ov.hEvent, INFINITE) != WAIT_OBJECT_0 ||
                        !GetOverlappedResult(h, &ov, &n, FALSE)) {
                        Die("overlapped read");
                    }
                }
                // n may be anything up to 512, and the Pattern offset advances by exactly what
                // came.
                Check(buffer, n, got);
                got += n;
            }
        },
        [] {});
    feeder.join();
    CloseHandle(ov.hEvent);
    CloseHandle(h);
    return run;
}

SRun PlainWrite(const CSocat& pair, int peer) {
    const int fd = OpenRaw(pair.A());
    std::thread drainer;
    const SRun run = Measure(
        kWriteBytes,
        [&] {
            drainer = std::thread([&] { Drain(peer, kWriteBytes); });
            for (std::size_t i = 0; i < kWriteBytes; ++i) {
                const BYTE b = Pattern(i);
                // Anything short of one byte written counts as a miss: EAGAIN waits for room in
                // the pty, and any other errno ends the bench.
                while (write(fd, &b, 1) != 1) {
                    if (errno != EAGAIN) {
                        Die("plain write");
                    }
                    WaitFor(fd, POLLOUT);
                }
            }
        },
        [&] { drainer.join(); });
    close(fd);
    return run;
}

SRun LayerWrite(const CSocat& pair, int peer) {
    HANDLE h = OpenLayer(pair);
    std::thread drainer;
    const SRun run = Measure(
        kWriteBytes,
        [&] {
            drainer = std::thread([&] { Drain(peer, kWriteBytes); });
            for (std::size_t i = 0; i < kWriteBytes; ++i) {
                const BYTE b = Pattern(i);
                // A fresh record and event for each byte are made and closed inside the timed
                // loop, so their cost is part of the figure.
                OVERLAPPED ov{};
                ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                if (ov.hEvent == nullptr) {
                    Die("CreateEventA");
                }
                DWORD n = 0;
                if (!WriteFile(h, &b, 1, &n, &ov)) {
                    // Counted before the reason is checked; any reason other than
                    // ERROR_IO_PENDING, or a count other than 1, ends the bench.
                    ++g_nPendingWrites;
                    if (GetLastError() != ERROR_IO_PENDING ||
                        WaitForSingleObject(ov.hEvent, INFINITE) != WAIT_OBJECT_0 ||
                        !GetOverlappedResult(h, &ov, &n, FALSE) || n != 1) {
                        Die("overlapped write");
                    }
                }
                CloseHandle(ov.hEvent);
            }
        },
        [&] { drainer.join(); });
    CloseHandle(h);
    return run;
}

} // namespace

int main() {
    CSocat pair;
    // The peer end is opened once and shared by every run, while each run opens and closes its own
    // end A.
    const int peer = OpenRaw(pair.B());
    SRun plainRead, layerRead, plainWrite, layerWrite;
    // The four sides alternate within each round, so a slow spell on the machine hits all of them
    // rather than one.
    for (int round = 0; round < kRounds; ++round) {
        plainRead = Best(plainRead, PlainRead(pair, peer));
        layerRead = Best(layerRead, LayerRead(pair, peer));
        plainWrite = Best(plainWrite, PlainWrite(pair, peer));
        layerWrite = Best(layerWrite, LayerWrite(pair, peer));
    }
    close(peer);
    std::printf("512-byte reads, %zu MiB a run, best of %d:\n", kReadBytes >> 20, kRounds);
    std::printf("  plain poll+read      %8.2f MB/s  %6.3f us CPU/byte\n",
                plainRead.bytesPerSecond / 1e6, plainRead.cpuMicroseconds);
    std::printf("  overlapped ReadFile  %8.2f MB/s  %6.3f us CPU/byte\n",
                layerRead.bytesPerSecond / 1e6, layerRead.cpuMicroseconds);
    // The goal is only printed, never checked; the exit code stays 0 whatever the ratio.
    std::printf("  ratio                %8.2f (goal >= 0.80)\n",
                layerRead.bytesPerSecond / plainRead.bytesPerSecond);
    std::printf("1-byte writes, %zu bytes a run, best of %d:\n", kWriteBytes, kRounds);
    std::printf("  plain write()        %8.3f MB/s  %6.3f us CPU/byte\n",
                plainWrite.bytesPerSecond / 1e6, plainWrite.cpuMicroseconds);
    std::printf("  overlapped WriteFile %8.3f MB/s  %6.3f us CPU/byte\n",
                layerWrite.bytesPerSecond / 1e6, layerWrite.cpuMicroseconds);
    std::printf("  ratio                %8.2f (goal >= 0.80)\n",
                layerWrite.bytesPerSecond / plainWrite.bytesPerSecond);
    std::printf("  pending writes       %8zu of %zu\n", g_nPendingWrites,
                kWriteBytes * static_cast<std::size_t>(kRounds));
    return 0;
}
