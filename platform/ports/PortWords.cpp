// The words of the port explanations that Linux and Windows share, so that a refusal reads the
// same on both.

#include "platform/ports/PortWords.h"

#include "platform/serial/Comm.h"

#include <mutex>

namespace kestrel::platform {
namespace {

// Built on first use inside the function, so its construction does not depend on the order in
// which other statics start; it guards the slot below.
std::mutex& ConnectedHereMutex() {
    static std::mutex mutex;
    return mutex;
}

// The one stored source. It stays empty until SetConnectedHereSource gives one, and an empty
// function given later empties it again.
ConnectedHereSource& ConnectedHereSlot() {
    static ConnectedHereSource source;
    return source;
}

} // namespace

// Passing an empty function, as the tests' {} does, uninstalls the source, so ConnectedHerePorts
// then returns no ports.
void SetConnectedHereSource(ConnectedHereSource source) {
    const std::lock_guard lock(ConnectedHereMutex());
    ConnectedHereSlot() = std::move(source);
}

std::vector<ConnectedHerePort> ConnectedHerePorts() {
    ConnectedHereSource source;
    {
        const std::lock_guard lock(ConnectedHereMutex());
        // Copies the source under the lock and calls the copy only after the lock is released, so
        // a slow source does not hold up setters, and a source that calls SetConnectedHereSource
        // does not deadlock on this non-recursive mutex.
        source = ConnectedHereSlot();
    }
    return source ? source() : std::vector<ConnectedHerePort>{};
}

const char* ParityName(BYTE parity) {
    switch (parity) {
    case NOPARITY:
        return "no parity";
    case ODDPARITY:
        return "odd parity";
    case EVENPARITY:
        return "even parity";
    case MARKPARITY:
        return "mark parity";
    case SPACEPARITY:
        return "space parity";
    default:
        return "unknown parity";
    }
}

const char* StopBitsName(BYTE stopBits) {
    switch (stopBits) {
    case ONESTOPBIT:
        return "1 stop bit";
    case ONE5STOPBITS:
        return "1.5 stop bits";
    case TWOSTOPBITS:
        return "2 stop bits";
    default:
        return "unknown stop bits";
    }
}

// For example, 115200, 8, NOPARITY, ONESTOPBIT, RefusedFlow::RtsCts gives "115200 baud, 8 data
// bits, no parity, 1 stop bit, RTS/CTS flow control". With RefusedFlow::None nothing is added
// after the stop bits.
std::string DescribeLineSettings(DWORD baudRate, BYTE byteSize, BYTE parity, BYTE stopBits,
                                 RefusedFlow flow) {
    std::string settings = std::to_string(baudRate) + " baud, " + std::to_string(byteSize) +
                           " data bits, " + ParityName(parity) + ", " + StopBitsName(stopBits);
    switch (flow) {
    case RefusedFlow::RtsCts:
        settings += ", RTS/CTS flow control";
        break;
    case RefusedFlow::DsrDtr:
        settings += ", DSR/DTR flow control";
        break;
    case RefusedFlow::XonXoff:
        settings += ", XON/XOFF flow control";
        break;
    case RefusedFlow::None:
        break;
    }
    return settings;
}

std::string ExplainLostPort(const std::string& portName) {
    return portName + " went away: the device was unplugged or its far end closed.\nThe trace "
                      "is kept; connect again when the device is back.";
}

} // namespace kestrel::platform
