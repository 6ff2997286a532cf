#include "platform/serial/termios/TermiosLineIoctl.h"

#include "platform/base/Posix.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>

namespace kestrel::platform {
namespace {

std::atomic<bool> g_bStandIn{false};
std::mutex g_standInMutex;
std::shared_ptr<const LineIoctlStandIn> g_pStandIn; // under g_standInMutex

bool IsBreakRequest(unsigned long request) {
    return request == TIOCSBRK || request == TIOCCBRK;
}

} // namespace

int LineIoctl(int fd, unsigned long request, int* bits) {
    if (g_bStandIn.load(std::memory_order_acquire)) {
        std::shared_ptr<const LineIoctlStandIn> standIn;
        {
            std::lock_guard lock(g_standInMutex);
            standIn = g_pStandIn;
        }
        // Called without the lock, so that a stand-in that blocks holds up no other port.
        if (standIn) {
            return (*standIn)(fd, request, bits);
        }
    }
    // Break requests take no third argument.
    if (IsBreakRequest(request)) {
        return RetryEintr([&] { return ioctl(fd, request); });
    }
    return RetryEintr([&] { return ioctl(fd, request, bits); });
}

void SetLineIoctlStandIn(LineIoctlStandIn standIn) {
    std::lock_guard lock(g_standInMutex);
    g_pStandIn = standIn ? std::make_shared<const LineIoctlStandIn>(std::move(standIn)) : nullptr;
    // The release store pairs with the acquire load in LineIoctl; a reader that saw true may still
    // find the pointer null, so it checks again.
    g_bStandIn.store(g_pStandIn != nullptr, std::memory_order_release);
}

} // namespace kestrel::platform
