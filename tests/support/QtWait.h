#pragma once
// Waiting on a condition in the user-interface tests: the same wait as Wait.h, running the Qt
// event loop between checks so that timers, posted work and repaints go on meanwhile.
//
// Threads: the user-interface thread. Failures: false when the limit passed first.

#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>

namespace kestrel::test {

template <class Condition> bool WaitProcessingEvents(Condition&& condition, int timeoutMs = 10000) {
    return WaitUntil(condition, std::chrono::milliseconds(timeoutMs),
                     [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
}

} // namespace kestrel::test
