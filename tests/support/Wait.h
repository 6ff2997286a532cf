#pragma once
// Waiting on a condition in tests and benchmarks: poll until it holds or a generous limit passes.
// A wait never stands in for a condition: a test that needs time to pass waits for what the time
// brings.
//
// Threads: any. Failures: false when the limit passed with the condition still false.

#include <chrono>
#include <thread>

namespace kestrel::test {

// Checks condition(), and between checks calls idle() (a short sleep, or a pass of an event
// loop), until it holds or `limit` has passed; then checks it once more.
template <class Condition, class Idle>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit, Idle&& idle) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return static_cast<bool>(condition());
        }
        idle();
    }
    return true;
}

// The same, sleeping 200 microseconds between checks. Limits are generous: machines running
// sanitizer builds beside other work are slow.
template <class Condition>
bool WaitUntil(Condition&& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    return WaitUntil(condition, limit,
                     [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
}

} // namespace kestrel::test
