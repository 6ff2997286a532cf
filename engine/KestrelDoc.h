#pragma once
// CKestrelDoc: the document of one open serial port, with the process-wide port links. The open
// documents are found by port name in g_openPorts (engine/OpenPorts.h).
//
// Owns: its port name (given when it is made), its locks, its thread-exit event, the port handle
// and the two thread handles while connected, a remote Connect's attempt and its thread while it
// runs (the thread works on the attempt only, never on the document), and the trace. The writer
// thread owns its heap, request event and list while it runs.
// Threads: everything is called on the user-interface thread except where a member says
// otherwise (the trace operations, QueueWriteRequest, FatalError and the thread bodies). The
// window side reaches the document's state through the accessors below (PortName, IsConnected,
// Settings, View); the fields stay visible to the engine's own modules.
// Failures: a failed platform call ends the process through FatalError (status 4), except the
// recoverable ones each member names.
//
// Lock order, for every thread: take a lock only while holding none that comes later here.
//   1. g_linkLock (process-wide, recursive): g_portLinks and, as other ports' readers see it,
//      each document's m_port.connected. Forwarding holds it while it reaches the target.
//   2. A document's m_csWriteList or m_csTrace (the write queue; the trace). The two are never
//      held together, and either may be taken under g_linkLock (forwarding to a target).
//   3. The platform's own locks (a port's state lock, the event service's wait mutex), taken
//      inside platform calls only. A platform call may be made under 1 or 2 (the write queue
//      signals its event under m_csWriteList); no platform lock is held once a call returns, and
//      the platform takes no engine lock.

#include "engine/OpenPorts.h"
#include "engine/ViewSite.h"
#include "platform/serial/Comm.h"
#include "platform/sync/Sync.h"
#include "trace/TraceEntry.h"
#include "trace/TraceRecorder.h"
#include "trace/TraceStore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr DWORD REQ_BYTE = 1;
// A byte of the user's own sends (Send box, Send File): written as REQ_BYTE is, and entered in
// the port's trace once written while Show Sent is on.
inline constexpr DWORD REQ_SEND_BYTE = 2;
// A break held for chValue * 10 ms (the user's Break button); REQ_BREAK holds it for 100 ms.
inline constexpr DWORD REQ_BREAK_HELD = 3;
inline constexpr DWORD REQ_RTS = 7;
inline constexpr DWORD REQ_DTR = 8;
inline constexpr DWORD REQ_BREAK = 9;

struct WriteRequest {
    DWORD dwKind;
    BYTE chValue;
    WriteRequest* pNext;
    WriteRequest* pPrev;
};

// Flow control, as the port window offers it and the profile keeps it ("flow"). Each choice sets
// the DCB's flow fields (PortInfo); a line under handshake control is the driver's, not the user's.
inline constexpr BYTE FLOW_NONE = 0;
inline constexpr BYTE FLOW_RTSCTS = 1;  // fOutxCtsFlow, RTS_CONTROL_HANDSHAKE
inline constexpr BYTE FLOW_DSRDTR = 2;  // fOutxDsrFlow, DTR_CONTROL_HANDSHAKE
inline constexpr BYTE FLOW_XONXOFF = 3; // fOutX, fInX

struct PortInfo {
    HANDLE hPort = nullptr;
    HANDLE hReaderThread = nullptr;
    HANDLE hWriterThread = nullptr;
    DWORD eventMask = 0x1F8;
    char flagChar = 10;
    char xonChar = 0x11;
    char xoffChar = 0x13;
    WORD xonLimit = 0;
    WORD xoffLimit = 0;
    DWORD rtsControl = RTS_CONTROL_ENABLE;
    DWORD dtrControl = DTR_CONTROL_ENABLE;
    BOOL connected = FALSE; // read by other ports' readers under g_linkLock
    BOOL outxCtsFlow = FALSE;
    BOOL outxDsrFlow = FALSE;
    BOOL dsrSensitivity = FALSE;
    BOOL outX = FALSE;
    BOOL inX = FALSE;
    BOOL txContinueOnXoff = FALSE;
    BYTE flowControl = FLOW_NONE; // the choice that set the six flow fields above
    BYTE byteSize = 8;
    BYTE parity = NOPARITY;
    BYTE stopBits = ONESTOPBIT;
    DWORD baudRate = 9600;
    COMMTIMEOUTS savedTimeouts{};
    COMMTIMEOUTS portTimeouts{1, 0, 0, 0, 0};
};

