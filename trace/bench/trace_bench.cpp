// Trace figures: memory per entry (with the time index, and its worst case of one byte per read),
// append rate with a concurrent reader (and with a recording running beside it), the search of a
// whole trace, report speed against xxd -g1 on the same bytes, and the cost of the row gap rule
// (the row index and the report with times) on 10 M entries. Prints its figures; sets no pass or
// fail.

#include "platform/sync/Sync.h"
#include "trace/RowLayout.h"
#include "trace/TraceRecorder.h"
#include "trace/TraceReport.h"
#include "trace/TraceSearch.h"
#include "trace/TraceStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so that xxd runs with this process's environment.
extern char** environ;

using namespace kestrel::trace;

namespace {

using Clock = std::chrono::steady_clock;

// Wall time on the monotonic clock, so a change of the system clock during a phase cannot distort
// a figure.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU time of the calling thread: on a machine shared with other work the wall time alone
// mostly measures the neighbours.
double ThreadCpuSeconds() {
    timespec ts{};
    // The return value is not checked; on failure ts stays zeroed and the thread's CPU time reads
    // as 0.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A field of /proc/self/status in kB, or -1.
long StatusKb(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long value = -1;
    const std::size_t len = std::strlen(field);
    // Only a line that starts with the field name followed at once by ':' counts, so a name that
    // is a prefix of a longer field such as "VmHWMx" does not match it; strtol skips the spaces
    // and stops at " kB".
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
            value = std::strtol(line + len + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Lets VmHWM start again from the current resident size, so the peak seen is this phase's own.
void ResetPeak() {
    // When the file cannot be opened, nothing is reset and VmHWM keeps the peak of earlier phases.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// The store behind a lock, read and written the way the port document does it.
struct CLockedTrace {
    // Every method takes m_cs for its whole body, so a reader on another thread only ever sees a
    // store between two appends, never during one.
    CLockedTrace() { InitializeCriticalSection(&m_cs); }
    ~CLockedTrace() { DeleteCriticalSection(&m_cs); }
    // Copying is deleted so that no second object destroys or reuses the critical section that the
    // constructor initialized.
    CLockedTrace(const CLockedTrace&) = delete;
    CLockedTrace& operator=(const CLockedTrace&) = delete;

    void Append(TraceCode code) {
        CCriticalSectionLock lock(m_cs);
        m_store.Append(code);
    }
    void Append(const TraceCode* codes, std::size_t count) {
        CCriticalSectionLock lock(m_cs);
        m_store.Append(codes, count);
    }
    void Append(const TraceCode* codes, std::size_t count, ArrivalTime time) {
        CCriticalSectionLock lock(m_cs);
        m_store.Append(codes, count, time);
    }
    // Copies at most max time marks, in index order, from the first mark that FirstFrom gives for
    // entry first, and stops at the first mark whose entry is end or beyond; the whole walk runs
    // under one hold of the lock.
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, CTimeMark* out,
                          std::size_t max) {
        CCriticalSectionLock lock(m_cs);
        const CTimeIndex& times = m_store.Times();
        std::size_t n = 0;
        for (std::size_t k = times.FirstFrom(first);
             k < times.Count() && n < max && times.At(k).first < end; ++k) {
            out[n++] = times.At(k);
        }
        return n;
    }
    std::size_t Count() {
        CCriticalSectionLock lock(m_cs);
        return m_store.Count();
    }
    TraceCode At(std::size_t index) {
        CCriticalSectionLock lock(m_cs);
        return m_store.At(index);
    }
    std::size_t Copy(std::size_t first, std::size_t count, TraceCode* out) {
        CCriticalSectionLock lock(m_cs);
        return m_store.Copy(first, count, out);
    }
    void Clear() {
        CCriticalSectionLock lock(m_cs);
        m_store.Clear();
    }

    CRITICAL_SECTION m_cs;
    CTraceStore m_store;
};

// Adapts a CLockedTrace to the CTraceSource calls used by the report writer, the recorder, the
// search and the row index; it holds a reference, so the trace must outlive it.
class CLockedSource : public CTraceSource {
public:
    explicit CLockedSource(CLockedTrace& trace) : m_trace(trace) {}
    std::size_t Count() override { return m_trace.Count(); }
    std::size_t Copy(std::size_t first, std::size_t count, TraceCode* out) override {
        return m_trace.Copy(first, count, out);
    }
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, CTimeMark* out,
                          std::size_t max) override {
        return m_trace.CopyMarks(first, end, out, max);
    }

private:
    CLockedTrace& m_trace;
};

// Batch sizes of up to 512, as one read of the serial reader hands them over.
std::vector<std::size_t> BatchSizes(std::size_t total) {
    // A fixed seed: every call with the same total returns the same sizes, so each phase and each
    // run sees the same batches.
    std::mt19937 random(1);
    std::vector<std::size_t> sizes;
    for (std::size_t sum = 0; sum < total;) {
        // 1 + random() % 512 gives 1..512, and the last batch is cut to what remains; for a total
        // of 600 with a first draw of 400, the second batch is at most 200 and the sizes sum to
        // exactly 600.
        const std::size_t n = std::min<std::size_t>(total - sum, 1 + random() % 512);
        sizes.push_back(n);
        sum += n;
    }
    return sizes;
}

// Fills a store with kEntries entries in reads of the given sizes, each read with a time of its
// own as the reader stamps them, and prints what it took.
void MemoryOf(const char* label, const std::vector<std::size_t>& sizes, bool timed) {
    TraceCode batch[512];
    for (std::size_t i = 0; i < 512; ++i) {
        // The uint8_t cast wraps, so the 512 entries hold the byte values 0..255 twice.
        batch[i] = ReceivedByte(std::uint8_t(i));
    }
    ResetPeak();
    const long rssBefore = StatusKb("VmRSS");
    const long peakBefore = StatusKb("VmHWM");
    // Each timed read gets the next value after this start, so no two reads share a time.
    ArrivalTime time = 1'700'000'000'000'000;
    {
        CTraceStore store;
        for (std::size_t n : sizes) {
            if (timed) {
                store.Append(batch, n, ++time);
            } else {
                store.Append(batch, n);
            }
        }
        const long rssAfter = StatusKb("VmRSS");
        const long peakAfter = StatusKb("VmHWM");
        const double n = double(store.Count());
        std::printf("memory at %llu entries, %s (%zu time marks):\n",
                    (unsigned long long)store.Count(), label, store.Times().Count());
        std::printf("  MemoryBytes        %.4f bytes/entry (time index %.4f)\n",
                    double(store.MemoryBytes()) / n, double(store.Times().MemoryBytes()) / n);
        std::printf("  resident growth    %.4f bytes/entry (VmRSS %ld -> %ld kB)\n",
                    double(rssAfter - rssBefore) * 1024 / n, rssBefore, rssAfter);
        std::printf("  peak growth        %.4f bytes/entry (VmHWM %ld -> %ld kB)\n",
                    double(peakAfter - rssBefore) * 1024 / n, peakBefore, peakAfter);
    }
}

void MemoryPerEntry() {
    constexpr std::size_t kEntries = 10'000'000;
    MemoryOf("no times (as before)", BatchSizes(kEntries), false);
    MemoryOf("reads of 1..512 with times", BatchSizes(kEntries), true);
    // kEntries / 512 is 19531 reads, that is 9,999,872 entries rather than the full 10 M.
    MemoryOf("full-speed reads of 512 with times",
             std::vector<std::size_t>(kEntries / 512, 512), true);
    std::printf("  goal               <= 2.1 bytes/entry, peak included\n");
    // Two million one-byte reads: each entry brings a time mark of its own, which makes this the
    // largest share of the time index per entry.
    MemoryOf("worst case: one byte per read", std::vector<std::size_t>(2'000'000, 1), true);
}

// Appends total entries while a second thread keeps reading, by index, every entry it has not
// read yet, as the trace view does.
void AppendRate(const char* label, bool batched, bool withReader, bool timed = false,
                bool recording = false) {
    constexpr std::size_t kEntries = 50'000'000;
    const std::vector<std::size_t> sizes = BatchSizes(kEntries);
    // The batch is stack memory that every append copies from; i * 7 cast to a byte gives a spread
    // of values.
    TraceCode batch[512];
    for (std::size_t i = 0; i < 512; ++i) {
        batch[i] = ReceivedByte(std::uint8_t(i * 7));
    }
    CLockedTrace trace;
    std::atomic<bool> done{false};
    std::size_t readCount = 0;
    unsigned long long checksum = 0;
    std::thread reader;
    if (withReader) {
        reader = std::thread([&] {
            // The reader loads done before it loads the count. A pass that saw done true therefore
            // also sees every entry appended before the release store, so its final pass reads
            // them all before the loop ends.
            for (bool last = false; !last;) {
                last = done.load(std::memory_order_acquire);
                const std::size_t count = trace.Count();
                for (; readCount < count; ++readCount) {
                    // Every entry is fetched by index, one lock hold per entry, as a view that
                    // reads entry by entry does; the checksum is printed so that the reads have a
                    // use.
                    checksum += trace.At(readCount);
                }
            }
        });
    }
    std::unique_ptr<CTraceRecorder> recorder;
    CLockedSource recordSource(trace);
    // The process id in the path keeps concurrent runs from writing to the same file.
    const std::string recordPath = "/tmp/kestrel-trace-bench-record-" + std::to_string(getpid());
    if (recording) {
        CTraceRecorder::CSettings settings;
        settings.path = recordPath;
        settings.portName = "bench";
        settings.withTimes = true;
        int error = 0;
        recorder = CTraceRecorder::Start(recordSource, settings, nullptr, &error);
        if (!recorder) {
            std::printf("  %-34s cannot record: %s\n", label, std::strerror(error));
            return;
        }
    }
    // The appender's clocks start only once the reader thread and the recorder are running, so
    // their start-up is not counted.
    const Clock::time_point start = Clock::now();
    const double cpuStart = ThreadCpuSeconds();
    if (batched && timed) {
        // One clock reading per read, as the reader takes it.
        for (std::size_t n : sizes) {
            trace.Append(batch, n, NowArrivalTime());
        }
    } else if (batched) {
        for (std::size_t n : sizes) {
            trace.Append(batch, n);
        }
    } else {
        for (std::size_t i = 0; i < kEntries; ++i) {
            // i & 511 cycles through the 512 prepared codes, one lock hold per entry.
            trace.Append(batch[i & 511]);
        }
    }
    // Both times are taken before done is set and the reader joined, so the reader's final
    // catching up is not counted in the append rate.
    const double seconds = Seconds(start);
    const double cpuSeconds = ThreadCpuSeconds() - cpuStart;
    // The release store pairs with the reader's acquire load; after join, readCount and checksum
    // are read here without a lock.
    done.store(true, std::memory_order_release);
    if (reader.joinable()) {
        reader.join();
    }
    long recorded = -1;
    if (recorder) {
        // Stopped before the stat, so the file size is that of the finished recording; the file is
        // then removed.
        recorder->Stop();
        struct stat st {};
        recorded = ::stat(recordPath.c_str(), &st) == 0 ? long(st.st_size) : -1;
        ::unlink(recordPath.c_str());
    }
    // The second figure divides by the appender thread's CPU time, which leaves out time the
    // thread spent off the CPU.
    std::printf("  %-34s %7.1f M entries/s (%7.1f per appender CPU second)", label,
                double(kEntries) / seconds / 1e6, double(kEntries) / cpuSeconds / 1e6);
    if (withReader) {
        std::printf("  (reader saw %zu, checksum %llu)", readCount, checksum);
    }
    if (recorded >= 0) {
        std::printf("  (recording %ld bytes)", recorded);
    }
    std::printf("\n");
}

bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is checked as well, since buffered data may fail to be written only when the file is
    // closed.
    return std::fclose(f) == 0 && ok;
}

// Runs xxd -g1 in > out and returns its wall time, or a negative value when it could not run.
double TimeXxd(const std::string& in, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char xxd[] = "xxd";
    char g1[] = "-g1";
    // argv needs writable strings, hence the copies of the literals and of the path.
    std::string inCopy = in;
    char* argv[] = {xxd, g1, inCopy.data(), nullptr};
    // The time includes starting the process as well as its run.
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    // posix_spawnp looks xxd up on PATH; the file action opens out as xxd's standard output with
    // mode 0600 and truncates it.
    const int rc = posix_spawnp(&pid, "xxd", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure counts as xxd not having
    // run.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    const double seconds = Seconds(start);
    // A run counts only when xxd exited on its own with status 0; otherwise the result is -1.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void ReportSpeed() {
    constexpr std::size_t kEntries = 16 * 1024 * 1024;
    constexpr int kRuns = 3;
    std::mt19937 random(42);
    // Seed 42 fixes the bytes, so every run reports the same data; the same bytes are later
    // written to the file for xxd.
    std::vector<unsigned char> bytes(kEntries);
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    CLockedTrace trace;
    {
        std::vector<TraceCode> codes(bytes.size());
        std::transform(bytes.begin(), bytes.end(), codes.begin(),
                       [](unsigned char b) { return ReceivedByte(b); });
        // The whole buffer goes in as one untimed append, so the store holds one entry per byte.
        trace.Append(codes.data(), codes.size());
    }
    const std::string dir = "/tmp/kestrel-trace-bench-" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0700) != 0) {
        std::printf("report: cannot create %s\n", dir.c_str());
        return;
    }
    const std::string input = dir + "/bytes.bin";
    const std::string report = dir + "/report.txt";
    const std::string dump = dir + "/xxd.txt";
    const std::time_t now = std::time(nullptr);
    std::tm localTime{};
    // The local time is read once, so every run writes the same heading time.
    localtime_r(&now, &localTime);

    std::printf("report of %zu received-byte entries (best of %d runs):\n", kEntries, kRuns);
    for (bool ascii : {false, true}) {
        double best = 1e30;
        long size = 0;
        for (int run = 0; run < kRuns; ++run) {
            // Each run truncates the report file, so the size that lseek reports is that of this
            // run's report alone.
            const int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) {
                std::printf("  cannot create %s\n", report.c_str());
                return;
            }
            CLockedSource source(trace);
            const Clock::time_point start = Clock::now();
            const int error = WriteTraceReport(fd, "vnull0", localTime, ascii, source);
            const double seconds = Seconds(start);
            // Seeking to the end gives the number of bytes the report wrote.
            size = lseek(fd, 0, SEEK_END);
            close(fd);
            if (error != 0) {
                std::printf("  write failed: %s\n", std::strerror(error));
                return;
            }
            best = std::min(best, seconds);
        }
        std::printf("  kestrel %-5s %7.3f s  %7.1f M entries/s  (%ld bytes written)\n",
                    ascii ? "ascii" : "hex", best, double(kEntries) / best / 1e6, size);
        // xxd has only a hex form, so the comparison is made for the hex report alone.
        if (!ascii) {
            double xxdBest = 1e30;
            bool ran = WriteFile(input, bytes);
            for (int run = 0; ran && run < kRuns; ++run) {
                const double seconds = TimeXxd(input, dump);
                ran = seconds >= 0;
                // A failed run returns -1, which sets ran to false, so a minimum dragged below
                // zero is never printed.
                xxdBest = std::min(xxdBest, seconds);
            }
            if (ran) {
                // One entry per input byte, so the entries per second and the megabytes of input
                // per second are the same figure.
                std::printf("  xxd -g1       %7.3f s  %7.1f M entries/s  (%.1f MB/s of input)\n",
                            xxdBest, double(kEntries) / xxdBest / 1e6,
                            double(kEntries) / xxdBest / 1e6);
                // A ratio above 1 means the hex report took less time than xxd.
                std::printf("  ratio kestrel hex / xxd: %.2f (goal >= 1)\n", xxdBest / best);
            } else {
                std::printf("  xxd -g1 could not be run\n");
            }
        }
    }
    unlink(input.c_str());
    unlink(report.c_str());
    unlink(dump.c_str());
    rmdir(dir.c_str());
}

