/*
 * Holds the process's port folders in one function-local static, built on first use, and checks
 * port names against them. PortFoldersFromEnvironment only fills a value; the caller installs it
 * with SetProcessPortFolders.
 */
#include "platform/serial/PortNames.h"

#include <cstdlib>
#include <utility>

namespace kestrel::platform {

namespace {

PortFolders& FoldersSlot() {
    static PortFolders folders;
    return folders;
}

} // namespace

const PortFolders& ProcessPortFolders() {
    return FoldersSlot();
}

void SetProcessPortFolders(PortFolders folders) {
    FoldersSlot() = std::move(folders);
}

bool PortFoldersFromEnvironment(PortFolders& folders) {
    const char* sysfs = std::getenv("KESTREL_SYSFS_ROOT");
    const char* dev = std::getenv("KESTREL_DEV_DIR");
    // Reset first, so an unset or empty variable leaves the default rather than the caller's old
    // value.
    folders = PortFolders();
    if (sysfs != nullptr && *sysfs != '\0') {
        folders.sysfsRoot = sysfs;
    }
    if (dev != nullptr && *dev != '\0') {
        folders.devDir = dev;
    }
    return (sysfs != nullptr && *sysfs != '\0') || (dev != nullptr && *dev != '\0');
}

std::string DevicePathOf(const std::string& portName) {
    // With the default folders "ttyUSB0" becomes "/dev/ttyUSB0", while "./ttyS1" is kept as given.
    return portName.find('/') == std::string::npos ? ProcessPortFolders().devDir + "/" + portName
                                                   : portName;
}

bool IsVirtualPortName(const std::string& portName) {
    return portName == "vnull0" || portName == "vnull1";
}

} // namespace kestrel::platform
