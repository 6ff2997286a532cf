#include "platform/ports/PortList.h"

#include "platform/base/TextFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrel::platform {

namespace {

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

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

void AddUnique(std::vector<std::string>& names, const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

} // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && IsDigit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && IsDigit(b[ej])) {
                ++ej;
            }
            // Compare the runs as numbers of any length: skip leading zeros, then the longer run
            // is the larger, then digit by digit.
            std::size_t zi = i;
            std::size_t zj = j;
            while (zi + 1 < ei && a[zi] == '0') {
                ++zi;
            }
            while (zj + 1 < ej && b[zj] == '0') {
                ++zj;
            }
            const std::string_view ra(a.data() + zi, ei - zi);
            const std::string_view rb(b.data() + zj, ej - zj);
            if (ra.size() != rb.size()) {
                return ra.size() < rb.size();
            }
            if (ra != rb) {
                return ra < rb;
            }
            if (ei - i != ej - j) {
                return ei - i < ej - j;
            }
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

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

std::vector<std::string> ListSerialPorts(const std::string& sysfsRoot,
                                         const std::vector<std::string>& extraNames) {
    const std::vector<std::string> hardware = ListHardwarePorts(sysfsRoot);
    std::vector<std::string> names;
    for (const std::string& name : hardware) {
        AddUnique(names, name);
    }
    for (const std::string& name : extraNames) {
        AddUnique(names, name);
    }
    AddUnique(names, "vnull0");
    AddUnique(names, "vnull1");
    return names;
}

} // namespace kestrel::platform
