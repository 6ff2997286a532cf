// Many blocks of a system heap at once on Windows, under the heap's own lock.
#ifdef _WIN32

#include "platform/sync/HeapBatch.h"

// Allocates under one heap lock until count blocks are taken or one allocation fails, and returns
// how many it got; the failing call writes null into blocks[n].
SIZE_T HeapAllocMany(HANDLE hHeap, SIZE_T dwBytes, LPVOID* blocks, SIZE_T count) {
    if (!HeapLock(hHeap)) {
        return 0;
    }
    SIZE_T n = 0;
    while (n < count && (blocks[n] = HeapAlloc(hHeap, 0, dwBytes)) != nullptr) {
        ++n;
    }
    // Saved before HeapUnlock, which could change the last error.
    const DWORD error = GetLastError();
    HeapUnlock(hHeap);
    if (n == 0) {
        // A zero result always carries an error, even when none was set.
        SetLastError(error == ERROR_SUCCESS ? ERROR_NOT_ENOUGH_MEMORY : error);
    }
    return n;
}

BOOL HeapFreeMany(HANDLE hHeap, LPVOID const* blocks, SIZE_T count) {
    if (!HeapLock(hHeap)) {
        return FALSE;
    }
    BOOL all = TRUE;
    for (SIZE_T k = 0; k < count; ++k) {
        // Null entries are skipped, and a failed free does not stop the rest.
        if (blocks[k] != nullptr && !HeapFree(hHeap, 0, blocks[k])) {
            all = FALSE;
        }
    }
    HeapUnlock(hHeap);
    if (!all) {
        // Any failed free is reported as ERROR_INVALID_PARAMETER, replacing HeapFree's own code.
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    return all;
}

#endif
