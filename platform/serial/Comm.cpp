/*
 * Provides Win32-style comm services (CreateFileA, ReadFile, WriteFile, GetCommState and the rest)
 * over port objects kept in a handle table. CreateFileA chooses a port kind by name (the virtual
 * pair, a system port on Windows, an RFC 2217 remote or a termios device elsewhere) and registers
 * it; each other service looks the handle up, forwards to the CCommPort and writes a trail line.
 * An OVERLAPPED record is shared between caller and port: BeginOverlapped marks it pending,
 * CompleteOverlapped stores bytes, then status, then signals the event, and GetResult reads the
 * status. Calls made without a record go through RunWaited, which lends a record of its own and
 * waits on it.
 */
#include "platform/serial/Comm.h"
#include "platform/serial/CommPort.h"
#include "platform/serial/CommTrail.h"
#include "platform/serial/PortNames.h"
#ifndef _WIN32
#include "platform/serial/rfc2217/Rfc2217Connect.h"
#include "platform/serial/rfc2217/Rfc2217Port.h"
#endif

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

using kestrel::platform::CCommPort;
using kestrel::platform::CommTrailText;
using kestrel::platform::DescribeBytes;
using kestrel::platform::DescribeDcb;
using kestrel::platform::DescribeTimeouts;
using kestrel::platform::TrailCall;

