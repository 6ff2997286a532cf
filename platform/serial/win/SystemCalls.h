#pragma once
// The system's own port calls on Windows, reached under names of their own: the layer's Comm.h
// redirects the system's names to its dispatch, so the port object that forwards to the system
// calls these instead. Only this header's source file sees the system's names unredirected.
//
// Owns nothing. Threads: any, as the calls themselves. Failures: as the system reports them.

#ifdef _WIN32

#include "platform/base/Types.h"

namespace kestrel::platform::system {

HANDLE OpenFile(LPCSTR name, DWORD access, DWORD flags);
BOOL Close(HANDLE h);
BOOL GetState(HANDLE h, DCB* dcb);
BOOL SetState(HANDLE h, DCB* dcb);
BOOL GetTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
BOOL SetTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
BOOL Setup(HANDLE h, DWORD inQueue, DWORD outQueue);
BOOL Escape(HANDLE h, DWORD function);
BOOL Purge(HANDLE h, DWORD flags);
BOOL SetMask(HANDLE h, DWORD mask);
BOOL GetMask(HANDLE h, DWORD* mask);
BOOL WaitEvent(HANDLE h, DWORD* eventWord, OVERLAPPED* ov);
BOOL GetModemStatus(HANDLE h, DWORD* status);
BOOL ClearError(HANDLE h, DWORD* errors, COMSTAT* stat);
BOOL Read(HANDLE h, void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov);
BOOL Write(HANDLE h, const void* data, DWORD size, DWORD* done, OVERLAPPED* ov);
BOOL Result(HANDLE h, OVERLAPPED* ov, DWORD* transferred, BOOL bWait);
BOOL Cancel(HANDLE h, OVERLAPPED* ov);

} // namespace kestrel::platform::system

#endif
