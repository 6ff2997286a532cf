#include "platform/serial/rfc2217/Rfc2217Connect.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kestrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct SAddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using CAddrList = std::unique_ptr<addrinfo, SAddrInfoFree>;

// getaddrinfo has no time limit of its own, so it runs on a thread that may outlive the caller.
struct SLookup {
    std::mutex cs;
    std::condition_variable done;
    // Set only by the lookup thread, under cs; the caller's wait predicate reads it under the same
    // lock.
    bool finished = false;
    int result = 0;
    CAddrList list;
};

DWORD Lookup(const SRemoteAddress& address, Clock::time_point deadline, CRemoteAttempt* attempt,
             CAddrList& list) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // A numeric address needs no lookup and no thread.
    hints.ai_flags |= AI_NUMERICHOST;
    if (getaddrinfo(address.host.c_str(), address.service.c_str(), &hints, &found) == 0) {
        list.reset(found);
        return ERROR_SUCCESS;
    }
    // Drops the numeric-only flag so that the thread's call may ask the name services.
    hints.ai_flags &= ~AI_NUMERICHOST;
    auto lookup = std::make_shared<SLookup>();
    try {
        // Host, service and hints are captured by value, because the caller may return on timeout
        // or cancel while the thread still runs.
        std::thread([lookup, host = address.host, service = address.service, hints] {
            addrinfo* result = nullptr;
            const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
            std::lock_guard lock(lookup->cs);
            lookup->result = error;
            // On failure the list stays empty, so nothing getaddrinfo left unset is ever freed.
            lookup->list.reset(error == 0 ? result : nullptr);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return ERROR_GEN_FAILURE;
    }
    std::optional<CRemoteAttempt::CWakeUp> wake;
    if (attempt != nullptr) {
        // Taking and releasing cs before notifying means a waiter is either still before its
        // predicate check, where it will see Cancelled true, or already asleep and reached by the
        // notify.
        wake.emplace(attempt, [lookup] {
            { const std::lock_guard lock(lookup->cs); }
            lookup->done.notify_all();
        });
    }
    std::unique_lock lock(lookup->cs);
    const auto cancelled = [attempt] { return attempt != nullptr && attempt->Cancelled(); };
    // At the deadline wait_until returns the predicate's value, so this is false only when the
    // lookup neither finished nor was cancelled.
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished || cancelled(); })) {
        return ERROR_TIMEOUT;
    }
    // A cancel is checked before the result, so it wins even over a lookup that finished in time.
    if (cancelled()) {
        return ERROR_OPERATION_ABORTED;
    }
    if (lookup->result != 0) {
        // EAI_AGAIN is a temporary failure, reported as a timeout rather than as no such host.
        return lookup->result == EAI_AGAIN ? ERROR_TIMEOUT : ERROR_BAD_NET_NAME;
    }
    list = std::move(lookup->list);
    return ERROR_SUCCESS;
}

DWORD ErrorOfConnect(int error) {
    switch (error) {
    case ECONNREFUSED:
        return ERROR_CONNECTION_REFUSED;
    case ENETUNREACH:
        return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return ERROR_HOST_UNREACHABLE;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    default:
        return ERROR_GEN_FAILURE;
    }
}

