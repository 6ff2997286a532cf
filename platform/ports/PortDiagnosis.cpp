/*
 * Turns the reason a port cannot be opened, or is unavailable, into text for the user, found by
 * reading the node, sysfs, /proc and the UUCP lock directories. ExplainOpenFailure maps an error
 * code to a message: remote names go first to ExplainRemoteFailure, a denied open to
 * GatherPermissionFacts and ExplainPermission, a sharing violation to ConnectedHerePlace and then
 * FindPortHolders, and an unsupported device to NotASerialPortReason. UnavailablePortReason runs
 * similar checks without an error code and borrows ExplainOpenFailure's wording for each case it
 * finds. FindPortHolders collects holders from three sources, UUCP lock files, flocks in the lock
 * table and open descriptors, keeping one entry per process. Nothing is kept between calls; most
 * paths come from DiagnosisSources, but UnavailablePortReason reads the console list from a fixed
 * path.
 */
#include "platform/ports/PortDiagnosis.h"
#include "platform/ports/PortWords.h"

#include "platform/base/TextFile.h"
#include "platform/ports/PortList.h"
#include "platform/serial/Comm.h"
#include "platform/serial/rfc2217/Rfc2217Connect.h"
#include "platform/serial/rfc2217/Rfc2217Port.h"
#include "platform/serial/termios/UucpLock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrel::platform {

