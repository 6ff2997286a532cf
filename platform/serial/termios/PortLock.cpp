#include "platform/serial/termios/PortLock.h"

#include "platform/serial/termios/UucpLock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace kestrel::platform {
namespace {

struct COpenDevices {
    std::mutex mutex;
    std::set<dev_t> devices;
};

COpenDevices& OpenDevices() {
    static COpenDevices* devices = new COpenDevices; // outlives every static destructor
    return *devices;
}

DWORD ErrorOfOpen(int error) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBUSY:
    case EWOULDBLOCK:
        return ERROR_SHARING_VIOLATION;
    case EISDIR:
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

bool IsAlive(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Unix98 pty slaves (/dev/pts/N) use majors 136 to 143, the legacy BSD slaves major 3.
bool IsPtySlave(dev_t device) {
    const unsigned int m = major(device);
    return (m >= 136 && m <= 143) || m == 3;
}

// Whether the tty is already in exclusive mode (someone else's TIOCEXCL). A kernel without
// TIOCGEXCL cannot tell, and then only the open's own EBUSY shows the hold.
bool IsHeldExclusive(int fd) {
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

} // namespace

std::string UucpLockNameOf(const std::string& canonicalPath) {
    return canonicalPath.substr(canonicalPath.rfind('/') + 1);
}

DWORD CPortLock::Acquire(const std::string& path) {
    Release();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return ErrorOfOpen(errno);
    }
    if (!S_ISCHR(st.st_mode)) {
        return ERROR_NOT_SUPPORTED;
    }
    {
        COpenDevices& open = OpenDevices();
        std::lock_guard lock(open.mutex);
        if (!open.devices.insert(st.st_rdev).second) {
            return ERROR_SHARING_VIOLATION;
        }
    }
    m_device = st.st_rdev;
    m_bRegistered = true;
    m_bPty = IsPtySlave(st.st_rdev);

    // The ports bar greys a port locked under either name, so opening it must fail alike; the
    // lock made here carries the device's own name.
    const std::vector<std::string> lockNames = UucpLockNamesOf(path);
    DWORD error =
        IsUucpLockHeldForPath(path) ? ERROR_SHARING_VIOLATION : CreateUucpLock(lockNames.front());
    if (error == ERROR_SUCCESS) {
        m_fd.Reset(RetryEintr(
            [&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
        if (!m_fd.IsValid()) {
            error = ErrorOfOpen(errno);
        } else if (!isatty(m_fd.Get())) {
            error = ERROR_NOT_SUPPORTED;
        } else if (RetryEintr([&] { return flock(m_fd.Get(), LOCK_EX | LOCK_NB); }) != 0) {
            error = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ERROR_GEN_FAILURE;
        } else if (IsHeldExclusive(m_fd.Get())) {
            // Root passes another program's TIOCEXCL; that program still counts on it.
            error = ERROR_SHARING_VIOLATION;
        } else if (ioctl(m_fd.Get(), TIOCEXCL) == 0) {
            m_bExclusiveSet = true;
        } else if (errno != ENOTTY && errno != EINVAL) {
            error = ERROR_GEN_FAILURE;
        }
    }
    if (error != ERROR_SUCCESS) {
        Release();
    }
    return error;
}

DWORD CPortLock::CreateUucpLock(const std::string& name) {
    const char* dir = nullptr;
    for (const char* const* d = UucpLockDirectories(); *d != nullptr && dir == nullptr; ++d) {
        struct stat st {};
        if (stat(*d, &st) == 0 && S_ISDIR(st.st_mode)) {
            dir = *d;
        }
    }
    // Without a writable lock directory the other means still keep the port exclusive.
    if (dir == nullptr || access(dir, W_OK) != 0) {
        return ERROR_SUCCESS;
    }
    static std::atomic<unsigned> g_serial{0};
    const std::string lockPath = std::string(dir) + "/LCK.." + name;
    const std::string tempPath = std::string(dir) + "/LTMP.kestrel." + std::to_string(getpid()) +
                                 "." + std::to_string(g_serial++);
    CUniqueFd temp(RetryEintr(
        [&] { return open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }));
    if (!temp.IsValid()) {
        return ERROR_SUCCESS;
    }
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const bool written =
        RetryEintr([&] { return write(temp.Get(), text, static_cast<size_t>(length)); }) == length;
    fchmod(temp.Get(), 0644); // the umask must not hide the pid from other users
    temp.Reset();
    if (!written) {
        unlink(tempPath.c_str());
        return ERROR_SUCCESS;
    }
    // link() is atomic: of two programs racing for the same port exactly one gets the name.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0;; ++attempt) {
        if (link(tempPath.c_str(), lockPath.c_str()) == 0) {
            m_lockPath = lockPath;
            break;
        }
        if (errno != EEXIST) {
            break; // no lock file then; flock and TIOCEXCL still keep the port exclusive
        }
        if (IsAlive(ReadUucpLockPid(lockPath))) {
            error = ERROR_SHARING_VIOLATION;
            break;
        }
        // A stale lock that this user may not remove (another user's file in the sticky lock
        // directory) blocks nothing either.
        if (attempt > 0) {
            break;
        }
        unlink(lockPath.c_str()); // stale: its process is gone
    }
    unlink(tempPath.c_str());
    return error;
}

void CPortLock::Release() {
    // The lock file and the registration go before the descriptor: once it is closed the device
    // number is free (a new pseudo-terminal or a re-plugged adapter takes it at once), and a
    // lock left a moment longer would make that new device look busy to whoever opens it.
    if (!m_lockPath.empty()) {
        if (ReadUucpLockPid(m_lockPath) == getpid()) {
            unlink(m_lockPath.c_str());
        }
        m_lockPath.clear();
    }
    if (m_bRegistered) {
        COpenDevices& open = OpenDevices();
        std::lock_guard lock(open.mutex);
        open.devices.erase(m_device);
        m_bRegistered = false;
    }
    if (m_fd.IsValid()) {
        // Only a mode this object set is cleared: it may be another program's hold.
        if (m_bExclusiveSet) {
            ioctl(m_fd.Get(), TIOCNXCL);
        }
        m_bExclusiveSet = false;
        flock(m_fd.Get(), LOCK_UN);
        m_fd.Reset();
    }
}

} // namespace kestrel::platform
