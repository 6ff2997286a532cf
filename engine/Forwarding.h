#pragma once
// Forwarding over port links: what a source port's reader passes on to the port that it is linked
// with. Each step takes g_linkLock for its own duration, finds the source's target and acts only
// when the target is connected, so a target that is stopping or was destroyed is never reached.
//
// Threads: the reader thread of the source port. Lock order: g_linkLock is taken first and the
// target's write-list and trace locks only inside the calls made under it; the caller must hold
// none of them.
// Failures: a request that the target's writer turns away (queue full) is dropped and counted on
// the target (m_nDroppedRequests); nothing else fails here.

#include "engine/KestrelDoc.h"

#include <cstddef>

namespace kestrel::engine {

// The bytes of one read: all their requests are queued before their entries are appended to the
// target's trace; bytes turned away get no entry.
void ForwardReceivedBytes(CKestrelDoc& source, const BYTE* bytes, std::size_t count);

// One row of the event table: the request, then (when it was queued) the target's entry.
void ForwardLineChange(CKestrelDoc& source, DWORD kind, BYTE value,
                       kestrel::trace::TraceCode targetEntry);

// Sends the count of forwarded requests that the source's target turned away since the last
// report to the debugging output, naming the target; nothing when there were none.
void ReportDroppedForwarding(CKestrelDoc& source);

} // namespace kestrel::engine
