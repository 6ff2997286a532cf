// The hardware ports of a Linux system, from sysfs.
#include "platform/ports/PortList.h"

#include "platform/base/TextFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::platform {

namespace {

// sysfs prints the I/O port in hex ("0x3f8", or "0x0") and the type in decimal.
bool IsZeroNumber(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end != text.c_str() && *end == '\0' && value == 0;
}

std::string CanonicalPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool HasHardware(const std::string& ttyDir) {
    const std::string device = ttyDir + "/device";
    struct stat st {};
    if (lstat(device.c_str(), &st) != 0) {
        return false;
    }
    const std::string resolved = CanonicalPath(device);
    if (resolved.empty() || resolved.find("/devices/virtual/") != std::string::npos ||
        resolved.ends_with("/devices/virtual")) {
        return false;
    }
    // An 8250-family port slot with no UART behind it: the driver registers every slot it was
    // configured for (nr_uarts), and on current kernels the device link points at a "serial-base"
    // port device, so the driver name no longer tells placeholders apart; the port's own
    // attributes still do.
    if (IsZeroNumber(ReadFirstLine(ttyDir + "/type"))) {
        return false;
    }
    const std::string ioPort = ReadFirstLine(ttyDir + "/port");
    const std::string ioMem = ReadFirstLine(ttyDir + "/iomem_base");
    if (IsZeroNumber(ioPort) && IsZeroNumber(ioMem)) {
        return false;
    }
    return true;
}

} // namespace

std::vector<std::string> ListHardwarePorts(const std::string& sysfsRoot) {
    std::vector<std::string> hardware;
    const std::string classDir = sysfsRoot + "/class/tty";
    if (DIR* dir = opendir(classDir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.') {
                continue;
            }
            std::string path = classDir;
            if (HasHardware(path.append("/").append(name))) {
                hardware.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(hardware.begin(), hardware.end(), NaturalLess);
    return hardware;
}

} // namespace kestrel::platform
