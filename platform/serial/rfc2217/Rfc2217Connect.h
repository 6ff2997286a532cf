#pragma once
// Names and connections of remote ports: "rfc2217://host:port" (an IPv6 host in brackets).
//
// Owns nothing beyond the descriptor it hands back. Threads: any. Failures: values; a name
// lookup that outlives the time limit is left to finish on a thread of its own, which frees what
// it used when it ends.

#include "platform/base/Posix.h"
#include "platform/base/Types.h"

#include <chrono>
#include <string>

namespace kestrel::platform {

inline constexpr char kRemotePortPrefix[] = "rfc2217://";

// True for a name of the remote-port form, well-formed or not.
bool IsRemotePortName(const std::string& portName);

struct SRemoteAddress {
    std::string host;
    std::string service; // the port number, as digits
};
// False unless the name is "rfc2217://" followed by a host and ":" and a port number 1..65535.
bool ParseRemotePortName(const std::string& portName, SRemoteAddress& address);

// Looks the host up and connects to the first address that answers, all before the deadline.
// ERROR_SUCCESS with a connected, non-blocking, close-on-exec TCP socket in fd; otherwise
// ERROR_BAD_NET_NAME (no such host), ERROR_CONNECTION_REFUSED, ERROR_NETWORK_UNREACHABLE,
// ERROR_HOST_UNREACHABLE or ERROR_TIMEOUT (the deadline passed).
DWORD ConnectRemote(const SRemoteAddress& address, std::chrono::steady_clock::time_point deadline,
                    CUniqueFd& fd);

} // namespace kestrel::platform
