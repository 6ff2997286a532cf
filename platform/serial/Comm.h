#pragma once
// Serial-port services: open by port name, line settings, time-outs, output lines, events,
// overlapped reads and writes. Backends are chosen by the port name: "vnull0" and "vnull1" are the
// built-in virtual null-modem pair; "rfc2217://host:port" is a remote port reached over TCP (see
// Rfc2217Port.h for its failure reasons); any other name is a terminal device (a name without "/" is a
// device in /dev, a name with "/" is used as the path). On Windows any other name is the system's
// ("COM3", "\\.\COM12"), and remote names are refused with ERROR_NOT_SUPPORTED.
//
// Every call may come from any thread; the reader and the writer of a port use one handle at the
// same time. Results: CreateFileA gives INVALID_HANDLE_VALUE on failure, every other call FALSE,
// with the reason in GetLastError().

#include "platform/sync/Sync.h"
#include "platform/base/Types.h"

#ifdef _WIN32
// On Windows the constants, records and call names are the system's own. The calls still go
// through this layer, so that the virtual pair's handles reach it while every other handle goes
// on to the system: the system's names are redirected to ours, as <windows.h> itself maps names.
#define CreateFileA KestrelCreateFileA
#define CloseHandle KestrelCloseHandle
#define GetCommState KestrelGetCommState
#define SetCommState KestrelSetCommState
#define GetCommTimeouts KestrelGetCommTimeouts
#define SetCommTimeouts KestrelSetCommTimeouts
#define SetupComm KestrelSetupComm
#define EscapeCommFunction KestrelEscapeCommFunction
#define PurgeComm KestrelPurgeComm
#define SetCommMask KestrelSetCommMask
#define GetCommMask KestrelGetCommMask
#define WaitCommEvent KestrelWaitCommEvent
#define GetCommModemStatus KestrelGetCommModemStatus
#define ClearCommError KestrelClearCommError
#define ReadFile KestrelReadFile
#define WriteFile KestrelWriteFile
#define GetOverlappedResult KestrelGetOverlappedResult
#define CancelIoEx KestrelCancelIoEx
// Closes a port of this layer, or any other handle of the system.
BOOL CloseHandle(HANDLE hObject);
#else

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// EscapeCommFunction
inline constexpr DWORD SETXOFF = 1;
inline constexpr DWORD SETXON = 2;
inline constexpr DWORD SETRTS = 3;
inline constexpr DWORD CLRRTS = 4;
inline constexpr DWORD SETDTR = 5;
inline constexpr DWORD CLRDTR = 6;
inline constexpr DWORD SETBREAK = 8;
inline constexpr DWORD CLRBREAK = 9;

// PurgeComm
inline constexpr DWORD PURGE_TXABORT = 0x1;
inline constexpr DWORD PURGE_RXABORT = 0x2;
inline constexpr DWORD PURGE_TXCLEAR = 0x4;
inline constexpr DWORD PURGE_RXCLEAR = 0x8;

// Event mask and event word
inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_DSR = 0x0010;
inline constexpr DWORD EV_RLSD = 0x0020;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;
inline constexpr DWORD EV_RING = 0x0100;

// Modem status
inline constexpr DWORD MS_CTS_ON = 0x0010;
inline constexpr DWORD MS_DSR_ON = 0x0020;
inline constexpr DWORD MS_RING_ON = 0x0040;
inline constexpr DWORD MS_RLSD_ON = 0x0080;

// Line errors reported by ClearCommError
inline constexpr DWORD CE_RXOVER = 0x0001;
inline constexpr DWORD CE_OVERRUN = 0x0002;
inline constexpr DWORD CE_RXPARITY = 0x0004;
inline constexpr DWORD CE_FRAME = 0x0008;
inline constexpr DWORD CE_BREAK = 0x0010;

// DCB codes
inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;
inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;
inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;

struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};

// The record of one overlapped operation. While the operation is under way Internal holds
// STATUS_PENDING; when it ends Internal holds its error code (0 for success) and InternalHigh the
// byte count, and then hEvent is set. Use GetOverlappedResult to read the outcome.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
inline constexpr ULONG_PTR STATUS_PENDING = 0x103;

#endif

// Opens a port exclusively. Failure reasons: ERROR_FILE_NOT_FOUND (missing),
// ERROR_SHARING_VIOLATION (held by another program, or already open in this process),
// ERROR_ACCESS_DENIED (no permission), ERROR_NOT_SUPPORTED (not a terminal).
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Settings the device refuses (a rate it cannot take, 1.5 stop bits with more than 5 data bits,
// 2 stop bits with 5 data bits, data bits outside 5..8, an unknown parity code) make SetCommState
// fail with ERROR_INVALID_PARAMETER and leave the port as it was.
BOOL GetCommState(HANDLE hFile, DCB* lpDCB);
BOOL SetCommState(HANDLE hFile, DCB* lpDCB);
BOOL GetCommTimeouts(HANDLE hFile, COMMTIMEOUTS* lpCommTimeouts);
BOOL SetCommTimeouts(HANDLE hFile, COMMTIMEOUTS* lpCommTimeouts);
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
// The abort flags end pending reads (RXABORT) or writes (TXABORT) with ERROR_OPERATION_ABORTED.
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
// A pending WaitCommEvent completes with an event word of 0 when the mask is changed.
BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, OVERLAPPED* lpOverlapped);
BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, COMSTAT* lpStat);
// With an OVERLAPPED record: TRUE when done at once; FALSE with ERROR_IO_PENDING when under way.
// Without one the call waits for the operation to end.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, OVERLAPPED* lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped);
// FALSE with ERROR_IO_INCOMPLETE while under way and bWait is FALSE; FALSE with the operation's
// own error when it ended in error (ERROR_OPERATION_ABORTED when cancelled,
// ERROR_DEVICE_NOT_CONNECTED when the device hung up or disappeared).
BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Cancels one outstanding operation of the handle, or all of them when lpOverlapped is null; each
// ends with ERROR_OPERATION_ABORTED. FALSE with ERROR_NOT_FOUND (1168) when there was none.
#ifndef _WIN32
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
#endif
BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped);
