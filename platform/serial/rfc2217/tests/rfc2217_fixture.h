#pragma once
// Real com port servers for the remote-port tests, started and stopped by the test:
// - CSer2net: ser2net on 127.0.0.1, on a free port, serving one end of a socat pty pair; the
//   test talks to the line through the other end.
// - CPortManagerServer: tools' python3-serial PortManager over a serial object whose lines the
//   test drives through commands (see rfc2217_server.py), or over a pty the test made.
// - CSredird: sredird serving one end of a socat pty pair, one connection a start.
// - CIoctlWatch: the terminal requests a server makes of its line, seen through strace.
// None touches an existing device.

#include "platform/base/Posix.h"
#include "platform/serial/Comm.h"
#include "tests/support/LocalTcp.h"
#include "tests/support/Overlapped.h"
#include "tests/support/Process.h"
#include "tests/support/SocatPair.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel::test::rfc2217 {

class CSer2net {
public:
    // kickOldUser: a new client takes the port from the one connected; otherwise the server turns
    // it away.
    explicit CSer2net(bool kickOldUser = true) : m_bKickOldUser(kickOldUser) {
        if (!m_line.Ok()) {
            ADD_FAILURE() << m_line.Error();
            return;
        }
        Start();
    }
    ~CSer2net() { Stop(m_ser2net); }
    CSer2net(const CSer2net&) = delete;
    CSer2net& operator=(const CSer2net&) = delete;

    void Start() {
        m_port = FreeTcpPort();
        const std::string config = m_dir.Entry("ser2net.yaml");
        std::ofstream(config) << "connection: &k1\n"
                                 "  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                              << m_port
                              << "\n"
                                 "  connector: serialdev,"
                              << m_line.Path()
                              << ",9600n81,local\n"
                                 "  options:\n"
                                 "    kickolduser: "
                              << (m_bKickOldUser ? "true" : "false") << "\n";
        m_ser2net =
            Spawn({"ser2net", "-n", "-d", "-c", config}, -1, -1, m_dir.Entry("ser2net.log"));
        if (!WaitUntil([&] { return IsListening(m_port); })) {
            ADD_FAILURE() << "ser2net did not listen on " << m_port;
        }
    }
    void Kill() { Stop(m_ser2net, SIGKILL); }

    std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    int Port() const { return m_port; }
    int Peer() const { return m_line.PeerFd(); }
    std::string Dir() const { return m_dir.Path(); }
    const CSocatPair& Line() const { return m_line; }
    pid_t Pid() const { return m_ser2net; }

private:
    CSocatPair m_line; // ser2net serves Path(); the test is the far end
    CTempDir m_dir{"kestrel-rfc2217"};
    pid_t m_ser2net = -1;
    int m_port = -1;
    bool m_bKickOldUser;
};