// A search of a whole trace of 10 M entries for a sequence that is not there, and for one at the
// very end.
void SearchSpeed() {
    constexpr std::size_t kEntries = 10'000'000;
    CLockedTrace trace;
    std::mt19937 random(3);
    std::vector<TraceCode> codes(kEntries);
    for (TraceCode& code : codes) {
        // Bytes 0..0x7F only, so that the pattern below cannot occur by chance.
        code = ReceivedByte(std::uint8_t(random() & 0x7F));
    }
    // These three are the only entries above 0x7F, so the present pattern occurs only at the very
    // end; the absent one ends in 0xBF, which no entry holds, so it occurs nowhere.
    codes[kEntries - 3] = ReceivedByte(0xDE);
    codes[kEntries - 2] = ReceivedByte(0xAD);
    codes[kEntries - 1] = ReceivedByte(0xBE);
    const std::vector<std::size_t> sizes = BatchSizes(kEntries);
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        // Each read is stamped with its start index + 1, a time that rises from read to read.
        trace.Append(codes.data() + at, n, ArrivalTime(at + 1));
        at += n;
    }
    CLockedSource source(trace);
    std::printf("search of %zu entries (best of 5):\n", kEntries);
    for (const bool present : {false, true}) {
        const std::vector<std::uint8_t> pattern =
            present ? std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE}
                    : std::vector<std::uint8_t>{0xDE, 0xAD, 0xBF};
        double best = 1e30;
        std::optional<std::uint64_t> found;
        for (int run = 0; run < 5; ++run) {
            const Clock::time_point start = Clock::now();
            // The same search runs five times; found keeps the last run's result and best the
            // shortest time.
            found = FindBytes(source, pattern, 0, true);
            best = std::min(best, Seconds(start));
        }
        std::printf("  %-28s %7.1f ms  (found %s)  goal <= 100 ms\n",
                    present ? "forward, match at the end" : "forward, no match", best * 1e3,
                    found ? std::to_string(*found).c_str() : "none");
    }
}

