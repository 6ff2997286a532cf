#pragma once
// The exclusive hold of one terminal device: a UUCP lock file that other programs honour, an
// flock that other programs using flock honour, TIOCEXCL for everyone else but root (a device
// that is already in exclusive mode counts as held, even for root, who could open it), and a
// registry of the devices this process holds (so that a second open here is refused even where
// the other means are missing).
//
// Owns the device descriptor, the lock file it created and its place in the registry, and gives
// them all up when released or destroyed. Threads: Acquire and Release on one thread at a time;
// Fd() from any thread while held. Failures: Acquire returns an error code and holds nothing.

#include "platform/base/Posix.h"
#include "platform/base/Types.h"

#include <string>
#include <sys/types.h>

namespace kestrel::platform {

// The name a device is locked under: the base name of the node that links lead to (ttyUSB0 for
// /dev/serial/by-id/usb-...), as other programs and the ports bar's availability test expect.
std::string UucpLockNameOf(const std::string& canonicalPath);

class CPortLock {
public:
    CPortLock() = default;
    ~CPortLock() { Release(); }
    CPortLock(const CPortLock&) = delete;
    CPortLock& operator=(const CPortLock&) = delete;

    // Opens the device read-write, non-blocking, not as a controlling terminal. ERROR_SUCCESS, or
    // ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION (held by another
    // program or already open here), ERROR_NOT_SUPPORTED (not a terminal), ERROR_GEN_FAILURE.
    DWORD Acquire(const std::string& path);
    // Drops the TIOCEXCL it set and the flock, closes the device, removes the lock file. The
    // caller restores the line settings before this.
    void Release();

    int Fd() const { return m_fd.Get(); }
    // A pseudo-terminal slave: it stores but does not apply word formats and has no modem lines.
    bool IsPseudoTerminal() const { return m_bPty; }

private:
    DWORD CreateUucpLock(const std::string& name);

    CUniqueFd m_fd;
    std::string m_lockPath; // the lock file this object created, if any
    dev_t m_device = 0;
    bool m_bRegistered = false;
    bool m_bPty = false;
    bool m_bExclusiveSet = false; // TIOCEXCL is ours to clear
};

} // namespace kestrel::platform
