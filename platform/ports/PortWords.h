#pragma once
// What the port explanations of every system share: the names of a parity and of stop bits, a
// line's settings as a refusal quotes them, and the ports connected in this program (as the source
// given to SetConnectedHereSource lists them). Callable from any thread; the source is held under a
// lock and called outside it.

#include "platform/ports/PortDiagnosis.h"

#include <string>
#include <vector>

namespace kestrel::platform {

// "no parity", "odd parity", ...; "unknown parity" for a code outside NOPARITY..SPACEPARITY.
const char* ParityName(BYTE parity);
// "1 stop bit", "1.5 stop bits", "2 stop bits"; "unknown stop bits" for any other code.
const char* StopBitsName(BYTE stopBits);
// "9600 baud, 8 data bits, no parity, 1 stop bit" and the flow control when there is one
// (", RTS/CTS flow control").
std::string DescribeLineSettings(DWORD baudRate, BYTE byteSize, BYTE parity, BYTE stopBits,
                                 RefusedFlow flow);
// The ports the source set by SetConnectedHereSource lists now; none while there is no source.
std::vector<ConnectedHerePort> ConnectedHerePorts();

} // namespace kestrel::platform
