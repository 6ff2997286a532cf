#pragma once
// What a wait can name: events and threads share one signal state, guarded by the process-wide
// wait mutex g_waitMutex. One mutex for every object is what makes a wait for all atomic: a waiter
// sees and takes the states of all its objects in one step, and nothing can change in between.
//
// Owns: each object owns its signal state and the list of waits parked on it (the links live in
// the waiting threads' frames; a wait removes its links before it returns).
// Threads: every ...Locked member requires g_waitMutex held by the caller; it is a leaf lock, so
// nothing that takes another lock may run under it.
// Failures: none; these members cannot fail.

#include "platform/base/KernelObject.h"

#include <mutex>

namespace kestrel::platform {

extern std::mutex g_waitMutex;

class CWaiter;

// One object's place in one wait. Doubly linked into the object's list of parked waits.
struct CWaitLink {
    CWaitLink* pPrev = this;
    CWaitLink* pNext = this;
    CWaiter* pWaiter = nullptr;
};

class CWaitableObject : public CKernelObject {
public:
    CWaitableObject(const CWaitableObject&) = delete;
    CWaitableObject& operator=(const CWaitableObject&) = delete;

    bool IsSignalledLocked() const { return m_bSignalled; }
    // A wait that this object satisfied takes it: an auto-reset object clears.
    void ConsumeLocked() {
        if (!m_bManualReset) {
            m_bSignalled = false;
        }
    }
    // Sets the object and hands it to the parked waits, oldest first, for as long as it stays set.
    void SignalLocked();
    void ResetLocked() { m_bSignalled = false; }

    void LinkLocked(CWaitLink& link);
    static void UnlinkLocked(CWaitLink& link);

protected:
    CWaitableObject(bool bManualReset, bool bSignalled)
        : m_bManualReset(bManualReset), m_bSignalled(bSignalled) {}

private:
    const bool m_bManualReset;
    bool m_bSignalled;
    CWaitLink m_waiters; // sentinel of the parked waits, in the order they parked
};

} // namespace kestrel::platform
