// What the engine asks of remote ports on Windows, where they are not built yet: the names are
// recognised (so that a Connect of one is refused in plain words, see SystemPort.cpp) and a
// Connect's attempt can be made and cancelled, with nothing to wait for.
#ifdef _WIN32

#include "platform/serial/rfc2217/Rfc2217Connect.h"
#include "platform/serial/rfc2217/Rfc2217Port.h"

namespace kestrel::platform {
namespace {

thread_local CRemoteAttempt* t_pAttempt = nullptr;

} // namespace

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

bool CRemoteAttempt::Cancelled() const {
    return m_bCancelled.load();
}

CRemoteAttempt::CWakeUp::CWakeUp(CRemoteAttempt* attempt, std::function<void()> wake)
    : m_pAttempt(attempt) {
    std::lock_guard lock(attempt->m_cs);
    m_nId = attempt->m_nNextId++;
    attempt->m_wakeUps.emplace(m_nId, std::move(wake));
}

CRemoteAttempt::CWakeUp::~CWakeUp() {
    if (m_pAttempt != nullptr) {
        std::lock_guard lock(m_pAttempt->m_cs);
        m_pAttempt->m_wakeUps.erase(m_nId);
    }
}

CRemoteAttempt::CScope::CScope(CRemoteAttempt* attempt) : m_pPrevious(t_pAttempt) {
    t_pAttempt = attempt;
}

CRemoteAttempt::CScope::~CScope() {
    t_pAttempt = m_pPrevious;
}

CRemoteAttempt* CRemoteAttempt::Current() {
    return t_pAttempt;
}

} // namespace kestrel::platform

#endif