// The line settings a port window shows and the profile keeps for a port, taken from and handed
// to the document as a whole.
struct PortSettings {
    DWORD baudRate = 9600;
    BYTE byteSize = 8;
    BYTE parity = NOPARITY;
    BYTE stopBits = ONESTOPBIT;
    BYTE flowControl = FLOW_NONE;
};

class CKestrelDoc {
public:
    // The document of the port portName. It is entered in g_openPorts by OnNewDocument, not here:
    // a document that is never opened stays out of the registry.
    explicit CKestrelDoc(std::string portName = {});
    virtual ~CKestrelDoc();
    CKestrelDoc(const CKestrelDoc&) = delete;
    CKestrelDoc& operator=(const CKestrelDoc&) = delete;

    // Lifecycle (user-interface thread).
    // Enters the document in g_openPorts under its port name (taking the entry over from another
    // document of that name) and loads the port's remembered settings.
    BOOL OnNewDocument();
    // Writes the trace report (with bWithTimes, the report with arrival times and markers, its
    // rows cut by RowGap()); on a file error shows the file error's message ("Access to <path>
    // was denied.", "<path> contains an incorrect path.", else "Failed to save document.") and
    // returns FALSE, leaving the document unchanged.
    BOOL OnSaveDocument(const std::string& path, bool bWithTimes = false);
    // Closes the port (ClosePort); the window side then deletes the document.
    void OnCloseDocument();
    BOOL LoadSettings();
    void SaveSettings();
    // Links this port to target, or unlinks it (null): from now on what this port's reader
    // receives is passed on to target while target is connected. User-interface thread; takes
    // g_linkLock for the change.
    void SetLinkTarget(CKestrelDoc* target);

    // State the window side reads and sets (user-interface thread).
    const std::string& PortName() const { return m_portName; }
    // The port now has another name (an adapter that came back under another tty name): the
    // document's entry in g_openPorts moves with it. Only while the port is not connected, because
    // the workers read the name while they run.
    void RenamePort(const std::string& name);
    bool IsConnected() const { return m_port.connected != FALSE; }
    // The line settings; new ones reach the device with the next ApplySettings. A flow-control
    // code outside FLOW_NONE..FLOW_XONXOFF is taken as FLOW_NONE.
    PortSettings Settings() const;
    void SetSettings(const PortSettings& settings);
    // The window the document tells what happens to it; null while it has none.
    CKestrelViewSite* View() const { return m_pView; }
    void SetView(CKestrelViewSite* view) { m_pView = view; }

    // Connection (user-interface thread).
    // Null when the port cannot be opened ("Unable to open port"), refuses the settings
    // ("Unable to apply port settings") or goes away while connecting ("Lost connection to
    // port"); the document then stays Closed and the port is free.
    HANDLE OpenPort();
    // A remote port's Connect, which never holds up the user-interface thread: takes the bar's
    // settings as OpenPort does, then opens the port, applies the settings, awaits their answers
    // and raises DTR and RTS on a thread of its own, all within one bound (3 s) from this call,
    // and returns at once. The outcome comes back on the user-interface thread through the host's
    // PostToUiThread: connected as OpenPort leaves the port, or Closed and the port free with the
    // message OpenPort would give; done(connected) runs first, before any message. False, nothing
    // started, for a port that is not remote (OpenPort serves those) and while connected or
    // connecting.
    bool BeginOpenPort(std::function<void(bool connected)> done);
    // Ends the attempt of BeginOpenPort under way, if any, at once: its waits are broken off and
    // its thread has ended when this returns; the document is Closed and the port free. No
    // message, and its done is never called. ClosePort (so also OnCloseDocument and the
    // destructor) calls it first.
    void CancelOpenPort();
    bool IsConnecting() const { return m_pConnecting != nullptr; }
    // FALSE when the device refuses the settings (ERROR_INVALID_PARAMETER) or is gone
    // (ERROR_DEVICE_NOT_CONNECTED), the reason left as the last error (the caller disconnects);
    // other failures fatal.
    BOOL ApplySettings();
    // The settings bar's apply while connected: on refusal the port is disconnected as ClosePort
    // does (trace kept), the view told, and "Unable to apply port settings" shown; a device found
    // gone is a lost device (OnPortLost).
    void ApplyConnectedSettings();
    void StartWorkers();
    DWORD StopWorkers(DWORD timeoutMs);
    BOOL ClosePort();