namespace {

// Only trailing newlines, spaces and carriage returns go; tabs and leading blanks stay. A /proc
// comm text "bash\n" becomes "bash".
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The text after the last slash, or the whole string when it has none. A path ending in a slash,
// or an empty path, gives "", which callers read as "no answer".
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// readlink does not terminate the text, so the string is built from the returned length. An error
// (-1) or an empty target gives "", so a path that is no link reads the same as one that cannot be
// read.
std::string LinkTarget(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// realpath with a null buffer allocates the result, which is released with free once copied. When
// the path cannot be resolved the path itself comes back, so later comparisons still work with the
// listed name.
std::string CanonicalPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// Signal 0 only checks that the process exists; EPERM means it exists under another user, so it
// still counts. Non-positive pids are refused, because kill treats 0 and negative values as
// process groups.
bool IsAlive(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// The whole text must be the number: "1a" in base 16 gives 26, while "1a " and "" are refused. For
// unsigned targets a leading '-' is refused as well.
template <typename T> bool ParseNumber(std::string_view text, int base, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Runs of spaces and tabs separate fields, so no field is ever empty; newlines stay inside a
// field. "tty0 ttyS0\n" gives "tty0" and "ttyS0\n", which is why callers strip line ends from each
// name.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

// Empty when the comm file cannot be read, for example when the process has ended; DescribeHolders
// then writes "a program".
std::string ProgramOf(pid_t pid, const DiagnosisSources& sources) {
    return Trimmed(ReadSmallFile(sources.procDir + "/" + std::to_string(pid) + "/comm"));
}

// Holders are kept unique by pid, and the first way found is the one kept. FindPortHolders
// searches lock files, then flocks, then descriptors, so a process found by all three is listed as
// "lock file".
void AddHolder(std::vector<PortHolder>& holders, pid_t pid, const char* how,
               const DiagnosisSources& sources) {
    if (std::any_of(holders.begin(), holders.end(),
                    [pid](const PortHolder& h) { return h.pid == pid; })) {
        return;
    }
    holders.push_back({pid, ProgramOf(pid, sources), how});
}

// Two holders read "x (process 1) and y (process 2)"; three read "x (process 1), y (process 2) and
// z (process 3)". An empty list gives "".
std::string DescribeHolders(const std::vector<PortHolder>& holders) {
    std::string text;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        if (i > 0) {
            text += i + 1 == holders.size() ? " and " : ", ";
        }
        const PortHolder& h = holders[i];
        text += (h.program.empty() ? std::string("a program") : h.program) + " (process " +
                std::to_string(h.pid) + ")";
    }
    return text;
}

// The index of a pseudo-terminal slave (/dev/pts/<index>) from its device number, or -1 for any
// other device. The kernel numbers the slaves from major 136 on, 2^20 to a major.
long long PtyIndexOf(const struct stat& st) {
    // Majors 136 to 143 give eight majors of 2^20 minors each: major 137, minor 5 gives (1 << 20)
    // | 5 = 1048581.
    const unsigned maj = major(st.st_rdev);
    if (!S_ISCHR(st.st_mode) || maj < 136 || maj > 143) {
        return -1;
    }
    return (static_cast<long long>(maj - 136) << 20) | minor(st.st_rdev);
}

// Whether the descriptor, a link under /proc/<pid>/fd to "ptmx", is the master of the pty with
// this index ("tty-index:" in its fdinfo).
bool IsMasterOf(const std::string& procPid, const char* fd, long long index) {
    // The digits after "tty-index:" and any blanks are parsed. With no digits the span is empty,
    // ParseNumber refuses it and the answer is false.
    const std::string info = ReadSmallFile(procPid + "/fdinfo/" + fd);
    const std::size_t at = info.find("tty-index:");
    if (at == std::string::npos) {
        return false;
    }
    std::size_t begin = at + sizeof "tty-index:" - 1;
    while (begin < info.size() && (info[begin] == ' ' || info[begin] == '\t')) {
        ++begin;
    }
    std::size_t end = begin;
    while (end < info.size() && info[end] >= '0' && info[end] <= '9') {
        ++end;
    }
    long long value = -1;
    return ParseNumber(std::string_view(info).substr(begin, end - begin), 10, value) &&
           value == index;
}

// The device a name leads to, for telling two names of one port apart from two ports.
bool DeviceNumberOf(const std::string& portName, dev_t& device) {
    // Virtual and remote names have no node to compare. On any false answer the device argument is
    // left as it was.
    if (IsVirtualPortName(portName) || IsRemotePortName(portName)) {
        return false;
    }
    struct stat st {};
    if (stat(DevicePathOf(portName).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    device = st.st_rdev;
    return true;
}

// The user's and the device's groups, for a permission failure.
PermissionFacts GatherPermissionFacts(const std::string& path) {
    // Names start empty and flags false. When stat fails these defaults are returned, and
    // ExplainPermission then reports the user as not in the group "dialout".
    PermissionFacts facts{path, {}, {}, false, false, false};
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return facts;
    }
    facts.groupCanReadWrite = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // One buffer serves all three lookups. Each name is copied into a std::string before the next
    // lookup reuses the buffer, because gr_name and pw_name point into it.
    std::vector<char> buffer(16384);
    struct group gr {};
    struct group* grp = nullptr;
    if (getgrgid_r(st.st_gid, &gr, buffer.data(), buffer.size(), &grp) == 0 && grp != nullptr) {
        facts.groupName = grp->gr_name;
    }
    struct passwd owner {};
    struct passwd* ownerp = nullptr;
    if (getpwuid_r(st.st_uid, &owner, buffer.data(), buffer.size(), &ownerp) == 0 &&
        ownerp != nullptr) {
        facts.ownerName = ownerp->pw_name;
    }
    struct passwd me {};
    struct passwd* mep = nullptr;
    if (getpwuid_r(getuid(), &me, buffer.data(), buffer.size(), &mep) == 0 && mep != nullptr) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        // When 64 entries are too few, getgrouplist fails and sets count to the number needed, so
        // a second call gets a buffer of that size.
        if (getgrouplist(mep->pw_name, mep->pw_gid, groups.data(), &count) < 0 && count > 0) {
            groups.resize(static_cast<std::size_t>(count));
            getgrouplist(mep->pw_name, mep->pw_gid, groups.data(), &count);
        }
        // Trims the vector to the number of groups actually returned; a negative count becomes 0.
        groups.resize(static_cast<std::size_t>(std::max(count, 0)));
        facts.inGroupDatabase = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    }
    // The groups this process holds now, as opposed to the group database. A group added after
    // login is in the database but not here, which is the case that asks the user to log in again.
    const int n = getgroups(0, nullptr);
    std::vector<gid_t> session(static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0) {
        getgroups(n, session.data());
    }
    // The effective group is checked separately, because getgroups need not list it.
    facts.inSessionGroups = getegid() == st.st_gid ||
                            std::find(session.begin(), session.end(), st.st_gid) != session.end();
    return facts;
}

// Why a remote port could not be reached; empty for an error the remote side does not explain.
std::string ExplainRemoteFailure(const std::string& portName, DWORD error) {
    SRemoteAddress address;
    const bool wellFormed = ParseRemotePortName(portName, address);
    const std::string where = portName.substr(sizeof kRemotePortPrefix - 1);
    // What the server said, or which answer was missing.
    const std::string remark = Rfc2217Remark(portName);
    switch (error) {
    case ERROR_INVALID_NAME:
        return portName + " cannot be opened: the name is not of the form rfc2217://host:port.\n"
                          "Give the host (an IPv6 address in brackets) and a port number from 1 "
                          "to 65535, for example rfc2217://localhost:2217.";
    case ERROR_BAD_NET_NAME:
        return portName + ": host not found: " + (wellFormed ? address.host : where) +
               " is not a known host name.\nCheck the spelling of the host name, or give its "
               "address.";
    case ERROR_CONNECTION_REFUSED:
        return "Nothing answers at " + where +
               ": the connection was refused.\nCheck that the server (for example ser2net) runs "
               "and listens on that port.";
    case ERROR_NETWORK_UNREACHABLE:
        return portName + ": the network of " + (wellFormed ? address.host : where) +
               " cannot be reached from this computer.\nCheck this computer's network "
               "connection and the host's address.";
    case ERROR_HOST_UNREACHABLE:
        return portName + ": the host " + (wellFormed ? address.host : where) +
               " cannot be reached.\nCheck that it is switched on and on the network.";
    case ERROR_TIMEOUT:
        // A remark means the connection was made but the server's settings answer was missing,
        // which calls for different advice than no answer at all.
        if (!remark.empty()) {
            return portName + ": no settings from the server at " + where + ".\n" + remark +
                   "\nCheck the server's settings for that port.";
        }
        return portName + ": no answer within " +
               std::to_string(CRfc2217Port::kConnectTimeLimit.count()) + " s from " + where +
               ".\nCheck that the host is on and that no firewall drops the connection.";
    case ERROR_NOT_SUPPORTED:
        return portName + ": the server at " + where +
               " does not offer remote serial-port control (RFC 2217).\nSet that server port up "
               "for it (in ser2net: accepter telnet(rfc2217),tcp,<port>)." +
               (remark.empty() ? "" : "\n" + remark);
    case ERROR_DEVICE_NOT_CONNECTED:
        return portName + ": the server at " + where +
               " closed the connection before the port was open.\n" +
               (remark.empty() ? "It may serve one client at a time: check that nothing else is "
                                 "connected to it, then connect again."
                               : remark);
    default:
        return {};
    }
}

} // namespace

// Empty means nothing is known against the node, and that includes a path stat cannot reach,
// because a missing node is reported by the callers. File types are tested first, then a character
// device by its numbers and sysfs class.
std::string NotASerialPortReason(const std::string& path, const DiagnosisSources& sources) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return {};
    }
    const std::string lead = path + " is not a serial port: it is ";
    if (S_ISREG(st.st_mode)) {
        return lead + "a regular file.";
    }
    if (S_ISDIR(st.st_mode)) {
        return lead + "a folder.";
    }
    if (S_ISFIFO(st.st_mode)) {
        return lead + "a pipe.";
    }
    if (S_ISSOCK(st.st_mode)) {
        return lead + "a socket.";
    }
    if (S_ISBLK(st.st_mode)) {
        return lead + "a block device (a disk).";
    }
    if (!S_ISCHR(st.st_mode)) {
        return lead + "not a device.";
    }
    const unsigned maj = major(st.st_rdev);
    const unsigned min = minor(st.st_rdev);
    const std::string number = std::to_string(maj) + ":" + std::to_string(min);
    // Pseudo-terminal slaves (majors 136 to 143) have no entry in sysfs.
    if (maj >= 136 && maj <= 143) {
        return {};
    }
    // The sysfs entry is named by "major:minor", for example "4:64", and its subsystem link ends
    // in the class name, such as "tty".
    const std::string entry = sources.sysDevChar + "/" + number;
    const std::string subsystem = BaseName(LinkTarget(entry + "/subsystem"));
    if (subsystem.empty()) {
        // Without sysfs nothing can be said against it.
        return {};
    }
    // The entry's own link ends in the device's name, used in the message; when it cannot be read
    // the word "device" is used instead.
    const std::string device = BaseName(LinkTarget(entry));
    if (subsystem != "tty") {
        return lead + "the " + (device.empty() ? std::string("device") : device) +
               " device (character device " + number + ", class " + subsystem + ").";
    }
    // /dev/tty, /dev/console and /dev/ptmx (major 5) and the virtual terminals (4:0 to 4:63) are
    // in the tty class but carry no line.
    if (maj == 5 || (maj == 4 && min < 64)) {
        // Major 4 with a minor of 64 or more does not reach this return and is taken as a line.
        return lead + "a terminal of this computer, not a line (character device " + number + ").";
    }
    return {};
}

