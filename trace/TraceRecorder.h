#pragma once
// CTraceRecorder: writes a trace's report to a file while the trace grows. The heading goes out
// first, then every completed row of 16 entries as it arrives, and at the end the last partial
// row, so that the file is a valid report up to its last complete row at any moment, and at the
// end equals the report saved then (the heading's time aside).
//
// Owns the file descriptor (holding an exclusive lock on it) and one thread, which wakes every
// quarter second (or when stopped), reads the new entries from the source and appends their
// rows. Nobody waits for it: the capture never slows for the disk.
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

    // Writes every row there is, the last partial one too, and closes the file. Returns 0, or the
    // errno that stopped the recording (then already reported through onFailure).
    int Stop();
    // Around a Clear of the trace: BeforeClear writes every row up to now, the partial one
    // included, and holds the recorder; AfterClear starts again at the new trace's entry 0 under a
    // fresh column header.
    void BeforeClear();
    void AfterClear();

    const std::string& Path() const { return m_settings.path; }
    bool WithTimes() const { return m_settings.withTimes; }

private:
    CTraceRecorder(CTraceSource& source, const CSettings& settings, int fd,
                   std::function<void(int error)> onFailure);
    void Run();
    // Caller holds m_mutex. Writes rows (all, with the report's end, when bEnd); records a failure.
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
