/*
 * Writes a report to a file while the trace grows. Start opens the file, empties it if it is a
 * regular file, writes the heading and starts a thread running Run. Every periodMs, under m_mutex,
 * Run calls PassLocked, which appends the new entries through WriteReportRows, which keeps m_rows
 * and m_nNext between passes. BeforeClear and AfterClear bracket a clear of the trace: m_bHeld
 * stops the passes, and the entry count and row state then restart at 0. Stop joins the thread,
 * writes the report's end and closes the file.
 */
#include "trace/TraceRecorder.h"

#include "platform/base/FileCalls.h"

#include <cerrno>
#include <chrono>

namespace kestrel::trace {

using platform::CFileFacts;
using platform::CloseFile;

std::unique_ptr<CTraceRecorder> CTraceRecorder::Start(CTraceSource& source,
                                                      const CSettings& settings,
                                                      std::function<void(int error)> onFailure,
                                                      int* error) {
    int failure = 0;
    const int fd = platform::OpenHeldForWriting(settings.path, &failure);
    // Emptied only once the file is held, as a save does; a device (a pipe, say) is not emptied.
    CFileFacts facts;
    if (failure == 0) {
        failure = platform::FactsOfOpenFile(fd, &facts);
    }
    // A file is emptied only after the lock is held, so an emptying never races with another
    // holder.
    if (failure == 0 && facts.bRegular) {
        failure = platform::EmptyFile(fd);
    }
    if (failure == 0) {
        const std::string heading = FormatReportTop(settings.portName, settings.localTime,
                                                    settings.withTimes, settings.gapUs);
        failure = WriteAll(fd, heading.data(), heading.size());
    }
    if (failure != 0) {
        if (fd >= 0) {
            CloseFile(fd);
        }
        *error = failure;
        return nullptr;
    }
    std::unique_ptr<CTraceRecorder> recorder(
        new CTraceRecorder(source, settings, fd, std::move(onFailure)));
    // The thread gets a raw pointer; Stop, run from the destructor, joins the thread before the
    // object goes.
    recorder->m_thread = std::thread([r = recorder.get()] { r->Run(); });
    *error = 0;
    return recorder;
}

CTraceRecorder::CTraceRecorder(CTraceSource& source, const CSettings& settings, int fd,
                               std::function<void(int error)> onFailure)
    : m_source(source), m_settings(settings), m_fd(fd), m_onFailure(std::move(onFailure)),
      m_rows(settings.ascii, settings.withTimes, settings.gapUs) {}

CTraceRecorder::~CTraceRecorder() {
    Stop();
}

int CTraceRecorder::CheckStillThereLocked() const {
    CFileFacts open;
    if (const int error = platform::FactsOfOpenFile(m_fd, &open)) {
        return error;
    }
    if (!open.bRegular) {
        return 0; // a device has no folder to lose
    }
    CFileFacts now;
    if (const int error = platform::FactsOfPath(m_settings.path, &now)) {
        return error;
    }
    // If the path now names another file, or the open file was moved, the descriptor is no longer
    // the path's, and the recording stops with ENOENT.
    return now.SameFile(open) ? 0 : ENOENT;
}

void CTraceRecorder::PassLocked(bool bEnd) {
    // Once an error is recorded or the file is closed, passes write nothing, so onFailure is not
    // called again from here.
    if (m_nError != 0 || m_bEnded) {
        return;
    }
    int error = WriteReportRows(m_fd, m_source, m_rows, &m_nNext, bEnd);
    if (error == 0) {
        error = CheckStillThereLocked();
    }
    if (bEnd || error != 0) {
        const int fd = m_fd;
        m_fd = -1;
        m_bEnded = true;
        // Delayed write errors (a network file system's full disk) surface at close.
        const int closeError = CloseFile(fd);
        error = error != 0 ? error : closeError;
    }
    if (error != 0) {
        m_nError = error;
        if (m_onFailure) {
            m_onFailure(error);
        }
    }
}

void CTraceRecorder::FailLocked(int error) {
    CloseFile(m_fd);
    m_fd = -1;
    m_bEnded = true;
    m_nError = error;
    if (m_onFailure) {
        m_onFailure(error);
    }
}

void CTraceRecorder::Run() {
    std::unique_lock lock(m_mutex);
    while (!m_bStop && m_nError == 0) {
        // Waits a whole period unless Stop wakes it; the predicate keeps a spurious wakeup from
        // ending the wait early while stop is unset.
        m_wake.wait_for(lock, std::chrono::milliseconds(m_settings.periodMs),
                        [this] { return m_bStop; });
        if (!m_bStop && !m_bHeld) {
            PassLocked(false);
        }
    }
}

int CTraceRecorder::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::lock_guard lock(m_mutex);
    // While held, BeforeClear has already ended the rows, so the file is only closed here and no
    // end is written again.
    if (!m_bHeld) {
        PassLocked(true);
    } else if (!m_bEnded && m_fd >= 0) {
        CloseFile(m_fd);
        m_fd = -1;
        m_bEnded = true;
    }
    return m_nError;
}

void CTraceRecorder::BeforeClear() {
    std::lock_guard lock(m_mutex);
    if (m_nError != 0 || m_bEnded) {
        return;
    }
    // The entries of the trace that goes, its last row ended as a report ends.
    if (const int error = WriteReportRows(m_fd, m_source, m_rows, &m_nNext, true)) {
        FailLocked(error);
        return;
    }
    // Passes now skip until AfterClear, so entries of the cleared trace are never read under the
    // old m_nNext.
    m_bHeld = true;
}

void CTraceRecorder::AfterClear() {
    std::lock_guard lock(m_mutex);
    if (!m_bHeld) {
        return;
    }
    m_bHeld = false;
    // The new trace counts from entry 0, and fresh rows drop the old row state and the gap rule's
    // previous time.
    m_nNext = 0;
    m_rows = CReportRows(m_settings.ascii, m_settings.withTimes, m_settings.gapUs);
    const std::string_view header = ReportColumnHeader();
    if (const int error = WriteAll(m_fd, header.data(), header.size())) {
        FailLocked(error);
    }
}

} // namespace kestrel::trace