DWORD ConnectOne(const addrinfo& a, Clock::time_point deadline, const CRemoteAttempt* attempt,
                 CUniqueFd& fd) {
    CUniqueFd s(socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
    if (!s.IsValid()) {
        return ERROR_GEN_FAILURE;
    }
    if (connect(s.Get(), a.ai_addr, a.ai_addrlen) != 0) {
        // On a non-blocking socket, a connect interrupted by a signal goes on in the background,
        // just as with EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            return ErrorOfConnect(errno);
        }
        for (;;) {
            if (attempt != nullptr && attempt->Cancelled()) {
                return ERROR_OPERATION_ABORTED;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return ERROR_TIMEOUT;
            }
            // Poll ignores an entry with descriptor -1, so without an attempt or its eventfd only
            // the socket is watched.
            pollfd p[2] = {{s.Get(), POLLOUT, 0},
                           {attempt != nullptr ? attempt->CancelFd() : -1, POLLIN, 0}};
            // The wait is capped at 1000 ms so that Cancelled is looked at again at least once a
            // second even without an eventfd; for example, 3500 ms left gives a 1000 ms poll.
            const int n = poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (n < 0 && errno != EINTR) {
                return ERROR_GEN_FAILURE;
            }
            // Any event on the socket, writable or an error, ends the wait, and SO_ERROR then
            // tells which. An event on the eventfd alone loops back to the Cancelled check.
            if (n > 0 && p[0].revents != 0) {
                break;
            }
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return ERROR_GEN_FAILURE;
        }
        if (error != 0) {
            return ErrorOfConnect(error);
        }
    }
    // Line changes and single typed bytes go out at once rather than waiting to be batched.
    const int one = 1;
    setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = std::move(s);
    return ERROR_SUCCESS;
}

} // namespace

bool IsRemotePortName(const std::string& portName) {
    return portName.rfind(kRemotePortPrefix, 0) == 0;
}

bool ParseRemotePortName(const std::string& portName, SRemoteAddress& address) {
    if (!IsRemotePortName(portName)) {
        return false;
    }
    const std::string rest = portName.substr(std::strlen(kRemotePortPrefix));
    const std::size_t colon = rest.rfind(':');
    // The last colon splits off the port, so "[::1]:4000" gives host "[::1]" and port "4000". A
    // colon at 0 means an empty host.
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string host = rest.substr(0, colon);
    const std::string service = rest.substr(colon + 1);
    if (host.front() == '[') {
        // A size under 3 rejects "[]" and "[" as well as an unclosed bracket.
        if (host.size() < 3 || host.back() != ']') {
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of(":[]/ ") != std::string::npos) {
        return false;
    }
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(service.data(), service.data() + service.size(), port);
    // A leading '0' rejects padded forms such as "0800".
    if (service.empty() || ec != std::errc() || end != service.data() + service.size() ||
        port == 0 || port > 65535 || service.front() == '0') {
        return false;
    }
    address.host = host;
    address.service = service;
    return true;
}

DWORD ConnectRemote(const SRemoteAddress& address, Clock::time_point deadline, CUniqueFd& fd,
                    CRemoteAttempt* attempt) {
    CAddrList list;
    if (const DWORD error = Lookup(address, deadline, attempt, list)) {
        return error;
    }
    // Stays the result when the lookup gave an empty list.
    DWORD error = ERROR_BAD_NET_NAME;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        error = ConnectOne(*a, deadline, attempt, fd);
        // Refused or unreachable moves on to the next address, so the last address's error is
        // returned when none connects.
        if (error == ERROR_SUCCESS || error == ERROR_TIMEOUT || error == ERROR_OPERATION_ABORTED) {
            return error;
        }
    }
    return error;
}

// ---- CRemoteAttempt ----------------------------------------------------------------------------

CRemoteAttempt::CRemoteAttempt(Clock::time_point deadline)
    : m_deadline(deadline), m_hCancel(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CRemoteAttempt::Cancel() {
    std::lock_guard lock(m_cs);
    // Only the first call signals and wakes. The lock keeps a CWakeUp from being made or destroyed
    // while the map is walked.
    if (m_bCancelled.exchange(true)) {
        return;
    }
    if (m_hCancel.IsValid()) {
        const std::uint64_t one = 1;
        // Cannot fail short of a full counter, which one write never reaches.
        [[maybe_unused]] const ssize_t n = write(m_hCancel.Get(), &one, sizeof one);
    }
    // The flag is already set, so each woken wait sees Cancelled true.
    for (const auto& [id, wake] : m_wakeUps) {
        wake();
    }
}

} // namespace kestrel::platform
