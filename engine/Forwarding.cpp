#include "engine/Forwarding.h"

#include "engine/Host.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::engine {
namespace {

using kestrel::trace::TraceCode;

// A waiting source looks at its link again this often, because editing a link wakes nobody.
constexpr DWORD kRecheckMs = 100;

// Caller holds g_linkLock: the map and every target's `connected` are stable while it is held.
CKestrelDoc* ConnectedTargetLocked(CKestrelDoc& source) {
    auto it = g_portLinks.find(&source);
    if (it == g_portLinks.end() || it->second == nullptr || !it->second->m_port.connected) {
        return nullptr;
    }
    return it->second;
}

// The sources waiting for room, each with the target it waits on. The target is only compared,
// never used: it may have gone by the time a source leaves the list. Never destroyed, because a
// writer may announce room while static destructors run.
struct CRoomWaiters {
    std::mutex m_cs;
    std::vector<std::pair<const CKestrelDoc*, HANDLE>> m_list;
};

CRoomWaiters& RoomWaiters() {
    static CRoomWaiters* waiters = new CRoomWaiters;
    return *waiters;
}

// Non-zero while any source waits: a writer then looks up whom to wake.
std::atomic<int> g_nRoomWaiters{0};

// A source's place in the list of waiters, for one forwarding step. Reader thread of the source.
class CRoomWait {
public:
    explicit CRoomWait(CKestrelDoc& source) : m_source(source) {}
    ~CRoomWait() { Leave(); }
    CRoomWait(const CRoomWait&) = delete;
    CRoomWait& operator=(const CRoomWait&) = delete;

    // Caller holds g_linkLock and found no room in target's queue. True when the source was not
    // yet waiting on this target: the caller must then look for room once more before Wait, since
    // room made before it joined the list announced it to nobody.
    bool Join(const CKestrelDoc* target) {
        if (m_pTarget == target) {
            return false;
        }
        CRoomWaiters& waiters = RoomWaiters();
        std::lock_guard lock(waiters.m_cs);
        if (m_pTarget == nullptr) {
            waiters.m_list.emplace_back(target, m_source.m_hForwardRoomEvent);
            g_nRoomWaiters.fetch_add(1, std::memory_order_seq_cst);
        } else {
            for (auto& entry : waiters.m_list) {
                if (entry.second == m_source.m_hForwardRoomEvent) {
                    entry.first = target;
                }
            }
        }
        m_pTarget = target;
        return true;
    }

    // Waits for room, with no lock held. False when the source was told to exit.
    bool Wait() {
        const HANDLE waitList[2] = {m_source.m_hForwardRoomEvent, m_source.m_hThreadExitEvent};
        const DWORD result = WaitForMultipleObjects(2, waitList, FALSE, kRecheckMs);
        if (result == WAIT_FAILED) {
            CKestrelDoc::FatalError("WaitForMultipleObjects (forwarding room)");
        }
        return result != WAIT_OBJECT_0 + 1;
    }

private:
    void Leave() {
        if (m_pTarget == nullptr) {
            return;
        }
        CRoomWaiters& waiters = RoomWaiters();
        std::lock_guard lock(waiters.m_cs);
        std::erase_if(waiters.m_list, [this](const auto& entry) {
            return entry.second == m_source.m_hForwardRoomEvent;
        });
        g_nRoomWaiters.fetch_sub(1, std::memory_order_relaxed);
        m_pTarget = nullptr;
    }

    CKestrelDoc& m_source;
    const CKestrelDoc* m_pTarget = nullptr;
};

constexpr std::size_t kCodeBatch = 512;

void AppendForwardedCodes(CKestrelDoc& target, const BYTE* bytes, std::size_t count) {
    TraceCode codes[kCodeBatch];
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, kCodeBatch);
        for (std::size_t i = 0; i < n; ++i) {
            codes[i] = kestrel::trace::ForwardedByte(bytes[done + i]);
        }
        target.AppendTraceCodes(codes, n);
        done += n;
    }
}

// Counts what a waiting step gave up and tells the source's window, once per step.
void Discard(CKestrelDoc& source, std::size_t count, const std::string& targetName) {
    const std::uint64_t total =
        source.m_nForwardDiscarded.fetch_add(count, std::memory_order_relaxed) + count;
    g_pHost->DebugOutput("Link from " + source.m_portName + " to " + targetName + ": " +
                         std::to_string(count) + " forwarded requests discarded.\n");
    CKestrelDoc* doc = &source;
    g_pHost->PostToUiThread([doc, total, targetName] {
        if (CKestrelDoc::IsLive(doc) && doc->m_pView != nullptr) {
            doc->m_pView->OnForwardingDiscarded(total, targetName);
        }
    });
}

// Queues requests of `kind` for values[0..count) on the source's target, waiting for room while
// the target's queue is full; `entries(target, values, n)` appends the entries of what was
// queued. Returns without anything when the source has no connected target to begin with.
template <class Entries>
void Forward(CKestrelDoc& source, DWORD kind, const BYTE* values, std::size_t count,
             Entries entries) {
    CRoomWait wait(source);
    std::size_t done = 0;
    bool bReached = false; // a connected target took part, or there was one to wait on
    std::string targetName;
    while (done < count) {
        {
            CCriticalSectionLock lock(g_linkLock);
            CKestrelDoc* target = ConnectedTargetLocked(source);
            std::size_t queued = 0;
            if (target == nullptr ||
                !target->QueueWriteRequestsThatFit(kind, values + done, count - done, queued)) {
                break;
            }
            bReached = true;
            targetName = target->m_portName;
            if (queued != 0) {
                entries(*target, values + done, queued);
                done += queued;
                continue;
            }
            if (wait.Join(target)) {
                continue;
            }
        }
        if (!wait.Wait()) {
            break;
        }
    }
    // Without a connected target to begin with nothing is forwarded at all, and nothing is
    // discarded either.
    if (done < count && bReached) {
        Discard(source, count - done, targetName);
    }
}

} // namespace

void ForwardReceivedBytes(CKestrelDoc& source, const BYTE* bytes, std::size_t count) {
    Forward(source, REQ_BYTE, bytes, count, AppendForwardedCodes);
}

void ForwardLineChange(CKestrelDoc& source, DWORD kind, BYTE value, TraceCode targetEntry) {
    Forward(source, kind, &value, 1, [targetEntry](CKestrelDoc& target, const BYTE*, std::size_t) {
        target.AppendTraceCode(targetEntry);
    });
}

void NotifyForwardingRoom(const CKestrelDoc& target) {
    if (g_nRoomWaiters.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    CRoomWaiters& waiters = RoomWaiters();
    std::lock_guard lock(waiters.m_cs);
    for (const auto& [waitedOn, event] : waiters.m_list) {
        if (waitedOn == &target) {
            SetEvent(event);
        }
    }
}

int CountForwardingWaiters() {
    return g_nRoomWaiters.load(std::memory_order_seq_cst);
}

} // namespace kestrel::engine
