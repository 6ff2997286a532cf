#include "trace/TraceStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrel::trace {
namespace {

constexpr std::size_t kChunk = CTraceStore::ChunkSize();

// A code that differs from its neighbours and wraps through every valid code.
TraceCode CodeFor(std::size_t index) {
    return TraceCode(index % kCodeEnd);
}

std::vector<TraceCode> Codes(std::size_t first, std::size_t count) {
    std::vector<TraceCode> codes(count);
    for (std::size_t i = 0; i < count; ++i) {
        codes[i] = CodeFor(first + i);
    }
    return codes;
}

// Fills a store with single and bulk appends whose edges fall on both sides of chunk boundaries.
void Fill(CTraceStore& store, std::size_t total) {
    while (store.Count() < total) {
        const std::size_t n =
            std::min<std::size_t>(total - store.Count(), 1000 + store.Count() % 7);
        if (store.Count() % 3 == 0) {
            for (std::size_t i = 0; i < n; ++i) {
                store.Append(CodeFor(store.Count()));
            }
        } else {
            const std::vector<TraceCode> codes = Codes(store.Count(), n);
            store.Append(codes.data(), codes.size());
        }
    }
}

TEST(TraceStoreTest, HoldsEveryEntryAcrossChunkBoundaries) {
    CTraceStore store;
    const std::size_t total = 3 * kChunk + 123;
    Fill(store, total);
    ASSERT_EQ(store.Count(), total);
    for (std::size_t i = 0; i < total; ++i) {
        ASSERT_EQ(store.At(i), CodeFor(i)) << i;
    }
}

TEST(TraceStoreTest, BulkAppendLargerThanAChunk) {
    CTraceStore store;
    store.Append(kNull);
    const std::vector<TraceCode> codes = Codes(1, 2 * kChunk + 5);
    store.Append(codes.data(), codes.size());
    store.Append(nullptr, 0);
    ASSERT_EQ(store.Count(), 2 * kChunk + 6);
    EXPECT_EQ(store.At(0), kNull);
    EXPECT_EQ(store.At(kChunk - 1), CodeFor(kChunk - 1));
    EXPECT_EQ(store.At(kChunk), CodeFor(kChunk));
    EXPECT_EQ(store.At(2 * kChunk + 5), CodeFor(2 * kChunk + 5));
}

TEST(TraceStoreTest, CopyAcrossBoundariesAndClampsAtTheEnd) {
    CTraceStore store;
    const std::size_t total = 2 * kChunk + 10;
    Fill(store, total);
    struct CopyCase {
        std::size_t first;
        std::size_t count;
        std::size_t expected;
    };
    const CopyCase cases[] = {
        {0, 0, 0},
        {0, 5, 5},
        {kChunk - 3, 6, 6},                   // straddles one boundary
        {10, 2 * kChunk - 5, 2 * kChunk - 5}, // spans a whole chunk
        {total - 4, 100, 4},                  // runs past the end
        {total, 10, 0},
        {total + 1, 10, 0},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
        std::vector<TraceCode> out(c.count + 1, 0xFFFF);
        ASSERT_EQ(store.Copy(c.first, c.count, out.data()), c.expected);
        for (std::size_t i = 0; i < c.expected; ++i) {
            ASSERT_EQ(out[i], CodeFor(c.first + i)) << i;
        }
        EXPECT_EQ(out[c.expected], 0xFFFF) << "wrote past what it reported";
    }
}

TEST(TraceStoreTest, ClearReleasesMemoryAndStartsAgainAtZero) {
    CTraceStore store;
    EXPECT_EQ(store.MemoryBytes(), 0u);
    Fill(store, kChunk + 1);
    const std::size_t used = store.MemoryBytes();
    EXPECT_GE(used, 2 * kChunk * sizeof(TraceCode));
    EXPECT_LT(used, 2 * kChunk * sizeof(TraceCode) + 4096 + store.Times().MemoryBytes());

    store.Clear();
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_EQ(store.MemoryBytes(), 0u);
    TraceCode out = 0;
    EXPECT_EQ(store.Copy(0, 1, &out), 0u);

    store.Append(kBrk);
    store.Append(ReceivedByte(0x41));
    ASSERT_EQ(store.Count(), 2u);
    EXPECT_EQ(store.At(0), kBrk);
    EXPECT_EQ(store.At(1), ReceivedByte(0x41));
    EXPECT_EQ(store.DroppedCount(), 0u);
}

TEST(TraceStoreTest, MemoryGrowsOneChunkAtATime) {
    CTraceStore store;
    store.Append(kNull);
    const std::size_t one = store.MemoryBytes();
    EXPECT_GE(one, kChunk * sizeof(TraceCode));
    Fill(store, kChunk);
    EXPECT_EQ(store.MemoryBytes(), one) << "a full chunk needs no second one";
    store.Append(kNull);
    EXPECT_GE(store.MemoryBytes(), one + kChunk * sizeof(TraceCode));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // their shadow memory cannot live under an address-space limit
#else
constexpr bool kSanitized = false;
#endif

TEST(TraceStoreTest, OutOfMemoryDropsAndCountsWhatDoesNotFit) {
    if (kSanitized) {
        GTEST_SKIP() << "address-space limit not usable under a sanitizer";
    }
    // In a child, so that the limit cannot hurt the rest of the run. Exit status 0 means the
    // store dropped entries, kept its count consistent and held every entry it reported.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CTraceStore store;
        store.Append(kNull);
        const std::vector<TraceCode> codes = Codes(0, kChunk);
        // Room for some 32 MiB more than the child already maps.
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
            _exit(2);
        }
        std::fclose(statm);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = pages * unsigned(sysconf(_SC_PAGESIZE)) + (32u << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(2);
        }
        std::size_t attempted = 1;
        while (attempted < 8192 * kChunk && store.Count() == attempted) {
            // A time per append, so that every append also asks for a time mark.
            store.Append(codes.data(), codes.size(), ArrivalTime(attempted));
            attempted += codes.size();
        }
        const std::size_t held = store.Count();
        store.Append(kBrk);
        ++attempted;
        const bool ok = held < attempted && store.DroppedCount() == attempted - held &&
                        store.Count() == held && store.At(0) == kNull &&
                        store.At(held - 1) == CodeFor((held - 2) % kChunk) &&
                        store.Times().Last() != nullptr && store.Times().Last()->first < held;
        store.Clear();
        store.Append(kBrk);
        _exit(ok && store.DroppedCount() == 0 && store.Count() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace kestrel::trace

namespace kestrel::trace {
namespace {

// Every entry's read, found through the time index, is the batch it was appended with; a batch
// with the time of the one before continues that read.
TEST(TraceStoreTest, TimesStayInStepWithEntriesAcrossChunksAndClear) {
    CTraceStore store;
    std::vector<ArrivalTime> expected; // per entry
    std::vector<std::uint64_t> readStarts;
    ArrivalTime time = 1'700'000'000'000'000;
    for (std::size_t batch = 0; store.Count() < 2 * kChunk + 77; ++batch) {
        const std::size_t n = 1 + batch * 37 % 600;
        const bool sameRead = batch % 5 == 4; // the same completion appending a second time
        if (!sameRead) {
            time += 1 + ArrivalTime(batch % 3);
            readStarts.push_back(store.Count());
        }
        const std::vector<TraceCode> codes = Codes(store.Count(), n);
        store.Append(codes.data(), codes.size(), time);
        expected.insert(expected.end(), n, time);
    }
    const CTimeIndex& times = store.Times();
    ASSERT_EQ(times.Count(), readStarts.size());
    for (std::size_t k = 0; k < times.Count(); ++k) {
        ASSERT_EQ(times.At(k).first, readStarts[k]) << k;
    }
    for (std::uint64_t i = 0; i < store.Count(); ++i) {
        const std::size_t k = times.Covering(i);
        ASSERT_NE(k, CTimeIndex::npos);
        ASSERT_EQ(times.At(k).timeUs, expected[i]) << i;
        ASSERT_EQ(store.At(i), CodeFor(i)) << i;
    }
    EXPECT_EQ(times.FirstFrom(store.Count()), times.Count());

    store.Clear();
    EXPECT_EQ(store.Times().Count(), 0u);
    EXPECT_EQ(store.Times().Covering(0), CTimeIndex::npos);
    EXPECT_EQ(store.MemoryBytes(), 0u);
    // The first read after a Clear starts at entry 0 even when its time equals the last one's.
    store.Append(ReceivedByte(1), time);
    ASSERT_EQ(store.Times().Count(), 1u);
    EXPECT_EQ(store.Times().At(0).first, 0u);
    EXPECT_EQ(store.Times().At(0).timeUs, time);
}

} // namespace
} // namespace kestrel::trace
