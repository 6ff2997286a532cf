#pragma once
// TCP ports on 127.0.0.1 for the servers that tests and benchmarks start: one that nobody listens
// on, and whether a server listens on one yet (read from the kernel's table, so that no
// connection is made that the server would count as a client).
//
// Threads: any. Failures: FreeTcpPort returns -1 when the kernel gives no port.

#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel::test {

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

// Whether something listens on 127.0.0.1:port.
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

} // namespace kestrel::test
