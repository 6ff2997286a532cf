#pragma once
// Names and connections of remote ports: "rfc2217://host:port" (an IPv6 host in brackets), and
// the attempt that a Connect of one makes.
//
// Owns nothing beyond the descriptor it hands back. Threads: any. Failures: values; a name
// lookup that outlives the time limit (or is cancelled) is left to finish on a thread of its own,
// which frees what it used when it ends.

#include "platform/base/Posix.h"
#include "platform/base/Types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kestrel::platform {

inline constexpr char kRemotePortPrefix[] = "rfc2217://";

// True for a name of the remote-port form, well-formed or not.
bool IsRemotePortName(const std::string& portName);

struct SRemoteAddress {
    std::string host;
    std::string service; // the port number, as digits
};
// False unless the name is "rfc2217://" followed by a host and ":" and a port number 1..65535.
bool ParseRemotePortName(const std::string& portName, SRemoteAddress& address);

// One Connect of a remote port as the thread that makes it sees it: a deadline that the open and
// every SetState on that thread keep to (the connection, the negotiation, a busy server's text
// and each setting's answer share it), and a cancel that another thread pulls to end those waits
// at once. A thread takes part while a CScope naming the attempt lives on it.
//
// Owns an eventfd that polls readable once cancelled, and the wake-ups that waits under way have
// registered. Threads: any; Cancel may come before, during or after the waits, and a wait looks
// at Cancelled under the lock its wake-up takes, so that no cancel slips between the look and the
// wait. Failures: a wait ended by Cancel fails with ERROR_OPERATION_ABORTED. Without a descriptor
// to spare for the eventfd, a poll is ended by its deadline rather than at once.
class CRemoteAttempt {
public:
    using Clock = std::chrono::steady_clock;

    explicit CRemoteAttempt(Clock::time_point deadline);
    CRemoteAttempt(const CRemoteAttempt&) = delete;
    CRemoteAttempt& operator=(const CRemoteAttempt&) = delete;

    Clock::time_point Deadline() const { return m_deadline; }
    // Any thread, any number of times: every wait of the attempt ends now, and every later one
    // at once.
    void Cancel();
    bool Cancelled() const;
    // Polls readable once cancelled; -1 when no eventfd could be made.
    int CancelFd() const { return m_hCancel.Get(); }

    // While it lives, Cancel calls the wake-up it was made with, on the cancelling thread with the
    // attempt's own lock held: so a wake-up may take only locks that are never held while a
    // CWakeUp is made or destroyed.
    class CWakeUp {
    public:
        CWakeUp() = default;
        CWakeUp(CRemoteAttempt* attempt, std::function<void()> wake);
        ~CWakeUp();
        CWakeUp(const CWakeUp&) = delete;
        CWakeUp& operator=(const CWakeUp&) = delete;

    private:
        CRemoteAttempt* m_pAttempt = nullptr;
        std::uint64_t m_nId = 0;
    };

    // Makes an attempt the calling thread's own for the life of the scope (null: none).
    class CScope {
    public:
        explicit CScope(CRemoteAttempt* attempt);
        ~CScope();
        CScope(const CScope&) = delete;
        CScope& operator=(const CScope&) = delete;

    private:
        CRemoteAttempt* m_pPrevious;
    };
    // The calling thread's attempt, or null.
    static CRemoteAttempt* Current();

private:
    const Clock::time_point m_deadline;
    CUniqueFd m_hCancel;
    // Read without the lock, so that a wait may look at it under its own lock while Cancel holds
    // this one and takes that lock for its wake-up; set before the wake-ups run.
    std::atomic<bool> m_bCancelled{false};
    std::mutex m_cs; // the wake-ups
    std::uint64_t m_nNextId = 1;
    std::map<std::uint64_t, std::function<void()>> m_wakeUps;
};

// Looks the host up and connects to the first address that answers, all before the deadline.
// ERROR_SUCCESS with a connected, non-blocking, close-on-exec TCP socket in fd; otherwise
// ERROR_BAD_NET_NAME (no such host), ERROR_CONNECTION_REFUSED, ERROR_NETWORK_UNREACHABLE,
// ERROR_HOST_UNREACHABLE, ERROR_TIMEOUT (the deadline passed) or ERROR_OPERATION_ABORTED
// (`attempt`, when given, was cancelled).
DWORD ConnectRemote(const SRemoteAddress& address, std::chrono::steady_clock::time_point deadline,
                    CUniqueFd& fd, CRemoteAttempt* attempt = nullptr);

} // namespace kestrel::platform
