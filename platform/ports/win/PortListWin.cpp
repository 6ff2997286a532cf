// The ports of this computer on Windows: the serial ports the system's device map lists, as
// Windows programs read them.
#ifdef _WIN32

#include "platform/ports/PortList.h"

#include "platform/base/Types.h"

#include <algorithm>

namespace kestrel::platform {

std::vector<std::string> ListHardwarePorts(const std::string& /*sysfsRoot*/) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return names; // no serial port has ever been present
    }
    for (DWORD index = 0;; ++index) {
        char valueName[256];
        DWORD valueNameSize = sizeof valueName;
        BYTE data[256];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG result =
            RegEnumValueA(key, index, valueName, &valueNameSize, nullptr, &type, data, &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result != ERROR_SUCCESS || type != REG_SZ) {
            continue; // a value too long for a port name, or of another kind
        }
        data[dataSize] = 0;
        const std::string name(reinterpret_cast<const char*>(data));
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    RegCloseKey(key);
    std::sort(names.begin(), names.end(), NaturalLess);
    return names;
}

} // namespace kestrel::platform

#endif
