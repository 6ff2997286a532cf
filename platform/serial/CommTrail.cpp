/*
 * Formats one trail line per comm call and sends it out. CommTrail saves the last error and builds
 * a head of monotonic seconds.microseconds and the system thread id. It then appends the call,
 * handle, arguments, result and any error, hands the line to WriteLine and restores the error.
 * WriteLine gives the line to an installed sink under g_sinkMutex, or else writes it to standard
 * error. SetCommTrailSink swaps the sink and recomputes the flag from the sink and the start-up
 * setting.
 */
#include "platform/serial/CommTrail.h"

#include "platform/base/Posix.h"
#include "platform/sync/Sync.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>
#ifndef _WIN32
#include <sys/syscall.h>
#endif

namespace kestrel::platform {

namespace {

// The system's id of the calling thread, as a debugger or the process list shows it.
long SystemThreadId() {
#ifdef _WIN32
    return static_cast<long>(::GetCurrentThreadId());
#else
    return static_cast<long>(syscall(SYS_gettid));
#endif
}

// Any non-empty value other than "0" switches the trail on, so "yes" and even "false" do.
bool TrailAskedForAtStart() {
    const char* value = std::getenv("KESTREL_TRACE_SERIAL");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// Computed once during static initialization; SetCommTrailSink falls back to it when the sink is
// cleared.
const bool g_bTrailAtStart = TrailAskedForAtStart();

std::mutex g_sinkMutex;
std::function<void(const std::string&)> g_sink; // under g_sinkMutex

// The sink runs with g_sinkMutex held, so it receives lines one at a time.
void WriteLine(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        if (g_sink) {
            g_sink(line);
            return;
        }
    }
    const std::string text = line + "\n";
    // One write per line; a short write on a pipe or terminal under load just loses the rest.
    static_cast<void>(RetryEintr([&] { return ::write(STDERR_FILENO, text.data(), text.size()); }));
}

} // namespace

// Defined after g_bTrailAtStart in this file, so that value is already computed when this
// initializer reads it.
std::atomic<bool> g_bCommTrail{g_bTrailAtStart};

void CommTrail(const char* call, HANDLE h, const std::string& args, BOOL ok,
               const std::string& result) {
    // Saved before any formatting or output can disturb it, so the line shows the traced call's
    // error and the final SetLastError can put it back.
    const DWORD error = GetLastError();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char head[96];
    std::snprintf(head, sizeof head, "serial %ld.%06ld tid %ld ", static_cast<long>(now.tv_sec),
                  static_cast<long>(now.tv_nsec / 1000), SystemThreadId());
    char handle[32];
    // %#jx prints the handle's bits as 0x-prefixed hex; a null handle prints as plain 0.
    std::snprintf(handle, sizeof handle, "h=%#jx",
                  static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(h)));
    std::string line = head;
    line.append(call).append("(").append(handle);
    if (!args.empty()) {
        line.append(", ").append(args);
    }
    line.append(") = ").append(ok ? "TRUE" : "FALSE");
    if (!result.empty()) {
        line.append(" ").append(result);
    }
    if (!ok) {
        line.append(" error=").append(std::to_string(error));
        // Marks an overlapped start that reported FALSE only because it is still under way, not
        // because it failed.
        if (error == ERROR_IO_PENDING) {
            line.append(" (pending)");
        }
    }
    WriteLine(line);
    SetLastError(error);
}

std::string DescribeDcb(const DCB& dcb) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "baud=%u bits=%u parity=%u stop=%u dtr=%u rts=%u cts-flow=%u dsr-flow=%u "
                  "xon/xoff=%u/%u evtchar=%#x",
                  static_cast<unsigned>(dcb.BaudRate), unsigned{dcb.ByteSize}, unsigned{dcb.Parity},
                  unsigned{dcb.StopBits}, unsigned{dcb.fDtrControl}, unsigned{dcb.fRtsControl},
                  unsigned{dcb.fOutxCtsFlow}, unsigned{dcb.fOutxDsrFlow}, unsigned{dcb.fOutX},
                  unsigned{dcb.fInX}, static_cast<unsigned>(static_cast<BYTE>(dcb.EvtChar)));
    return text;
}

std::string DescribeTimeouts(const COMMTIMEOUTS& t) {
    char text[160];
    std::snprintf(text, sizeof text, "interval=%u read=%u*n+%u write=%u*n+%u",
                  static_cast<unsigned>(t.ReadIntervalTimeout),
                  static_cast<unsigned>(t.ReadTotalTimeoutMultiplier),
                  static_cast<unsigned>(t.ReadTotalTimeoutConstant),
                  static_cast<unsigned>(t.WriteTotalTimeoutMultiplier),
                  static_cast<unsigned>(t.WriteTotalTimeoutConstant));
    return text;
}

std::string DescribeBytes(const void* data, std::size_t count) {
    static constexpr std::size_t kShown = 16;
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const BYTE*>(data);
    std::string text = "[";
    // A null pointer shows no bytes, but count still sets the tail: null with a count of 20 gives
    // "[ ... +4]".
    for (std::size_t i = 0; bytes != nullptr && i < count && i < kShown; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
    }
    if (count > kShown) {
        text.append(" ... +").append(std::to_string(count - kShown));
    }
    text += ']';
    return text;
}

void SetCommTrailSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    const bool on = static_cast<bool>(sink);
    g_sink = std::move(sink);
    // A non-empty sink forces the trail on; an empty one leaves it on only if the environment
    // asked for it at start.
    g_bCommTrail.store(on || g_bTrailAtStart, std::memory_order_relaxed);
}

} // namespace kestrel::platform
