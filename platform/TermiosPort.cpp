#include "platform/CommPort.h"

namespace kestrel::platform {

// Placeholder until the backend lands.
std::shared_ptr<CCommPort> OpenTermiosPort(const std::string& /*path*/) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

} // namespace kestrel::platform
