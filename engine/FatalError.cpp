#include "engine/Host.h"
#include "engine/KestrelDoc.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr int kFatalExitStatus = 4;

struct CFatalState {
    std::mutex m_cs;
    bool m_bClaimed = false;    // the first fatal error has been raised
    bool m_bFromWorker = false; // ... by a worker, so the user-interface thread must show it
    bool m_bShowing = false;    // its box is up on the user-interface thread
    std::string m_text;
};

CFatalState& FatalState() {
    // Never destroyed: a worker may fail while static destructors run.
    static CFatalState* state = new CFatalState;
    return *state;
}

[[noreturn]] void BlockForever() {
    // A failed worker must not go on (its caller expects no return), nor release the locks it
    // holds while the box is up; the process ends under it.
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

// User-interface thread.
[[noreturn]] void ShowAndExit(const std::string& text) {
    if (g_pHost != nullptr) {
        g_pHost->MessageBox(text);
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
        BlockForever();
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
    ShowAndExit(shown);
}
