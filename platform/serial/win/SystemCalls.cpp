// Deliberately without Comm.h: here the names are the system's.
#include "platform/serial/win/SystemCalls.h"

#ifdef _WIN32

namespace kestrel::platform::system {

// Share mode 0 opens the device exclusively, so a second open of a port already held fails;
// OPEN_EXISTING because a device can only be opened, never created here. No security attributes or
// template file are passed.
HANDLE OpenFile(LPCSTR name, DWORD access, DWORD flags) {
    return ::CreateFileA(name, access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}
BOOL Close(HANDLE h) {
    return ::CloseHandle(h);
}
BOOL GetState(HANDLE h, DCB* dcb) {
    return ::GetCommState(h, dcb);
}
BOOL SetState(HANDLE h, DCB* dcb) {
    return ::SetCommState(h, dcb);
}
BOOL GetTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    return ::GetCommTimeouts(h, timeouts);
}
BOOL SetTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    return ::SetCommTimeouts(h, timeouts);
}
BOOL Setup(HANDLE h, DWORD inQueue, DWORD outQueue) {
    return ::SetupComm(h, inQueue, outQueue);
}
BOOL Escape(HANDLE h, DWORD function) {
    return ::EscapeCommFunction(h, function);
}
BOOL Purge(HANDLE h, DWORD flags) {
    return ::PurgeComm(h, flags);
}
BOOL SetMask(HANDLE h, DWORD mask) {
    return ::SetCommMask(h, mask);
}
BOOL GetMask(HANDLE h, DWORD* mask) {
    return ::GetCommMask(h, mask);
}
BOOL WaitEvent(HANDLE h, DWORD* eventWord, OVERLAPPED* ov) {
    return ::WaitCommEvent(h, eventWord, ov);
}
BOOL GetModemStatus(HANDLE h, DWORD* status) {
    return ::GetCommModemStatus(h, status);
}
BOOL ClearError(HANDLE h, DWORD* errors, COMSTAT* stat) {
    return ::ClearCommError(h, errors, stat);
}
// With a record and a handle opened for overlapped use, FALSE with ERROR_IO_PENDING means the read
// is still under way; its count then comes from Result, not from done.
BOOL Read(HANDLE h, void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
    return ::ReadFile(h, buffer, size, done, ov);
}
// Same pending rule as Read: a FALSE here is not a failure when the last error is
// ERROR_IO_PENDING.
BOOL Write(HANDLE h, const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) {
    return ::WriteFile(h, data, size, done, ov);
}
// bWait TRUE blocks until the operation of this record ends; FALSE returns at once with
// ERROR_IO_INCOMPLETE while it is pending.
BOOL Result(HANDLE h, OVERLAPPED* ov, DWORD* transferred, BOOL bWait) {
    return ::GetOverlappedResult(h, ov, transferred, bWait);
}
// Cancels only the operation started with this record, from any thread; a null record cancels all
// of this process's operations on the handle.
BOOL Cancel(HANDLE h, OVERLAPPED* ov) {
    return ::CancelIoEx(h, ov);
}

} // namespace kestrel::platform::system

#endif
