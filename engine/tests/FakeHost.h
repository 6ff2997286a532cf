/*
 * Keeps message boxes, debug lines and profile integers in memory behind one mutex, so tests can
 * read what the engine reported from any thread. Work posted through PostToUiThread waits in a
 * queue until a test calls RunPosted or PumpUntil, and then runs on the calling thread. A
 * condition variable wakes a waiting PumpUntil when new work is posted. CFakeViewSite counts each
 * view call, keeps its arguments, and can run a test-supplied hook when the settings selection
 * changes.
 */
#pragma once
// In-memory stand-ins for the window side, for engine tests. The thread that constructs
// CFakeHost is the user-interface thread; posted work runs only when a test pumps it.

#include "engine/Host.h"
#include "engine/ViewSite.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CFakeHost : public CKestrelHost {
public:
    // The constructing thread's id is fixed here, and IsUiThread compares every later caller
    // against it.
    CFakeHost() : m_uiThread(std::this_thread::get_id()) {}

    void ShowMessageBox(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_boxes.push_back(text);
    }
    void DebugOutput(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_debug.push_back(text);
    }
    void PostToUiThread(std::function<void()> fn) override {
        {
            std::lock_guard lock(m_mutex);
            m_posted.push_back(std::move(fn));
        }
        // Notifies after the lock is released, so a PumpUntil waiting on m_cv can take the mutex
        // at once and see the new work.
        m_cv.notify_all();
    }
    bool IsUiThread() const override { return std::this_thread::get_id() == m_uiThread; }
    int GetProfileInt(const std::string& section, const std::string& key, int def) override {
        std::lock_guard lock(m_mutex);
        auto it = m_profile.find({section, key});
        return it == m_profile.end() ? def : it->second;
    }
    void WriteProfileInt(const std::string& section, const std::string& key, int value) override {
        std::lock_guard lock(m_mutex);
        m_profile[{section, key}] = value;
    }

    // Runs posted work on the calling thread until pred() holds or the time-out passes; pred is
    // checked after each piece of work and whenever new work arrives. Returns pred().
    bool PumpUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The deadline is fixed once, so time spent running posted work counts against the
        // time-out.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            RunPosted();
            if (pred()) {
                return true;
            }
            std::unique_lock lock(m_mutex);
            // Waits at most 5 ms at a time, so pred is rechecked even when nothing is posted,
            // since it may depend on other threads. Waking with work queued goes straight back to
            // RunPosted.
            if (m_cv.wait_until(lock,
                                std::min(deadline, std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(5)),
                                [&] { return !m_posted.empty(); })) {
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                // The lock must be dropped first, because RunPosted takes the same non-recursive
                // mutex.
                lock.unlock();
                // One last run means work posted just before the deadline still counts toward
                // pred.
                RunPosted();
                return pred();
            }
        }
    }
    // Runs whatever has been posted so far.
    void RunPosted() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(m_mutex);
                if (m_posted.empty()) {
                    return;
                }
                // Takes one function at a time and calls it outside the lock. A function can
                // therefore post more work without deadlock, and the loop runs that work too
                // before returning.
                fn = std::move(m_posted.front());
                m_posted.pop_front();
            }
            fn();
        }
    }

    // The first line of each box: the message's own text, before the port's details.
    std::vector<std::string> BoxTitles() {
        std::vector<std::string> titles;
        for (const std::string& box : Boxes()) {
            // With no newline, find returns npos and substr keeps the whole text. For example,
            // "A\nB" gives "A", and "A" gives "A".
            titles.push_back(box.substr(0, box.find('\n')));
        }
        return titles;
    }

    // Returns a copy taken under the lock, so callers never read the vector while another thread
    // appends.
    std::vector<std::string> Boxes() {
        std::lock_guard lock(m_mutex);
        return m_boxes;
    }
    std::vector<std::string> Debug() {
        std::lock_guard lock(m_mutex);
        return m_debug;
    }
    void SetProfileInt(const std::string& section, const std::string& key, int value) {
        WriteProfileInt(section, key, value);
    }
    bool HasProfileKey(const std::string& section, const std::string& key) {
        std::lock_guard lock(m_mutex);
        return m_profile.count({section, key}) != 0;
    }

private:
    const std::thread::id m_uiThread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_posted;
    std::vector<std::string> m_boxes;
    std::vector<std::string> m_debug;
    // Keyed by the (section, key) pair; a pair never written makes GetProfileInt return the
    // caller's default.
    std::map<std::pair<std::string, std::string>, int> m_profile;
};

// Records what the engine asks of a port window. User-interface thread only.
class CFakeViewSite : public CKestrelViewSite {
public:
    void ClearList() override { ++m_nClearList; }
    void SelectNoLink() override { ++m_nSelectNoLink; }
    void SetModemStatusChecks(DWORD modemStatus) override { m_modemChecks.push_back(modemStatus); }
    // Counts first, then runs the hook if one is set; an empty m_onSelchange only counts.
    void OnSelchangeSettings() override {
        ++m_nSelchange;
        if (m_onSelchange) {
            m_onSelchange();
        }
    }
    void OnPortDisconnected() override { ++m_nDisconnected; }
    void OnForwardingDiscarded(std::uint64_t nTotal, const std::string& target) override {
        m_discarded.emplace_back(nTotal, target);
    }

    int m_nClearList = 0;
    int m_nSelectNoLink = 0;
    int m_nSelchange = 0;
    int m_nDisconnected = 0;
    std::vector<DWORD> m_modemChecks;
    std::vector<std::pair<std::uint64_t, std::string>> m_discarded;
    std::function<void()> m_onSelchange;
};
