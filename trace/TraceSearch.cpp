#include "trace/TraceSearch.h"

#include <algorithm>
#include <memory>
#include <new>

namespace kestrel::trace {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

// The pattern as received entries and as entries passed on.
struct CPatterns {
    std::vector<TraceCode> received;
    std::vector<TraceCode> forwarded;
};

bool MatchesAt(const TraceCode* codes, const std::vector<TraceCode>& pattern) {
    return std::equal(pattern.begin(), pattern.end(), codes);
}

bool MatchAt(const TraceCode* codes, const CPatterns& p) {
    if (codes[0] == p.received[0]) {
        return MatchesAt(codes, p.received);
    }
    return codes[0] == p.forwarded[0] && MatchesAt(codes, p.forwarded);
}

bool Cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

} // namespace

std::optional<std::uint64_t> FindBytes(CTraceSource& source,
                                       const std::vector<std::uint8_t>& pattern, std::uint64_t from,
                                       bool forward, const std::atomic<bool>* cancel,
                                       std::optional<std::uint64_t> bound) {
    const std::size_t m = pattern.size();
    if (m == 0 || m > kBlock / 2) {
        return std::nullopt;
    }
    CPatterns p;
    for (std::uint8_t b : pattern) {
        p.received.push_back(ReceivedByte(b));
        p.forwarded.push_back(ForwardedByte(b));
    }
    const std::unique_ptr<TraceCode[]> codes(new (std::nothrow) TraceCode[kBlock]);
    if (!codes) {
        return std::nullopt;
    }
    std::uint64_t count = source.Count();
    if (forward) {
        if (bound && *bound < count) {
            count = std::min(count, *bound + (m - 1)); // a match starting below it ends here
        }
        // Blocks overlap by m - 1 entries, so that a match across a block edge is seen whole.
        for (std::uint64_t start = from; start + m <= count; start += kBlock - (m - 1)) {
            if (Cancelled(cancel)) {
                return std::nullopt;
            }
            const std::size_t got = source.Copy(
                start, std::size_t(std::min<std::uint64_t>(kBlock, count - start)), codes.get());
            if (got < m) {
                return std::nullopt;
            }
            for (std::size_t i = 0; i + m <= got; ++i) {
                if (MatchAt(codes.get() + i, p)) {
                    return start + i;
                }
            }
        }
        return std::nullopt;
    }
    // Backward: blocks from the end towards the start; in each, the last match that starts
    // before the limit.
    std::uint64_t limit = std::min(from, count);    // matches start below it
    const std::uint64_t lowest = bound.value_or(0); // and at or after this
    while (limit > lowest) {
        if (Cancelled(cancel)) {
            return std::nullopt;
        }
        const std::uint64_t end = std::min<std::uint64_t>(count, limit + m - 1);
        const std::uint64_t start = std::max(lowest, end > kBlock ? end - kBlock : 0);
        const std::size_t got = source.Copy(start, std::size_t(end - start), codes.get());
        if (got < m) {
            return std::nullopt;
        }
        for (std::size_t i = std::size_t(std::min<std::uint64_t>(limit - start, got - m + 1));
             i-- > 0;) {
            if (MatchAt(codes.get() + i, p)) {
                return start + i;
            }
        }
        // Every position from start on was looked at; the next block reaches m - 1 entries
        // into this one, for the matches that start before it and end in it.
        limit = start;
    }
    return std::nullopt;
}

} // namespace kestrel::trace
