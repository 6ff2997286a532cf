#pragma once
// Many blocks of a private heap (Sync.h) in one call, for a caller that takes or gives back a run
// of small blocks at once: one look-up of the heap and one hold of its lock instead of one per
// block. Any thread, as the heap's other calls.
//
// HeapAllocMany fills blocks[0..n) with blocks of dwBytes each and returns n, stopping at the
// first that does not fit (0 with the last error set when none does, or the handle is bad).
// HeapFreeMany frees blocks[0..count), skipping nulls; FALSE with ERROR_INVALID_PARAMETER when
// any of them was not a block of the heap (the others are still freed).

#include "platform/base/Types.h"

SIZE_T HeapAllocMany(HANDLE hHeap, SIZE_T dwBytes, LPVOID* blocks, SIZE_T count);
BOOL HeapFreeMany(HANDLE hHeap, LPVOID const* blocks, SIZE_T count);
