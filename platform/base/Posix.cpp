/*
 * Reset closes any descriptor held before taking the new one.
 */
#include "platform/base/Posix.h"

#include <unistd.h>

namespace kestrel::platform {

void CUniqueFd::Reset(int fd) {
    if (m_fd >= 0) {
        close(m_fd);
    }
    m_fd = fd;
}

} // namespace kestrel::platform
