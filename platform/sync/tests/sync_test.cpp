#include "platform/sync/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Polls a condition that another thread makes true; false when the deadline passes first.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = Clock::now() + deadline;
    for (int polls = 0; !condition(); ++polls) {
        if (Clock::now() > end) {
            return false;
        }
        // Most conditions come true within microseconds: yield first, then back off.
        if (polls < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// Owns an event handle for one test.
class CEventHandle {
public:
    CEventHandle(bool bManual, bool bSet)
        : m_h(CreateEventA(nullptr, bManual ? TRUE : FALSE, bSet ? TRUE : FALSE, nullptr)) {}
    ~CEventHandle() {
        if (m_h != nullptr) {
            CloseHandle(m_h);
        }
    }
    CEventHandle(const CEventHandle&) = delete;
    CEventHandle& operator=(const CEventHandle&) = delete;
    HANDLE get() const { return m_h; }
    // Closes early, leaving a handle value that is no longer valid.
    HANDLE Close() {
        HANDLE h = m_h;
        CloseHandle(m_h);
        m_h = nullptr;
        return h;
    }

private:
    HANDLE m_h;
};

bool IsSet(HANDLE h) {
    return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

// Starts a thread from a lambda; the lambda object must outlive the thread.
template <class F> HANDLE Start(F& body) {
    return CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<F*>(p))(); }, &body, 0, nullptr);
}

void JoinAndClose(HANDLE thread) {
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

TEST(SyncEventTest, ResetRules) {
    struct Case {
        bool bManual;
        bool bInitial;
        DWORD first;  // a wait right after creation
        DWORD second; // a second wait, with no SetEvent in between
    };
    const Case cases[] = {
        {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.bManual << " initial " << c.bInitial);
        CEventHandle e(c.bManual, c.bInitial);
        ASSERT_NE(e.get(), nullptr);
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), c.first);
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), c.second);

        // Setting twice is setting once: an auto-reset event then releases one wait, not two.
        EXPECT_TRUE(SetEvent(e.get()));
        EXPECT_TRUE(SetEvent(e.get()));
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), c.bManual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);

        EXPECT_TRUE(SetEvent(e.get()));
        EXPECT_TRUE(ResetEvent(e.get()));
        EXPECT_TRUE(ResetEvent(e.get()));
        EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
    }
}

TEST(SyncWaitTest, WaitAnyReturnsFirstInListOrderAndConsumesOnlyIt) {
    CEventHandle manual(true, true);
    CEventHandle autoA(false, true);
    CEventHandle autoB(false, true);

    HANDLE twoAuto[] = {autoA.get(), autoB.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, twoAuto, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, twoAuto, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, twoAuto, FALSE, 0), WAIT_TIMEOUT);

    // A set manual-reset event ahead of a set auto-reset one wins every time, and the auto-reset
    // event behind it is never taken.
    ASSERT_TRUE(SetEvent(autoB.get()));
    HANDLE manualFirst[] = {manual.get(), autoB.get()};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitForMultipleObjects(2, manualFirst, FALSE, 0), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(IsSet(autoB.get()));

    // Only the later one set: its index.
    ASSERT_TRUE(SetEvent(autoB.get()));
    HANDLE laterSet[] = {autoA.get(), autoB.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, laterSet, FALSE, 0), WAIT_OBJECT_0 + 1);

    // One handle twice: allowed when waiting for any, and the first place is reported.
    ASSERT_TRUE(SetEvent(autoA.get()));
    HANDLE twice[] = {autoB.get(), autoA.get(), autoA.get()};
    EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_TIMEOUT);
}

TEST(SyncWaitTest, ParkedWaitAnyReportsTheObjectThatReleasedIt) {
    CEventHandle a(false, false);
    CEventHandle b(false, false);
    std::atomic<DWORD> result{WAIT_FAILED};
    auto body = [&]() -> DWORD {
        HANDLE list[] = {a.get(), b.get()};
        result = WaitForMultipleObjects(2, list, FALSE, 20000);
        return 0;
    };
    HANDLE thread = Start(body);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(SetEvent(b.get()));
    JoinAndClose(thread);
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(IsSet(b.get()));
    EXPECT_FALSE(IsSet(a.get()));
}

