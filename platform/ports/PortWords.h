#pragma once
// Words of the port explanations that are the same on every system: the names of a parity and of
// stop bits, and a line's settings as a refusal quotes them. Pure functions, callable from any
// thread; they own nothing.

#include "platform/ports/PortDiagnosis.h"

#include <string>

namespace kestrel::platform {

// "no parity", "odd parity", ...; "unknown parity" for a code outside NOPARITY..SPACEPARITY.
const char* ParityName(BYTE parity);
// "1 stop bit", "1.5 stop bits", "2 stop bits"; "unknown stop bits" for any other code.
const char* StopBitsName(BYTE stopBits);
// "9600 baud, 8 data bits, no parity, 1 stop bit" and the flow control when there is one
// (", RTS/CTS flow control").
std::string DescribeLineSettings(DWORD baudRate, BYTE byteSize, BYTE parity, BYTE stopBits,
                                 RefusedFlow flow);

} // namespace kestrel::platform
