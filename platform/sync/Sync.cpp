#include "platform/sync/Sync.h"
#include "platform/base/KernelObject.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

thread_local DWORD t_nLastError = ERROR_SUCCESS;

} // namespace

BOOL CloseHandle(HANDLE hObject) {
    // The object leaves the table first, so that no new lookup finds it while it closes.
    auto object = kestrel::platform::UnregisterObject(hObject);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->OnClose();
    return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    // sleep_for resumes after a signal with the time that was left.
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

DWORD GetLastError() {
    return t_nLastError;
}

void SetLastError(DWORD dwErrCode) {
    t_nLastError = dwErrCode;
}

void GetSystemInfo(SYSTEM_INFO* lpSystemInfo) {
    if (lpSystemInfo == nullptr) {
        return;
    }
    const long page = sysconf(_SC_PAGESIZE);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    lpSystemInfo->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    lpSystemInfo->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
}

// The mutex inside the struct is constructed and destroyed with it; these two have nothing to do.
void InitializeCriticalSection(CRITICAL_SECTION* /*cs*/) {}
void DeleteCriticalSection(CRITICAL_SECTION* /*cs*/) {}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
    cs->mutex.lock();
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
    return cs->mutex.try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
    cs->mutex.unlock();
}
