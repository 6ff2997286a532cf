#include "platform/ports/PortAvailability.h"

#include "platform/ports/PortDiagnosis.h"
#include "platform/ports/PortList.h"
#include "platform/base/TextFile.h"
#include "platform/serial/rfc2217/Rfc2217Connect.h"
#include "platform/serial/termios/UucpLock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace kestrel::platform {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

template <typename T> bool ParseNumber(std::string_view text, int base, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// "maj:min:inode", the first two in hex as the kernel prints them ("%02x:%02x:%lu").
bool ParseLockedInode(std::string_view text, FlockHolder& holder) {
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    return ParseNumber(text.substr(0, first), 16, holder.major) &&
           ParseNumber(text.substr(first + 1, second - first - 1), 16, holder.minor) &&
           ParseNumber(text.substr(second + 1), 10, holder.inode);
}

// The device numbers of the kernel's consoles ("tty0 ttyS0" in the console list).
std::vector<dev_t> ConsoleDevices(const CPortAvailability::Sources& sources) {
    std::vector<dev_t> devices;
    const std::string text = ReadSmallFile(sources.consoleActive);
    std::string_view rest(text);
    for (std::string_view name : Fields(rest)) {
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
            name.remove_suffix(1);
        }
        if (name.empty()) {
            continue;
        }
        struct stat st {};
        const std::string node = sources.devDir + "/" + std::string(name);
        if (stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            devices.push_back(st.st_rdev);
        }
    }
    return devices;
}

bool IsDevicePortAvailable(const std::string& portName, const std::vector<FlockHolder>& flocks,
                           const std::vector<dev_t>& consoles) {
    const std::string path = DevicePathOf(portName);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    // A character device that is no line (/dev/null, /dev/tty) is told by its number and sysfs.
    if (!NotASerialPortReason(path).empty()) {
        return false;
    }
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        return false;
    }
    if (std::find(consoles.begin(), consoles.end(), st.st_rdev) != consoles.end()) {
        return false;
    }
    // /proc/locks names the inode by the device of the file system that holds the node (devtmpfs,
    // devpts), not by the tty's own device number.
    const FlockHolder key{major(st.st_dev), minor(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino)};
    if (std::find(flocks.begin(), flocks.end(), key) != flocks.end()) {
        return false;
    }
    // The same names Connect checks: the node's own and the one the port is listed under.
    if (IsUucpLockHeldForPath(path)) {
        return false;
    }
    return true;
}

// Ports that nothing outside this program can hold: the virtual pair, and remote ports, which
// are never connected to just to see whether they would answer.
bool IsOpenedOnlyHere(const std::string& name) {
    return IsVirtualPortName(name) || IsRemotePortName(name);
}

} // namespace

std::vector<FlockHolder> ParseFlockHolders(std::string_view procLocks) {
    std::vector<FlockHolder> holders;
    while (!procLocks.empty()) {
        const std::size_t end = procLocks.find('\n');
        const std::string_view line = procLocks.substr(0, end);
        procLocks = end == std::string_view::npos ? std::string_view() : procLocks.substr(end + 1);
        // "1: FLOCK  ADVISORY  WRITE 10561 00:1a:4 0 EOF"; a waiter reads "1: -> FLOCK ...".
        const std::vector<std::string_view> fields = Fields(line);
        if (fields.size() < 6 || fields[1] != "FLOCK") {
            continue;
        }
        FlockHolder holder;
        if (ParseLockedInode(fields[5], holder)) {
            holders.push_back(holder);
        }
    }
    return holders;
}

std::vector<bool> CPortAvailability::Check(const std::vector<std::string>& portNames) const {
    std::vector<bool> available(portNames.size(), true);
    bool anyDevice = false;
    for (std::size_t i = 0; i < portNames.size(); ++i) {
        // This program's own connection: on the virtual and remote ports it holds no lock that
        // could be seen.
        if (!ConnectedHerePlace(portNames[i]).empty()) {
            available[i] = false;
        } else {
            anyDevice = anyDevice || !IsOpenedOnlyHere(portNames[i]);
        }
    }
    if (!anyDevice) {
        return available;
    }
    const std::vector<FlockHolder> flocks = ParseFlockHolders(ReadSmallFile(m_sources.procLocks));
    const std::vector<dev_t> consoles = ConsoleDevices(m_sources);
    for (std::size_t i = 0; i < portNames.size(); ++i) {
        if (available[i] && !IsOpenedOnlyHere(portNames[i])) {
            available[i] = IsDevicePortAvailable(portNames[i], flocks, consoles);
        }
    }
    return available;
}

} // namespace kestrel::platform
