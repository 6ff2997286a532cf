/*
 * Checks FindBytes against a vector-backed CTraceSource. It matches a byte pattern only across
 * consecutive entries of one kind, all received or all forwarded. It searches forward from a start
 * or backward below it, honours an optional bound and cancel flag, and finds matches whose bytes
 * sit on both sides of multiples of 65536.
 */
#include "trace/TraceSearch.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrel::trace {
namespace {

class CCodes : public CTraceSource {
public:
    explicit CCodes(std::vector<TraceCode> codes) : m_codes(std::move(codes)) {}
    std::uint64_t Count() override { return m_codes.size(); }
    // Clamps the request to the entries left after first and returns how many it wrote; a start at
    // or past the end writes nothing.
    std::size_t Copy(std::uint64_t first, std::size_t count, TraceCode* out) override {
        if (first >= m_codes.size()) {
            return 0;
        }
        count = std::min<std::size_t>(count, m_codes.size() - first);
        std::copy_n(m_codes.begin() + std::ptrdiff_t(first), count, out);
        return count;
    }
    std::vector<TraceCode> m_codes;
};

std::vector<TraceCode> Bytes(std::initializer_list<int> values, bool forwarded = false) {
    std::vector<TraceCode> codes;
    for (int v : values) {
        codes.push_back(forwarded ? ForwardedByte(std::uint8_t(v)) : ReceivedByte(std::uint8_t(v)));
    }
    return codes;
}

// Appends b to a copy of a, so chained + builds the fixture left to right.
std::vector<TraceCode> operator+(std::vector<TraceCode> a, const std::vector<TraceCode>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TraceSearchTest, MatchesRunsOfOneKindOnly) {
    // 0: 41 42 | 2: <CTS> | 3: 41 42 43 | 6: (41) (42) | 8: 41 <NULL> 42 | 11: 41 (42)
    CCodes source(Bytes({0x41, 0x42}) + std::vector<TraceCode>{kCtsOn} + Bytes({0x41, 0x42, 0x43}) +
                  Bytes({0x41, 0x42}, true) + Bytes({0x41}) + std::vector<TraceCode>{kNull} +
                  Bytes({0x42}) + Bytes({0x41}) + Bytes({0x42}, true));
    const std::vector<std::uint8_t> ab = {0x41, 0x42};
    struct Case {
        std::uint64_t from;
        bool forward;
        std::optional<std::uint64_t> found;
    };
    // Forward returns the first match at or after from; backward returns the last match starting
    // below from, so 6 backward gives 3, and 99 (past the 13 entries) still gives 6. 7 forward
    // gives none: the NULL splits 8 and 10, and 11 and 12 differ in kind.
    const Case cases[] = {
        {0, true, 0},   {1, true, 3},
        {4, true, 6},   {7, true, std::nullopt},
        {13, false, 6}, {6, false, 3},
        {3, false, 0},  {0, false, std::nullopt},
        {99, false, 6}, {99, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << (c.forward ? " forward" : " backward"));
        EXPECT_EQ(FindBytes(source, ab, c.from, c.forward), c.found);
    }
    // A wrapped pass's bound: forward, matches that start below it; backward, at or after it.
    struct Bounded {
        std::uint64_t from;
        bool forward;
        std::uint64_t bound;
        std::optional<std::uint64_t> found;
    };
    // From 1 forward the match at 3 is not below bound 3, so none; backward with bound 7 rejects
    // the match at 6.
    const Bounded bounded[] = {
        {0, true, 3, 0},   {1, true, 3, std::nullopt}, {1, true, 4, 3},
        {99, false, 4, 6}, {99, false, 6, 6},          {99, false, 7, std::nullopt},
    };
    for (const Bounded& c : bounded) {
        SCOPED_TRACE(testing::Message()
                     << c.from << (c.forward ? " forward" : " backward") << " bound " << c.bound);
        EXPECT_EQ(FindBytes(source, ab, c.from, c.forward, nullptr, c.bound), c.found);
    }
    // A received byte followed by a forwarded one is no match; two received bytes are.
    EXPECT_EQ(FindBytes(source, {0x43, 0x41}, 0, true), std::nullopt);
    // Entries 10 and 11 are both received bytes, so the NULL before them does not block this
    // match.
    EXPECT_EQ(FindBytes(source, {0x42, 0x41}, 0, true), 10u);
    EXPECT_EQ(FindBytes(source, {}, 0, true), std::nullopt);
}

// Matches across block edges, found from either side, in a trace several blocks long.
TEST(TraceSearchTest, FindsSequencesAcrossBlockEdges) {
    std::vector<TraceCode> codes(300000, ReceivedByte(0x00));
    // The first run straddles 65536, the second ends exactly at 131072, and the last ends on entry
    // 299999.
    const std::vector<std::uint64_t> at = {65534, 65536 + 65535 - 2, 200000, 299997};
    for (std::uint64_t a : at) {
        codes[a] = ReceivedByte(0xDE);
        codes[a + 1] = ReceivedByte(0xAD);
        codes[a + 2] = ReceivedByte(0xBE);
    }
    CCodes source(codes);
    const std::vector<std::uint8_t> pattern = {0xDE, 0xAD, 0xBE};
    std::uint64_t from = 0;
    for (std::uint64_t a : at) {
        EXPECT_EQ(FindBytes(source, pattern, from, true), a);
        // Forward starts one past the previous hit so it is not found again; backward needs no
        // offset because it only finds matches starting below before.
        from = a + 1;
    }
    std::uint64_t before = source.Count();
    for (auto it = at.rbegin(); it != at.rend(); ++it) {
        EXPECT_EQ(FindBytes(source, pattern, before, false), *it);
        before = *it;
    }
    // With the flag already set, the search reports nothing.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(FindBytes(source, pattern, 0, true, &cancel), std::nullopt);
}

} // namespace
} // namespace kestrel::trace
