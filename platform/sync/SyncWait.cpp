#include "platform/sync/Sync.h"
#include "platform/sync/SyncObject.h"

#include <array>
#include <chrono>
#include <condition_variable>

namespace kestrel::platform {

constinit std::mutex g_waitMutex;

// One call of WaitForMultipleObjects. It lives in the waiting thread's frame; while parked, its
// links hang in the objects' lists and a signalling thread may satisfy it and take its objects on
// its behalf (under g_waitMutex), so that no signal is ever lost between a check and a park.
class CWaiter {
public:
    CWaiter(const std::shared_ptr<CWaitableObject>* objects, DWORD nCount, bool bWaitAll)
        : m_pObjects(objects), m_nCount(nCount), m_bWaitAll(bWaitAll) {}
    CWaiter(const CWaiter&) = delete;
    CWaiter& operator=(const CWaiter&) = delete;

    // Takes the objects if the wait is satisfied now; the result is then set.
    bool TryClaimLocked() {
        if (m_bWaitAll) {
            for (DWORD i = 0; i < m_nCount; ++i) {
                if (!m_pObjects[i]->IsSignalledLocked()) {
                    return false;
                }
            }
            for (DWORD i = 0; i < m_nCount; ++i) {
                m_pObjects[i]->ConsumeLocked();
            }
            m_nResult = WAIT_OBJECT_0;
            return true;
        }
        for (DWORD i = 0; i < m_nCount; ++i) {
            if (m_pObjects[i]->IsSignalledLocked()) {
                m_pObjects[i]->ConsumeLocked();
                m_nResult = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    }

    // Parks on each distinct object once: a handle named twice (allowed when waiting for any)
    // must not put two links of one wait in the same list.
    void ParkLocked() {
        for (DWORD i = 0; i < m_nCount; ++i) {
            bool bSeen = false;
            for (DWORD j = 0; j < i && !bSeen; ++j) {
                bSeen = m_pObjects[j] == m_pObjects[i];
            }
            if (!bSeen) {
                m_links[i].pWaiter = this;
                m_pObjects[i]->LinkLocked(m_links[i]);
            }
        }
        m_bParked = true;
    }

    void UnparkLocked() {
        for (DWORD i = 0; i < m_nCount; ++i) {
            if (m_links[i].pWaiter != nullptr) {
                CWaitableObject::UnlinkLocked(m_links[i]);
                m_links[i].pWaiter = nullptr;
            }
        }
        m_bParked = false;
    }

    // Called by a signalling thread: claims, unparks and wakes the waiter.
    bool SatisfyLocked() {
        if (!TryClaimLocked()) {
            return false;
        }
        UnparkLocked();
        m_cv.notify_one();
        return true;
    }

    DWORD Wait(std::unique_lock<std::mutex>& lock, DWORD dwMilliseconds) {
        if (TryClaimLocked()) {
            return m_nResult;
        }
        if (dwMilliseconds == 0) {
            return WAIT_TIMEOUT;
        }
        ParkLocked();
        if (dwMilliseconds == INFINITE) {
            m_cv.wait(lock, [this] { return !m_bParked; });
            return m_nResult;
        }
        // A monotonic deadline: clock changes and spurious wake-ups neither shorten nor end it.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
        if (!m_cv.wait_until(lock, deadline, [this] { return !m_bParked; })) {
            UnparkLocked();
            return WAIT_TIMEOUT;
        }
        return m_nResult;
    }

private:
    const std::shared_ptr<CWaitableObject>* m_pObjects;
    const DWORD m_nCount;
    const bool m_bWaitAll;
    bool m_bParked = false;
    DWORD m_nResult = WAIT_FAILED;
    std::condition_variable m_cv;
    std::array<CWaitLink, MAXIMUM_WAIT_OBJECTS> m_links;
};

void CWaitableObject::LinkLocked(CWaitLink& link) {
    link.pNext = &m_waiters;
    link.pPrev = m_waiters.pPrev;
    m_waiters.pPrev->pNext = &link;
    m_waiters.pPrev = &link;
}

void CWaitableObject::UnlinkLocked(CWaitLink& link) {
    link.pPrev->pNext = link.pNext;
    link.pNext->pPrev = link.pPrev;
    link.pPrev = &link;
    link.pNext = &link;
}

void CWaitableObject::SignalLocked() {
    m_bSignalled = true;
    // A satisfied wait unlinks exactly its one link from this list (it parks once per object),
    // so the saved successor stays valid.
    for (CWaitLink* link = m_waiters.pNext; link != &m_waiters && m_bSignalled;) {
        CWaitLink* next = link->pNext;
        link->pWaiter->SatisfyLocked();
        link = next;
    }
}

} // namespace kestrel::platform

using kestrel::platform::CWaitableObject;

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Declared before the lock so that a last reference, dropped on return, is dropped unlocked.
    std::array<std::shared_ptr<CWaitableObject>, MAXIMUM_WAIT_OBJECTS> objects;
    for (DWORD i = 0; i < nCount; ++i) {
        objects[i] = kestrel::platform::LookupObjectAs<CWaitableObject>(lpHandles[i]);
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (bWaitAll) {
        // Taking one object twice in one atomic step has no meaning, so such a list is refused.
        for (DWORD i = 1; i < nCount; ++i) {
            for (DWORD j = 0; j < i; ++j) {
                if (objects[i] == objects[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    kestrel::platform::CWaiter waiter(objects.data(), nCount, bWaitAll != FALSE);
    std::unique_lock lock(kestrel::platform::g_waitMutex);
    return waiter.Wait(lock, dwMilliseconds);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}
