#include "engine/Host.h"
#include "engine/KestrelDoc.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr int kFatalExitStatus = 4;

// How long the user-interface thread may take to pick up a worker's fatal error, and then, while
// its box is up, to run a piece of posted work. Longer means the thread is stuck, most likely on a
// lock that a failed worker holds.
constexpr auto kHandOverLimit = std::chrono::seconds(3);
// How often the failed worker checks on the box's event loop.
constexpr auto kBeatInterval = std::chrono::milliseconds(500);

struct CFatalState {
    std::mutex m_cs;
    std::condition_variable m_cv;
    bool m_bClaimed = false;    // the first fatal error has been raised
    bool m_bFromWorker = false; // ... by a worker, so the user-interface thread must show it
    bool m_bShowing = false;    // its box is up on the user-interface thread
    std::uint64_t m_nBeats = 0; // posted checks that the user-interface thread has run
    std::string m_text;
};

CFatalState& FatalState() {
    // Never destroyed: a worker may fail while static destructors run.
    static CFatalState* state = new CFatalState;
    return *state;
}

[[noreturn]] void BlockForever() {
    // A failed worker must not go on (its caller expects no return); the process ends under it.
    std::mutex cs;
    std::condition_variable never;
    std::unique_lock lock(cs);
    for (;;) {
        never.wait(lock);
    }
}

[[noreturn]] void ExitFatal() {
    // _exit, not exit: running static destructors under workers that still run could crash and
    // lose the status.
    std::fflush(nullptr);
    _exit(kFatalExitStatus);
}

// The failed worker that raised the first fatal error stays until the process ends, because it
// may hold locks (g_linkLock, a write list) that it cannot give back: its callers' frames own
// them. If the user-interface thread then waits for one of them, it neither picks the error up
// nor gets back to the box, and only this thread can still end the process. It does so, with
// the message on stderr, when the error is not picked up in time or when the box's event loop
// stops running posted work.
[[noreturn]] void GuardUntilExit(CFatalState& state, std::unique_lock<std::mutex>& lock) {
    const auto exitUnshown = [&state]() {
        std::fprintf(stderr, "%s\n", state.m_text.c_str());
        ExitFatal();
    };
    if (!state.m_cv.wait_for(lock, kHandOverLimit, [&state] { return state.m_bShowing; })) {
        exitUnshown();
    }
    for (;;) {
        const std::uint64_t seen = state.m_nBeats;
        lock.unlock();
        g_pHost->PostToUiThread([] {
            CFatalState& s = FatalState();
            {
                std::lock_guard beat(s.m_cs);
                ++s.m_nBeats;
            }
            s.m_cv.notify_all();
        });
        lock.lock();
        if (!state.m_cv.wait_for(lock, kHandOverLimit,
                                 [&state, seen] { return state.m_nBeats != seen; })) {
            exitUnshown();
        }
        // The box is answering; look again after a while. Nothing else wakes this wait.
        state.m_cv.wait_for(lock, kBeatInterval, [] { return false; });
    }
}

// User-interface thread.
[[noreturn]] void ShowAndExit(const std::string& text) {
    if (g_pHost != nullptr) {
        g_pHost->ShowMessageBox(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    ExitFatal();
}

bool OnUiThread() {
    return g_pHost == nullptr || g_pHost->IsUiThread();
}

} // namespace

void CKestrelDoc::FatalError(const char* text) {
    CFatalState& state = FatalState();
    const bool ui = OnUiThread();
    std::unique_lock lock(state.m_cs);
    if (!state.m_bClaimed) {
        state.m_bClaimed = true;
        state.m_bFromWorker = !ui;
        state.m_text = text != nullptr ? text : "";
        if (ui) {
            state.m_bShowing = true;
            const std::string shown = state.m_text;
            lock.unlock();
            ShowAndExit(shown);
        }
        lock.unlock();
        g_pHost->PostToUiThread([] { CKestrelDoc::RunPendingFatalError(); });
        lock.lock();
        GuardUntilExit(state, lock);
    }
    if (!ui) {
        BlockForever();
    }
    // The user-interface thread failing after another thread: the first message is the one shown.
    if (state.m_bShowing) {
        // Re-entered from inside the first box's event loop: that box already tells the user.
        lock.unlock();
        ExitFatal();
    }
    state.m_bShowing = true;
    const std::string shown = state.m_text;
    lock.unlock();
    state.m_cv.notify_all();
    ShowAndExit(shown);
}

void CKestrelDoc::RunPendingFatalError() {
    if (!OnUiThread()) {
        return;
    }
    CFatalState& state = FatalState();
    std::unique_lock lock(state.m_cs);
    if (!state.m_bClaimed || !state.m_bFromWorker || state.m_bShowing) {
        return;
    }
    state.m_bShowing = true;
    const std::string shown = state.m_text;
    lock.unlock();
    state.m_cv.notify_all();
    ShowAndExit(shown);
}
