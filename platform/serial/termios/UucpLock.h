#pragma once
// UUCP lock files (LCK..<name> in the lock directory), shared by the exclusive open and by the
// availability test of the ports bar, which must decide without opening the device.

#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrel::platform {

// The lock directories searched, in order (the first existing one is where locks are created).
const char* const* UucpLockDirectories();
// The pid recorded in a lock file: "%10d\n" (HDB), "%d\n", Qt's multi-line form, or 4-byte
// binary. -1 when the file is missing or unreadable.
pid_t ReadUucpLockPid(const std::string& lockPath);
// True when some lock directory holds a lock for the device base name (ttyUSB0) whose process is
// alive (kill(pid, 0) succeeds or fails with EPERM). A stale lock does not count.
bool IsUucpLockHeld(const std::string& deviceBaseName);
// The names a port's lock may carry, the one to create first: the base name of the node the path
// leads to through any links (ttyUSB0 for /dev/serial/by-id/usb-...), which most tools use, then
// the base name of the path as given, which tools that lock what they were told use. One name when
// the two agree or the path leads nowhere.
std::vector<std::string> UucpLockNamesOf(const std::string& path);
// True when a live lock holds the port under any of those names.
bool IsUucpLockHeldForPath(const std::string& path);

} // namespace kestrel::platform