TEST(SyncWaitTest, WaitAllTakesAllOrNone) {
    CEventHandle a(false, true);
    CEventHandle b(false, false);
    CEventHandle m(true, true);
    HANDLE list[] = {a.get(), b.get(), m.get()};

    EXPECT_EQ(WaitForMultipleObjects(3, list, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(3, list, TRUE, 30), WAIT_TIMEOUT);
    EXPECT_TRUE(IsSet(a.get())) << "a wait for all that timed out took a set auto-reset event";

    ASSERT_TRUE(SetEvent(a.get()));
    ASSERT_TRUE(SetEvent(b.get()));
    EXPECT_EQ(WaitForMultipleObjects(3, list, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(IsSet(a.get()));
    EXPECT_FALSE(IsSet(b.get()));
    EXPECT_TRUE(IsSet(m.get()));

    // One handle twice cannot be taken twice at once.
    HANDLE twice[] = {m.get(), m.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SyncWaitTest, ParkedWaitAllLeavesItsObjectsToOthersUntilAllAreSet) {
    CEventHandle a(false, false);
    CEventHandle b(false, false);
    CEventHandle ready(true, false);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<bool> bReturned{false};
    auto body = [&]() -> DWORD {
        HANDLE list[] = {a.get(), b.get()};
        SetEvent(ready.get());
        result = WaitForMultipleObjects(2, list, TRUE, INFINITE);
        bReturned = true;
        return 0;
    };
    HANDLE thread = Start(body);
    ASSERT_NE(thread, nullptr);
    // Most often the wait is parked by the time a is set; either way it must not take a alone.
    ASSERT_EQ(WaitForSingleObject(ready.get(), 20000), WAIT_OBJECT_0);
    std::this_thread::yield();

    // While b is clear the parked wait must not hold on to a: another wait can still take it.
    ASSERT_TRUE(SetEvent(a.get()));
    EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0);
    EXPECT_FALSE(bReturned.load());

    ASSERT_TRUE(SetEvent(a.get()));
    ASSERT_TRUE(SetEvent(b.get()));
    JoinAndClose(thread);
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_FALSE(IsSet(a.get()));
    EXPECT_FALSE(IsSet(b.get()));
}

TEST(SyncWaitTest, TimeOuts) {
    CEventHandle e(false, false);

    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(e.get(), 50), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50)) << "the wait ended early";

    // INFINITE and a finite time-out both end when another thread sets the event.
    for (DWORD timeout : {INFINITE, DWORD{20000}}) {
        SCOPED_TRACE(timeout);
        std::atomic<DWORD> result{WAIT_FAILED};
        auto body = [&]() -> DWORD {
            result = WaitForSingleObject(e.get(), timeout);
            return 0;
        };
        HANDLE thread = Start(body);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(SetEvent(e.get()));
        JoinAndClose(thread);
        EXPECT_EQ(result.load(), WAIT_OBJECT_0);
        EXPECT_FALSE(IsSet(e.get()));
    }
}

TEST(SyncWaitTest, BadHandlesAndCounts) {
    CEventHandle good(true, true);
    CEventHandle closed(true, true);
    const HANDLE stale = closed.Close();
    HANDLE heap = HeapCreate(0, 0, 4096);
    ASSERT_NE(heap, nullptr);

    struct Case {
        const char* what;
        HANDLE h;
    };
    const Case cases[] = {
        {"null", nullptr},
        {"invalid-handle value", INVALID_HANDLE_VALUE},
        {"closed event", stale},
        {"never given", reinterpret_cast<HANDLE>(std::uintptr_t{0x7FFFFFF0})},
        {"heap, not waitable", heap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // A bad handle anywhere in the list fails the wait, even behind a set event.
        HANDLE list[] = {good.get(), c.h};
        EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_FAILED);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetEvent(c.h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ResetEvent(c.h));
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeThread(c.h, &code));
    }
    EXPECT_FALSE(CloseHandle(stale));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, good.get());
    EXPECT_EQ(WaitForMultipleObjects(0, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(HeapDestroy(heap));
}

TEST(SyncThreadTest, HandleSignalsAtEndWithExitCode) {
    CEventHandle gate(true, false);
    DWORD id = 0;
    std::atomic<DWORD> seenId{0};
    auto body = [&]() -> DWORD {
        seenId = GetCurrentThreadId();
        WaitForSingleObject(gate.get(), INFINITE);
        return 7;
    };
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<decltype(body)*>(p))(); }, &body,
        0, &id);
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(Eventually([&] { return seenId.load() != 0; }));
    EXPECT_EQ(seenId.load(), id);
    EXPECT_NE(id, GetCurrentThreadId());

    // Mixed with an event in one wait: the thread's place in the list is reported once it ends.
    CEventHandle never(false, false);
    HANDLE list[] = {never.get(), thread};
    ASSERT_TRUE(SetEvent(gate.get()));
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 20000), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    // An ended thread stays signalled, for every wait.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
}

TEST(SyncThreadTest, ClosingTheHandleDoesNotStopTheThread) {
    CEventHandle gate(true, false);
    CEventHandle done(true, false);
    auto body = [&]() -> DWORD {
        WaitForSingleObject(gate.get(), INFINITE);
        SetEvent(done.get());
        return 0;
    };
    HANDLE thread = Start(body);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    ASSERT_TRUE(SetEvent(gate.get()));
    EXPECT_EQ(WaitForSingleObject(done.get(), 20000), WAIT_OBJECT_0);
}

