// The plain-words explanations on Windows, where the system says less about who holds a port and
// has no device files to look at: the port, the reason as far as the open's error tells it, the
// fix. The texts shared with Linux are word for word the same.
#ifdef _WIN32

#include "platform/ports/PortDiagnosis.h"
#include "platform/ports/PortWords.h"

#include "platform/serial/Comm.h"
#include "platform/serial/PortNames.h"


namespace kestrel::platform {
namespace {

bool IsRemoteName(const std::string& name) {
    return name.rfind("rfc2217://", 0) == 0;
}

} // namespace

std::string NotASerialPortReason(const std::string& /*path*/, const DiagnosisSources& /*sources*/) {
    return {};
}

std::string ExplainPermission(const PermissionFacts& facts) {
    return "Access to " + facts.path + " was denied.";
}

std::vector<PortHolder> FindPortHolders(const std::string& /*portName*/,
                                        const DiagnosisSources& /*sources*/) {
    return {}; // the system does not say who holds a port
}

std::string ConnectedHerePlace(const std::string& portName) {
    for (const ConnectedHerePort& port : ConnectedHerePorts()) {
        if (port.portName == portName) {
            return port.place;
        }
    }
    return {};
}

std::string ExplainOpenFailure(const std::string& portName, DWORD error,
                               const DiagnosisSources& /*sources*/) {
    if (IsRemoteName(portName)) {
        return "Remote ports are not available in the Windows build yet.\nUse a port of this "
               "computer, or the Linux build for " +
               portName + ".";
    }
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return portName + " does not exist.\nCheck that the device is plugged in and that the "
                          "name is right.";
    case ERROR_SHARING_VIOLATION:
        if (const std::string place = ConnectedHerePlace(portName); !place.empty()) {
            return "Connected in " + place + ".\nDisconnect it there first.";
        }
        if (IsVirtualPortName(portName)) {
            return portName + " is already open in this program, in another window (perhaps "
                              "under another name).\nDisconnect it there first.";
        }
        return portName + " is in use by another program (the system does not say which).\n"
                          "Close it there, then connect again.";
    case ERROR_NOT_SUPPORTED:
        return portName + " is not a serial port: the device does not answer as one.";
    default:
        break;
    }
    return portName + " could not be opened (system error " + std::to_string(error) + ").";
}

std::string ExplainRefusedSettings(const std::string& portName, DWORD baudRate, BYTE byteSize,
                                   BYTE parity, BYTE stopBits, RefusedFlow flow) {
    const std::string lead = portName + ": the driver refused ";
    if (baudRate == 0) {
        return lead + "an empty baud rate.\nChoose a baud rate from the list.";
    }
    if (byteSize < 5 || byteSize > 8) {
        return lead + std::to_string(byteSize) + " data bits.\nChoose 5, 6, 7 or 8 data bits.";
    }
    const std::string settings = DescribeLineSettings(baudRate, byteSize, parity, stopBits, flow);
    return lead + settings +
           ".\nThe likely cause is the baud rate, which this device does not have: choose "
           "another.";
}

std::string UnavailablePortReason(const std::string& portName, const DiagnosisSources& sources) {
    if (const std::string place = ConnectedHerePlace(portName); !place.empty()) {
        return "Connected in " + place + ".";
    }
    if (IsVirtualPortName(portName) || IsRemoteName(portName)) {
        return {};
    }
    // A port can be open only once: an open with no sharing that fails tells why it is not free.
    const HANDLE port = CreateFileA(portName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        return ExplainOpenFailure(portName, GetLastError(), sources);
    }
    CloseHandle(port);
    return {};
}

} // namespace kestrel::platform

#endif
