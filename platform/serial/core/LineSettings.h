#pragma once
// The line settings a UART can carry, checked once for every backend (terminal devices, the
// virtual pair, remote ports), so that each refuses the same impossible settings with the same
// error before it touches its device, cable or server.
//
// Owns nothing. Threads: any (a pure function). Failures: none beyond the result.

#include "platform/serial/Comm.h"

namespace kestrel::platform {

// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for a rate of 0, data bits outside 5..8, a parity code
// above SPACEPARITY, a stop-bit code above TWOSTOPBITS, 1.5 stop bits with more than 5 data bits,
// or 2 stop bits with 5. A UART has one stop-bit flag, which means 1.5 stop bits with a 5-bit word
// and 2 with any other, so those two cannot be expressed.
DWORD CheckLineSettings(const DCB& dcb);

} // namespace kestrel::platform