// Writes the report of source to a scratch file and returns its wall time, or a negative value.
double TimeReport(CTraceSource& source, bool withTimes, ArrivalTime gapUs, long* size) {
    // The process id keeps concurrent runs apart; the file is removed once it has been measured.
    const std::string path = "/tmp/kestrel-trace-bench-rows-" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return -1;
    }
    // A zeroed tm is used as the heading time; it changes only the heading, not the timing.
    std::tm localTime{};
    const Clock::time_point start = Clock::now();
    const int error = WriteTraceReport(fd, "bench", localTime, false, source, withTimes, gapUs);
    const double seconds = Seconds(start);
    *size = lseek(fd, 0, SEEK_END);
    close(fd);
    unlink(path.c_str());
    return error == 0 ? seconds : -1;
}

// The row gap rule on 10 M entries: reads of 1..512 bytes, 0 to 40 ms apart, so that about half of
// them start a row of their own; then the worst case, one-byte reads each past the gap.
void RowGapCost() {
    constexpr std::size_t kEntries = 10'000'000;
    const std::vector<std::size_t> sizes = BatchSizes(kEntries);
    std::mt19937 random(5);
    TraceCode batch[512];
    for (std::size_t i = 0; i < 512; ++i) {
        batch[i] = ReceivedByte(std::uint8_t(i * 3));
    }
    CLockedTrace trace;
    ArrivalTime time = 1'700'000'000'000'000;
    for (std::size_t n : sizes) {
        // Gaps of 1..40000 µs between reads, so part of them fall below the row gap and part above
        // it.
        time += 1 + ArrivalTime(random() % 40000);
        trace.Append(batch, n, time);
    }
    CLockedSource source(trace);
    std::printf("row gap rule on %zu entries (%zu reads of 1..512, 0..40 ms apart):\n", kEntries,
                sizes.size());

    // The index is built in one Update over the whole trace, which is the figure printed.
    CRowIndex index(kDefaultRowGapUs);
    Clock::time_point start = Clock::now();
    index.Update(source);
    const double build = Seconds(start);
    std::printf("  row index, one update over all   %8.1f ms  (%llu rows, %.3f bytes/entry)\n",
                build * 1e3, (unsigned long long)index.RowCount(),
                double(index.MemoryBytes()) / double(kEntries));

    // A frame of the grid: 60 rows mapped to their entries, and a scroll position back to its row.
    constexpr int kFrames = 10000;
    std::uint64_t checksum = 0;
    start = Clock::now();
    for (int f = 0; f < kFrames; ++f) {
        // top ranges over 0..RowCount - 61, so all 60 rows of the frame exist; this needs more
        // than 60 rows.
        const std::uint64_t top = std::uint64_t(random()) % (index.RowCount() - 60);
        for (std::uint64_t row = top; row < top + 60; ++row) {
            checksum += index.RowStart(row) + index.RowEnd(row);
        }
        // The checksum gives every lookup a use, so none of them can be dropped from the measured
        // loop.
        checksum += index.RowOf(std::uint64_t(random()) % kEntries);
    }
    std::printf("  a frame's lookups (60 rows)      %8.2f us  (checksum %llu)\n",
                Seconds(start) / kFrames * 1e6, (unsigned long long)checksum);

    // The update of a timer tick: 1000 more reads since the last one.
    CRowIndex growing(kDefaultRowGapUs);
    // growing first catches up with the whole trace outside the timing; then each tick times only
    // its Update over the 1000 reads appended since.
    growing.Update(source);
    start = Clock::now();
    double updates = 0;
    for (int tick = 0; tick < 100; ++tick) {
        for (int r = 0; r < 1000; ++r) {
            time += 1 + ArrivalTime(random() % 40000);
            // Reads of 1..64 entries each; these appends stay in the trace, so the reports below
            // cover the grown trace too.
            trace.Append(batch, 1 + random() % 64, time);
        }
        const Clock::time_point before = Clock::now();
        growing.Update(source);
        updates += Seconds(before);
    }
    std::printf("  update per tick (1000 new reads) %8.2f us\n", updates / 100 * 1e6);

    long size = 0;
    // Three reports of the same source: plain, with times and gap 0, and with times and the
    // default gap; the last two differ only in the gap rule.
    const double plain = TimeReport(source, false, 0, &size);
    std::printf("  report, plain                    %8.3f s  (%ld bytes)\n", plain, size);
    const double whole = TimeReport(source, true, 0, &size);
    std::printf("  report with times, gap 0         %8.3f s  (%ld bytes)\n", whole, size);
    const double gap = TimeReport(source, true, kDefaultRowGapUs, &size);
    std::printf("  report with times, gap 20 ms     %8.3f s  (%ld bytes)\n", gap, size);
    // The cost is given against the gap-0 report, both in seconds and as a percentage of its time.
    std::printf("  cost of the gap rule in the report: %+.3f s over gap 0 (%+.1f%%)\n", gap - whole,
                (gap - whole) / whole * 100);

    CLockedTrace worst;
    ArrivalTime t = 1'700'000'000'000'000;
    for (std::size_t r = 0; r < 2'000'000; ++r) {
        // Reads 25000 µs apart, each of one entry, so every read starts a row of its own and the
        // index holds one row per entry.
        worst.Append(batch, 1, t += 25000);
    }
    CLockedSource worstSource(worst);
    CRowIndex worstIndex(kDefaultRowGapUs);
    start = Clock::now();
    worstIndex.Update(worstSource);
    std::printf("  worst case, 2 M one-byte reads each a row: index %.1f ms, %.2f bytes/entry\n",
                Seconds(start) * 1e3, double(worstIndex.MemoryBytes()) / 2e6);
}

} // namespace

