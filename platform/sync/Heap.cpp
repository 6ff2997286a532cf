/*
 * Gives the Win32 private heap calls on top of arenas. HeapCreate builds a CHeap, starts it with
 * one first arena and registers it in the handle table. The alloc, free and batch calls look the
 * heap up by handle and forward to it under its one mutex. HeapDestroy unregisters it before
 * releasing the arenas. A bounded heap keeps its single arena, sized to the page-rounded maximum;
 * a growable one adds arenas in multiples of 16 pages.
 */
#include "platform/sync/HeapArena.h"
#include "platform/sync/HeapBatch.h"
#include "platform/base/KernelObject.h"
#include "platform/sync/Sync.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace kestrel::platform {
namespace {

// A private heap: one arena of the maximum size when the heap is bounded, or a growing list of
// arenas when it is not (maximum 0).
// Owns: its arenas, and so every block it gave. Threads: any; one mutex serializes every call.
// Failures: Allocate gives null when full; Free gives false for a block it does not hold. After
// OnClose (HeapDestroy) the memory is gone and every call fails.
class CHeap final : public CKernelObject {
public:
    CHeap(SIZE_T nMaximum, SIZE_T nGrowBy) : m_nMaximum(nMaximum), m_nGrowBy(nGrowBy) {}

    // Must succeed before the heap is registered: growth needs a non-empty arena list, so a heap
    // without a first arena never allocates.
    bool Start(SIZE_T nFirstArena) {
        auto arena = CHeapArena::Create(nFirstArena);
        if (!arena) {
            return false;
        }
        m_arenas.push_back(std::move(arena));
        return true;
    }

    void* Allocate(SIZE_T nBytes, bool bZero) {
        std::lock_guard lock(m_cs);
        void* p = nullptr;
        // First fit, trying arenas in the order they were made.
        for (auto& arena : m_arenas) {
            if ((p = arena->Allocate(nBytes)) != nullptr) {
                break;
            }
        }
        // Only a growable heap grows; a bounded one gives null once its single arena is full.
        if (p == nullptr && m_nMaximum == 0 && !m_arenas.empty()) {
            p = Grow(nBytes);
        }
        // Only the requested bytes are zeroed, not any padding the arena may add.
        if (p != nullptr && bZero) {
            std::memset(p, 0, nBytes);
        }
        return p;
    }

    bool Free(void* p) {
        std::lock_guard lock(m_cs);
        return FreeLocked(p);
    }
    // Stops at the first block that cannot be had and returns how many were filled; the slots past
    // that count are left untouched.
    SIZE_T AllocateMany(SIZE_T nBytes, void** blocks, SIZE_T count) {
        std::lock_guard lock(m_cs);
        SIZE_T n = 0;
        for (; n < count; ++n) {
            void* p = nullptr;
            for (auto& arena : m_arenas) {
                if ((p = arena->Allocate(nBytes)) != nullptr) {
                    break;
                }
            }
            if (p == nullptr && m_nMaximum == 0 && !m_arenas.empty()) {
                p = Grow(nBytes);
            }
            if (p == nullptr) {
                break;
            }
            blocks[n] = p;
        }
        return n;
    }
    bool FreeMany(void* const* blocks, SIZE_T count) {
        std::lock_guard lock(m_cs);
        bool ok = true;
        for (SIZE_T i = 0; i < count; ++i) {
            // The free comes before ok, so every block is tried even after one has failed. Null
            // entries are skipped.
            ok = (blocks[i] == nullptr || FreeLocked(blocks[i])) && ok;
        }
        return ok;
    }

    // The local is declared before the lock, so it is destroyed after the lock: the arenas' memory
    // is released outside the mutex.
    void OnClose() override {
        std::vector<std::unique_ptr<CHeapArena>> arenas;
        std::lock_guard lock(m_cs);
        m_arenas.swap(arenas);
    }

private:
    // Caller holds m_cs. A pointer that no arena contains gives false.
    bool FreeLocked(void* p) {
        for (auto& arena : m_arenas) {
            if (arena->Contains(p)) {
                return arena->Free(p);
            }
        }
        return false;
    }
    void* Grow(SIZE_T nBytes) {
        // Keeps the sum of nBytes, the header and m_nGrowBy minus 1 below overflow for the
        // rounding that follows.
        if (nBytes > SIZE_MAX - CHeapArena::kHeaderBytes - m_nGrowBy) {
            return nullptr;
        }
        SIZE_T size = nBytes + CHeapArena::kHeaderBytes;
        // With m_nGrowBy 65536: a block plus header of 1000 gives 65536, and one of 100000 gives
        // 131072.
        size = size < m_nGrowBy ? m_nGrowBy : (size + m_nGrowBy - 1) / m_nGrowBy * m_nGrowBy;
        auto arena = CHeapArena::Create(size);
        if (!arena) {
            return nullptr;
        }
        // The new arena is kept even if this allocation fails.
        void* p = arena->Allocate(nBytes);
        m_arenas.push_back(std::move(arena));
        return p;
    }

