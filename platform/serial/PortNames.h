#pragma once
// What a port name stands for: the device folder a short name lives in, and the built-in
// virtual pair. The serial services open ports by these rules and the port list names them by
// the same.
//
// Owns the process's folder setting. Threads: SetProcessPortFolders once at start-up, before any
// thread reads the folders; the rest from any thread. Failures: none.

#include <string>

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

// The device path a port name stands for: a name without "/" lives in the process's device
// folder (/dev).
std::string DevicePathOf(const std::string& portName);
// True for the built-in virtual null-modem ports.
bool IsVirtualPortName(const std::string& portName);

} // namespace kestrel::platform