class CPortManagerServer {
public:
    // line: the serial device to serve (a pty of the test's); empty for the driven serial object.
    explicit CPortManagerServer(const std::string& line = {}) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const std::string script = std::string(KESTREL_RFC2217_TEST_DIR) + "/rfc2217_server.py";
        // Debian's python3-serial is installed for the system interpreter only.
        std::vector<std::string> argv{"/usr/bin/python3", script};
        if (!line.empty()) {
            argv.insert(argv.end(), {"--line", line});
        }
        m_pid = Spawn(argv, in[0], out[1], m_dir.Entry("server.log"));
        close(in[0]);
        close(out[1]);
        m_toServer.Reset(in[1]);
        m_fromServer.Reset(out[0]);
        m_reader = std::thread([this] { ReadLines(); });
        std::string port;
        if (!WaitForLine([&](const std::string& l) { return l.rfind("port ", 0) == 0; }, &port)) {
            ADD_FAILURE() << "the PortManager server did not start";
            return;
        }
        m_port = std::stoi(port.substr(5));
    }
    ~CPortManagerServer() {
        m_toServer.Reset();
        Stop(m_pid);
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }
    CPortManagerServer(const CPortManagerServer&) = delete;
    CPortManagerServer& operator=(const CPortManagerServer&) = delete;

    std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    pid_t Pid() const { return m_pid; }
    void Kill() { Stop(m_pid, SIGKILL); }

    // Sends a command without waiting for it to be carried out.
    void Post(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(write(m_toServer.Get(), line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
    }
    // Sends a command and waits until the server has carried it out.
    void Command(const std::string& command) {
        Post(command);
        const std::string ack = "ok " + command.substr(0, command.find(' '));
        ASSERT_TRUE(WaitForLine([&](const std::string& l) { return l == ack; }))
            << "no answer to " << command;
    }

    // Waits for a line the server printed (from the first one not yet taken) that satisfies the
    // test; every line before it is taken too.
    bool WaitForLine(const std::function<bool(const std::string&)>& test,
                     std::string* found = nullptr,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return WaitUntil(
            [&] {
                std::lock_guard lock(m_cs);
                while (m_nTaken < m_lines.size()) {
                    const std::string& l = m_lines[m_nTaken++];
                    if (test(l)) {
                        if (found != nullptr) {
                            *found = l;
                        }
                        return true;
                    }
                }
                return false;
            },
            limit);
    }
    bool WaitForLine(const std::string& exact) {
        return WaitForLine([&](const std::string& l) { return l == exact; });
    }
    // The payload the server received, from every "data" line so far.
    std::string DataHex() {
        std::lock_guard lock(m_cs);
        std::string hex;
        for (const std::string& l : m_lines) {
            if (l.rfind("data ", 0) == 0) {
                hex += l.substr(5);
            }
        }
        return hex;
    }

private:
    void ReadLines() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(m_fromServer.Get(), buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::lock_guard lock(m_cs);
                m_lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }

    CTempDir m_dir{"kestrel-rfc2217"};
    pid_t m_pid = -1;
    int m_port = -1;
    platform::CUniqueFd m_toServer;
    platform::CUniqueFd m_fromServer;
    std::thread m_reader;
    std::mutex m_cs;
    std::vector<std::string> m_lines;
    std::size_t m_nTaken = 0;
};

// sredird serves the connection on its standard input and output, as inetd starts it: socat
// listens on 127.0.0.1 and, once a client connects, becomes sredird on that connection, so Pid()
// is the process serving it. Each Start serves one connection on a new TCP port.
class CSredird {
public:
    static constexpr const char* kProgram = "/usr/sbin/sredird";

    CSredird() {
        if (!m_line.Ok()) {
            ADD_FAILURE() << m_line.Error();
            return;
        }
        Start();
    }
    // SIGKILL: sredird does not end on SIGTERM while the line holds output nobody reads.
    ~CSredird() { Stop(m_pid, SIGKILL); }
    CSredird(const CSredird&) = delete;
    CSredird& operator=(const CSredird&) = delete;

    void Start() {
        m_port = FreeTcpPort();
        ++m_nStarts;
        // A lock file of its own each start: a killed sredird leaves its lock behind.
        const std::string lock = m_dir.Entry("LCK.." + std::to_string(m_nStarts));
        m_pid = Spawn(
            {"socat", "tcp-listen:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr",
             std::string("exec:") + kProgram + " 5 " + m_line.Path() + " " + lock + ",nofork"},
            -1, -1, m_dir.Entry("sredird" + std::to_string(m_nStarts) + ".log"));
        if (!WaitUntil([&] { return IsListening(m_port); })) {
            ADD_FAILURE() << "socat did not listen on " << m_port << " for sredird";
        }
    }
    void Kill() { Stop(m_pid, SIGKILL); }

    std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    const CSocatPair& Line() const { return m_line; }
    pid_t Pid() const { return m_pid; }

private:
    CSocatPair m_line; // sredird serves Path(); the test is the far end
    CTempDir m_dir{"kestrel-rfc2217"};
    pid_t m_pid = -1;
    int m_port = -1;
    int m_nStarts = 0;
};

// The ioctl requests of a running server (every thread of it), traced by strace from the
// constructor until Finish. A pty carries no break to its far end; this is where a server's break
// shows. Finish (or the destructor) detaches strace and the server runs on.
class CIoctlWatch {
public:
    explicit CIoctlWatch(pid_t pid) {
        m_pid = Spawn({"strace", "-f", "-e", "trace=ioctl", "-o", m_dir.Entry("trace"), "-p",
                       std::to_string(pid)},
                      -1, -1, m_dir.Entry("strace.log"));
        // "Process N attached" (with every thread: "attached with M threads") once it follows it.
        m_bAttached = WaitUntil([&] {
            return Slurp(m_dir.Entry("strace.log")).find(" attached") != std::string::npos;
        });
    }
    ~CIoctlWatch() { Stop(m_pid); }
    CIoctlWatch(const CIoctlWatch&) = delete;
    CIoctlWatch& operator=(const CIoctlWatch&) = delete;

    bool Attached() const { return m_bAttached; }
    // Detaches strace; the requests it saw, one a line ("ioctl(5, TIOCSBRK) = 0").
    std::vector<std::string> Finish() {
        Stop(m_pid); // SIGTERM: strace detaches from every thread and writes out what it saw
        std::vector<std::string> calls;
        std::istringstream trace(Slurp(m_dir.Entry("trace")));
        for (std::string line; std::getline(trace, line);) {
            if (const std::size_t at = line.find("ioctl("); at != std::string::npos) {
                calls.push_back(line.substr(at));
            }
        }
        return calls;
    }

private:
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    CTempDir m_dir{"kestrel-strace"};
    pid_t m_pid = -1;
    bool m_bAttached = false;
};

// The engine's port set-up: 1 ms read interval, 8N1 at the given rate.
inline bool SetUpLikeEngine(HANDLE port, DWORD baud = 115200) {
    COMMTIMEOUTS t{1, 0, 0, 0, 0};
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!SetCommTimeouts(port, &t) || !GetCommState(port, &dcb)) {
        return false;
    }
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return SetCommState(port, &dcb) != FALSE;
}