TEST(SyncThreadTest, RefusesWhatItCannotStart) {
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SyncThreadTest, LastErrorBelongsToEachThread) {
    SetLastError(ERROR_IO_PENDING);
    std::atomic<DWORD> inThread{0};
    auto body = [&]() -> DWORD {
        inThread = GetLastError(); // a new thread starts clean
        SetLastError(ERROR_OPERATION_ABORTED);
        return 0;
    };
    HANDLE thread = Start(body);
    ASSERT_NE(thread, nullptr);
    JoinAndClose(thread);
    EXPECT_EQ(inThread.load(), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
}

// Waiters race for one auto-reset event: each SetEvent must release exactly one of them. The
// setter waits for each release before the next set, so a set that released two waiters, or none,
// shows in the count.
TEST(SyncRaceTest, AutoResetReleasesExactlyOneWaiterPerSet) {
    constexpr int kWaiters = 6;
    constexpr int kSets = 2000;
    CEventHandle e(false, false);
    CEventHandle stop(true, false);
    std::atomic<int> releases{0};
    auto body = [&]() -> DWORD {
        HANDLE list[] = {stop.get(), e.get()};
        for (;;) {
            const DWORD r = WaitForMultipleObjects(2, list, FALSE, INFINITE);
            if (r != WAIT_OBJECT_0 + 1) {
                return r == WAIT_OBJECT_0 ? 0 : 1;
            }
            releases.fetch_add(1);
        }
    };
    std::vector<HANDLE> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.push_back(Start(body));
        ASSERT_NE(threads.back(), nullptr);
    }
    for (int i = 1; i <= kSets; ++i) {
        ASSERT_TRUE(SetEvent(e.get()));
        ASSERT_TRUE(Eventually([&] { return releases.load() >= i; })) << "set " << i << " lost";
    }
    ASSERT_TRUE(SetEvent(stop.get()));
    ASSERT_EQ(WaitForMultipleObjects(kWaiters, threads.data(), TRUE, 20000), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 0u);
        CloseHandle(t);
    }
    EXPECT_EQ(releases.load(), kSets);
    EXPECT_FALSE(IsSet(e.get()));
}

// Waits for all on two auto-reset events, racing with one another and with waits for any on
// each: every pair of sets is taken whole by one wait for all or piecewise by waits for any, and
// never by a wait for all that leaves a half it also took to someone else.
TEST(SyncRaceTest, ConsumptionIsConservedAcrossWaitAllAndWaitAny) {
    constexpr int kRounds = 1000;
    CEventHandle a(false, false);
    CEventHandle b(false, false);
    CEventHandle stop(true, false);
    std::atomic<int> takenA{0};
    std::atomic<int> takenB{0};
    auto both = [&]() -> DWORD {
        HANDLE pair[] = {a.get(), b.get()};
        while (WaitForSingleObject(stop.get(), 0) == WAIT_TIMEOUT) {
            if (WaitForMultipleObjects(2, pair, TRUE, 5) == WAIT_OBJECT_0) {
                takenA.fetch_add(1);
                takenB.fetch_add(1);
            }
        }
        return 0;
    };
    auto onlyA = [&]() -> DWORD {
        HANDLE list[] = {stop.get(), a.get()};
        while (WaitForMultipleObjects(2, list, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            takenA.fetch_add(1);
        }
        return 0;
    };
    std::vector<HANDLE> threads = {Start(both), Start(both), Start(onlyA)};
    for (HANDLE t : threads) {
        ASSERT_NE(t, nullptr);
    }
    for (int i = 1; i <= kRounds; ++i) {
        ASSERT_TRUE(SetEvent(a.get()));
        ASSERT_TRUE(SetEvent(b.get()));
        // b can only go to a wait for all, which needs an a; an a taken alone strands b until the
        // next round's a comes.
        ASSERT_TRUE(Eventually([&] { return takenA.load() >= i; })) << "round " << i;
        ASSERT_LE(takenB.load(), i);
    }
    ASSERT_TRUE(SetEvent(stop.get()));
    ASSERT_EQ(
        WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 20000),
        WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    // Every a was taken exactly once; b, set once a round, cannot have been taken more often.
    EXPECT_EQ(takenA.load(), kRounds);
    EXPECT_FALSE(IsSet(a.get()));
    EXPECT_LE(takenB.load(), kRounds);
}

TEST(SyncCriticalSectionTest, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs)); // the owner may enter again
    std::atomic<BOOL> otherGot{TRUE};
    std::thread other([&] {
        otherGot = TryEnterCriticalSection(&cs);
        if (otherGot) {
            LeaveCriticalSection(&cs);
        }
    });
    other.join();
    EXPECT_FALSE(otherGot.load());
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);

    // Counted under the lock from several threads: a lost update means no exclusion.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CCriticalSectionLock lock(cs);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&cs);
}

} // namespace
