/*
 * Splits one owned byte block into 8-byte units, where each block begins with a header unit
 * holding its size in units and a check word (its tag XORed with the block's unit index). Allocate
 * scans the address-ordered free list first-fit and splits off the tail when the remainder can
 * stand as a free block. Free checks the pointer against the live bitmap and the check word, finds
 * the block's place in the free list, and merges it with adjacent free neighbours. A free block
 * keeps the index of the next free block in its first body unit, with kNone ending the list.
 */
#include "platform/sync/HeapArena.h"

#include <cstring>
#include <limits>
#include <new>

namespace kestrel::platform {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kMinUnits = 2; // header plus room for the free-list link
// Check words mix the tag with the block's position, so that a stray copy of a header elsewhere,
// or a header overwritten by the block before it, is not taken for a live block.
constexpr std::uint32_t kLiveTag = 0x4B4C4956u;
constexpr std::uint32_t kFreeTag = 0x4B465245u;

// Limits an arena so that every unit index, and the kNone marker, fit in 32 bits.
constexpr std::size_t kMaxUnits = kNone - 1;

} // namespace

std::unique_ptr<CHeapArena> CHeapArena::Create(std::size_t nBytes) {
    // Trailing bytes are dropped. For example, 100 bytes gives 12 units (96 bytes).
    const std::size_t units = nBytes / kUnit;
    if (units < kMinUnits || units > kMaxUnits) {
        return nullptr;
    }
    std::unique_ptr<std::byte[]> memory(new (std::nothrow) std::byte[units * kUnit]);
    // The bitmap has one bit per unit, rounded up to whole words and zeroed so that no unit starts
    // live. For example, 65 units need 2 words.
    std::unique_ptr<std::uint64_t[]> live(new (std::nothrow) std::uint64_t[(units + 63) / 64]());
    if (!memory || !live) {
        return nullptr;
    }
    return std::unique_ptr<CHeapArena>(new (std::nothrow) CHeapArena(
        std::move(memory), std::move(live), static_cast<std::uint32_t>(units)));
}

std::size_t CHeapArena::LargestRequest(std::size_t nBytes) {
    const std::size_t units = nBytes / kUnit;
    // This is the whole arena less one header unit. For example, 100 bytes gives 12 units and a
    // largest request of 88 bytes.
    return units < kMinUnits ? 0 : (units - 1) * kUnit;
}

CHeapArena::CHeapArena(std::unique_ptr<std::byte[]> memory, std::unique_ptr<std::uint64_t[]> live,
                       std::uint32_t nUnits)
    : m_pMemory(std::move(memory)), m_pLive(std::move(live)), m_nUnits(nUnits), m_nFreeHead(0) {
    // The arena starts as a single free block that covers every unit and heads the list.
    SetHeader(0, nUnits, kFreeTag);
    SetNextFree(0, kNone);
}

std::uint32_t CHeapArena::SizeAt(std::uint32_t unit) const {
    std::uint32_t v;
    std::memcpy(&v, &m_pMemory[std::size_t{unit} * kUnit], sizeof v);
    return v;
}

std::uint32_t CHeapArena::CheckAt(std::uint32_t unit) const {
    std::uint32_t v;
    std::memcpy(&v, &m_pMemory[std::size_t{unit} * kUnit + 4], sizeof v);
    return v;
}

void CHeapArena::SetHeader(std::uint32_t unit, std::uint32_t nSize, std::uint32_t nTag) {
    // Because the unit is mixed in, a copy of a valid header placed at another unit fails the
    // check there.
    const std::uint32_t check = nTag ^ unit;
    std::memcpy(&m_pMemory[std::size_t{unit} * kUnit], &nSize, sizeof nSize);
    std::memcpy(&m_pMemory[std::size_t{unit} * kUnit + 4], &check, sizeof check);
}

std::uint32_t CHeapArena::NextFree(std::uint32_t unit) const {
    std::uint32_t v;
    // The link sits in the unit after the header, so a free block needs at least kMinUnits.
    std::memcpy(&v, &m_pMemory[(std::size_t{unit} + 1) * kUnit], sizeof v);
    return v;
}

void CHeapArena::SetNextFree(std::uint32_t unit, std::uint32_t next) {
    std::memcpy(&m_pMemory[(std::size_t{unit} + 1) * kUnit], &next, sizeof next);
}

