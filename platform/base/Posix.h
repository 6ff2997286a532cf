#pragma once
// Small POSIX helpers of the serial backend: an owned file descriptor and the one place where
// interrupted system calls are retried.
//
// CUniqueFd owns one descriptor and closes it when destroyed or reset; it is not shared between
// threads while being reset. RetryEintr may be called from any thread.

#include <cerrno>
#include <utility>

namespace kestrel::platform {

// Repeats a system call for as long as it fails with EINTR; returns its final result, with errno
// left as the call set it.
template <class Call> auto RetryEintr(Call call) {
    auto result = call();
    while (result == -1 && errno == EINTR) {
        result = call();
    }
    return result;
}

class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) : m_fd(fd) {}
    ~CUniqueFd() { Reset(); }
    CUniqueFd(CUniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    int Release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor held (errors of close are of no use here: the descriptor is gone
    // either way on Linux, and retrying could close a descriptor another thread just opened).
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

} // namespace kestrel::platform
