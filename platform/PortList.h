#pragma once
// The serial port names offered to the user, found without opening any device.
//
// Owns nothing. Threads: any (no shared state). Failures: an unreadable sysfs tree yields no
// hardware ports; the extra names and the virtual pair are always listed.

#include <string>
#include <vector>

namespace kestrel::platform {

// Where ports are looked for: the kernel's sysfs and the device folder. Tests and the end-to-end
// checks point both at folders of their own.
struct PortFolders {
    std::string sysfsRoot = "/sys";
    std::string devDir = "/dev";
};

// The folders of this process. Set once at start-up, before any port is opened or any thread
// reads them; /sys and /dev unless changed.
const PortFolders& ProcessPortFolders();
void SetProcessPortFolders(PortFolders folders);
// The folders named by KESTREL_SYSFS_ROOT and KESTREL_DEV_DIR, each defaulting as above; false
// when neither is set.
bool PortFoldersFromEnvironment(PortFolders& folders);

// Ordering by name with digit runs compared as numbers: "ttyS2" before "ttyS10".
bool NaturalLess(const std::string& a, const std::string& b);

// The device path a port name stands for: a name without "/" lives in the process's device
// folder (/dev).
std::string DevicePathOf(const std::string& portName);
// True for the built-in virtual null-modem ports.
bool IsVirtualPortName(const std::string& portName);

// In this order, without duplicates: the ttys under <sysfsRoot>/class/tty that have hardware
// behind them, as short names in natural order; then extraNames as given; then "vnull0" and
// "vnull1".
std::vector<std::string> ListSerialPorts(const std::string& sysfsRoot = "/sys",
                                         const std::vector<std::string>& extraNames = {});
// The hardware ttys alone, in natural order.
std::vector<std::string> ListHardwarePorts(const std::string& sysfsRoot);

} // namespace kestrel::platform
