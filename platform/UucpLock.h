#pragma once
// UUCP lock files (LCK..<name> in the lock directory), shared by the exclusive open and by the
// availability test of the ports bar, which must decide without opening the device.

#include <string>
#include <sys/types.h>

namespace kestrel::platform {

// The lock directories searched, in order (the first existing one is where locks are created).
const char* const* UucpLockDirectories();
// The pid recorded in a lock file: "%10d\n" (HDB), "%d\n", Qt's multi-line form, or 4-byte
// binary. -1 when the file is missing or unreadable.
pid_t ReadUucpLockPid(const std::string& lockPath);
// True when some lock directory holds a lock for the device base name (ttyUSB0) whose process is
// alive (kill(pid, 0) succeeds or fails with EPERM). A stale lock does not count.
bool IsUucpLockHeld(const std::string& deviceBaseName);

} // namespace kestrel::platform
