/*
 * Rejects a DCB whose fields fall outside their ranges first, then one whose stop bits and data
 * bits form a pair a UART cannot make.
 */
#include "platform/serial/core/LineSettings.h"

namespace kestrel::platform {

DWORD CheckLineSettings(const DCB& dcb) {
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS) {
        return ERROR_INVALID_PARAMETER;
    }
    // The first check has already bounded StopBits and ByteSize, so only the two impossible
    // pairings remain to be caught here.
    if ((dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) ||
        (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5)) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

} // namespace kestrel::platform
