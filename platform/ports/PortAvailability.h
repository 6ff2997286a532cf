#pragma once
// The availability test of the ports bar: whether a port could be opened now, decided without
// opening it. Opening a tty raises DTR and RTS even with O_NONBLOCK and the last close drops them,
// so probing by opening would reset whatever hangs on the line on every pass.
//
// Owns: the paths it reads (the kernel's lock table and console list), nothing open between
// calls. Threads: any; an object keeps no state between passes. With a connected-here source
// installed (SetConnectedHereSource), the thread that source allows. Failures: an unreadable lock
// table or console list counts as "no lock" / "no console"; a node that cannot be examined is
// unavailable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::platform {

// One flock holder from /proc/locks: the locked inode's device and inode number.
struct FlockHolder {
    unsigned major = 0;
    unsigned minor = 0;
    std::uint64_t inode = 0;
    bool operator==(const FlockHolder&) const = default;
};

// The FLOCK entries of a /proc/locks text that hold a lock (waiters, marked "->", do not).
std::vector<FlockHolder> ParseFlockHolders(std::string_view procLocks);

class CPortAvailability {
public:
    struct Sources {
        std::string procLocks = "/proc/locks";
        std::string consoleActive = "/sys/class/tty/console/active";
        std::string devDir = "/dev";
    };

    CPortAvailability() = default;
    explicit CPortAvailability(Sources sources) : m_sources(std::move(sources)) {}

    // One pass for all names, reading the lock table and the console list once. A device port is
    // available when its node is a character device of a serial line (by its number and sysfs)
    // that the user may read and write, no live process
    // holds its UUCP lock, no process holds a flock on it and it is not a kernel console. The
    // virtual ports and remote ("rfc2217://") ports are available unless this program has them
    // connected; a port connected here (ConnectedHerePlace) is unavailable whatever its kind.
    std::vector<bool> Check(const std::vector<std::string>& portNames) const;

private:
    Sources m_sources;
};

} // namespace kestrel::platform
