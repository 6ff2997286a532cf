#pragma once
// Threads, events, waits, critical sections, private heaps and the per-thread last error.
//
// Handles are process-local objects kept in one handle table. Every function may be called from
// any thread. A handle that was never given out, or that was closed, is rejected: waits return
// WAIT_FAILED and other calls FALSE/null, with GetLastError() == ERROR_INVALID_HANDLE. A handle of
// the wrong kind (an event given to HeapAlloc, a heap given to a wait) is rejected the same way.
// Successful calls leave the last error as it was. Nothing here throws.

#include "platform/base/Types.h"

// On Windows every name below is the system's own, from <windows.h>; only the lock helper at the
// end is ours there.
#ifndef _WIN32

#include <mutex>

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

// Starts a thread at once. The handle is signalled when the thread has ended. Null on failure.
// dwCreationFlags must be 0 (ERROR_INVALID_PARAMETER otherwise); dwStackSize 0 is the default.
// The thread is detached: closing its handle neither stops nor waits for it.
HANDLE CreateThread(void* lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
// The exit code of an ended thread; STILL_ACTIVE (259) while it runs.
inline constexpr DWORD STILL_ACTIVE = 259;
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Process-unique, never reused, never 0; not the kernel's thread id.
DWORD GetCurrentThreadId();

// Manual-reset events stay signalled until ResetEvent; auto-reset events release exactly one
// wait and clear themselves. Setting a signalled event changes nothing. Null on failure. Names
// are ignored: every event is private to its creator. Creating, setting, resetting and closing
// an event make no system call beyond an uncontended mutex.
HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Wait for any: WAIT_OBJECT_0 + the index of the first signalled handle in list order; only that
// object is consumed (an auto-reset event further down the list stays set). Wait for all: all or
// none are consumed, atomically. WAIT_TIMEOUT after dwMilliseconds (0 polls, INFINITE never
// times out). WAIT_FAILED for a bad handle, a count of 0 or above MAXIMUM_WAIT_OBJECTS.
// Events and threads may be mixed in one list. A handle may appear twice when waiting for any;
// when waiting for all that is WAIT_FAILED with ERROR_INVALID_PARAMETER. Parked waits are served
// oldest first. Time-outs run on the monotonic clock.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Closes any handle of the table (thread, event, serial port; a heap is destroyed as by
// HeapDestroy). FALSE for a bad handle. Closing a thread handle does not stop the thread. A wait
// already parked on a closed object keeps waiting on it.
BOOL CloseHandle(HANDLE hObject);

void Sleep(DWORD dwMilliseconds);

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

struct SYSTEM_INFO {
    DWORD dwPageSize;
    DWORD dwNumberOfProcessors;
};
void GetSystemInfo(SYSTEM_INFO* lpSystemInfo);

// Critical sections are recursive, like their namesakes.
struct CRITICAL_SECTION {
    std::recursive_mutex mutex;
};
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);

// Private heaps. A heap created with a maximum size never grows beyond it: HeapAlloc returns null
// when the block does not fit. HeapFree of a block the heap never gave (or gave and took back)
// returns FALSE. HeapDestroy releases every block at once. Heaps are safe for several threads.
// Maximum 0 makes a heap that grows as needed; an initial size above a non-zero maximum is
// ERROR_INVALID_PARAMETER. Blocks are 8-byte aligned and cost 8 bytes each beyond their size
// rounded up to 8 (at least 16 bytes in all), so a four-page heap of 4 KiB pages holds 512
// blocks of up to 24 bytes. Options and HEAP_NO_SERIALIZE are ignored (a heap always serializes);
// HeapFree of null returns TRUE and does nothing.
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
BOOL HeapDestroy(HANDLE hHeap);

#endif

// Holds a critical section for the life of a scope.
class CCriticalSectionLock {
public:
    explicit CCriticalSectionLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
    ~CCriticalSectionLock() { LeaveCriticalSection(&m_cs); }
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION& m_cs;
};
