#pragma once
// A first-fit allocator over one fixed block of memory: the storage of a private heap.
//
// Owns: its memory and a bitmap that marks where a live block starts. Every block carries an
// 8-byte header (its size and a check word); a free block keeps the link to the next free block
// in its body. The free list is kept in address order, so that a freed block merges with free
// neighbours at once and the arena never fragments into pieces that could have been one.
// Threads: none of its own; the owning heap serializes every call.
// Failures: Create gives null when the memory cannot be had; Allocate gives null when no free block
// fits; Free gives false for a pointer that is not a live block of this arena, and then changes
// nothing (it never reads memory outside the arena).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrel::platform {

class CHeapArena {
public:
    static constexpr std::size_t kUnit = 8;        // granularity and alignment of blocks
    static constexpr std::size_t kHeaderBytes = 8; // overhead of each block

    // nBytes is rounded down to a whole number of units; at least two units.
    static std::unique_ptr<CHeapArena> Create(std::size_t nBytes);

    void* Allocate(std::size_t nBytes);
    bool Free(void* p);
    bool Contains(const void* p) const;
    std::size_t Bytes() const { return std::size_t{m_nUnits} * kUnit; }
    // The largest request one arena of nBytes can ever satisfy.
    static std::size_t LargestRequest(std::size_t nBytes);

private:
    CHeapArena(std::unique_ptr<std::byte[]> memory, std::unique_ptr<std::uint64_t[]> live,
               std::uint32_t nUnits);

    std::uint32_t SizeAt(std::uint32_t unit) const;
    std::uint32_t CheckAt(std::uint32_t unit) const;
    void SetHeader(std::uint32_t unit, std::uint32_t nSize, std::uint32_t nCheck);
    std::uint32_t NextFree(std::uint32_t unit) const;
    void SetNextFree(std::uint32_t unit, std::uint32_t next);
    void LinkAfter(std::uint32_t prev, std::uint32_t unit);
    bool IsLive(std::uint32_t unit) const;
    void SetLive(std::uint32_t unit, bool bLive);

    std::unique_ptr<std::byte[]> m_pMemory;
    std::unique_ptr<std::uint64_t[]> m_pLive; // one bit per unit
    std::uint32_t m_nUnits;
    std::uint32_t m_nFreeHead;
};

} // namespace kestrel::platform