namespace {

std::shared_ptr<CCommPort> PortOf(HANDLE h) {
    auto port = kestrel::platform::LookupObjectAs<CCommPort>(h);
    // Every service that is handed an unknown handle thus fails with the same error.
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return port;
}

std::string Hex(DWORD value) {
    char text[16];
    // "%#x" adds a 0x prefix to nonzero values: 255 gives "0xff", while 0 gives "0"; 16 chars hold
    // any 32-bit value.
    std::snprintf(text, sizeof text, "%#x", static_cast<unsigned>(value));
    return text;
}

std::string Pointer(const void* p) {
    char text[24];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Runs `call` on the port object behind the handle; FALSE with ERROR_INVALID_HANDLE when there is
// none.
template <class Call> BOOL OnPort(HANDLE h, Call call) {
    // Holding the shared_ptr keeps the port object alive for the whole call.
    const std::shared_ptr<CCommPort> port = PortOf(h);
    return port ? call(*port) : FALSE;
}

// Runs an operation that the caller made without a record as an overlapped one and waits for it.
template <class Op> BOOL RunWaited(HANDLE h, DWORD* done, Op op) {
    OVERLAPPED ov{};
    // A manual-reset event, created unsignaled, so the wait below sees the completion however late
    // it comes.
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) {
        return FALSE;
    }
    DWORD count = 0;
    BOOL ok = op(&count, &ov);
    // Only a pending operation is waited for; an immediate success or any other failure passes
    // straight through.
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(h, &ov, &count, TRUE);
    }
    // CloseHandle can change the last error, so the operation's error is saved first and put back
    // afterwards.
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
    // The byte count is cleared before the pending status is published with release order, so a
    // reader that sees pending finds no stale count from the last use.
    __atomic_store_n(&ov->InternalHigh, ULONG_PTR{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, STATUS_PENDING, __ATOMIC_RELEASE);
    if (ov->hEvent != nullptr) {
        // Resetting the event keeps a signal left from the record's previous use from waking a
        // waiter before this operation ends.
        ResetEvent(ov->hEvent);
    }
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    // Once the status is stored the owner may see it (GetOverlappedResult polls it), return, and
    // reuse or free the record: nothing of the record is read after that store.
    const HANDLE event = ov->hEvent;
    // The bytes are stored before the status with release order, so a reader whose acquire load
    // sees the final status also sees this count.
    __atomic_store_n(&ov->InternalHigh, ULONG_PTR{bytes}, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, ULONG_PTR{error}, __ATOMIC_RELEASE);
    if (event != nullptr) {
        SetEvent(event);
    }
}

ULONG_PTR OverlappedStatus(const OVERLAPPED* ov) {
    // The acquire load pairs with the release stores in BeginOverlapped and CompleteOverlapped.
    return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
}

} // namespace kestrel::platform

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD /*dwFlagsAndAttributes*/, HANDLE /*hTemplateFile*/) {
    // Only exclusive opens of an existing port with read or write access are accepted; the
    // security, flag and template arguments are ignored, so overlapped and plain opens make the
    // same kind of object.
    if (lpFileName == nullptr || *lpFileName == '\0' || dwCreationDisposition != OPEN_EXISTING ||
        dwShareMode != 0 || (dwDesiredAccess & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string name(lpFileName);
    std::shared_ptr<CCommPort> port;
    if (kestrel::platform::IsVirtualPortName(name)) {
        // The last character selects the pair member: "vnull1" gives index 1.
        port = kestrel::platform::OpenVirtualPort(name.back() - '0');
#ifdef _WIN32
    } else {
        port = kestrel::platform::OpenSystemPort(name);
#else
    } else if (kestrel::platform::IsRemotePortName(name)) {
        port = kestrel::platform::OpenRfc2217Port(name);
    } else {
        // DevicePathOf turns a bare name such as "ttyUSB0" into "/dev/ttyUSB0" and leaves a path
        // as it is.
        port = kestrel::platform::OpenTermiosPort(kestrel::platform::DevicePathOf(name));
#endif
    }
    const HANDLE h =
        port ? kestrel::platform::RegisterObject(std::move(port)) : INVALID_HANDLE_VALUE;
    // The trail records the name whether or not a handle was made.
    TrailCall("CreateFileA", h, h != INVALID_HANDLE_VALUE, [&] {
        return CommTrailText{'"' + name + '"', {}};
    });
    return h;
}

// Each service forwards to the port object behind the handle; with the debug trail on (see
// CommTrail.h) it then writes one line with its arguments and result.
BOOL GetCommState(HANDLE h, DCB* dcb) {
    // The DCB is described in the trail only on success, since on failure it may hold nothing
    // read.
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return dcb ? port.GetState(*dcb) : FALSE; });
    TrailCall("GetCommState", h, ok, [&] {
        return CommTrailText{{}, ok ? DescribeDcb(*dcb) : ""};
    });
    return ok;
}
BOOL SetCommState(HANDLE h, DCB* dcb) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return dcb ? port.SetState(*dcb) : FALSE; });
    TrailCall("SetCommState", h, ok, [&] {
        return CommTrailText{dcb ? DescribeDcb(*dcb) : "null", {}};
    });
    return ok;
}
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return t ? port.GetTimeouts(*t) : FALSE; });
    TrailCall("GetCommTimeouts", h, ok, [&] {
        return CommTrailText{{}, ok ? DescribeTimeouts(*t) : ""};
    });
    return ok;
}
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return t ? port.SetTimeouts(*t) : FALSE; });
    TrailCall("SetCommTimeouts", h, ok, [&] {
        return CommTrailText{t ? DescribeTimeouts(*t) : "null", {}};
    });
    return ok;
}
BOOL SetupComm(HANDLE h, DWORD in, DWORD out) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return port.Setup(in, out); });
    TrailCall("SetupComm", h, ok, [&] {
        return CommTrailText{"in=" + std::to_string(in) + " out=" + std::to_string(out), {}};
    });
    return ok;
}
BOOL EscapeCommFunction(HANDLE h, DWORD fn) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return port.Escape(fn); });
    TrailCall("EscapeCommFunction", h, ok, [&] {
        // The table is indexed by the function code; indexes without a name show "?", and codes
        // past its end are printed as numbers.
        static constexpr const char* kNames[] = {"?",        "SETXOFF", "SETXON", "SETRTS",
                                                 "CLRRTS",   "SETDTR",  "CLRDTR", "?",
                                                 "SETBREAK", "CLRBREAK"};
        return CommTrailText{fn < std::size(kNames) ? kNames[fn] : std::to_string(fn), {}};
    });
    return ok;
}
BOOL PurgeComm(HANDLE h, DWORD flags) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return port.Purge(flags); });
    TrailCall("PurgeComm", h, ok, [&] { return CommTrailText{"flags=" + Hex(flags), {}}; });
    return ok;
}
BOOL SetCommMask(HANDLE h, DWORD mask) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return port.SetMask(mask); });
    TrailCall("SetCommMask", h, ok, [&] { return CommTrailText{"mask=" + Hex(mask), {}}; });
    return ok;
}
BOOL GetCommMask(HANDLE h, LPDWORD mask) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return mask ? port.GetMask(*mask) : FALSE; });
    TrailCall("GetCommMask", h, ok, [&] {
        return CommTrailText{{}, ok ? "mask=" + Hex(*mask) : ""};
    });
    return ok;
}
BOOL WaitCommEvent(HANDLE h, LPDWORD word, OVERLAPPED* ov) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) {
        if (word == nullptr) {
            return FALSE;
        }
        // With the caller's record the wait may stay pending; without one, RunWaited blocks until
        // an event arrives.
        return ov != nullptr ? port.WaitEvent(word, ov)
                             : RunWaited(h, nullptr, [&](DWORD*, OVERLAPPED* own) {
                                   return port.WaitEvent(word, own);
                               });
    });
    TrailCall("WaitCommEvent", h, ok, [&] {
        return CommTrailText{ov != nullptr ? "ov=" + Pointer(ov) : "waited",
                             ok ? "events=" + Hex(*word) : ""};
    });
    return ok;
}
BOOL GetCommModemStatus(HANDLE h, LPDWORD status) {
    const BOOL ok =
        OnPort(h, [&](CCommPort& port) { return status ? port.GetModemStatus(*status) : FALSE; });
    TrailCall("GetCommModemStatus", h, ok, [&] {
        return CommTrailText{{}, ok ? "lines=" + Hex(*status) : ""};
    });
    return ok;
}
BOOL ClearCommError(HANDLE h, LPDWORD errors, COMSTAT* stat) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return port.ClearError(errors, stat); });
    TrailCall("ClearCommError", h, ok, [&] {
        std::string result;
        // Each part of the result appears only when its pointer was given.
        if (ok && errors != nullptr) {
            result = "errors=" + Hex(*errors);
        }
        if (ok && stat != nullptr) {
            result +=
                " in=" + std::to_string(stat->cbInQue) + " out=" + std::to_string(stat->cbOutQue);
        }
        return CommTrailText{{}, result};
    });
    return ok;
}
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD done, OVERLAPPED* ov) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) {
        return ov != nullptr ? port.Read(buffer, size, done, ov)
                             : RunWaited(h, done, [&](DWORD* n, OVERLAPPED* own) {
                                   return port.Read(buffer, size, n, own);
                               });
    });
    TrailCall("ReadFile", h, ok, [&] {
        std::string result;
        if (ok && done != nullptr) {
            // Only the bytes actually read are described, and only on success.
            result = "done=" + std::to_string(*done) + " " + DescribeBytes(buffer, *done);
        }
        return CommTrailText{
            "size=" + std::to_string(size) + (ov != nullptr ? " ov=" + Pointer(ov) : ""), result};
    });
    return ok;
}
BOOL WriteFile(HANDLE h, LPCVOID data, DWORD size, LPDWORD done, OVERLAPPED* ov) {
    const BOOL ok = OnPort(h, [&](CCommPort& port) {
        return ov != nullptr ? port.Write(data, size, done, ov)
                             : RunWaited(h, done, [&](DWORD* n, OVERLAPPED* own) {
                                   return port.Write(data, size, n, own);
                               });
    });
    TrailCall("WriteFile", h, ok, [&] {
        // The write's trail describes all `size` bytes asked for, even if fewer were written.
        return CommTrailText{"size=" + std::to_string(size) + " " + DescribeBytes(data, size) +
                                 (ov != nullptr ? " ov=" + Pointer(ov) : ""),
                             ok && done != nullptr ? "done=" + std::to_string(*done) : ""};
    });
    return ok;
}
namespace kestrel::platform {

BOOL CCommPort::GetResult(OVERLAPPED* ov, DWORD* transferred, BOOL bWait) {
    ULONG_PTR status = OverlappedStatus(ov);
    // The status is checked again after each wake, and only a result other than pending ends the
    // loop.
    if (status == STATUS_PENDING && bWait) {
        while (status == STATUS_PENDING) {
            // Waiting needs an event; without one, or when the wait itself fails, the call fails
            // while the operation is still pending.
            if (ov->hEvent == nullptr || WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) {
                return FALSE;
            }
            status = OverlappedStatus(ov);
        }
    }
    if (status == STATUS_PENDING) {
        // A pending result asked for without waiting fails with ERROR_IO_INCOMPLETE, as Win32
        // callers expect.
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (transferred != nullptr) {
        *transferred = static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED));
    }
    if (status != ERROR_SUCCESS) {
        // The stored status is the operation's error code, passed on as the last error.
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    return TRUE;
}

} // namespace kestrel::platform

namespace {
BOOL OverlappedResult(HANDLE h, OVERLAPPED* ov, LPDWORD transferred, BOOL bWait) {
    const std::shared_ptr<CCommPort> port = PortOf(h);
    // A bad handle sets ERROR_INVALID_HANDLE through PortOf; a null record fails without changing
    // the last error.
    if (!port || ov == nullptr) {
        return FALSE;
    }
    return port->GetResult(ov, transferred, bWait);
}
} // namespace

BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, LPDWORD transferred, BOOL bWait) {
    const BOOL ok = OverlappedResult(h, ov, transferred, bWait);
    TrailCall("GetOverlappedResult", h, ok, [&] {
        return CommTrailText{
            "ov=" + Pointer(ov) + (bWait ? " wait" : " no wait"),
            ok && transferred != nullptr ? "transferred=" + std::to_string(*transferred) : ""};
    });
    return ok;
}
BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov) {
    // A null record goes to the port as is; the trail labels that case "all".
    const BOOL ok = OnPort(h, [&](CCommPort& port) { return port.Cancel(ov); });
    TrailCall("CancelIoEx", h, ok, [&] {
        return CommTrailText{ov != nullptr ? "ov=" + Pointer(ov) : "all", {}};
    });
    return ok;
}
