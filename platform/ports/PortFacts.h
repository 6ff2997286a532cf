#pragma once
// What a port is, read from sysfs and the device folder's serial/by-id and serial/by-path links,
// without opening the device: its driver, for a USB adapter the ids and strings of the device and
// the interface number, and the stable names that lead to its node.
//
// Owns nothing. Threads: any (no shared state). Failures: whatever cannot be read stays empty; a
// name with no sysfs entry (a pseudo-terminal, a virtual port) has no facts but its aliases.

#include "platform/ports/PortList.h"

#include <string>
#include <vector>

namespace kestrel::platform {

struct PortFacts {
    std::string driver;
    bool usb = false;
    std::string vendorId;  // four hex digits, as sysfs prints them
    std::string productId; // four hex digits
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::string interfaceNumber; // two hex digits ("00")
    // Full paths of the links under <dev>/serial/by-id, then /by-path, that lead to the node, each
    // group in name order.
    std::vector<std::string> aliases;

    bool operator==(const PortFacts&) const = default;
};

// The facts of a listed port name: a short name ("ttyUSB0") or a path, which is followed through
// links to its node first, so that a by-id path has the facts of the tty it leads to.
PortFacts GatherPortFacts(const std::string& portName, const PortFolders& folders);

// The facts as lines for a tool tip ("Driver: ftdi_sio", "USB 0403:6001, interface 00", ...);
// none when nothing is known.
std::vector<std::string> DescribePortFacts(const PortFacts& facts);

// The short tty name the link or path now leads to inside the device folder ("ttyUSB1"), or ""
// when it leads nowhere or elsewhere.
std::string TtyNameBehind(const std::string& path, const PortFolders& folders);

// True when the path names a link under <dev>/serial/by-id: the name that stays with an adapter
// (its ids and serial number) whatever tty name it gets.
bool IsByIdAlias(const std::string& path, const PortFolders& folders);

} // namespace kestrel::platform
