// The writer thread of a connected port and its queue of write requests.
//
// The writer owns its private heap, request event and request list for as long as it runs. Other
// threads reach them only through QueueWriteRequest/QueueWriteBytes, which look at the heap pointer
// under m_csWriteList: the writer publishes the four members under that lock once they exist and
// clears them under it before it destroys them, so a producer either queues into a live list or is
// turned away. m_csWriteList is never held while a request is performed or while anyone waits.

#include "engine/KestrelDoc.h"

#include "engine/Forwarding.h"

#include "platform/serial/Comm.h"
#include "platform/sync/HeapBatch.h"

#include <algorithm>

namespace {

// Consecutive byte requests handed to one write; the four-page queue holds fewer than this.
constexpr std::size_t kBatchBytes = 1024;
// How long a forwarded break (REQ_BREAK) holds the line, unless the thread is told to exit first.
constexpr DWORD kBreakHoldMs = 100;
// REQ_BREAK_HELD counts its hold in these.
constexpr DWORD kBreakUnitMs = 10;
// How often the writer looks at the output queue while waiting for it to drain before a break.
constexpr DWORD kDrainPollMs = 5;

// The writer's one event for its overlapped writes, made when the writer starts.
thread_local HANDLE t_hWriteEvent = nullptr;

bool ExitSignalled(HANDLE exitEvent) {
    return WaitForSingleObject(exitEvent, 0) == WAIT_OBJECT_0;
}

bool IsByteRequest(DWORD kind) {
    return kind == REQ_BYTE || kind == REQ_SEND_BYTE;
}

// Null when the heap is full. A full queue is an answer for the caller, not a failure: a forwarder
// waits for room, Send tells the user, and a long Send at a low rate or a fast port linked to a
// slow one never ends the process and every other port's trace with it.
WriteRequest* AllocRequest(HANDLE heap, DWORD flags) {
    return static_cast<WriteRequest*>(HeapAlloc(heap, flags, sizeof(WriteRequest)));
}

} // namespace

DWORD CKestrelDoc::WriterThreadEntry(LPVOID param) {
    return static_cast<CKestrelDoc*>(param)->WriterLoop();
}

DWORD CKestrelDoc::WriterLoop() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    HANDLE heap = HeapCreate(0, SIZE_T{2} * info.dwPageSize, SIZE_T{4} * info.dwPageSize);
    if (heap == nullptr) {
        FatalError("HeapCreate (write request heap)");
    }
    HANDLE requestEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (requestEvent == nullptr) {
        FatalError("CreateEvent(writ request event)");
    }
    t_hWriteEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (t_hWriteEvent == nullptr) {
        FatalError("CreateEvent (overlapped write hEvent)");
    }
    WriteRequest* head = AllocRequest(heap, HEAP_ZERO_MEMORY);
    WriteRequest* tail = AllocRequest(heap, HEAP_ZERO_MEMORY);
    if (head == nullptr || tail == nullptr) {
        FatalError("HeapAlloc (writer packet)");
    }
    head->pNext = tail;
    tail->pPrev = head;
    {
        CCriticalSectionLock lock(m_csWriteList);
        m_hWriteRequestHeap = heap;
        m_hWriteRequestEvent = requestEvent;
        m_pWriteHead = head;
        m_pWriteTail = tail;
    }
    SetEvent(m_hWriterReadyEvent);

    const HANDLE waitList[2] = {requestEvent, m_hThreadExitEvent};
    for (BOOL done = FALSE; !done;) {
        const DWORD result = WaitForMultipleObjects(2, waitList, FALSE, 500);
        if (result == WAIT_OBJECT_0) {
            ServiceWriteQueue();
        } else if (result == WAIT_OBJECT_0 + 1) {
            done = TRUE;
        } else if (result == WAIT_FAILED) {
            FatalError("WaitForMultipleObjects( writer proc )");
        }
    }

    // From here on producers are turned away; what is still queued goes with the heap.
    {
        CCriticalSectionLock lock(m_csWriteList);
        m_hWriteRequestHeap = nullptr;
        m_hWriteRequestEvent = nullptr;
        m_pWriteHead = nullptr;
        m_pWriteTail = nullptr;
    }
    // A source waiting for room in this queue stops waiting: the port no longer takes requests.
    kestrel::engine::NotifyForwardingRoom(*this);
    CloseHandle(requestEvent);
    CloseHandle(t_hWriteEvent);
    t_hWriteEvent = nullptr;
    HeapDestroy(heap);
    return 1;
}

