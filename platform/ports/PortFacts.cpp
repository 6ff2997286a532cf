#include "platform/ports/PortFacts.h"

#include "platform/base/TextFile.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <limits.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::platform {

namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string CanonicalPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The driver a link names: ".../bus/usb-serial/drivers/ftdi_sio" gives "ftdi_sio". The serial
// core's own port and controller devices ("serial-base") stand between a UART and the driver that
// found it, so their drivers say nothing about the hardware and are passed over.
std::string DriverOf(const std::string& dir) {
    char target[PATH_MAX];
    const ssize_t n = readlink((dir + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return {};
    }
    const std::string link(target, static_cast<std::size_t>(n));
    if (link.find("/bus/serial-base/") != std::string::npos) {
        return {};
    }
    return BaseName(link);
}

// Fills the driver and the USB facts by walking up from the tty's device. The walk stops at the
// devices root, and after a few levels, since the hardware sits close to its tty.
void ReadDeviceChain(const std::string& deviceDir, const std::string& devicesRoot,
                     PortFacts& facts) {
    std::string dir = deviceDir;
    for (int level = 0; level < 8 && !dir.empty() && dir.size() > devicesRoot.size(); ++level) {
        if (facts.driver.empty()) {
            facts.driver = DriverOf(dir);
        }
        if (facts.interfaceNumber.empty() && Exists(dir + "/bInterfaceNumber")) {
            facts.interfaceNumber = ReadFirstLine(dir + "/bInterfaceNumber");
        }
        if (Exists(dir + "/idVendor")) {
            facts.usb = true;
            facts.vendorId = ReadFirstLine(dir + "/idVendor");
            facts.productId = ReadFirstLine(dir + "/idProduct");
            facts.manufacturer = ReadFirstLine(dir + "/manufacturer");
            facts.product = ReadFirstLine(dir + "/product");
            facts.serialNumber = ReadFirstLine(dir + "/serial");
            break;
        }
        dir = Parent(dir);
    }
}

// The links of one alias folder that lead to the port, in name order.
void AddAliases(const std::string& folder, const std::function<bool(const std::string&)>& leadsHere,
                std::vector<std::string>& aliases) {
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.') {
                continue;
            }
            std::string link = folder;
            link.append("/").append(name);
            if (leadsHere(link)) {
                found.push_back(link);
            }
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    aliases.insert(aliases.end(), found.begin(), found.end());
}

} // namespace

std::string TtyNameBehind(const std::string& path, const PortFolders& folders) {
    // Links are followed one at a time until the path names an entry of the device folder itself,
    // so that a node which is a link of its own (as in a test's device folder) still counts.
    const fs::path dev = fs::path(folders.devDir).lexically_normal();
    fs::path current = fs::path(path).lexically_normal();
    for (int hop = 0; hop < 16; ++hop) {
        if (current.parent_path() == dev && current.has_filename()) {
            return Exists(current.string()) ? current.filename().string() : std::string();
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            return {};
        }
        const fs::path next(std::string(target, static_cast<std::size_t>(n)));
        current = (next.is_absolute() ? next : current.parent_path() / next).lexically_normal();
    }
    return {};
}

bool IsByIdAlias(const std::string& path, const PortFolders& folders) {
    const std::string folder = folders.devDir + "/serial/by-id/";
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path.find('/', folder.size()) == std::string::npos;
}

PortFacts GatherPortFacts(const std::string& portName, const PortFolders& folders) {
    PortFacts facts;
    if (IsVirtualPortName(portName)) {
        return facts;
    }
    const std::string path =
        portName.find('/') == std::string::npos ? folders.devDir + "/" + portName : portName;
    std::string tty = portName.find('/') == std::string::npos ? portName : std::string();
    if (tty.empty()) {
        tty = TtyNameBehind(path, folders);
    }
    if (!tty.empty()) {
        const std::string device =
            CanonicalPath(folders.sysfsRoot + "/class/tty/" + tty + "/device");
        if (!device.empty()) {
            ReadDeviceChain(device, CanonicalPath(folders.sysfsRoot) + "/devices", facts);
        }
    }
    const std::string node = tty.empty() ? CanonicalPath(path) : std::string();
    const auto leadsHere = [&](const std::string& link) {
        return tty.empty() ? !node.empty() && CanonicalPath(link) == node
                           : TtyNameBehind(link, folders) == tty;
    };
    if (!tty.empty() || !node.empty()) {
        AddAliases(folders.devDir + "/serial/by-id", leadsHere, facts.aliases);
        AddAliases(folders.devDir + "/serial/by-path", leadsHere, facts.aliases);
    }
    return facts;
}

std::vector<std::string> DescribePortFacts(const PortFacts& facts) {
    std::vector<std::string> lines;
    if (!facts.driver.empty()) {
        lines.push_back("Driver: " + facts.driver);
    }
    if (facts.usb) {
        std::string ids = "USB " + facts.vendorId + ":" + facts.productId;
        if (!facts.interfaceNumber.empty()) {
            ids += ", interface " + facts.interfaceNumber;
        }
        lines.push_back(ids);
        if (!facts.manufacturer.empty()) {
            lines.push_back("Manufacturer: " + facts.manufacturer);
        }
        if (!facts.product.empty()) {
            lines.push_back("Product: " + facts.product);
        }
        if (!facts.serialNumber.empty()) {
            lines.push_back("Serial number: " + facts.serialNumber);
        }
    }
    for (const std::string& alias : facts.aliases) {
        lines.push_back("Also: " + alias);
    }
    return lines;
}

} // namespace kestrel::platform