    std::mutex m_cs;
    std::vector<std::unique_ptr<CHeapArena>> m_arenas;
    const SIZE_T m_nMaximum; // 0: growable
    const SIZE_T m_nGrowBy;  // a whole number of pages
};

// The error is set here, so callers only have to return.
std::shared_ptr<CHeap> HeapOf(HANDLE hHeap) {
    auto heap = LookupObjectAs<CHeap>(hHeap);
    if (!heap) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return heap;
}

SIZE_T PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// Gives 0 on overflow, which HeapCreate reports as out of memory. For example, RoundUp(5000, 4096)
// is 8192.
SIZE_T RoundUp(SIZE_T n, SIZE_T to) {
    return n > SIZE_MAX - to ? 0 : (n + to - 1) / to * to;
}

} // namespace
} // namespace kestrel::platform

// Options are accepted and ignored: a heap is always serialized, and failures are always results.
HANDLE HeapCreate(DWORD /*flOptions*/, SIZE_T dwInitialSize, SIZE_T dwMaximumSize) {
    using namespace kestrel::platform;
    // Only a bounded heap can have its initial size exceed the maximum.
    if (dwMaximumSize != 0 && dwInitialSize > dwMaximumSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const SIZE_T page = PageSize();
    constexpr SIZE_T kGrowPages = 16;
    // Bounded: the arena is the maximum rounded to pages and the initial size is ignored.
    // Growable: the initial size, or one page when it is 0.
    const SIZE_T first = RoundUp(
        dwMaximumSize != 0 ? dwMaximumSize : (dwInitialSize != 0 ? dwInitialSize : page), page);
    auto heap = std::make_shared<CHeap>(dwMaximumSize != 0 ? first : 0, page * kGrowPages);
    if (first == 0 || !heap->Start(first)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return RegisterObject(std::move(heap));
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    auto heap = kestrel::platform::HeapOf(hHeap);
    if (!heap) {
        return nullptr;
    }
    void* p = heap->Allocate(dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return p;
}

// A null block is accepted and ignored, as free() does.
BOOL HeapFree(HANDLE hHeap, DWORD /*dwFlags*/, LPVOID lpMem) {
    auto heap = kestrel::platform::HeapOf(hHeap);
    if (!heap) {
        return FALSE;
    }
    if (lpMem == nullptr) {
        return TRUE;
    }
    if (!heap->Free(lpMem)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL HeapDestroy(HANDLE hHeap) {
    if (!kestrel::platform::HeapOf(hHeap)) {
        return FALSE;
    }
    // The lookup and the unregister are separate steps, so another thread may have destroyed the
    // heap between them.
    auto heap = kestrel::platform::UnregisterObject(hHeap);
    if (!heap) {
        SetLastError(ERROR_INVALID_HANDLE); // destroyed by another thread in between
        return FALSE;
    }
    heap->OnClose();
    return TRUE;
}

SIZE_T HeapAllocMany(HANDLE hHeap, SIZE_T dwBytes, LPVOID* blocks, SIZE_T count) {
    auto heap = kestrel::platform::HeapOf(hHeap);
    // An empty request returns 0 without setting an error.
    if (!heap || count == 0) {
        return 0;
    }
    const SIZE_T n = heap->AllocateMany(dwBytes, blocks, count);
    // Partial success sets no error; the caller compares the result with count.
    if (n == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return n;
}

BOOL HeapFreeMany(HANDLE hHeap, LPVOID const* blocks, SIZE_T count) {
    auto heap = kestrel::platform::HeapOf(hHeap);
    if (!heap) {
        return FALSE;
    }
    // The error is set if any block was not held, though every other block was still freed.
    if (!heap->FreeMany(blocks, count)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
