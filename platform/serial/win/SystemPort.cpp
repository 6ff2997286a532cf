// A port of the system's own on Windows, behind the layer's handle table like every other port,
// and the handle closing that goes with it.
#ifdef _WIN32

#include "platform/serial/CommPort.h"
#include "platform/serial/win/SystemCalls.h"

#include <string>

namespace kestrel::platform {
namespace {

// Owns one system handle, opened for overlapped use; closed on CloseHandle (pending operations
// then end as the system ends them) or, failing that, when the last reference goes. Threads: any
// member from any thread, as the system's calls. Failures: as the system reports them.
class CSystemPort final : public CCommPort {
public:
    explicit CSystemPort(HANDLE file) : m_hFile(file) {}
    ~CSystemPort() override { OnClose(); }
    CSystemPort(const CSystemPort&) = delete;
    CSystemPort& operator=(const CSystemPort&) = delete;

    void OnClose() override {
        const HANDLE file = static_cast<HANDLE>(InterlockedExchangePointer(&m_hFile, nullptr));
        if (file != nullptr) {
            system::Close(file);
        }
    }

    BOOL GetState(DCB& dcb) override { return system::GetState(m_hFile, &dcb); }
    BOOL SetState(const DCB& dcb) override {
        DCB copy = dcb;
        return system::SetState(m_hFile, &copy);
    }
    BOOL GetTimeouts(COMMTIMEOUTS& timeouts) override {
        return system::GetTimeouts(m_hFile, &timeouts);
    }
    BOOL SetTimeouts(const COMMTIMEOUTS& timeouts) override {
        COMMTIMEOUTS copy = timeouts;
        return system::SetTimeouts(m_hFile, &copy);
    }
    BOOL Setup(DWORD inQueue, DWORD outQueue) override {
        return system::Setup(m_hFile, inQueue, outQueue);
    }
    BOOL Escape(DWORD function) override { return system::Escape(m_hFile, function); }
    BOOL Purge(DWORD flags) override { return system::Purge(m_hFile, flags); }
    BOOL SetMask(DWORD mask) override { return system::SetMask(m_hFile, mask); }
    BOOL GetMask(DWORD& mask) override { return system::GetMask(m_hFile, &mask); }
    BOOL WaitEvent(DWORD* eventWord, OVERLAPPED* ov) override {
        return system::WaitEvent(m_hFile, eventWord, ov);
    }
    BOOL GetModemStatus(DWORD& status) override { return system::GetModemStatus(m_hFile, &status); }
    BOOL ClearError(DWORD* errors, COMSTAT* stat) override {
        return system::ClearError(m_hFile, errors, stat);
    }
    BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        return system::Read(m_hFile, buffer, size, done, ov);
    }
    BOOL Write(const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) override {
        return system::Write(m_hFile, data, size, done, ov);
    }
    BOOL Cancel(OVERLAPPED* ov) override { return system::Cancel(m_hFile, ov); }
    // The system completes these records, with its own status codes in them: it reads them too.
    BOOL GetResult(OVERLAPPED* ov, DWORD* transferred, BOOL bWait) override {
        return system::Result(m_hFile, ov, transferred, bWait);
    }

private:
    HANDLE m_hFile;
};

bool IsRemoteName(const std::string& name) {
    return name.rfind("rfc2217://", 0) == 0;
}

} // namespace

std::shared_ptr<CCommPort> OpenSystemPort(const std::string& name) {
    if (IsRemoteName(name)) {
        SetLastError(ERROR_NOT_SUPPORTED); // remote ports are not built for Windows yet
        return nullptr;
    }
    // A bare device name is reached through the device namespace, which COM10 and above need
    // and the lower ones accept.
    const bool bare = name.find_first_of("\\/:") == std::string::npos;
    const std::string path = bare ? "\\\\.\\" + name : name;
    const HANDLE file = system::OpenFile(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A port open elsewhere is refused as access denied: a port can be open only once, so
        // that is what the denial means.
        SetLastError(error == ERROR_ACCESS_DENIED    ? ERROR_SHARING_VIOLATION
                     : error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND
                                                     : error);
        return nullptr;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!system::GetState(file, &dcb)) {
        system::Close(file);
        SetLastError(ERROR_NOT_SUPPORTED); // a file or device that is no serial port
        return nullptr;
    }
    return std::make_shared<CSystemPort>(file);
}

} // namespace kestrel::platform

BOOL CloseHandle(HANDLE hObject) {
    // The object leaves the table first, so that no new lookup finds it while it closes.
    if (auto object = kestrel::platform::UnregisterObject(hObject)) {
        object->OnClose();
        return TRUE;
    }
    return kestrel::platform::system::Close(hObject);
}

#endif
