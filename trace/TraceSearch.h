#pragma once
// Finding a byte sequence in a trace. A match is a run of consecutive entries of one kind, all
// received bytes or all bytes passed on over a link, carrying the sequence's values; any other
// entry (a line event, a line request, a byte of the other kind) ends a run, so a match never
// spans one. Reads leave no trace in the entries, so a match may span any number of them.
//
// A free function over a trace source, callable from any thread; the source does its own locking
// and is read in blocks. It owns nothing beyond the call.

#include "trace/TraceReport.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrel::trace {

// The first entry of the first match that starts at or after `from` (forward), or of the last
// one that starts before `from` (backward). Nothing when there is none, the pattern is empty, or
// cancel became true (checked once per block). `bound` limits the search for a wrapped pass:
// forward, only matches that start below it; backward, only those that start at or after it.
std::optional<std::uint64_t> FindBytes(CTraceSource& source,
                                       const std::vector<std::uint8_t>& pattern, std::uint64_t from,
                                       bool forward, const std::atomic<bool>* cancel = nullptr,
                                       std::optional<std::uint64_t> bound = std::nullopt);

} // namespace kestrel::trace
