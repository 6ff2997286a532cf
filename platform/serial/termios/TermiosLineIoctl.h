#pragma once
// The ioctls of a terminal's modem lines and break, in one place: TIOCMGET, TIOCMBIS and TIOCMBIC
// on the TIOCM_ word, TIOCSBRK and TIOCCBRK. A pseudo-terminal has no modem lines and ignores a
// break, so a test can stand in for a UART here: it sees every such call the terminal backend
// makes, in order, and answers them as a device with lines would.
//
// Owns: the stand-in a test installs (none by default: every call goes to the device).
// Threads: any. The stand-in may be called from several threads at once, with the backend's
// state lock held, and must not call back into the serial services.
// Failures: as ioctl: 0, or -1 with errno set.

#include <functional>

namespace kestrel::platform {

// ioctl(fd, request, bits) for the TIOCM requests; ioctl(fd, request) for the break requests
// (bits unused, may be null). Interrupted calls are repeated.
int LineIoctl(int fd, unsigned long request, int* bits);

using LineIoctlStandIn = std::function<int(int fd, unsigned long request, int* bits)>;

// Tests: every LineIoctl from now on goes to standIn instead of the device, until an empty one is
// installed. Ports opened while a stand-in is installed take what it says at open as the truth.
void SetLineIoctlStandIn(LineIoctlStandIn standIn);

} // namespace kestrel::platform
