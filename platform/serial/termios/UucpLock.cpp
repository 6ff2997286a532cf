#include "platform/serial/termios/UucpLock.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace kestrel::platform {
namespace {

// /var/lock is usually a link to /run/lock; both are listed for systems where it is not. The
// remaining ones are where older UUCP-style tools and Qt put their locks. /tmp is left out on
// purpose: a lock there is private to whoever chose it and would make a stale file in a
// world-writable place block a port.
const char* const g_lockDirectories[] = {
    "/run/lock",  "/var/lock", "/var/lock/lockdev", "/var/spool/locks", "/var/spool/uucp",
    "/etc/locks", nullptr};

constexpr std::int32_t kPidMaxLimit = 4 * 1024 * 1024;

std::string BaseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

bool IsAsciiLockByte(unsigned char c) {
    return std::isdigit(c) != 0 || c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

} // namespace

const char* const* UucpLockDirectories() {
    return g_lockDirectories;
}

pid_t ReadUucpLockPid(const std::string& lockPath) {
    const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    // Only the first line matters; Qt's form carries the application and host after it.
    char text[64];
    ssize_t n;
    do {
        n = read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) {
        return -1;
    }
    // The binary form is a native 4-byte pid. No pid reaches PID_MAX_LIMIT (2^22), so its high
    // byte is zero: a 4-byte file made only of digits, blanks and line ends is the text form, and
    // four other bytes that do not make a possible pid are no lock at all.
    if (n == 4) {
        bool ascii = true;
        for (ssize_t i = 0; i < n; ++i) {
            ascii = ascii && IsAsciiLockByte(static_cast<unsigned char>(text[i]));
        }
        if (!ascii) {
            std::int32_t pid;
            std::memcpy(&pid, text, sizeof pid);
            return pid > 0 && pid <= kPidMaxLimit ? static_cast<pid_t>(pid) : -1;
        }
    }
    text[n] = '\0';
    const char* p = text;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    long pid = 0;
    bool any = false;
    while (std::isdigit(static_cast<unsigned char>(*p)) != 0 && pid < 0x7FFFFFFF / 10) {
        pid = pid * 10 + (*p++ - '0');
        any = true;
    }
    return any && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

bool IsUucpLockHeld(const std::string& deviceBaseName) {
    if (deviceBaseName.empty() || deviceBaseName.find('/') != std::string::npos) {
        return false;
    }
    for (const char* const* dir = g_lockDirectories; *dir != nullptr; ++dir) {
        const pid_t pid = ReadUucpLockPid(std::string(*dir) + "/LCK.." + deviceBaseName);
        if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> UucpLockNamesOf(const std::string& path) {
    std::vector<std::string> names;
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (resolved) {
        names.push_back(BaseName(resolved.get()));
    }
    const std::string listed = BaseName(path);
    if (names.empty() || names.front() != listed) {
        names.push_back(listed);
    }
    return names;
}

bool IsUucpLockHeldForPath(const std::string& path) {
    for (const std::string& name : UucpLockNamesOf(path)) {
        if (IsUucpLockHeld(name)) {
            return true;
        }
    }
    return false;
}

} // namespace kestrel::platform
