#pragma once
// Test-only controls of the built-in virtual null-modem pair (vnull0, vnull1). They act on the
// cable, so they work whether or not the ends are open; an end that is not open ignores them.

#include "platform/Types.h"

namespace kestrel::vnull {

// The ring indicator as seen by end `end` (0 or 1): raises EV_RING when it changes and the
// end's mask asks for it, and sets MS_RING_ON in its modem status while on.
void SetRing(int end, bool on);
// A line error at end `end`'s receiver: ceErrors of CE_FRAME, CE_RXPARITY, CE_OVERRUN,
// CE_RXOVER. Raises EV_ERR and is reported (then cleared) by ClearCommError.
void InjectLineError(int end, DWORD ceErrors);

} // namespace kestrel::vnull