    // The user's control of the line (user-interface thread). Each queues its request behind the
    // writes already queued, so the writer performs them in the order given.
    // SetDtr/SetRts: FALSE, nothing queued, when not connected, when the line is under handshake
    // control of the chosen flow control (DSR/DTR for DTR, RTS/CTS for RTS), or when the queue is
    // full.
    BOOL SetDtr(bool on);
    BOOL SetRts(bool on);
    // The state last set: raised by OpenPort, by SetDtr/SetRts, and by line changes passed on from
    // a linked port; lowered once disconnected. Any thread.
    bool DtrState() const { return m_bDtr.load(std::memory_order_relaxed); }
    bool RtsState() const { return m_bRts.load(std::memory_order_relaxed); }
    // A break that holds the line for holdMs, rounded up to 10 ms, from 10 to 2550 ms. Like every
    // break it waits for the output queued before it to drain, ends early when the port is
    // disconnected, and is always cleared. FALSE, nothing queued, when not connected or the queue
    // is full.
    BOOL SendBreak(DWORD holdMs = 250);

    // Show Sent (any thread; off by default). While on, every byte of QueueSendBytes is entered in
    // this port's trace as a passed-on entry ("(41) ") once written, stamped with the time its
    // write completed, so that what was sent and what was received read in the order they
    // happened. Off, the trace holds what it always did.
    void SetShowSent(bool show) { m_bShowSent.store(show, std::memory_order_relaxed); }
    bool ShowSent() const { return m_bShowSent.load(std::memory_order_relaxed); }
    // Any thread. Message box (on the user-interface thread), then the process ends with status 4.
    // The first call wins; a worker hands its message to the user-interface thread and blocks.
    [[noreturn]] static void FatalError(const char* text);
    // User-interface thread. When a worker's fatal error waits to be shown, shows it and ends the
    // process with status 4; otherwise returns at once. Every wait of the user-interface thread
    // for a worker calls it between slices, so a worker's fatal error never waits behind it.
    static void RunPendingFatalError();

    // Trace (any thread; each holds m_csTrace for its own duration only). Entries carry the
    // arrival time stamped last on the calling thread (StampArrival), or the time of the append
    // on a thread that never stamped one. Counts and indexes are 64-bit.
    void AppendTraceEntry(const char* text);
    void AppendTraceCode(kestrel::trace::TraceCode code);
    void AppendTraceCodes(const kestrel::trace::TraceCode* codes, std::size_t count);
    // User-interface thread: also empties the view's list, and leaves a "<SOURCE CLEARED name>"
    // marker in the trace of the port this one is linked to.
    void ClearTrace();
    std::uint64_t GetTraceCount();
    // The entry's text; a marker's with its detail, "<CONNECTED 115200 8N1>".
    std::string GetTraceEntry(std::uint64_t index);
    kestrel::trace::TraceCode GetTraceCode(std::uint64_t index);
    std::size_t CopyTraceCodes(std::uint64_t first, std::size_t count,
                               kestrel::trace::TraceCode* out);
    // The time marks of the reads whose first entry lies in [first, end), at most max.
    std::size_t CopyTimeMarks(std::uint64_t first, std::uint64_t end,
                              kestrel::trace::CTimeMark* out, std::size_t max);
    // The mark of the read that brought the entry; false for an index past the end.
    bool GetArrivalMark(std::uint64_t index, kestrel::trace::CTimeMark* mark);
    // Counts the trace's Clears, so that a reader of the trace can tell a cleared trace from one
    // that merely did not grow.
    std::uint64_t GetTraceGeneration();
    // Reads the wall clock once for a completed read or line-event burst; every append on the
    // calling thread from now on (its own entries and what it forwards) carries that time.
    static kestrel::trace::ArrivalTime StampArrival();

    // Markers (kestrel::trace::kMarkConnected ...): while on, Connect ("<CONNECTED 115200 8N1>"),
    // Disconnect ("<DISCONNECTED>"), a lost connection ("<LOST>"), the first connect after a loss
    // ("<RECONNECTED 115200 8N1>") and a Clear of a port linked to this one ("<SOURCE CLEARED
    // name>") leave a marker entry in this trace. Off until the window turns them on. Any thread.
    void SetTraceMarkers(bool on) { m_bTraceMarkers.store(on, std::memory_order_relaxed); }
    bool TraceMarkers() const { return m_bTraceMarkers.load(std::memory_order_relaxed); }
    // Appends a marker with its detail (cut to fit, see kestrel::trace::MarkerDetail), stamped
    // with the time of the call, when markers are on. Any thread.
    void AppendTraceMarker(kestrel::trace::TraceCode code, std::string_view detail = {});
    // Appends to out the markers whose entry lies in [first, end), with their details, in order.
    void CopyTraceMarkers(std::uint64_t first, std::uint64_t end,
                          std::vector<kestrel::trace::CTraceMarker>* out);
    // The gap of the row rule (trace/RowLayout.h) that the report and the recording with times
    // cut their rows by: the window's View setting (kestrel::trace::kDefaultRowGapUs there). 0,
    // whole 16-entry rows, until the window sets it. User-interface thread.
    void SetRowGap(kestrel::trace::ArrivalTime gapUs) { m_nRowGapUs = gapUs; }
    kestrel::trace::ArrivalTime RowGap() const { return m_nRowGapUs; }

