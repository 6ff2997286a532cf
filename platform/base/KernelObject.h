#pragma once
// The handle table shared by every kind of object the platform layer hands out (threads, events,
// heaps, serial ports). Handles are never reused within a process, so a stale handle is always
// rejected rather than reaching a newer object.

#include "platform/base/Types.h"

#include <memory>

namespace kestrel::platform {

class CKernelObject {
public:
    virtual ~CKernelObject() = default;
    // Called once by CloseHandle, after the handle has left the table. Other threads may still
    // hold a reference taken by LookupObject before; the object lives until they drop it.
    virtual void OnClose() {}
};

// Enters an object in the table; never fails short of memory exhaustion.
HANDLE RegisterObject(std::shared_ptr<CKernelObject> object);
// The live object behind a handle, or null (GetLastError() untouched).
std::shared_ptr<CKernelObject> LookupObject(HANDLE handle);
template <class T> std::shared_ptr<T> LookupObjectAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupObject(handle));
}
// Removes a handle from the table and returns its object (null when it was not there).
std::shared_ptr<CKernelObject> UnregisterObject(HANDLE handle);

} // namespace kestrel::platform
