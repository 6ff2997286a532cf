#include "platform/ports/PortWatch.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

#ifdef KESTREL_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace kestrel::platform {

namespace {

// Entries made, removed, renamed, or with changed permissions (udev, or an administrator, gives a
// new node its group and mode after the kernel made it).
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

} // namespace

CPortWatch::CPortWatch(const PortFolders& folders) : m_folders(folders) {
    const bool systemFolders = folders.sysfsRoot == "/sys" && folders.devDir == "/dev";
    if (systemFolders && UdevRuns() && StartUdev()) {
        m_method = Method::Udev;
    } else if (StartInotify()) {
        m_method = Method::Inotify;
    }
}

CPortWatch::~CPortWatch() {
#ifdef KESTREL_HAVE_LIBUDEV
    if (m_pMonitor != nullptr) {
        udev_monitor_unref(m_pMonitor);
    }
    if (m_pUdev != nullptr) {
        udev_unref(m_pUdev);
    }
#endif
}

bool CPortWatch::UdevRuns() {
    // What libudev itself checks: udevd creates its control socket at start-up.
    return access("/run/udev/control", F_OK) == 0;
}

const char* CPortWatch::MethodName(Method method) {
    switch (method) {
    case Method::Udev:
        return "udev";
    case Method::Inotify:
        return "inotify";
    case Method::Timer:
        break;
    }
    return "timer";
}

int CPortWatch::Fd() const {
#ifdef KESTREL_HAVE_LIBUDEV
    if (m_pMonitor != nullptr) {
        return udev_monitor_get_fd(m_pMonitor);
    }
#endif
    return m_inotify.Get();
}

bool CPortWatch::StartUdev() {
#ifdef KESTREL_HAVE_LIBUDEV
    m_pUdev = udev_new();
    if (m_pUdev == nullptr) {
        return false;
    }
    m_pMonitor = udev_monitor_new_from_netlink(m_pUdev, "udev");
    if (m_pMonitor != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(m_pMonitor, "tty", nullptr) >= 0 &&
        udev_monitor_enable_receiving(m_pMonitor) >= 0) {
        return true;
    }
    if (m_pMonitor != nullptr) {
        udev_monitor_unref(m_pMonitor);
        m_pMonitor = nullptr;
    }
    udev_unref(m_pUdev);
    m_pUdev = nullptr;
#endif
    return false;
}

bool CPortWatch::StartInotify() {
    m_inotify = CUniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!m_inotify.IsValid()) {
        return false;
    }
    m_devWatch = inotify_add_watch(m_inotify.Get(), m_folders.devDir.c_str(), kFolderEvents);
    if (m_devWatch < 0) {
        m_inotify.Reset();
        return false;
    }
    WatchAliasFolders();
    return true;
}

void CPortWatch::WatchAliasFolders() {
    // The alias folders come and go with the first and last adapter; adding a watch that exists
    // already only returns its number again.
    for (const char* folder : {"/serial", "/serial/by-id", "/serial/by-path"}) {
        const std::string path = m_folders.devDir + folder;
        if (inotify_add_watch(m_inotify.Get(), path.c_str(), kFolderEvents) < 0 &&
            errno != ENOENT && errno != ENOTDIR) {
            break;
        }
    }
}

bool CPortWatch::Drain() {
    bool relevant = false;
#ifdef KESTREL_HAVE_LIBUDEV
    if (m_pMonitor != nullptr) {
        // The monitor's socket does not block: receive returns null once it is empty.
        while (udev_device* device = udev_monitor_receive_device(m_pMonitor)) {
            const char* action = udev_device_get_action(device);
            if (action != nullptr &&
                (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0 ||
                 std::strcmp(action, "change") == 0)) {
                relevant = true;
            }
            udev_device_unref(device);
        }
        return relevant;
    }
#endif
    if (!m_inotify.IsValid()) {
        return false;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = RetryEintr([&] { return read(m_inotify.Get(), buffer, sizeof buffer); });
        if (n <= 0) {
            break;
        }
        // Any change of the device folder may be a port: the folder holds few other entries that
        // change, and a needless rescan costs well under a millisecond.
        relevant = true;
    }
    if (relevant) {
        WatchAliasFolders();
    }
    return relevant;
}

} // namespace kestrel::platform
