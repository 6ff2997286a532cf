#pragma once
// Plain-words explanations of why a port cannot be used: why it could not be opened, which line
// setting its driver refused, what a lost connection means, and why the ports bar shows it as
// unavailable. Each text names the port and, where there is one, says what fixes it. Also the
// test whether a path is a serial port at all, decided from its device number and sysfs without
// opening it (opening a tty raises DTR and can reset what hangs on the line).
//
// Owns: nothing; each call reads what it needs (stat, sysfs, /proc, the group database).
// Threads: any.
// Failures: what cannot be read is left out of the explanation; every function returns a text.

#include "platform/base/Types.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrel::platform {

struct DiagnosisSources {
    std::string sysDevChar = "/sys/dev/char";
    std::string procDir = "/proc";
    std::string procLocks = "/proc/locks";
};

// Empty when the path is a character device of the tty subsystem that is a line (not /dev/tty,
// the console or a virtual terminal), or when sysfs cannot tell; otherwise why it is not a
// serial port, as a sentence naming the path ("/dev/null is not a serial port: it is the null
// device (character device 1:3, class mem)."). A missing path gives an empty text too: that is
// a different reason.
std::string NotASerialPortReason(const std::string& path, const DiagnosisSources& sources = {});

// The group part of a permission failure, from what is known about the device and the user.
struct PermissionFacts {
    std::string path;
    std::string ownerName;  // the device's owner
    std::string groupName;  // the device's group ("dialout"); empty when unknown
    bool groupCanReadWrite; // the mode grants the group read and write
    bool inGroupDatabase;   // the group database lists the user in that group
    bool inSessionGroups;   // this process carries that group
};
std::string ExplainPermission(const PermissionFacts& facts);

// One process holding a device open or locked.
struct PortHolder {
    pid_t pid = 0;
    std::string program; // from /proc/<pid>/comm; empty when unreadable
    std::string how;     // "lock file", "flock", "open"
};
// The processes holding the device, found through its UUCP lock file, the flocks in /proc/locks
// and the open descriptors under /proc/<pid>/fd (those this user may read), without duplicates.
// For a pseudo-terminal the port is the slave side: a process that holds the pair's master is
// its maker (socat keeps the slave open beside the master), not a user of the port, and its
// descriptors do not make it a holder; its locks still do.
std::vector<PortHolder> FindPortHolders(const std::string& portName,
                                        const DiagnosisSources& sources = {});

// A port this program has connected, and where the user sees it: its window's name ("Kestrel2").
struct ConnectedHerePort {
    std::string portName;
    std::string place;
};
// The ports this program has connected now, as the user interface knows them. It installs the
// source once; the calls below that look at this program's own ports (ConnectedHerePlace,
// UnavailablePortReason, ExplainOpenFailure, CPortAvailability::Check) call it on their own
// thread, so with a source installed they belong to the user interface's thread. Without one,
// no port counts as connected here. An empty source takes it away.
using ConnectedHereSource = std::function<std::vector<ConnectedHerePort>()>;
void SetConnectedHereSource(ConnectedHereSource source);
// Where this program has the port connected, under this name or another that leads to the same
// device; empty when it has not.
std::string ConnectedHerePlace(const std::string& portName);

// The lines that follow "Unable to open port": the port, the reason, the fix. `error` is the
// open's GetLastError(); for a remote port, what its server said is added (Rfc2217Remark).
std::string ExplainOpenFailure(const std::string& portName, DWORD error,
                               const DiagnosisSources& sources = {});

// The flow control that was asked for along with the line settings, in the port window's codes.
enum class RefusedFlow : BYTE { None = 0, RtsCts = 1, DsrDtr = 2, XonXoff = 3 };

// The lines that follow "Unable to apply port settings": which setting the driver refused. A
// terminal device has no DSR/DTR handshake at all, so with it that is the setting named; RTS/CTS
// is named beside the baud rate as a likely cause. For a remote port whose server kept another
// value or did not answer, the server's answers are named instead (Rfc2217Remark).
std::string ExplainRefusedSettings(const std::string& portName, DWORD baudRate, BYTE byteSize,
                                   BYTE parity, BYTE stopBits,
                                   RefusedFlow flow = RefusedFlow::None);

// The lines that follow "Lost connection to port".
std::string ExplainLostPort(const std::string& portName);

// Why a port the ports bar shows greyed cannot be opened now, in the same words as the open
// failure ("Connected in Kestrel2." for a port connected here); empty when nothing is found
// against it.
std::string UnavailablePortReason(const std::string& portName,
                                  const DiagnosisSources& sources = {});

} // namespace kestrel::platform
