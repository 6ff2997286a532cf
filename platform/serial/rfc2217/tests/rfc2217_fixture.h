#pragma once
// Real com port servers for the remote-port tests, started and stopped by the test:
// - CSer2net: ser2net on 127.0.0.1, on a free port, serving one end of a socat pty pair; the
//   test talks to the line through the other end.
// - CPortManagerServer: tools' python3-serial PortManager over a serial object whose lines the
//   test drives through commands (see rfc2217_server.py).
// Neither touches an existing device.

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
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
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

private:
    CSocatPair m_line; // ser2net serves Path(); the test is the far end
    CTempDir m_dir{"kestrel-rfc2217"};
    pid_t m_ser2net = -1;
    int m_port = -1;
    bool m_bKickOldUser;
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
        m_pid = Spawn({"/usr/bin/python3", script}, in[0], out[1], m_dir.Entry("server.log"));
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
inline DWORD ReadSome(HANDLE port, std::vector<BYTE>& into, COverlapped& op) {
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

} // namespace kestrel::test::rfc2217