// Arguments pick the phases to run (memory, append, search, report, rows); none runs them all.
int main(int argc, char** argv) {
    // With no arguments every phase runs; otherwise a phase runs when any argument equals its
    // name. Unknown names are ignored, and phases always run in the order below, whatever the
    // order of the arguments.
    auto wanted = [&](const char* phase) {
        if (argc < 2) {
            return true;
        }
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], phase) == 0) {
                return true;
            }
        }
        return false;
    };
    if (wanted("memory")) {
        MemoryPerEntry();
    }
    if (wanted("append")) {
        std::printf("appends of 50 M entries under one lock:\n");
        AppendRate("batches of 1..512, no reader", true, false);
        AppendRate("batches of 1..512, reader by index", true, true);
        AppendRate("timed reads, no reader", true, false, true);
        AppendRate("timed reads, reader by index", true, true, true);
        AppendRate("timed reads, reader, recording", true, true, true, true);
        AppendRate("single appends, no reader", false, false);
        AppendRate("single appends, reader by index", false, true);
        std::printf("  goal >= 40 M entries/s with the reader\n");
    }
    if (wanted("search")) {
        SearchSpeed();
    }
    if (wanted("report")) {
        ReportSpeed();
    }
    if (wanted("rows")) {
        RowGapCost();
    }
    // Always 0: the program only prints figures and judges none of them.
    return 0;
}
