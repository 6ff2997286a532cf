#include "platform/sync/Sync.h"
#include "platform/sync/SyncObject.h"

namespace kestrel::platform {
namespace {

// An event: its whole state is the signal state of CWaitableObject.
// Threads: any. Failures: none beyond a bad handle, rejected by the functions below.
class CEvent final : public CWaitableObject {
public:
    CEvent(bool bManualReset, bool bSignalled) : CWaitableObject(bManualReset, bSignalled) {}
};

std::shared_ptr<CEvent> EventOf(HANDLE hEvent) {
    auto event = LookupObjectAs<CEvent>(hEvent);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return event;
}

} // namespace
} // namespace kestrel::platform

using kestrel::platform::g_waitMutex;

// Named events are not supported: the name is ignored, every event is private to its creator.
HANDLE CreateEventA(void* /*lpEventAttributes*/, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR /*lpName*/) {
    auto event =
        std::make_shared<kestrel::platform::CEvent>(bManualReset != FALSE, bInitialState != FALSE);
    return kestrel::platform::RegisterObject(std::move(event));
}

BOOL SetEvent(HANDLE hEvent) {
    auto event = kestrel::platform::EventOf(hEvent);
    if (!event) {
        return FALSE;
    }
    std::lock_guard lock(g_waitMutex);
    if (!event->IsSignalledLocked()) {
        event->SignalLocked();
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto event = kestrel::platform::EventOf(hEvent);
    if (!event) {
        return FALSE;
    }
    std::lock_guard lock(g_waitMutex);
    event->ResetLocked();
    return TRUE;
}
