#pragma once
// Forwarding over port links: what a source port's reader passes on to the port that it is linked
// with. Each step takes g_linkLock for its own duration, finds the source's target and acts only
// when the target is connected, so a target that is stopping or was destroyed is never reached.
//
// Nothing is lost to a full queue: when the target's write queue has no room, the source's reader
// queues what fits and waits for the rest, and meanwhile reads nothing more, so that its own port
// is held back as it would be without a link. The wait ends at once when the source is told to
// exit (its thread-exit event) and when the target disconnects or goes away; a change of the link
// is seen within kRecheckMs. Only then is the rest discarded: it is counted on the source
// (m_nForwardDiscarded), and its window is told.
//
// Threads: the reader thread of the source port (NotifyForwardingRoom: any thread). Lock order:
// g_linkLock is taken first and the target's write-list and trace locks only inside the calls
// made under it; the caller must hold none of them, and no lock is held while waiting.
// Failures: none beyond the discarding above; a failed wait is fatal.

#include "engine/KestrelDoc.h"

#include <cstddef>

namespace kestrel::engine {

// The bytes of one read, in order. Each part queued has its entries appended to the target's
// trace right after it; bytes discarded get no entry.
void ForwardReceivedBytes(CKestrelDoc& source, const BYTE* bytes, std::size_t count);

// One row of the event table: the request, then (once it is queued) the target's entry.
void ForwardLineChange(CKestrelDoc& source, DWORD kind, BYTE value,
                       kestrel::trace::TraceCode targetEntry);

// The target's writer made room in its queue, or the target stopped taking requests: wakes the
// sources waiting on it. Cheap when nobody waits.
void NotifyForwardingRoom(const CKestrelDoc& target);

// How many sources wait for room right now (any thread; tests wait on it).
int CountForwardingWaiters();

} // namespace kestrel::engine
