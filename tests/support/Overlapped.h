#pragma once
// Ports used the way the engine uses them, for the tests and benchmarks of the serial services:
// opened for overlapped operations, each operation with a record whose own manual-reset event
// says when it has ended.
//
// Owns: COverlapped owns its event. Threads: a record belongs to the thread that starts its
// operation; its event may be waited on from any thread. Failures: OpenPort returns
// INVALID_HANDLE_VALUE with the last error set.

#include "platform/serial/Comm.h"
#include "platform/serial/CommPort.h"

#include <string>

namespace kestrel::test {

inline HANDLE OpenPort(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

struct COverlapped {
    OVERLAPPED ov{};
    COverlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~COverlapped() { CloseHandle(ov.hEvent); }
    COverlapped(const COverlapped&) = delete;
    COverlapped& operator=(const COverlapped&) = delete;

    // Whether the operation has ended within `ms`. The default is generous: machines running
    // sanitizer builds beside other work are slow.
    bool Signalled(DWORD ms = 20000) const {
        return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0;
    }
    // The record's status: STATUS_PENDING until the operation ends, then its error.
    DWORD Status() const { return static_cast<DWORD>(platform::OverlappedStatus(&ov)); }
    // Not ended, and the record says so too.
    bool StillPending() const { return !Signalled(0) && Status() == STATUS_PENDING; }
};

} // namespace kestrel::test
