#include "trace/TraceRecorder.h"

#include "platform/base/Posix.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::trace {

using platform::RetryEintr;

std::unique_ptr<CTraceRecorder> CTraceRecorder::Start(CTraceSource& source,
                                                      const CSettings& settings,
                                                      std::function<void(int error)> onFailure,
                                                      int* error) {
    const int fd = RetryEintr(
        [&] { return ::open(settings.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
    int failure = fd < 0 ? errno : 0;
    // Emptied only once the lock is held, as a save does; a device (a pipe, say) is not emptied.
    if (failure == 0 && RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        failure = errno;
    }
    struct stat st {};
    if (failure == 0 && ::fstat(fd, &st) != 0) {
        failure = errno;
    }
    if (failure == 0 && S_ISREG(st.st_mode) &&
        RetryEintr([&] { return ::ftruncate(fd, 0); }) != 0) {
        failure = errno;
    }
    if (failure == 0) {
        const std::string heading = FormatReportTop(settings.portName, settings.localTime,
                                                    settings.withTimes, settings.gapUs);
        failure = WriteAll(fd, heading.data(), heading.size());
    }
    if (failure != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        *error = failure;
        return nullptr;
    }
    std::unique_ptr<CTraceRecorder> recorder(
        new CTraceRecorder(source, settings, fd, std::move(onFailure)));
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
    struct stat now {};
    struct stat open {};
    if (::fstat(m_fd, &open) != 0) {
        return errno;
    }
    if (!S_ISREG(open.st_mode)) {
        return 0; // a device has no folder to lose
    }
    if (::stat(m_settings.path.c_str(), &now) != 0) {
        return errno;
    }
    return now.st_dev == open.st_dev && now.st_ino == open.st_ino ? 0 : ENOENT;
}

void CTraceRecorder::PassLocked(bool bEnd) {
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
        if (::close(fd) != 0 && error == 0 && errno != EINTR) {
            error = errno;
        }
    }
    if (error != 0) {
        m_nError = error;
        if (m_onFailure) {
            m_onFailure(error);
        }
    }
}

void CTraceRecorder::FailLocked(int error) {
    ::close(m_fd);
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
    if (!m_bHeld) {
        PassLocked(true);
    } else if (!m_bEnded && m_fd >= 0) {
        ::close(m_fd);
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
    m_bHeld = true;
}

void CTraceRecorder::AfterClear() {
    std::lock_guard lock(m_mutex);
    if (!m_bHeld) {
        return;
    }
    m_bHeld = false;
    m_nNext = 0;
    m_rows = CReportRows(m_settings.ascii, m_settings.withTimes, m_settings.gapUs);
    const std::string_view header = ReportColumnHeader();
    if (const int error = WriteAll(m_fd, header.data(), header.size())) {
        FailLocked(error);
    }
}

} // namespace kestrel::trace
