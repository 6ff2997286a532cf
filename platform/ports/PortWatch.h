#pragma once
// Tells the port list when the system's serial ports may have changed, without opening any
// device. Where udevd runs, a libudev monitor of the "tty" subsystem reports adds and removes
// after udev's rules have run, so the node's permissions and its serial/by-id links are in place
// by then. Where it does not (containers, CI), the device folder is watched with inotify: devtmpfs
// makes and removes the nodes itself, so a plugged adapter's node shows there even without udev.
// sysfs reports nothing to inotify, so the caller rescans it on every report and also on a slow
// timer, which catches whatever no report covered.
//
// Owns: the monitor's or inotify's descriptor. Threads: one thread at a time (the user-interface
// thread in the program). Failures: a watch that cannot be set leaves Fd() at -1 and Method() at
// "timer": the caller's timer alone then finds changes.

#include "platform/ports/PortList.h"
#include "platform/base/Posix.h"

#include <string>

struct udev;
struct udev_monitor;

namespace kestrel::platform {

class CPortWatch {
public:
    enum class Method { Udev, Inotify, Timer };

    // Uses the udev monitor when udevd runs and the folders are the system's own; inotify on the
    // device folder (and its serial/by-id and serial/by-path folders) otherwise.
    explicit CPortWatch(const PortFolders& folders);
    ~CPortWatch();
    CPortWatch(const CPortWatch&) = delete;
    CPortWatch& operator=(const CPortWatch&) = delete;

    // Readable when a report waits; -1 when nothing is watched.
    int Fd() const;
    Method GetMethod() const { return m_method; }
    static const char* MethodName(Method method);

    // Reads every waiting report without blocking; true when any could concern a serial port.
    bool Drain();

    // True when udevd runs on this system (its control socket exists).
    static bool UdevRuns();

private:
    bool StartUdev();
    bool StartInotify();
    void WatchAliasFolders();

    PortFolders m_folders;
    Method m_method = Method::Timer;
    CUniqueFd m_inotify;
    int m_devWatch = -1;
    struct udev* m_pUdev = nullptr;
    struct udev_monitor* m_pMonitor = nullptr;
};

} // namespace kestrel::platform
