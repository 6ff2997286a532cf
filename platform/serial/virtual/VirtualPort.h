#pragma once
// Test-only controls of the built-in virtual null-modem pair (vnull0, vnull1). They act on the
// cable, so they may be called whether or not the ends are open, from any thread.

#include "platform/base/Types.h"

namespace kestrel::vnull {

// The ring indicator as seen by end `end` (0 or 1): raises EV_RING when it changes and the
// end's mask asks for it, and sets MS_RING_ON in its modem status while on. The level is kept
// while the end is closed (it shows once the end opens); events reach only an open end.
void SetRing(int end, bool on);
// A line error at end `end`'s receiver: ceErrors of CE_FRAME, CE_RXPARITY, CE_OVERRUN,
// CE_RXOVER raise EV_ERR, CE_BREAK raises EV_BREAK; all are reported (then cleared) by
// ClearCommError. An end that is not open ignores it.
void InjectLineError(int end, DWORD ceErrors);
// Puts both ends back as they were at start-up: default line settings, zero time-outs, ring
// off. Refused (false, nothing changed) while either end is open, which also tells a test that
// a handle was left open.
bool ResetCable();

} // namespace kestrel::vnull
