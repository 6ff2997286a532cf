// The parts of a remote Connect's attempt that do not depend on the system: the wake-ups of the
// waits under way and the attempt the calling thread takes part in. The constructor and Cancel,
// which own the system's cancel descriptor, are the backend's.

#include "platform/serial/rfc2217/Rfc2217Connect.h"

namespace kestrel::platform {
namespace {
thread_local CRemoteAttempt* t_pAttempt = nullptr;
} // namespace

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
