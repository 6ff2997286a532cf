#include "platform/sync/HeapBatch.h"
#include "platform/sync/Sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

SIZE_T PageSize() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// A heap made as the writer makes its own: two pages to start, four at most.
class HeapTest : public testing::Test {
protected:
    void SetUp() override {
        m_nMax = 4 * PageSize();
        m_hHeap = HeapCreate(0, 2 * PageSize(), m_nMax);
        ASSERT_NE(m_hHeap, nullptr);
    }
    void TearDown() override {
        if (m_hHeap != nullptr) {
            EXPECT_TRUE(HeapDestroy(m_hHeap));
        }
    }
    // Allocates blocks of nBytes until the heap is full.
    std::vector<BYTE*> Fill(SIZE_T nBytes) {
        std::vector<BYTE*> blocks;
        while (auto* p = static_cast<BYTE*>(HeapAlloc(m_hHeap, 0, nBytes))) {
            blocks.push_back(p);
            if (blocks.size() > m_nMax) {
                ADD_FAILURE() << "the heap never filled";
                break;
            }
        }
        return blocks;
    }

    HANDLE m_hHeap = nullptr;
    SIZE_T m_nMax = 0;
};

TEST_F(HeapTest, BoundedByItsMaximumAndReusesFreedBlocks) {
    // The writer's requests: 24 bytes each.
    constexpr SIZE_T kRequest = 24;
    std::vector<BYTE*> blocks = Fill(kRequest);
    EXPECT_GE(blocks.size(), 400 * m_nMax / 16384) << "too much overhead per block";
    EXPECT_LE(blocks.size() * kRequest, m_nMax) << "grew beyond its maximum";

    // No two blocks overlap and each is 8-byte aligned: write every block whole, then check all.
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % 8, 0u);
        std::memset(blocks[i], static_cast<int>(i % 251), kRequest);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(std::count(blocks[i], blocks[i] + kRequest, static_cast<BYTE>(i % 251)),
                  static_cast<std::ptrdiff_t>(kRequest))
            << "block " << i << " was overwritten";
    }

    // A freed block is there to take again, and only that one.
    const size_t middle = blocks.size() / 2;
    ASSERT_TRUE(HeapFree(m_hHeap, 0, blocks[middle]));
    blocks[middle] = static_cast<BYTE*>(HeapAlloc(m_hHeap, 0, kRequest));
    EXPECT_NE(blocks[middle], nullptr);
    EXPECT_EQ(HeapAlloc(m_hHeap, 0, kRequest), nullptr);

    for (BYTE* p : blocks) {
        ASSERT_TRUE(HeapFree(m_hHeap, 0, p));
    }
    // Emptied, it holds as much as when it was new.
    EXPECT_EQ(Fill(kRequest).size(), blocks.size());
}

