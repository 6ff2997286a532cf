#pragma once
// CTraceRecorder: writes a trace's report to a file while the trace grows. The heading goes out
// first, then at every pass each entry that arrived since the last one, the row still being
// filled included: its line is left open and goes on at the next pass, and its line end follows
// when the next row starts (or at the end). So no entry waits in the recorder longer than a pass,
// the file is at any moment a report whose last line may still be growing (the report reader
// takes it as it stands), and at the end it equals the report saved then with the same settings
// (the heading's time aside).
//
// Owns the file descriptor (holding an exclusive lock on it) and one thread, which wakes every
// quarter second (or when stopped), reads the new entries from the source and appends them.
// Nobody waits for it: the capture never slows for the disk.
// Threads: Start, Stop, BeforeClear and AfterClear from one owning thread (the user-interface
// thread); the recorder's thread reads the source, which must do its own locking and outlive it.
// Failures: a write that fails (a full disk) or a file that is no longer where it was made (its
// folder removed or renamed) stops the recording: the thread ends, closes the file and calls
// onFailure(errno) once, from the recorder's thread. The trace is never touched.

#include "trace/TraceReport.h"

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrel::trace {

class CTraceRecorder {
public:
    struct CSettings {
        std::string path;
        std::string portName;
        std::tm localTime{}; // of the heading
        bool ascii = false;
        bool withTimes = false;
        ArrivalTime gapUs = 0; // the row rule's gap, with times
        int periodMs = 250;
    };

    // Opens the file (created, or emptied once it is locked), writes the heading and starts the
    // thread. Null with *error set (errno) when the file cannot be opened, locked or written.
    static std::unique_ptr<CTraceRecorder> Start(CTraceSource& source, const CSettings& settings,
                                                 std::function<void(int error)> onFailure,
                                                 int* error);
    ~CTraceRecorder(); // Stop()
    CTraceRecorder(const CTraceRecorder&) = delete;
    CTraceRecorder& operator=(const CTraceRecorder&) = delete;

    // Writes every entry there is and the report's end, and closes the file. Returns 0, or the
    // errno that stopped the recording (then already reported through onFailure).
    int Stop();
    // Around a Clear of the trace: BeforeClear writes every entry up to now and ends the rows as a
    // report ends, and holds the recorder; AfterClear starts again at the new trace's entry 0
    // under a fresh column header.
    void BeforeClear();
    void AfterClear();

    const std::string& Path() const { return m_settings.path; }
    bool WithTimes() const { return m_settings.withTimes; }

private:
    CTraceRecorder(CTraceSource& source, const CSettings& settings, int fd,
                   std::function<void(int error)> onFailure);
    void Run();
    // Caller holds m_mutex. Writes every new entry (and with bEnd the report's end, closing the
    // file); records a failure.
    void PassLocked(bool bEnd);
    // Caller holds m_mutex. Closes the file and reports the error.
    void FailLocked(int error);
    // Caller holds m_mutex. The file is still the one at m_settings.path.
    int CheckStillThereLocked() const;

    CTraceSource& m_source;
    const CSettings m_settings;
    int m_fd;
    std::function<void(int error)> m_onFailure;
    CReportRows m_rows;
    std::uint64_t m_nNext = 0;
    int m_nError = 0;
    bool m_bStop = false;
    bool m_bHeld = false;
    bool m_bEnded = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

} // namespace kestrel::trace