void CHeapArena::LinkAfter(std::uint32_t prev, std::uint32_t unit) {
    if (prev == kNone) {
        m_nFreeHead = unit;
    } else {
        SetNextFree(prev, unit);
    }
}

bool CHeapArena::IsLive(std::uint32_t unit) const {
    return (m_pLive[unit / 64] >> (unit % 64)) & 1u;
}

void CHeapArena::SetLive(std::uint32_t unit, bool bLive) {
    const std::uint64_t bit = std::uint64_t{1} << (unit % 64);
    m_pLive[unit / 64] = bLive ? (m_pLive[unit / 64] | bit) : (m_pLive[unit / 64] & ~bit);
}

bool CHeapArena::Contains(const void* p) const {
    // Compared as integers: relational operators on unrelated pointers are not defined.
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(m_pMemory.get());
    // The subtraction runs only after addr >= base, so it cannot wrap.
    return addr >= base && addr - base < Bytes();
}

void* CHeapArena::Allocate(std::size_t nBytes) {
    if (nBytes > LargestRequest(Bytes())) {
        return nullptr;
    }
    // Body units are rounded up, then one unit is added for the header. For example, 20 bytes
    // gives 3 + 1 = 4 units. A request of 0 bytes gives 1, which is raised to kMinUnits.
    std::uint32_t need = static_cast<std::uint32_t>((nBytes + kUnit - 1) / kUnit + 1);
    if (need < kMinUnits) {
        need = kMinUnits;
    }
    std::uint32_t prev = kNone;
    for (std::uint32_t cur = m_nFreeHead; cur != kNone; prev = cur, cur = NextFree(cur)) {
        const std::uint32_t size = SizeAt(cur);
        if (size < need) {
            continue;
        }
        const std::uint32_t next = NextFree(cur);
        // For example, a free block of 10 units with need 4 leaves a free block of 6 at cur + 4,
        // which takes cur's place in the list. A free block of 5 would leave only 1 unit, so all 5
        // go to the caller.
        if (size - need >= kMinUnits) {
            const std::uint32_t rest = cur + need;
            SetHeader(rest, size - need, kFreeTag);
            SetNextFree(rest, next);
            LinkAfter(prev, rest);
        } else {
            need = size; // a remainder too small to hold a free block goes with this one
            LinkAfter(prev, next);
        }
        SetHeader(cur, need, kLiveTag);
        SetLive(cur, true);
        // The caller's pointer is the first body unit, one unit past the header.
        return &m_pMemory[(std::size_t{cur} + 1) * kUnit];
    }
    return nullptr;
}

bool CHeapArena::Free(void* p) {
    if (!Contains(p)) {
        return false;
    }
    const std::size_t offset =
        reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(m_pMemory.get());
    // Only offsets that start a block body can pass: a multiple of the unit, past the first
    // header.
    if (offset < kHeaderBytes || offset % kUnit != 0) {
        return false;
    }
    const auto unit = static_cast<std::uint32_t>(offset / kUnit - 1);
    // The bitmap bit and the check word must both agree before anything is changed.
    if (!IsLive(unit) || CheckAt(unit) != (kLiveTag ^ unit)) {
        return false;
    }
    SetLive(unit, false);
    std::uint32_t size = SizeAt(unit);

    std::uint32_t prev = kNone;
    std::uint32_t cur = m_nFreeHead;
    // Stops at the first free block above unit, leaving prev as the last free block below it.
    while (cur != kNone && cur < unit) {
        prev = cur;
        cur = NextFree(cur);
    }
    std::uint32_t next = cur;
    // Absorbs the following free block when it begins right where this block ends.
    if (cur != kNone && unit + size == cur) {
        size += SizeAt(cur);
        next = NextFree(cur);
    }
    // When the free block before this one ends exactly at unit, that block grows to cover it and
    // relinks past any absorbed successor. The freed header is left stale.
    if (prev != kNone && prev + SizeAt(prev) == unit) {
        SetHeader(prev, SizeAt(prev) + size, kFreeTag);
        SetNextFree(prev, next);
        return true;
    }
    SetHeader(unit, size, kFreeTag);
    SetNextFree(unit, next);
    LinkAfter(prev, unit);
    return true;
}

} // namespace kestrel::platform
