#pragma once
// Writing a whole buffer to a descriptor that may be non-blocking: short writes are continued,
// EINTR retried, and a full descriptor waited on.
//
// Threads: any. Failures: false on a write error other than EAGAIN, with errno kept.

#include "platform/base/Posix.h"

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

namespace kestrel::test {

inline bool WriteAll(int fd, const void* data, std::size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (count > 0) {
        const ssize_t done =
            kestrel::platform::RetryEintr([&] { return ::write(fd, bytes, count); });
        if (done < 0) {
            if (errno != EAGAIN) {
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            kestrel::platform::RetryEintr([&] { return ::poll(&p, 1, 100); });
            continue;
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace kestrel::test
