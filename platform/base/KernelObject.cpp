#include "platform/base/KernelObject.h"

#include <mutex>
#include <unordered_map>

namespace kestrel::platform {
namespace {

struct CHandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<CKernelObject>> objects;
    // Multiples of 4 from 0x1000 up: never null, never INVALID_HANDLE_VALUE, never reused. On
    // Windows the table sits beside the system's handles, which are multiples of 4: two more keeps
    // the two apart.
#ifdef _WIN32
    std::uintptr_t next = 0x1002;
#else
    std::uintptr_t next = 0x1000;
#endif
};

CHandleTable& Table() {
    static CHandleTable* table = new CHandleTable; // outlives every static destructor
    return *table;
}

} // namespace

HANDLE RegisterObject(std::shared_ptr<CKernelObject> object) {
    CHandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    const std::uintptr_t id = table.next;
    table.next += 4;
    table.objects.emplace(id, std::move(object));
    return reinterpret_cast<HANDLE>(id);
}

std::shared_ptr<CKernelObject> LookupObject(HANDLE handle) {
    CHandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<CKernelObject> UnregisterObject(HANDLE handle) {
    CHandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.objects.end()) {
        return nullptr;
    }
    std::shared_ptr<CKernelObject> object = std::move(it->second);
    table.objects.erase(it);
    return object;
}

} // namespace kestrel::platform
