#include "engine/Forwarding.h"

#include "engine/Host.h"

#include <algorithm>
#include <string>

namespace kestrel::engine {
namespace {

using kestrel::trace::TraceCode;

// Caller holds g_linkLock: the map and every target's `connected` are stable while it is held.
CKestrelDoc* ConnectedTargetLocked(CKestrelDoc& source) {
    auto it = g_portLinks.find(&source);
    if (it == g_portLinks.end() || it->second == nullptr || !it->second->m_port.connected) {
        return nullptr;
    }
    return it->second;
}

constexpr std::size_t kCodeBatch = 512;

void AppendForwardedCodes(CKestrelDoc& target, const BYTE* bytes, std::size_t count) {
    TraceCode codes[kCodeBatch];
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, kCodeBatch);
        for (std::size_t i = 0; i < n; ++i) {
            codes[i] = kestrel::trace::ForwardedByte(bytes[done + i]);
        }
        target.AppendTraceCodes(codes, n);
        done += n;
    }
}

} // namespace

void ForwardReceivedBytes(CKestrelDoc& source, const BYTE* bytes, std::size_t count) {
    if (count == 0) {
        return;
    }
    CCriticalSectionLock lock(g_linkLock);
    CKestrelDoc* target = ConnectedTargetLocked(source);
    if (target == nullptr) {
        return;
    }
    if (target->QueueWriteBytes(bytes, count)) {
        AppendForwardedCodes(*target, bytes, count);
        return;
    }
    // The queue cannot take the whole read: queue what still fits, byte by byte, so that the
    // target sends as much of the stream as its writer can hold, and drop the rest.
    TraceCode codes[kCodeBatch];
    std::size_t nCodes = 0;
    DWORD nDropped = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!target->QueueWriteRequest(REQ_BYTE, bytes[i])) {
            ++nDropped;
            continue;
        }
        codes[nCodes++] = kestrel::trace::ForwardedByte(bytes[i]);
        if (nCodes == kCodeBatch) {
            target->AppendTraceCodes(codes, nCodes);
            nCodes = 0;
        }
    }
    if (nCodes != 0) {
        target->AppendTraceCodes(codes, nCodes);
    }
    target->m_nDroppedRequests.fetch_add(nDropped, std::memory_order_relaxed);
}

void ForwardLineChange(CKestrelDoc& source, DWORD kind, BYTE value, TraceCode targetEntry) {
    CCriticalSectionLock lock(g_linkLock);
    CKestrelDoc* target = ConnectedTargetLocked(source);
    if (target == nullptr) {
        return;
    }
    if (target->QueueWriteRequest(kind, value)) {
        target->AppendTraceCode(targetEntry);
    } else {
        target->m_nDroppedRequests.fetch_add(1, std::memory_order_relaxed);
    }
}

void ReportDroppedForwarding(CKestrelDoc& source) {
    DWORD nDropped = 0;
    std::string targetName;
    {
        CCriticalSectionLock lock(g_linkLock);
        auto it = g_portLinks.find(&source);
        if (it == g_portLinks.end() || it->second == nullptr) {
            return;
        }
        nDropped = it->second->m_nDroppedRequests.exchange(0, std::memory_order_relaxed);
        if (nDropped == 0) {
            return;
        }
        targetName = it->second->m_portName;
    }
    g_pHost->DebugOutput("Write queue of " + targetName + " full: " + std::to_string(nDropped) +
                         " forwarded requests dropped.\n");
}

} // namespace kestrel::engine
