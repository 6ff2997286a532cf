// The writer thread of a connected port and its queue of write requests.
//
// The writer owns its private heap, request event and request list for as long as it runs. Other
// threads reach them only through QueueWriteRequest/QueueWriteBytes, which look at the heap pointer
// under m_csWriteList: the writer publishes the four members under that lock once they exist and
// clears them under it before it destroys them, so a producer either queues into a live list or is
// turned away. m_csWriteList is never held while a request is performed or while anyone waits.

#include "engine/KestrelDoc.h"

#include "platform/Comm.h"

namespace {

// Null when the heap is full. A full queue is an answer for the caller, not a failure: a forwarder
// drops and counts, Send tells the user, and a long Send at a low rate or a fast port linked to a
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
    CloseHandle(requestEvent);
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
        request->dwKind = REQ_BYTE;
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

void CKestrelDoc::ServiceWriteQueue() {
    for (;;) {
        WriteRequest* request = nullptr;
        {
            CCriticalSectionLock lock(m_csWriteList);
            request = m_pWriteHead->pNext;
            if (request == m_pWriteTail) {
                return;
            }
        }
        // The request stays linked while it is performed; only this thread unlinks.
        switch (request->dwKind) {
        case REQ_BYTE: {
            const BYTE value = request->chValue;
            WriterGeneric(&value, 1);
            break;
        }
        case REQ_RTS:
            EscapeCommFunction(m_port.hPort, request->chValue != 0 ? SETRTS : CLRRTS);
            break;
        case REQ_DTR:
            EscapeCommFunction(m_port.hPort, request->chValue != 0 ? SETDTR : CLRDTR);
            break;
        case REQ_BREAK:
            EscapeCommFunction(m_port.hPort, SETBREAK);
            Sleep(100);
            EscapeCommFunction(m_port.hPort, CLRBREAK);
            break;
        default:
            FatalError("Bad write request");
        }
        UnlinkAndFreeRequest(request);
    }
}

WriteRequest* CKestrelDoc::UnlinkAndFreeRequest(WriteRequest* request) {
    CCriticalSectionLock lock(m_csWriteList);
    WriteRequest* prev = request->pPrev;
    WriteRequest* next = request->pNext;
    if (!HeapFree(m_hWriteRequestHeap, 0, request)) {
        FatalError("HeapFree(write request)");
    }
    prev->pNext = next;
    next->pPrev = prev;
    return next;
}

void CKestrelDoc::WriterGeneric(const BYTE* data, DWORD length) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) {
        FatalError("CreateEvent (overlapped write hEvent)");
    }
    DWORD written = 0;
    if (!WriteFile(m_port.hPort, data, length, &written, &ov)) {
        const DWORD error = GetLastError();
        if (error == ERROR_DEVICE_NOT_CONNECTED) {
            // The device is gone; the reader reports the loss and the port is disconnected.
            CloseHandle(ov.hEvent);
            return;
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
                if (failure == ERROR_DEVICE_NOT_CONNECTED) {
                    CloseHandle(ov.hEvent);
                    return;
                }
                if (failure != ERROR_OPERATION_ABORTED) {
                    FatalError("GetOverlappedResult(in Writer)");
                }
            }
            if (written != length) {
                FatalError("Error writing data to port (overlapped)");
            }
        } else if (result == WAIT_OBJECT_0 + 1) {
            // Abandoned: the record and the data live on this stack frame, so the write must
            // have finished before the frame goes.
            CancelIoEx(m_port.hPort, &ov);
            GetOverlappedResult(m_port.hPort, &ov, &written, TRUE);
        } else if (result != WAIT_TIMEOUT) {
            FatalError("WaitForMultipleObjects (WriterGeneric)");
        }
    }
    CloseHandle(ov.hEvent);
}