// Three cases, checked in order: the group lacks read and write access, the user joined the group
// after logging in, or the user is not in the group. When the group's name is unknown, "dialout"
// is suggested; the first case only applies when the name is known.
std::string ExplainPermission(const PermissionFacts& f) {
    const std::string group = f.groupName.empty() ? std::string("dialout") : f.groupName;
    if (!f.groupName.empty() && !f.groupCanReadWrite) {
        return f.path + ": permission denied. Only its owner" +
               (f.ownerName.empty() ? std::string() : ", " + f.ownerName + ",") +
               " may open it; its group \"" + f.groupName +
               "\" has no read and write access.\nAsk the administrator to give the device to "
               "the group dialout (a udev rule), or run as its owner.";
    }
    if (f.inGroupDatabase && !f.inSessionGroups) {
        return f.path + ": permission denied. You were added to the group \"" + group +
               "\" that owns it, but this login session started before that.\nLog out and in "
               "again (or run: newgrp " +
               group + ").";
    }
    return f.path + ": permission denied. You are not a member of the group \"" + group +
           "\" that owns it.\nAdd yourself to it, then log out and in again:\n    sudo usermod "
           "-aG " +
           group + " $USER";
}

std::vector<PortHolder> FindPortHolders(const std::string& portName,
                                        const DiagnosisSources& sources) {
    // Processes whose descriptors this user cannot read are not found, so an empty result does not
    // prove the port is free.
    std::vector<PortHolder> holders;
    const std::string path = DevicePathOf(portName);
    const std::string canonical = CanonicalPath(path);

    // UUCP lock files, under the listed name and the name a link leads to.
    for (const char* const* dir = UucpLockDirectories(); *dir != nullptr; ++dir) {
        // The listed name and the resolved name are both tried. When the path is no link both are
        // the same, and AddHolder drops the repeat.
        for (const std::string& base : {BaseName(path), BaseName(canonical)}) {
            const pid_t pid = ReadUucpLockPid(std::string(*dir) + "/LCK.." + base);
            if (IsAlive(pid)) {
                AddHolder(holders, pid, "lock file", sources);
            }
        }
    }

    struct stat st {};
    // Without stat there is no device or inode to match, so only lock-file holders are returned.
    if (stat(path.c_str(), &st) != 0) {
        return holders;
    }
    // flocks: "1: FLOCK  ADVISORY  WRITE 10561 00:1a:4 0 EOF", named by the file system's device.
    const std::string locks = ReadSmallFile(sources.procLocks);
    std::string_view rest(locks);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::vector<std::string_view> f = Fields(line);
        if (f.size() < 6 || f[1] != "FLOCK") {
            continue;
        }
        const std::string_view inode = f[5];
        const std::size_t c1 = inode.find(':');
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : inode.find(':', c1 + 1);
        unsigned maj = 0;
        unsigned min = 0;
        std::uint64_t ino = 0;
        pid_t pid = 0;
        // Field 4 is the holder's pid and field 5 is "maj:min:inode". A line that fails any parse
        // is skipped rather than ending the scan.
        if (c2 == std::string_view::npos || !ParseNumber(inode.substr(0, c1), 16, maj) ||
            !ParseNumber(inode.substr(c1 + 1, c2 - c1 - 1), 16, min) ||
            !ParseNumber(inode.substr(c2 + 1), 10, ino) || !ParseNumber(f[4], 10, pid)) {
            continue;
        }
        // The match is against st_dev and st_ino, the file system that holds the node, not
        // st_rdev; the lock table names inodes that way.
        if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) {
            AddHolder(holders, pid, "flock", sources);
        }
    }

    // Open descriptors, of the processes whose descriptors this user may read. Of a pty, only
    // the slave counts, and not in the process that holds its master.
    const long long ptyIndex = PtyIndexOf(st);
    DIR* procs = opendir(sources.procDir.c_str());
    if (procs == nullptr) {
        return holders;
    }
    while (const dirent* proc = readdir(procs)) {
        pid_t pid = 0;
        // Only numeric entries are processes; "self" and other names are skipped.
        if (!ParseNumber(proc->d_name, 10, pid)) {
            continue;
        }
        const std::string procPid = sources.procDir + "/" + proc->d_name;
        const std::string fdDir = procPid + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            // The fd folders of other users' processes usually cannot be opened; those processes
            // are skipped without a word.
            continue;
        }
        bool opened = false;
        bool master = false;
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') {
                continue;
            }
            const std::string target = LinkTarget(fdDir + "/" + fd->d_name);
            // Link targets are resolved paths, so both the resolved and the listed path are
            // compared.
            if (target == canonical || target == path) {
                opened = true;
            } else if (ptyIndex >= 0 && BaseName(target) == "ptmx" &&
                       IsMasterOf(procPid, fd->d_name, ptyIndex)) {
                master = true;
            }
            // For a device that is no pty, the first match is enough. For a pty the scan goes on,
            // because a master found later still rules the process out.
            if (master || (opened && ptyIndex < 0)) {
                break;
            }
        }
        closedir(fds);
        if (opened && !master) {
            AddHolder(holders, pid, "open", sources);
        }
    }
    closedir(procs);
    return holders;
}