    // Recording to a file (user-interface thread): the report, or the report with times (rows cut
    // by RowGap() as it is at the start), written as entries arrive by a thread of its own, every
    // entry within a quarter second, the row still being filled too. StartRecording ends one that
    // runs, then says "Unable to record to <path>: <reason>" and returns FALSE when the file
    // cannot be made. A recording that fails later (full disk, folder gone) stops itself and says
    // "Recording to <path> stopped: <reason>"; the capture goes on. StopRecording writes the last
    // rows and closes the file. The document's destructor stops a recording that still runs.
    BOOL StartRecording(const std::string& path, bool bWithTimes);
    void StopRecording();
    bool IsRecording() const { return m_pRecorder != nullptr; }
    const std::string& RecordingPath() const;

    // Reader and status thread.
    static DWORD ReaderThreadEntry(LPVOID param);
    DWORD ReaderAndStatusProc();
    void TraceReceivedBytes(const BYTE* bytes, int count);
    void ReportCommEvents(DWORD eventWord);
    void PollModemStatus(BOOL force);
    void ShowModemStatus(DWORD modemStatus); // user-interface thread
    void ClearLineErrors();

    // Writer thread and queue.
    static DWORD WriterThreadEntry(LPVOID param);
    DWORD WriterLoop();
    // Any thread. FALSE (nothing queued) while the writer does not run or its heap is full.
    BOOL QueueWriteRequest(DWORD kind, BYTE value);
    // Any thread. Queues a REQ_BYTE per byte, all of them or none (FALSE).
    BOOL QueueWriteBytes(const BYTE* bytes, std::size_t count);
    // Any thread. The same for the user's own sends (Send box, Send File): a REQ_SEND_BYTE per
    // byte, all or none, which Show Sent enters in the trace once written.
    BOOL QueueSendBytes(const BYTE* bytes, std::size_t count);
    // Any thread. Queues a request of `kind` for each of values[0..count) in order, as many as
    // there is room for (`queued`, possibly 0). FALSE, nothing queued, while the writer does not
    // run.
    BOOL QueueWriteRequestsThatFit(DWORD kind, const BYTE* values, std::size_t count,
                                   std::size_t& queued);
    void LinkRequestAtTail(WriteRequest* request);
    // Writer thread. Performs the queue in order: each run of byte requests as one write, each
    // line request on its own; room made is announced to sources waiting for it.
    void ServiceWriteQueue();
    void PerformLineRequest(DWORD kind, BYTE value);
    void PerformBreak(DWORD holdMs);
    bool AwaitOutputDrained();
    // Writer thread. Unlinks and frees `count` consecutive requests from `first` on.
    void UnlinkAndFreeRequests(WriteRequest* first, std::size_t count);
    // Writer thread. True when the bytes were written; false when the write was abandoned (exit
    // event) or the device is gone.
    bool WriterGeneric(const BYTE* data, DWORD length);

    // The reader of connection `connection` found the device gone. User-interface thread: when
    // that connection is still the current one, disconnects the port without ending the process
    // (restore steps that fail on the vanished device are skipped), keeps the trace, tells the
    // view, and says "Lost connection to port". A stale or repeated report does nothing.
    void OnPortLost(DWORD connection);
    // Any thread, never waits: hands OnPortLost(connection) to the user-interface thread, which
    // calls it only if the document still exists.
    static void PostPortLost(CKestrelDoc* doc, DWORD connection);
    // True while the document exists (any thread; meaningful on the user-interface thread, which
    // alone creates and destroys documents): posted work checks it first, then m_nConnection.
    static bool IsLive(const CKestrelDoc* doc);

    // How long ClosePort waits for the workers (20000 ms). Tests lower it; nothing else writes it.
    static inline DWORD m_nCloseTimeoutMs = 20000;