BOOL CKestrelDoc::QueueWriteRequest(DWORD kind, BYTE value) {
    CCriticalSectionLock lock(m_csWriteList);
    if (m_hWriteRequestHeap == nullptr) {
        return FALSE;
    }
    WriteRequest* request = AllocRequest(m_hWriteRequestHeap, 0);
    if (request == nullptr) {
        return FALSE;
    }
    request->dwKind = kind;
    request->chValue = value;
    LinkRequestAtTail(request);
    return TRUE;
}

BOOL CKestrelDoc::QueueWriteBytes(const BYTE* bytes, std::size_t count) {
    return QueueByteRequests(REQ_BYTE, bytes, count);
}

BOOL CKestrelDoc::QueueSendBytes(const BYTE* bytes, std::size_t count) {
    return QueueByteRequests(REQ_SEND_BYTE, bytes, count);
}

BOOL CKestrelDoc::QueueByteRequests(DWORD kind, const BYTE* bytes, std::size_t count) {
    CCriticalSectionLock lock(m_csWriteList);
    if (m_hWriteRequestHeap == nullptr) {
        return FALSE;
    }
    if (count == 0) {
        return TRUE;
    }
    // Allocate every request before linking any, chained through pNext, so that a full heap
    // leaves the list as it was.
    WriteRequest* first = nullptr;
    WriteRequest* last = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        WriteRequest* request = AllocRequest(m_hWriteRequestHeap, 0);
        if (request == nullptr) {
            for (WriteRequest* r = first; r != nullptr;) {
                WriteRequest* next = r->pNext;
                HeapFree(m_hWriteRequestHeap, 0, r);
                r = next;
            }
            return FALSE;
        }
        request->dwKind = kind;
        request->chValue = bytes[i];
        request->pNext = nullptr;
        request->pPrev = last;
        if (last != nullptr) {
            last->pNext = request;
        } else {
            first = request;
        }
        last = request;
    }
    WriteRequest* before = m_pWriteTail->pPrev;
    first->pPrev = before;
    last->pNext = m_pWriteTail;
    before->pNext = first;
    m_pWriteTail->pPrev = last;
    if (!SetEvent(m_hWriteRequestEvent)) {
        FatalError("SetEvent( writer packet )");
    }
    return TRUE;
}

// The event is signalled before the lock is released: once the writer has cleared the members
// under this lock it closes the event, and a signal given after the release could meet a closed
// handle.
void CKestrelDoc::LinkRequestAtTail(WriteRequest* request) {
    CCriticalSectionLock lock(m_csWriteList);
    WriteRequest* last = m_pWriteTail->pPrev;
    request->pNext = m_pWriteTail;
    request->pPrev = last;
    last->pNext = request;
    m_pWriteTail->pPrev = request;
    if (!SetEvent(m_hWriteRequestEvent)) {
        FatalError("SetEvent( writer packet )");
    }
}

BOOL CKestrelDoc::QueueWriteRequestsThatFit(DWORD kind, const BYTE* values, std::size_t count,
                                            std::size_t& queued) {
    queued = 0;
    CCriticalSectionLock lock(m_csWriteList);
    if (m_hWriteRequestHeap == nullptr) {
        return FALSE;
    }
    WriteRequest* last = m_pWriteTail->pPrev;
    while (queued < count) {
        void* blocks[kBatchBytes];
        const std::size_t want = std::min(count - queued, kBatchBytes);
        const std::size_t got =
            HeapAllocMany(m_hWriteRequestHeap, sizeof(WriteRequest), blocks, want);
        for (std::size_t i = 0; i < got; ++i) {
            auto* request = static_cast<WriteRequest*>(blocks[i]);
            request->dwKind = kind;
            request->chValue = values[queued + i];
            request->pPrev = last;
            last->pNext = request;
            last = request;
        }
        queued += got;
        if (got < want) {
            break;
        }
    }
    last->pNext = m_pWriteTail;
    m_pWriteTail->pPrev = last;
    if (queued != 0 && !SetEvent(m_hWriteRequestEvent)) {
        FatalError("SetEvent( writer packet )");
    }
    return TRUE;
}

