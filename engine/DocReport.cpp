#include "engine/DocTraceSource.h"
#include "engine/Host.h"
#include "engine/KestrelDoc.h"
#include "platform/base/Posix.h"
#include "trace/TraceReport.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

using kestrel::platform::RetryEintr;

namespace {

// The message for a file error, with the path for %1: denied access, or a path that does not
// lead to a file that can be made; any other error gets the save's general message.
std::string SaveErrorText(int error, const std::string& path) {
    const char* pattern = nullptr;
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        pattern = "Access to %1 was denied.";
        break;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        pattern = "%1 contains an incorrect path.";
        break;
    default:
        return "Failed to save document.";
    }
    std::string text = pattern;
    text.replace(text.find("%1"), 2, path);
    return text;
}

} // namespace

BOOL CKestrelDoc::OnSaveDocument(const std::string& path, bool bWithTimes) {
    const int fd =
        RetryEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
    int error = fd < 0 ? errno : 0;
    // Truncated only once the lock is held, so that a file another saver is writing is left
    // whole.
    if (error == 0 && RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        error = errno;
    }
    if (error == 0 && RetryEintr([&] { return ::ftruncate(fd, 0); }) != 0) {
        error = errno;
    }
    if (error == 0) {
        const std::time_t now = std::time(nullptr);
        std::tm localTime{};
        localtime_r(&now, &localTime);
        CDocTraceSource source(*this);
        const bool ascii = m_pView != nullptr && m_pView->m_bAsciiData;
        error = kestrel::trace::WriteTraceReport(fd, m_portName, localTime, ascii, source,
                                                 bWithTimes, m_nRowGapUs);
    }
    if (fd >= 0 && ::close(fd) != 0 && error == 0 && errno != EINTR) {
        // Delayed write errors (a full disk on a network file system) surface at close.
        error = errno;
    }
    if (error != 0) {
        g_pHost->MessageBox(SaveErrorText(error, path));
        return FALSE;
    }
    return TRUE;
}