    CKestrelViewSite* m_pView = nullptr;
    kestrel::trace::CTraceStore m_traceLines;
    std::uint64_t m_nTraceGeneration = 0; // under m_csTrace
    PortInfo m_port;
    std::string m_portName;
    DWORD m_modemStatus = 0;
    DWORD m_eventModemStatus = 0;
    CRITICAL_SECTION m_csTrace;
    CRITICAL_SECTION m_csWriteList;
    HANDLE m_hThreadExitEvent = nullptr;
    HANDLE m_hWriteRequestHeap = nullptr;
    HANDLE m_hWriteRequestEvent = nullptr;
    WriteRequest* m_pWriteHead = nullptr;
    WriteRequest* m_pWriteTail = nullptr;

    // Auto-reset; set by the writer once its heap, request event and list exist, so that
    // StartWorkers returns only when requests can be queued.
    HANDLE m_hWriterReadyEvent = nullptr;
    // The number of the current (or last) connection, drawn from one process-wide count before the
    // workers start (user-interface thread), so no two connections of any documents share one,
    // even when a freed document's address is reused. Work that a worker hands to the
    // user-interface thread carries it, so that a report from an earlier connection never acts on
    // a later one.
    DWORD m_nConnection = 0;
    // Auto-reset. Set when room appears in the write queue of the port that this port's reader
    // waits on to forward what it received (or when that port stops taking requests).
    HANDLE m_hForwardRoomEvent = nullptr;
    // Received bytes and line changes that were to be forwarded over this port's link but were
    // discarded: the target disconnected, or this port did, while they waited for room. Counted
    // by the reader thread; read on any thread.
    std::atomic<std::uint64_t> m_nForwardDiscarded{0};

private:
    // QueueWriteBytes and QueueSendBytes: a request of `kind` per byte, all or none.
    BOOL QueueByteRequests(DWORD kind, const BYTE* bytes, std::size_t count);
    // SetDtr/SetRts: `kind` REQ_DTR or REQ_RTS.
    BOOL SetControlLine(DWORD kind, bool on);

    std::atomic<bool> m_bShowSent{false};
    std::atomic<bool> m_bDtr{false};
    std::atomic<bool> m_bRts{false};

    // A recording that failed on its own: drops it (when it is still the current one) and says why.
    void OnRecordingFailed(std::uint64_t recording, int error, const std::string& path);

    std::unique_ptr<kestrel::trace::CTraceRecorder> m_pRecorder;
    std::unique_ptr<kestrel::trace::CTraceSource> m_pRecordSource;
    std::uint64_t m_nRecording = 0; // numbers the recordings, so a stale failure report is ignored

    std::atomic<bool> m_bTraceMarkers{false};
    kestrel::trace::ArrivalTime m_nRowGapUs = 0;
    // The last connection was lost, and no connect has followed yet: the next one reconnects.
    bool m_bLostSinceConnect = false;
    // "115200 8N1": the detail of a connect's marker.
    std::string ConnectionDetail() const;

    // Stops the workers and restores and closes the port. A restore step that fails because the
    // device is gone (ERROR_DEVICE_NOT_CONNECTED) is never fatal; with bDeviceLost (the reader
    // reported the loss) no failed restore step is: each goes to the debugging output instead.
    void ShutdownPort(bool bDeviceLost);
    // What follows "Unable to apply port settings": the port and the setting its driver refused.
    std::string RefusedSettingsText() const;
    static std::string RefusedSettingsText(const std::string& portName, const PortInfo& settings);

    // ApplySettings for `port` with these settings and lines; also FALSE, and never fatal, when a
    // Connect's attempt was cancelled under it (ERROR_OPERATION_ABORTED). Any thread.
    static BOOL ApplySettingsTo(HANDLE port, const PortInfo& settings, bool dtr, bool rts);
    // The end of a Connect once the port is open with its settings and lines: the modem status
    // read, the marker, the workers started, the port connected. Returns m_port.hPort.
    HANDLE CompleteOpen();

    // BeginOpenPort's attempt (Connection.cpp), shared with the thread that makes it; null while
    // none runs. User-interface thread.
    struct SConnectAttempt;
    std::shared_ptr<SConnectAttempt> m_pConnecting;
    // The attempt's thread: opens and sets up the port, then posts FinishOpenPort.
    static DWORD ConnectThreadEntry(LPVOID param);
    static void RunConnectAttempt(SConnectAttempt& attempt);
    // User-interface thread: the outcome of `attempt`, when it is still the one under way.
    void FinishOpenPort(const std::shared_ptr<SConnectAttempt>& attempt);
};

extern std::map<CKestrelDoc*, CKestrelDoc*> g_portLinks;
extern CRITICAL_SECTION g_linkLock;