void CKestrelDoc::ServiceWriteQueue() {
    BYTE batch[kBatchBytes];
    // The entries of the user's own bytes in the batch, for Show Sent.
    kestrel::trace::TraceCode sent[kBatchBytes];
    for (;;) {
        WriteRequest* first = nullptr;
        std::size_t nBytes = 0;
        std::size_t nSent = 0;
        {
            CCriticalSectionLock lock(m_csWriteList);
            first = m_pWriteHead->pNext;
            if (first == m_pWriteTail) {
                return;
            }
            // The run of byte requests at the head goes out in one write; a line request ends it,
            // so that it keeps its place between the bytes.
            for (WriteRequest* r = first;
                 r != m_pWriteTail && IsByteRequest(r->dwKind) && nBytes < kBatchBytes;
                 r = r->pNext) {
                batch[nBytes++] = r->chValue;
                if (r->dwKind == REQ_SEND_BYTE) {
                    sent[nSent++] = kestrel::trace::ForwardedByte(r->chValue);
                }
            }
        }
        // The requests stay linked while they are performed; only this thread unlinks.
        if (nBytes != 0) {
            // Once told to exit, bytes still queued are abandoned: the port is about to be purged.
            const bool written = !ExitSignalled(m_hThreadExitEvent) &&
                                 WriterGeneric(batch, static_cast<DWORD>(nBytes));
            // Entered as the write completes, so that they fall between the received entries in
            // the order things happened on the line. Bytes passed on from a linked port got their
            // entries when they were queued.
            if (written && nSent != 0 && ShowSent()) {
                StampArrival();
                AppendTraceCodes(sent, nSent);
            }
            UnlinkAndFreeRequests(first, nBytes);
        } else {
            PerformLineRequest(first->dwKind, first->chValue);
            UnlinkAndFreeRequests(first, 1);
        }
        kestrel::engine::NotifyForwardingRoom(*this);
    }
}

void CKestrelDoc::PerformLineRequest(DWORD kind, BYTE value) {
    switch (kind) {
    case REQ_RTS:
        EscapeCommFunction(m_port.hPort, value != 0 ? SETRTS : CLRRTS);
        m_bRts.store(value != 0, std::memory_order_relaxed);
        break;
    case REQ_DTR:
        EscapeCommFunction(m_port.hPort, value != 0 ? SETDTR : CLRDTR);
        m_bDtr.store(value != 0, std::memory_order_relaxed);
        break;
    case REQ_BREAK:
        PerformBreak(kBreakHoldMs);
        break;
    case REQ_BREAK_HELD:
        PerformBreak(std::max<DWORD>(value, 1) * kBreakUnitMs);
        break;
    default:
        FatalError("Bad write request");
    }
}

// A break after the exit event is skipped: it would hold the line for no time, and on a UART it
// could first wait for the output to drain. A break under way when the event comes ends at once
// and is still cleared, so that a queue of breaks never holds up a disconnect.
void CKestrelDoc::PerformBreak(DWORD holdMs) {
    if (!AwaitOutputDrained()) {
        return;
    }
    EscapeCommFunction(m_port.hPort, SETBREAK);
    const DWORD held = WaitForSingleObject(m_hThreadExitEvent, holdMs);
    EscapeCommFunction(m_port.hPort, CLRBREAK);
    if (held == WAIT_FAILED) {
        FatalError("WaitForSingleObject (break hold)");
    }
}

