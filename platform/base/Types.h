#pragma once
// Basic types, result codes and error codes of the platform layer. The engine is written against
// these names; the values are the ones the engine's callers and tests rely on.

#ifdef _WIN32
// On Windows the names are the system's own.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using BOOL = int;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPCSTR = const char*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Error codes reported through GetLastError().
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;     // no such device or path
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;      // permission denied
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;     // not a live handle, or the wrong kind
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;       // an unexpected system error
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32; // held by another program or already open here
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;     // e.g. a path that is not a terminal
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87; // e.g. a line setting the device refuses
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
// The device hung up or disappeared (POLLHUP with read() == 0, EIO, ENXIO, ENODEV). Distinct from
// ERROR_OPERATION_ABORTED so that a lost device can be told from a cancelled operation.
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
// Why a remote port could not be reached. ERROR_INVALID_NAME: not a well-formed remote name.
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;          // the host name was not found
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_CONNECTION_REFUSED = 1225;  // nothing listens at that port
inline constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;
inline constexpr DWORD ERROR_HOST_UNREACHABLE = 1232;
inline constexpr DWORD ERROR_TIMEOUT = 1460;             // no answer in time

#endif
