#pragma once
// The serial services' debug trail: one line per call of the comm functions (Comm.cpp), with the
// port handle, the arguments, the result and, for a failed call, the last error. It is what a
// user sends along with a report about an adapter that misbehaves:
//
//     KESTREL_TRACE_SERIAL=1 kestrel 2> serial.log
//
// Off by default; while off, a traced call costs one relaxed atomic load. The environment variable
// is read once, when the program starts.
//
// Owns: the sink a test installs. Threads: any; each line is written with one write() so that
// lines of different threads do not interleave. Failures: a line that cannot be written is lost;
// the traced call's result and last error are never changed by tracing.

#include "platform/serial/Comm.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace kestrel::platform {

extern std::atomic<bool> g_bCommTrail;

inline bool CommTrailOn() {
    return g_bCommTrail.load(std::memory_order_relaxed);
}

// Writes "serial <call>(h=<handle><args>) = <TRUE|FALSE|...><result>", adding " error=<n>" when
// ok is FALSE. Keeps the caller's last error.
void CommTrail(const char* call, HANDLE h, const std::string& args, BOOL ok,
               const std::string& result = {});

// What the line of one call shows: its arguments, and its result after " = TRUE" or " = FALSE".
struct CommTrailText {
    std::string args;
    std::string result;
};

// Writes the line of one call when the trail is on. `describe()` returns the call's CommTrailText;
// it runs only then, so that a call pays nothing for its texts while the trail is off. Keeps the
// caller's last error.
template <class Describe> void TrailCall(const char* call, HANDLE h, BOOL ok, Describe describe) {
    if (CommTrailOn()) {
        const CommTrailText text = describe();
        CommTrail(call, h, text.args, ok, text.result);
    }
}

// Readable forms of the arguments.
std::string DescribeDcb(const DCB& dcb);
std::string DescribeTimeouts(const COMMTIMEOUTS& timeouts);
// Up to 16 bytes in hex, then "..." and the count of the rest.
std::string DescribeBytes(const void* data, std::size_t count);

// Tests: sends the lines to `sink` instead of the standard error and switches the trail on; an
// empty sink restores the start-up setting.
void SetCommTrailSink(std::function<void(const std::string&)> sink);

} // namespace kestrel::platform