// The tty layer lets TIOCSBRK wait, with no time limit, until the output has drained: at a low
// rate or under stalled flow control that is far longer than a disconnect may take. Waiting here
// instead keeps the break behind the bytes queued before it while the exit event can still end
// the wait. Nothing signals a drained queue, so it is looked at every few milliseconds. False
// when the exit event came first.
bool CKestrelDoc::AwaitOutputDrained() {
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        // A port that cannot say (gone, or no queue to report) gets its break at once; the break
        // call itself then fails or does nothing.
        if (!ClearCommError(m_port.hPort, &errors, &stat) || stat.cbOutQue == 0) {
            return !ExitSignalled(m_hThreadExitEvent);
        }
        const DWORD result = WaitForSingleObject(m_hThreadExitEvent, kDrainPollMs);
        if (result == WAIT_OBJECT_0) {
            return false;
        }
        if (result == WAIT_FAILED) {
            FatalError("WaitForSingleObject (break drain)");
        }
    }
}

void CKestrelDoc::UnlinkAndFreeRequests(WriteRequest* first, std::size_t count) {
    CCriticalSectionLock lock(m_csWriteList);
    WriteRequest* prev = first->pPrev;
    WriteRequest* next = first;
    for (std::size_t done = 0; done < count;) {
        void* blocks[kBatchBytes];
        const std::size_t n = std::min(count - done, kBatchBytes);
        for (std::size_t i = 0; i < n; ++i) {
            blocks[i] = next;
            next = next->pNext;
        }
        if (!HeapFreeMany(m_hWriteRequestHeap, blocks, n)) {
            FatalError("HeapFree(write request)");
        }
        done += n;
    }
    prev->pNext = next;
    next->pPrev = prev;
}

bool CKestrelDoc::WriterGeneric(const BYTE* data, DWORD length) {
    OVERLAPPED ov{};
    ov.hEvent = t_hWriteEvent;
    DWORD written = 0;
    if (WriteFile(m_port.hPort, data, length, &written, &ov)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_DEVICE_NOT_CONNECTED) {
        // The device is gone; the reader reports the loss and the port is disconnected.
        return false;
    }
    if (error != ERROR_IO_PENDING) {
        FatalError("WriteFile (in Writer)");
    }
    const HANDLE waitList[2] = {ov.hEvent, m_hThreadExitEvent};
    const DWORD result = WaitForMultipleObjects(2, waitList, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) {
        SetLastError(0);
        if (!GetOverlappedResult(m_port.hPort, &ov, &written, FALSE)) {
            const DWORD failure = GetLastError();
            // Gone: the reader reports the loss. Aborted: the port is being purged at close.
            if (failure == ERROR_DEVICE_NOT_CONNECTED || failure == ERROR_OPERATION_ABORTED) {
                return false;
            }
            FatalError("GetOverlappedResult(in Writer)");
        }
        if (written != length) {
            FatalError("Error writing data to port (overlapped)");
        }
        return true;
    }
    if (result == WAIT_OBJECT_0 + 1) {
        // Abandoned: the record and the data live on this stack frame, so the write must have
        // finished before the frame goes.
        CancelIoEx(m_port.hPort, &ov);
        GetOverlappedResult(m_port.hPort, &ov, &written, TRUE);
        return false;
    }
    FatalError("WaitForMultipleObjects (WriterGeneric)");
}

BOOL CKestrelDoc::SetDtr(bool on) {
    return SetControlLine(REQ_DTR, on);
}

BOOL CKestrelDoc::SetRts(bool on) {
    return SetControlLine(REQ_RTS, on);
}

BOOL CKestrelDoc::SetControlLine(DWORD kind, bool on) {
    const bool handshake = kind == REQ_DTR ? m_port.dtrControl == DTR_CONTROL_HANDSHAKE
                                           : m_port.rtsControl == RTS_CONTROL_HANDSHAKE;
    if (!m_port.connected || handshake || !QueueWriteRequest(kind, on ? 1 : 0)) {
        return FALSE;
    }
    // Shown at once; the writer sets the same when it performs the request.
    (kind == REQ_DTR ? m_bDtr : m_bRts).store(on, std::memory_order_relaxed);
    return TRUE;
}

BOOL CKestrelDoc::SendBreak(DWORD holdMs) {
    if (!m_port.connected) {
        return FALSE;
    }
    const DWORD units =
        std::clamp<DWORD>(holdMs / kBreakUnitMs + (holdMs % kBreakUnitMs != 0 ? 1 : 0), 1, 255);
    return QueueWriteRequest(REQ_BREAK_HELD, static_cast<BYTE>(units));
}