// An exact name match comes first. Then names leading to the same device number, so
// /dev/serial/by-id links and the node they point to count as one port.
std::string ConnectedHerePlace(const std::string& portName) {
    const std::vector<ConnectedHerePort> ports = ConnectedHerePorts();
    for (const ConnectedHerePort& port : ports) {
        if (port.portName == portName) {
            return port.place;
        }
    }
    // Another name of the same device: a link, or the node's path for its short name.
    dev_t device = 0;
    // With nothing connected here the stat calls are skipped.
    if (ports.empty() || !DeviceNumberOf(portName, device)) {
        return {};
    }
    for (const ConnectedHerePort& port : ports) {
        dev_t other = 0;
        if (DeviceNumberOf(port.portName, other) && other == device) {
            return port.place;
        }
    }
    return {};
}

std::string ExplainOpenFailure(const std::string& portName, DWORD error,
                               const DiagnosisSources& sources) {
    if (IsRemotePortName(portName)) {
        std::string reason = ExplainRemoteFailure(portName, error);
        if (!reason.empty()) {
            return reason;
        }
    }
    const std::string path = DevicePathOf(portName);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return portName + " does not exist.\nCheck that the device is plugged in and that the "
                          "name is right.";
    case ERROR_ACCESS_DENIED:
        // A virtual port falls through to the generic message, since group facts say nothing about
        // it.
        if (IsVirtualPortName(portName)) {
            break;
        }
        return ExplainPermission(GatherPermissionFacts(path));
    case ERROR_SHARING_VIOLATION: {
        if (const std::string place = ConnectedHerePlace(portName); !place.empty()) {
            return "Connected in " + place + ".\nDisconnect it there first.";
        }
        std::vector<PortHolder> holders = FindPortHolders(portName, sources);
        // This process's own descriptors appear in the /proc scan. They are removed from the list,
        // but noted, so that "open in another window" can be told apart from "another program".
        const pid_t self = getpid();
        const bool here = std::any_of(holders.begin(), holders.end(),
                                      [self](const PortHolder& h) { return h.pid == self; });
        std::erase_if(holders, [self](const PortHolder& h) { return h.pid == self; });
        if (!holders.empty()) {
            return portName + " is in use by another program: " + DescribeHolders(holders) +
                   ".\nClose it there, then connect again.";
        }
        // A virtual port found busy with no other holder can only be held by this program.
        if (here || IsVirtualPortName(portName)) {
            return portName + " is already open in this program, in another window (perhaps "
                              "under another name).\nDisconnect it there first.";
        }
        return portName + " is in use by another program (the system does not say which).\n"
                          "Close it there, then connect again.";
    }
    case ERROR_NOT_SUPPORTED: {
        std::string reason = NotASerialPortReason(path, sources);
        if (!reason.empty()) {
            return reason;
        }
        return path + " is not a serial port: the device does not answer as a terminal.";
    }
    default:
        break;
    }
    return portName + " could not be opened (system error " + std::to_string(error) + ").";
}

