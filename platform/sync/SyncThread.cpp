#include "platform/sync/Sync.h"
#include "platform/sync/SyncObject.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <unistd.h>

namespace kestrel::platform {
namespace {

// Ids are handed out from a counter rather than taken from the kernel: they are then known before
// the thread runs, cost no system call, and are never reused within the process.
std::atomic<DWORD> g_nNextThreadId{1};
thread_local DWORD t_nThreadId = 0;

// A thread's handle object. Signalled once, when the start routine has returned; never reset.
// Owns: the exit code. Threads: any; the started thread alone calls FinishLocked.
class CThread final : public CWaitableObject {
public:
    CThread() : CWaitableObject(true, false) {}

    // Under g_waitMutex, so that a wait released by the end sees the exit code with it.
    void FinishLocked(DWORD dwExitCode) {
        m_nExitCode = dwExitCode;
        SignalLocked();
    }
    DWORD ExitCodeLocked() const { return m_nExitCode; }

private:
    DWORD m_nExitCode = STILL_ACTIVE;
};

struct CThreadStart {
    std::shared_ptr<CThread> pThread;
    LPTHREAD_START_ROUTINE pStart;
    LPVOID pParameter;
    DWORD nId;
};

void* ThreadMain(void* raw) {
    std::unique_ptr<CThreadStart> start(static_cast<CThreadStart*>(raw));
    t_nThreadId = start->nId;
    const DWORD code = start->pStart(start->pParameter);
    std::lock_guard lock(g_waitMutex);
    start->pThread->FinishLocked(code);
    return nullptr;
}

DWORD NewThreadId() {
    DWORD id = g_nNextThreadId.fetch_add(1, std::memory_order_relaxed);
    return id != 0 ? id : g_nNextThreadId.fetch_add(1, std::memory_order_relaxed);
}

// Detached: nobody joins, the thread's handle (not pthread_join) tells when it has ended, and the
// system reclaims the thread as soon as it returns, whether or not its handle is still open.
bool StartDetached(size_t nStackSize, CThreadStart* start) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (nStackSize != 0) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = nStackSize < least ? least : nStackSize;
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

} // namespace
} // namespace kestrel::platform

using kestrel::platform::g_waitMutex;

// Only flags 0 is supported: a suspended start has no use here and no resume to go with it.
HANDLE CreateThread(void* /*lpThreadAttributes*/, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    using namespace kestrel::platform;
    if (lpStartAddress == nullptr || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<CThread>();
    const DWORD id = NewThreadId();
    // Registered before the start so that the handle exists even if the thread ends at once.
    HANDLE handle = RegisterObject(thread);
    auto start =
        std::make_unique<CThreadStart>(CThreadStart{thread, lpStartAddress, lpParameter, id});
    if (!StartDetached(dwStackSize, start.get())) {
        UnregisterObject(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    static_cast<void>(start.release()); // now owned by the new thread
    if (lpThreadId != nullptr) {
        *lpThreadId = id;
    }
    return handle;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto thread = kestrel::platform::LookupObjectAs<kestrel::platform::CThread>(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(g_waitMutex);
    *lpExitCode = thread->ExitCodeLocked();
    return TRUE;
}

DWORD GetCurrentThreadId() {
    using namespace kestrel::platform;
    if (t_nThreadId == 0) {
        t_nThreadId = NewThreadId();
    }
    return t_nThreadId;
}
