#pragma once
// The serial port names offered to the user, found without opening any device.
//
// Owns nothing. Threads: any (no shared state). Failures: an unreadable sysfs tree yields no
// hardware ports; the extra names and the virtual pair are always listed.

#include "platform/serial/PortNames.h"

#include <string>
#include <vector>

namespace kestrel::platform {

// Ordering by name with digit runs compared as numbers: "ttyS2" before "ttyS10".
bool NaturalLess(const std::string& a, const std::string& b);

// In this order, without duplicates: the ttys under <sysfsRoot>/class/tty that have hardware
// behind them, as short names in natural order; then extraNames as given; then "vnull0" and
// "vnull1".
std::vector<std::string> ListSerialPorts(const std::string& sysfsRoot = "/sys",
                                         const std::vector<std::string>& extraNames = {});
// The hardware ttys alone, in natural order.
std::vector<std::string> ListHardwarePorts(const std::string& sysfsRoot);

} // namespace kestrel::platform
