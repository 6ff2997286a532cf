/*
 * Implements the Win32 serial and overlapped-I/O calls on top of port objects held in a handle
 * registry. CreateFileA chooses the port kind from the name and registers it; the other calls look
 * the handle up and forward to that CCommPort. An OVERLAPPED record carries the status in Internal
 * and the byte count in InternalHigh: BeginOverlapped marks it pending, CompleteOverlapped
 * finishes it, and GetOverlappedResult reads it back. Calls made without a record run through
 * RunWaited, so the port is handed a record either way.
 */
#include "platform/Comm.h"
#include "platform/CommPort.h"
#include "platform/PortList.h"
#include "platform/Rfc2217Connect.h"
#include "platform/Rfc2217Port.h"

#include <cstring>
#include <string>

using kestrel::platform::CCommPort;

namespace {

// An unknown handle, or one whose object is not a CCommPort, yields null with ERROR_INVALID_HANDLE
// set, so each wrapper can simply return FALSE.
std::shared_ptr<CCommPort> PortOf(HANDLE h) {
    auto port = kestrel::platform::LookupObjectAs<CCommPort>(h);
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return port;
}

// Runs an operation that the caller made without a record as an overlapped one and waits for it.
template <class Op> BOOL RunWaited(HANDLE h, DWORD* done, Op op) {
    OVERLAPPED ov{};
    // Manual-reset and unsignalled, so a completion that comes before the wait still leaves the
    // event set for GetOverlappedResult to see.
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) {
        return FALSE;
    }
    DWORD count = 0;
    BOOL ok = op(&count, &ov);
    // Only a pending operation is waited for; immediate success or any other failure returns at
    // once with the count the operation gave.
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(h, &ov, &count, TRUE);
    }
    // CloseHandle may change the last error, so the operation's error is saved and put back for
    // the caller.
    const DWORD error = GetLastError();
    CloseHandle(ov.hEvent);
    SetLastError(error);
    if (done != nullptr) {
        *done = count;
    }
    return ok;
}

} // namespace

