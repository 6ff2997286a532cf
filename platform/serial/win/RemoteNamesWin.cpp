// What the engine asks of remote ports on Windows, where they are not built yet: the names are
// recognised (so that a Connect of one is refused in plain words, see SystemPort.cpp) and a
// Connect's attempt can be made and cancelled, with nothing to wait for.
#ifdef _WIN32

#include "platform/serial/rfc2217/Rfc2217Connect.h"
#include "platform/serial/rfc2217/Rfc2217Port.h"

namespace kestrel::platform {

bool IsRemotePortName(const std::string& portName) {
    return portName.rfind(kRemotePortPrefix, 0) == 0;
}

std::chrono::milliseconds Rfc2217ConnectLimit() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CRfc2217Port::kConnectTimeLimit);
}

CRemoteAttempt::CRemoteAttempt(Clock::time_point deadline) : m_deadline(deadline) {}

void CRemoteAttempt::Cancel() {
    std::lock_guard lock(m_cs);
    if (m_bCancelled.exchange(true)) {
        return;
    }
    for (const auto& [id, wake] : m_wakeUps) {
        wake();
    }
}

} // namespace kestrel::platform

#endif
