#pragma once
// Real com port servers for the remote-port tests, started and stopped by the test:
// - CSer2net: ser2net on 127.0.0.1, on a free port, serving one end of a socat pty pair; the
//   test talks to the line through the other end.
// - CPortManagerServer: tools' python3-serial PortManager over a serial object whose lines the
//   test drives through commands (see rfc2217_server.py).
// Neither touches an existing device.

#include "platform/serial/Comm.h"
#include "platform/serial/CommPort.h"
#include "platform/base/Posix.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel::test::rfc2217 {

using kestrel::test::WaitUntil;

inline bool HaveProgram(const char* command) {
    return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

// A TCP port nobody listens on at this moment.
inline int FreeTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// Whether something listens on 127.0.0.1:port, from the kernel's table (no connection made).
inline bool IsListening(int port) {
    char key[32];
    std::snprintf(key, sizeof key, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(key) != std::string::npos && line.find(" 0A ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd,
                   const std::string& errLog) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (stdinFd >= 0) {
            dup2(stdinFd, 0);
        }
        if (stdoutFd >= 0) {
            dup2(stdoutFd, 1);
        }
        const int err = open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) {
            dup2(err, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void Stop(pid_t& pid, int signal = SIGTERM) {
    if (pid > 0) {
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// A temporary folder removed with its contents.
class CTempDir {
public:
    CTempDir() {
        char dir[] = "/tmp/kestrel-rfc2217-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            m_path = dir;
        }
    }
    ~CTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

class CSer2net {
public:
    CSer2net() {
        const std::string device = m_dir.Path() + "/dev";
        const std::string peer = m_dir.Path() + "/peer";
        m_socat = Spawn({"socat", "pty,raw,echo=0,link=" + device, "pty,raw,echo=0,link=" + peer},
                        -1, -1, m_dir.Path() + "/socat.log");
        if (!WaitUntil(
                [&] { return std::filesystem::exists(device) && std::filesystem::exists(peer); })) {
            ADD_FAILURE() << "socat did not make its ptys";
            return;
        }
        m_peer.Reset(open(peer.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        Start();
    }
    ~CSer2net() {
        Stop(m_ser2net);
        m_peer.Reset();
        Stop(m_socat);
    }
    CSer2net(const CSer2net&) = delete;
    CSer2net& operator=(const CSer2net&) = delete;

    void Start() {
        m_port = FreeTcpPort();
        const std::string config = m_dir.Path() + "/ser2net.yaml";
        std::ofstream(config) << "connection: &k1\n"
                                 "  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                              << m_port
                              << "\n"
                                 "  connector: serialdev,"
                              << m_dir.Path()
                              << "/dev,9600n81,local\n"
                                 "  options:\n"
                                 "    kickolduser: true\n";
        m_ser2net =
            Spawn({"ser2net", "-n", "-d", "-c", config}, -1, -1, m_dir.Path() + "/ser2net.log");
        if (!WaitUntil([&] { return IsListening(m_port); })) {
            ADD_FAILURE() << "ser2net did not listen on " << m_port;
        }
    }
    void Kill() { Stop(m_ser2net, SIGKILL); }

    std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    int Port() const { return m_port; }
    int Peer() const { return m_peer.Get(); }
    std::string Dir() const { return m_dir.Path(); }

private:
    CTempDir m_dir;
    pid_t m_socat = -1;
    pid_t m_ser2net = -1;
    int m_port = -1;
    platform::CUniqueFd m_peer;
};

class CPortManagerServer {
public:
    CPortManagerServer() {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const std::string script = std::string(KESTREL_RFC2217_TEST_DIR) + "/rfc2217_server.py";
        // Debian's python3-serial is installed for the system interpreter only.
        m_pid = Spawn({"/usr/bin/python3", script}, in[0], out[1], m_dir.Path() + "/server.log");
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

    CTempDir m_dir;
    pid_t m_pid = -1;
    int m_port = -1;
    platform::CUniqueFd m_toServer;
    platform::CUniqueFd m_fromServer;
    std::thread m_reader;
    std::mutex m_cs;
    std::vector<std::string> m_lines;
    std::size_t m_nTaken = 0;
};

// An overlapped record with its own manual-reset event, as the engine makes them.
struct CRecord {
    OVERLAPPED ov{};
    CRecord() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~CRecord() { CloseHandle(ov.hEvent); }
    CRecord(const CRecord&) = delete;
    CRecord& operator=(const CRecord&) = delete;
    bool Signalled(DWORD ms = 20000) const { return WaitForSingleObject(ov.hEvent, ms) == 0; }
};

inline HANDLE OpenRemote(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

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

// One overlapped read of up to 512 bytes: the bytes, or the error it ended with.
inline DWORD ReadSome(HANDLE port, std::vector<BYTE>& into, CRecord& op) {
    BYTE buffer[512];
    DWORD n = 0;
    if (!ReadFile(port, buffer, sizeof buffer, &n, &op.ov)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            return GetLastError();
        }
        if (!op.Signalled()) {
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
    CRecord op;
    while (into.size() < count) {
        if (const DWORD error = ReadSome(port, into, op)) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// Writes all bytes in writes of the given size, each waited for.
inline DWORD WriteAll(HANDLE port, const std::vector<BYTE>& bytes, std::size_t chunk = 4096) {
    CRecord op;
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

} // namespace kestrel::test::rfc2217