namespace kestrel::platform {

void BeginOverlapped(OVERLAPPED* ov) {
    __atomic_store_n(&ov->InternalHigh, ULONG_PTR{0}, __ATOMIC_RELAXED);
    // The count is zeroed first, and the release store of the pending status keeps that order for
    // readers; the event is then reset so a signal left from an earlier use cannot wake a waiter
    // early.
    __atomic_store_n(&ov->Internal, STATUS_PENDING, __ATOMIC_RELEASE);
    if (ov->hEvent != nullptr) {
        ResetEvent(ov->hEvent);
    }
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    // Once the status is stored the owner may see it (GetOverlappedResult polls it), return, and
    // reuse or free the record: nothing of the record is read after that store.
    const HANDLE event = ov->hEvent;
    // The count is stored before the release store of the status, so a reader that acquires a
    // non-pending status also reads this completion's count. The status is a Win32 error code,
    // with ERROR_SUCCESS meaning success.
    __atomic_store_n(&ov->InternalHigh, ULONG_PTR{bytes}, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, ULONG_PTR{error}, __ATOMIC_RELEASE);
    if (event != nullptr) {
        SetEvent(event);
    }
}

ULONG_PTR OverlappedStatus(const OVERLAPPED* ov) {
    return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
}

} // namespace kestrel::platform

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD /*dwFlagsAndAttributes*/, HANDLE /*hTemplateFile*/) {
    // Only an existing device, opened exclusively and with read or write access, is accepted; any
    // other request fails before the name is tried.
    if (lpFileName == nullptr || *lpFileName == '\0' || dwCreationDisposition != OPEN_EXISTING ||
        dwShareMode != 0 || (dwDesiredAccess & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string name(lpFileName);
    std::shared_ptr<CCommPort> port;
    if (name == "vnull0" || name == "vnull1") {
        // The last character gives the pair's end, so "vnull1" opens end 1.
        port = kestrel::platform::OpenVirtualPort(name.back() - '0');
    } else if (kestrel::platform::IsRemotePortName(name)) {
        port = kestrel::platform::OpenRfc2217Port(name);
    } else {
        port = kestrel::platform::OpenTermiosPort(kestrel::platform::DevicePathOf(name));
    }
    if (!port) {
        return INVALID_HANDLE_VALUE;
    }
    // The registry keeps the port, and the returned handle resolves back to it through PortOf.
    return kestrel::platform::RegisterObject(std::move(port));
}

BOOL GetCommState(HANDLE h, DCB* dcb) {
    auto port = PortOf(h);
    return port && dcb ? port->GetState(*dcb) : FALSE;
}
BOOL SetCommState(HANDLE h, DCB* dcb) {
    auto port = PortOf(h);
    return port && dcb ? port->SetState(*dcb) : FALSE;
}
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    auto port = PortOf(h);
    return port && t ? port->GetTimeouts(*t) : FALSE;
}
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    auto port = PortOf(h);
    return port && t ? port->SetTimeouts(*t) : FALSE;
}
BOOL SetupComm(HANDLE h, DWORD in, DWORD out) {
    auto port = PortOf(h);
    return port ? port->Setup(in, out) : FALSE;
}
BOOL EscapeCommFunction(HANDLE h, DWORD fn) {
    auto port = PortOf(h);
    return port ? port->Escape(fn) : FALSE;
}
BOOL PurgeComm(HANDLE h, DWORD flags) {
    auto port = PortOf(h);
    return port ? port->Purge(flags) : FALSE;
}
BOOL SetCommMask(HANDLE h, DWORD mask) {
    auto port = PortOf(h);
    return port ? port->SetMask(mask) : FALSE;
}
BOOL GetCommMask(HANDLE h, LPDWORD mask) {
    auto port = PortOf(h);
    return port && mask ? port->GetMask(*mask) : FALSE;
}
BOOL WaitCommEvent(HANDLE h, LPDWORD word, OVERLAPPED* ov) {
    auto port = PortOf(h);
    if (!port || word == nullptr) {
        return FALSE;
    }
    if (ov != nullptr) {
        return port->WaitEvent(word, ov);
    }
    return RunWaited(h, nullptr, [&](DWORD*, OVERLAPPED* own) { return port->WaitEvent(word, own); });
}
BOOL GetCommModemStatus(HANDLE h, LPDWORD status) {
    auto port = PortOf(h);
    return port && status ? port->GetModemStatus(*status) : FALSE;
}
BOOL ClearCommError(HANDLE h, LPDWORD errors, COMSTAT* stat) {
    auto port = PortOf(h);
    return port ? port->ClearError(errors, stat) : FALSE;
}
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD done, OVERLAPPED* ov) {
    auto port = PortOf(h);
    if (!port) {
        return FALSE;
    }
    if (ov != nullptr) {
        return port->Read(buffer, size, done, ov);
    }
    return RunWaited(h, done, [&](DWORD* n, OVERLAPPED* own) { return port->Read(buffer, size, n, own); });
}
BOOL WriteFile(HANDLE h, LPCVOID data, DWORD size, LPDWORD done, OVERLAPPED* ov) {
    auto port = PortOf(h);
    if (!port) {
        return FALSE;
    }
    if (ov != nullptr) {
        return port->Write(data, size, done, ov);
    }
    return RunWaited(h, done, [&](DWORD* n, OVERLAPPED* own) { return port->Write(data, size, n, own); });
}
BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, LPDWORD transferred, BOOL bWait) {
    if (!PortOf(h) || ov == nullptr) {
        return FALSE;
    }
    ULONG_PTR status = kestrel::platform::OverlappedStatus(ov);
    if (status == STATUS_PENDING && bWait) {
        // The status is read again after every wake, so a wake that finds it still pending goes
        // back to waiting.
        while (status == STATUS_PENDING) {
            // Without an event there is nothing to block on, so a wait on a pending record fails.
            if (ov->hEvent == nullptr || WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) {
                return FALSE;
            }
            status = kestrel::platform::OverlappedStatus(ov);
        }
    }
    if (status == STATUS_PENDING) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    // The count is reported even when the status is an error, so a failed operation still shows
    // how much it moved.
    if (transferred != nullptr) {
        *transferred = static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED));
    }
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    return TRUE;
}
BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov) {
    auto port = PortOf(h);
    return port ? port->Cancel(ov) : FALSE;
}