// Checks run from causes the settings alone prove (an empty baud rate, data bits, stop-bit pairs,
// DSR/DTR) to guesses about the device (parity, RTS/CTS, baud rate). The first that matches
// decides the message.
std::string ExplainRefusedSettings(const std::string& portName, DWORD baudRate, BYTE byteSize,
                                   BYTE parity, BYTE stopBits, RefusedFlow flow) {
    // A remote port's server says which setting it kept or did not answer.
    if (const std::string remark = IsRemotePortName(portName) ? Rfc2217Remark(portName) : "";
        !remark.empty()) {
        return portName + ": the server refused the settings.\n" + remark +
               "\nChoose settings that the server's port can take.";
    }
    const std::string lead = portName + ": the driver refused ";
    if (baudRate == 0) {
        return lead + "an empty baud rate.\nChoose a baud rate from the list.";
    }
    if (byteSize < 5 || byteSize > 8) {
        return lead + std::to_string(byteSize) + " data bits.\nChoose 5, 6, 7 or 8 data bits.";
    }
    // Only 5 data bits can take 1.5 stop bits, and 5 data bits cannot take 2; so 1.5 with 8 bits
    // stops here, and 2 with 5 bits at the next check.
    if (stopBits == ONE5STOPBITS && byteSize != 5) {
        return lead + "1.5 stop bits with " + std::to_string(byteSize) +
               " data bits.\nLinux has 1.5 stop bits only with 5 data bits: choose 1 or 2 stop "
               "bits, or 5 data bits.";
    }
    if (stopBits == TWOSTOPBITS && byteSize == 5) {
        return lead + "2 stop bits with 5 data bits.\nWith 5 data bits Linux sends 1.5 stop bits "
                      "instead of 2: choose 1 or 1.5 stop bits.";
    }
    // The virtual pair and remote ports take every flow control; the terminal layer has no
    // place for a DSR/DTR handshake.
    const bool terminal = !IsVirtualPortName(portName) && !IsRemotePortName(portName);
    if (flow == RefusedFlow::DsrDtr && terminal) {
        return lead + "DSR/DTR flow control.\nLinux serial drivers have no DSR/DTR handshake: "
                      "choose flow control None, RTS/CTS or XON/XOFF.";
    }
    const std::string settings = DescribeLineSettings(baudRate, byteSize, parity, stopBits, flow);
    if (parity == MARKPARITY || parity == SPACEPARITY) {
        return lead + settings +
               ".\nThis device may not have mark or space parity: choose "
               "None, Even or Odd.";
    }
    if (flow == RefusedFlow::RtsCts) {
        return lead + settings +
               ".\nThe likely cause is RTS/CTS flow control, which this adapter may not have, or "
               "the baud rate: choose flow control None, or another baud rate.";
    }
    return lead + settings +
           ".\nThe likely cause is the baud rate, which this device does not "
           "have: choose another.";
}