// The batch calls take and give back exactly what the single ones would.
TEST_F(HeapTest, ManyBlocksInOneCall) {
    constexpr SIZE_T kRequest = 24;
    const std::size_t capacity = Fill(kRequest).size();
    ASSERT_TRUE(HeapDestroy(m_hHeap));
    m_hHeap = HeapCreate(0, 2 * PageSize(), m_nMax);
    ASSERT_NE(m_hHeap, nullptr);

    std::vector<LPVOID> blocks(capacity + 10);
    // Asked for more than fits: it stops where the heap is full.
    ASSERT_EQ(HeapAllocMany(m_hHeap, kRequest, blocks.data(), blocks.size()), capacity);
    EXPECT_EQ(HeapAlloc(m_hHeap, 0, kRequest), nullptr);
    EXPECT_EQ(HeapAllocMany(m_hHeap, kRequest, blocks.data(), 1), 0u);
    blocks.resize(capacity);
    // Freed in one call (a null among them is skipped), the room is all there again.
    blocks.push_back(nullptr);
    ASSERT_TRUE(HeapFreeMany(m_hHeap, blocks.data(), blocks.size()));
    EXPECT_EQ(Fill(kRequest).size(), capacity);

    // A block the heap does not hold fails the call, yet the others are freed.
    HeapDestroy(m_hHeap);
    m_hHeap = HeapCreate(0, 2 * PageSize(), m_nMax);
    LPVOID two[2] = {};
    ASSERT_EQ(HeapAllocMany(m_hHeap, kRequest, two, 2), 2u);
    int foreign = 0;
    LPVOID mixed[3] = {two[0], &foreign, two[1]};
    EXPECT_FALSE(HeapFreeMany(m_hHeap, mixed, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Fill(kRequest).size(), capacity);
}

TEST_F(HeapTest, FreedNeighboursMergeWhateverTheOrder) {
    struct Case {
        const char* order;
        std::vector<size_t> (*indices)(size_t n);
    };
    const Case cases[] = {
        {"ascending",
         [](size_t n) {
             std::vector<size_t> v(n);
             for (size_t i = 0; i < n; ++i) {
                 v[i] = i;
             }
             return v;
         }},
        {"descending",
         [](size_t n) {
             std::vector<size_t> v(n);
             for (size_t i = 0; i < n; ++i) {
                 v[i] = n - 1 - i;
             }
             return v;
         }},
        {"odd then even",
         [](size_t n) {
             std::vector<size_t> v;
             for (size_t i = 1; i < n; i += 2) {
                 v.push_back(i);
             }
             for (size_t i = 0; i < n; i += 2) {
                 v.push_back(i);
             }
             return v;
         }},
        {"from the middle out",
         [](size_t n) {
             std::vector<size_t> v;
             for (size_t d = 0; d <= n / 2; ++d) {
                 if (n / 2 + d < n) {
                     v.push_back(n / 2 + d);
                 }
                 if (d != 0 && d <= n / 2) {
                     v.push_back(n / 2 - d);
                 }
             }
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        std::vector<BYTE*> blocks = Fill(40);
        ASSERT_FALSE(blocks.empty());
        const std::vector<size_t> order = c.indices(blocks.size());
        ASSERT_EQ(order.size(), blocks.size());
        for (size_t i : order) {
            ASSERT_TRUE(HeapFree(m_hHeap, 0, blocks[i]));
        }
        // Only a heap that merged every freed block back into one can give the largest block.
        void* whole = HeapAlloc(m_hHeap, 0, m_nMax - 8);
        ASSERT_NE(whole, nullptr);
        ASSERT_TRUE(HeapFree(m_hHeap, 0, whole));
    }
    EXPECT_EQ(HeapAlloc(m_hHeap, 0, m_nMax + 1), nullptr);
}

TEST_F(HeapTest, ZeroFillOnlyWhenAsked) {
    constexpr SIZE_T kSize = 100;
    auto* dirty = static_cast<BYTE*>(HeapAlloc(m_hHeap, 0, kSize));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, kSize);
    ASSERT_TRUE(HeapFree(m_hHeap, 0, dirty));

    // First fit hands the same block back, still holding what was written into it.
    auto* zeroed = static_cast<BYTE*>(HeapAlloc(m_hHeap, HEAP_ZERO_MEMORY, kSize));
    ASSERT_EQ(zeroed, dirty);
    EXPECT_EQ(std::count(zeroed, zeroed + kSize, BYTE{0}), static_cast<std::ptrdiff_t>(kSize));
}

TEST_F(HeapTest, RefusesBlocksItDoesNotHold) {
    BYTE* live = static_cast<BYTE*>(HeapAlloc(m_hHeap, 0, 64));
    BYTE* freed = static_cast<BYTE*>(HeapAlloc(m_hHeap, 0, 64));
    BYTE* mergedFirst = static_cast<BYTE*>(HeapAlloc(m_hHeap, 0, 64));
    BYTE* merged = static_cast<BYTE*>(HeapAlloc(m_hHeap, 0, 64));
    BYTE* guard = static_cast<BYTE*>(HeapAlloc(m_hHeap, 0, 64));
    ASSERT_TRUE(live && freed && mergedFirst && merged && guard);
    ASSERT_TRUE(HeapFree(m_hHeap, 0, freed));
    // Freed after its free neighbour, this one merges into it and keeps its old header intact.
    ASSERT_TRUE(HeapFree(m_hHeap, 0, mergedFirst));
    ASSERT_TRUE(HeapFree(m_hHeap, 0, merged));

    HANDLE other = HeapCreate(0, 0, PageSize());
    ASSERT_NE(other, nullptr);
    void* otherBlock = HeapAlloc(other, 0, 64);
    ASSERT_NE(otherBlock, nullptr);
    auto fromMalloc = std::make_unique<BYTE[]>(64);
    BYTE onStack[64] = {};

    struct Case {
        const char* what;
        void* p;
    };
    const Case cases[] = {
        {"already freed", freed},
        {"already freed, merged into the block before it", merged},
        {"inside a live block", live + 8},
        {"unaligned, inside a live block", live + 3},
        {"a live block's header", live - 8},
        {"another heap's block", otherBlock},
        {"from malloc", fromMalloc.get()},
        {"on the stack", onStack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(HeapFree(m_hHeap, 0, c.p));
        EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    }
    // None of the refused frees disturbed the heap: the live block is still freed once only.
    EXPECT_TRUE(HeapFree(m_hHeap, 0, live));
    EXPECT_FALSE(HeapFree(m_hHeap, 0, live));
    EXPECT_TRUE(HeapFree(m_hHeap, 0, guard));
    EXPECT_TRUE(HeapFree(other, 0, otherBlock));
    EXPECT_TRUE(HeapDestroy(other));
}

TEST_F(HeapTest, DestroyReleasesOutstandingBlocksAndTheHandle) {
    std::vector<BYTE*> blocks = Fill(200);
    ASSERT_FALSE(blocks.empty());
    HANDLE heap = m_hHeap;
    m_hHeap = nullptr;
    ASSERT_TRUE(HeapDestroy(heap)); // the leak checker of the address-sanitized run sees the rest

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(HeapAlloc(heap, 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(HeapFree(heap, 0, blocks.front()));
    EXPECT_FALSE(HeapDestroy(heap));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(HeapCreateTest, GrowableAndInvalidSizes) {
    // Maximum 0: the heap grows as needed, also for a block larger than any it holds yet.
    HANDLE heap = HeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    std::vector<void*> blocks;
    for (int i = 0; i < 4096; ++i) {
        blocks.push_back(HeapAlloc(heap, 0, 256));
        ASSERT_NE(blocks.back(), nullptr) << "block " << i;
    }
    void* big = HeapAlloc(heap, HEAP_ZERO_MEMORY, 4 << 20);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(static_cast<BYTE*>(big)[(4 << 20) - 1], 0);
    for (void* p : blocks) {
        EXPECT_TRUE(HeapFree(heap, 0, p));
    }
    EXPECT_TRUE(HeapFree(heap, 0, big));
    EXPECT_TRUE(HeapDestroy(heap));

    EXPECT_EQ(HeapCreate(0, 8 * PageSize(), 4 * PageSize()), nullptr); // initial above maximum
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(HeapAlloc(event, 0, 8), nullptr); // not a heap
    EXPECT_FALSE(HeapDestroy(event));
    EXPECT_TRUE(CloseHandle(event));
}

// Several threads allocate, write, check and free at once; the heap's own lock must keep every
// block whole, and the heap must end as one free block again.
TEST_F(HeapTest, ConcurrentAllocAndFree) {
    constexpr int kThreads = 4;
    constexpr int kIterations = 5000;
    constexpr size_t kLive = 12;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            std::vector<std::pair<BYTE*, SIZE_T>> live;
            std::uint32_t seed = 12345u + static_cast<std::uint32_t>(t);
            for (int i = 0; i < kIterations; ++i) {
                seed = seed * 1664525u + 1013904223u;
                if (live.size() < kLive && (seed >> 16) % 3 != 0) {
                    const SIZE_T size = 1 + (seed >> 8) % 80;
                    auto* p = static_cast<BYTE*>(HeapAlloc(m_hHeap, 0, size));
                    if (p == nullptr) {
                        ++failures[t];
                        continue;
                    }
                    std::memset(p, t + 1, size);
                    live.emplace_back(p, size);
                } else if (!live.empty()) {
                    auto [p, size] = live[(seed >> 4) % live.size()];
                    if (std::count(p, p + size, static_cast<BYTE>(t + 1)) !=
                            static_cast<std::ptrdiff_t>(size) ||
                        !HeapFree(m_hHeap, 0, p)) {
                        ++failures[t];
                    }
                    live.erase(std::find(live.begin(), live.end(), std::make_pair(p, size)));
                }
            }
            for (auto [p, size] : live) {
                failures[t] += HeapFree(m_hHeap, 0, p) ? 0 : 1;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    void* whole = HeapAlloc(m_hHeap, 0, m_nMax - 8);
    EXPECT_NE(whole, nullptr);
}

} // namespace