// One overlapped read of up to 512 bytes: the bytes, or the error it ended with (WAIT_TIMEOUT
// when nothing came for 20 s: the read is then cancelled, so that it never fills a buffer gone).
inline DWORD ReadSome(HANDLE port, std::vector<BYTE>& into, COverlapped& op) {
    BYTE buffer[512];
    DWORD n = 0;
    if (!ReadFile(port, buffer, sizeof buffer, &n, &op.ov)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            return GetLastError();
        }
        if (!op.Signalled()) {
            CancelIoEx(port, &op.ov);
            if (op.Signalled() && GetOverlappedResult(port, &op.ov, &n, FALSE)) {
                into.insert(into.end(), buffer, buffer + n);
            }
            return WAIT_TIMEOUT;
        }
        if (!GetOverlappedResult(port, &op.ov, &n, FALSE)) {
            return GetLastError();
        }
    }
    into.insert(into.end(), buffer, buffer + n);
    return ERROR_SUCCESS;
}

// Reads until count bytes have come or a read fails; the error of the failing read, if any.
inline DWORD ReadAll(HANDLE port, std::size_t count, std::vector<BYTE>& into) {
    COverlapped op;
    while (into.size() < count) {
        if (const DWORD error = ReadSome(port, into, op)) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// Writes all bytes in writes of the given size, each waited for.
inline DWORD WriteAll(HANDLE port, const std::vector<BYTE>& bytes, std::size_t chunk = 4096) {
    COverlapped op;
    for (std::size_t at = 0; at < bytes.size();) {
        const DWORD size = static_cast<DWORD>(std::min(chunk, bytes.size() - at));
        DWORD n = 0;
        if (!WriteFile(port, bytes.data() + at, size, &n, &op.ov)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                return GetLastError();
            }
            if (!op.Signalled(60000) || !GetOverlappedResult(port, &op.ov, &n, FALSE)) {
                return GetLastError();
            }
        }
        at += n;
    }
    return ERROR_SUCCESS;
}

// Bytes that hold every value, in an order that shows a lost or repeated byte.
inline std::vector<BYTE> Pattern(std::size_t count, unsigned seed = 0) {
    std::vector<BYTE> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<BYTE>(i + (i >> 8) * 7 + seed);
    }
    return bytes;
}

// Pattern with, among its bytes, what Telnet treats as its own: runs of 0xFF (IAC), IAC
// sequences (SB, SE, WILL), CR NUL and CR LF runs, a lone CR before other bytes, and a CR as the
// last byte of every 4096 (one write of the test's), its NUL or LF first in the next.
inline std::vector<BYTE> TelnetPattern(std::size_t count, unsigned seed = 0) {
    static const std::vector<BYTE> kRuns[] = {
        std::vector<BYTE>(48, 0xFF),
        {13, 0, 13, 0, 13, 0, 13, 0, 13, 0, 13, 0},
        {13, 10, 13, 10, 13, 10, 13, 10, 13, 10},
        {0xFF, 0xFA, 0x2C, 0x01, 0xFF, 0xF0, 0xFF, 0xFB, 0x00, 0xFF},
        {13, 0xFF, 0xFF, 13, 13, 0, 10, 13, 'A'},
    };
    std::vector<BYTE> bytes = Pattern(count, seed);
    std::size_t next = 0;
    for (std::size_t at = 100; at + 64 < count; at += 700 + 13 * (next % 11), ++next) {
        const std::vector<BYTE>& run = kRuns[next % std::size(kRuns)];
        std::copy(run.begin(), run.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (std::size_t at = 4096; at < count; at += 4096) {
        bytes[at - 1] = 13;
        bytes[at] = (at / 4096) % 2 == 0 ? 0 : 10;
    }
    return bytes;
}

// Writes all bytes to the far end of a line (non-blocking), until done or *stop.
inline void PeerSend(int fd, const std::vector<BYTE>& bytes,
                     const std::atomic<bool>* stop = nullptr) {
    for (std::size_t sent = 0; sent < bytes.size() && !(stop && *stop);) {
        const ssize_t n =
            write(fd, bytes.data() + sent, std::min<std::size_t>(4096, bytes.size() - sent));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

// What the far end of a line (non-blocking) receives until count bytes have come, or until
// nothing more came for `quiet`.
inline std::vector<BYTE> PeerReceive(int fd, std::size_t count,
                                     std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
    std::vector<BYTE> got;
    auto last = std::chrono::steady_clock::now();
    while (got.size() < count && std::chrono::steady_clock::now() - last < quiet) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        BYTE buffer[16384];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
            last = std::chrono::steady_clock::now();
        }
    }
    return got;
}

} // namespace kestrel::test::rfc2217