// The order is the program's own connection, virtual or remote names, a missing node, a non-serial
// node, a non-device, access, the console, then other holders. Empty means nothing was found
// against the port.
std::string UnavailablePortReason(const std::string& portName, const DiagnosisSources& sources) {
    // This program's own connection, whatever else holds the port.
    if (const std::string place = ConnectedHerePlace(portName); !place.empty()) {
        return "Connected in " + place + ".";
    }
    // Nothing else on this computer stands against a remote port or a virtual one.
    if (IsVirtualPortName(portName) || IsRemotePortName(portName)) {
        return {};
    }
    const std::string path = DevicePathOf(portName);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // ERROR_FILE_NOT_FOUND is passed only to get the "does not exist" wording.
        return ExplainOpenFailure(portName, ERROR_FILE_NOT_FOUND, sources);
    }
    std::string reason = NotASerialPortReason(path, sources);
    if (!reason.empty()) {
        return reason;
    }
    if (!S_ISCHR(st.st_mode)) {
        return ExplainOpenFailure(portName, ERROR_NOT_SUPPORTED, sources);
    }
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        return ExplainOpenFailure(portName, ERROR_ACCESS_DENIED, sources);
    }
    // The console's port (its line is the system's own terminal).
    const std::string consoles = ReadSmallFile("/sys/class/tty/console/active");
    for (std::string_view name : Fields(consoles)) {
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
            name.remove_suffix(1);
        }
        struct stat cst {};
        // Ports are compared by device number, so another name for the console's node matches as
        // well.
        if (!name.empty() && stat(("/dev/" + std::string(name)).c_str(), &cst) == 0 &&
            S_ISCHR(cst.st_mode) && cst.st_rdev == st.st_rdev) {
            return path + " is this computer's console: the system itself uses it.";
        }
    }
    // FindPortHolders runs here and again inside ExplainOpenFailure, which builds the text; the
    // two scans can differ if a process exits in between.
    if (!FindPortHolders(portName, sources).empty()) {
        return ExplainOpenFailure(portName, ERROR_SHARING_VIOLATION, sources);
    }
    return {};
}

} // namespace kestrel::platform
