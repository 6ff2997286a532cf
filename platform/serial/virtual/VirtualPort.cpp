// The virtual ports vnull0 and vnull1: a handle's view of one end of the virtual cable.

#include "platform/serial/virtual/VirtualPort.h"

#include "platform/serial/CommPort.h"
#include "platform/serial/virtual/VirtualCable.h"

namespace kestrel::platform {
namespace {

// One open session of one end. Owns the session: closing the handle, or dropping the last
// reference without a close, ends it. Any thread may call any member; once the session has ended
// every call fails with ERROR_INVALID_HANDLE.
class CVirtualPort final : public CCommPort {
public:
    // The session is the non-zero number that Open gave for this end.
    CVirtualPort(int end, std::uint64_t session) : m_nEnd(end), m_nSession(session) {}
    // Dropping the last reference also ends the session. After an earlier OnClose the second Close
    // finds a stale session and does nothing.
    ~CVirtualPort() override { Cable().Close(m_nEnd, m_nSession); }
    CVirtualPort(const CVirtualPort&) = delete;
    CVirtualPort& operator=(const CVirtualPort&) = delete;

    // After this the object may live on, but its session no longer matches, so every forwarded
    // call fails with ERROR_INVALID_HANDLE.
    void OnClose() override { Cable().Close(m_nEnd, m_nSession); }

    BOOL GetState(DCB& dcb) override { return Cable().GetState(m_nEnd, m_nSession, dcb); }
    BOOL SetState(const DCB& dcb) override { return Cable().SetState(m_nEnd, m_nSession, dcb); }
    BOOL GetTimeouts(COMMTIMEOUTS& t) override {
        return Cable().GetTimeouts(m_nEnd, m_nSession, t);
    }
    BOOL SetTimeouts(const COMMTIMEOUTS& t) override {
        return Cable().SetTimeouts(m_nEnd, m_nSession, t);
    }
    BOOL Setup(DWORD in, DWORD out) override { return Cable().Setup(m_nEnd, m_nSession, in, out); }
    BOOL Escape(DWORD function) override { return Cable().Escape(m_nEnd, m_nSession, function); }
    BOOL Purge(DWORD flags) override { return Cable().Purge(m_nEnd, m_nSession, flags); }
    BOOL SetMask(DWORD mask) override { return Cable().SetMask(m_nEnd, m_nSession, mask); }
    BOOL GetMask(DWORD& mask) override { return Cable().GetMask(m_nEnd, m_nSession, mask); }
    BOOL WaitEvent(DWORD* word, OVERLAPPED* ov) override {
        return Cable().WaitEvent(m_nEnd, m_nSession, word, ov);
    }
    BOOL GetModemStatus(DWORD& status) override {
        return Cable().GetModemStatus(m_nEnd, m_nSession, status);
    }
    BOOL ClearError(DWORD* errors, COMSTAT* stat) override {
        return Cable().ClearError(m_nEnd, m_nSession, errors, stat);
    }
    BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        return Cable().Read(m_nEnd, m_nSession, buffer, size, done, ov);
    }
    BOOL Write(const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        return Cable().Write(m_nEnd, m_nSession, data, size, done, ov);
    }
    BOOL Cancel(OVERLAPPED* ov) override { return Cable().Cancel(m_nEnd, m_nSession, ov); }

private:
    // Each call goes to the one cable instance.
    static CVirtualCable& Cable() { return CVirtualCable::Instance(); }

    const int m_nEnd;
    const std::uint64_t m_nSession;
};

} // namespace

// A session of 0 means Open refused the end. The last error it set (ERROR_FILE_NOT_FOUND or
// ERROR_SHARING_VIOLATION) is left in place, and no port is made.
std::shared_ptr<CCommPort> OpenVirtualPort(int end) {
    const std::uint64_t session = CVirtualCable::Instance().Open(end);
    if (session == 0) {
        return nullptr;
    }
    return std::make_shared<CVirtualPort>(end, session);
}

} // namespace kestrel::platform

namespace kestrel::vnull {

void SetRing(int end, bool on) {
    platform::CVirtualCable::Instance().SetRing(end, on);
}

void InjectLineError(int end, DWORD ceErrors) {
    platform::CVirtualCable::Instance().InjectLineError(end, ceErrors);
}

bool ResetCable() {
    return platform::CVirtualCable::Instance().Reset();
}

} // namespace kestrel::vnull
