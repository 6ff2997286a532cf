#pragma once
// What a serial backend implements. The functions of Comm.h look the handle up and forward to
// these members; an overlapped operation's record is completed with CompleteOverlapped.
//
// Threads: every member may be called from any thread, concurrently with the others (the reader
// keeps a read and an event wait outstanding while the writer writes and changes lines).
// Failures: members return FALSE and set the last error; nothing throws.

#include "platform/serial/Comm.h"
#include "platform/base/KernelObject.h"

#include <memory>
#include <string>

namespace kestrel::platform {

class CCommPort : public CKernelObject {
public:
    virtual BOOL GetState(DCB& dcb) = 0;
    virtual BOOL SetState(const DCB& dcb) = 0;
    virtual BOOL GetTimeouts(COMMTIMEOUTS& timeouts) = 0;
    virtual BOOL SetTimeouts(const COMMTIMEOUTS& timeouts) = 0;
    virtual BOOL Setup(DWORD inQueue, DWORD outQueue) = 0;
    virtual BOOL Escape(DWORD function) = 0;
    virtual BOOL Purge(DWORD flags) = 0;
    virtual BOOL SetMask(DWORD mask) = 0;
    virtual BOOL GetMask(DWORD& mask) = 0;
    // ov is never null here; the caller's word is filled before the record completes.
    virtual BOOL WaitEvent(DWORD* eventWord, OVERLAPPED* ov) = 0;
    virtual BOOL GetModemStatus(DWORD& status) = 0;
    virtual BOOL ClearError(DWORD* errors, COMSTAT* stat) = 0;
    virtual BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) = 0;
    virtual BOOL Write(const void* data, DWORD size, DWORD* done, OVERLAPPED* ov) = 0;
    // ov null: every outstanding operation.
    virtual BOOL Cancel(OVERLAPPED* ov) = 0;
    // The outcome of an operation of this port, as GetOverlappedResult gives it. By default read
    // from the record as CompleteOverlapped left it; a port whose records the system completes
    // asks the system.
    virtual BOOL GetResult(OVERLAPPED* ov, DWORD* transferred, BOOL bWait);
};

// Marks a record as under way: Internal = STATUS_PENDING, InternalHigh = 0, its event reset.
void BeginOverlapped(OVERLAPPED* ov);
// Ends an operation: stores the byte count and the error (0 for success) so that another thread
// reading them after the event is seen set reads them whole, then sets the record's event.
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes);
// The stored status of a record (STATUS_PENDING while under way).
ULONG_PTR OverlappedStatus(const OVERLAPPED* ov);

// Backends. Each sets the last error and returns null on failure.
std::shared_ptr<CCommPort> OpenTermiosPort(const std::string& path);
std::shared_ptr<CCommPort> OpenVirtualPort(int end); // 0 for vnull0, 1 for vnull1
#ifdef _WIN32
// A port of the system's own ("COM3"), opened for overlapped use with no sharing.
std::shared_ptr<CCommPort> OpenSystemPort(const std::string& name);
#endif

} // namespace kestrel::platform
