#include "engine/DocTraceSource.h"
#include "engine/Host.h"
#include "engine/KestrelDoc.h"
#include "platform/base/FileCalls.h"
#include "trace/TraceReport.h"

#include <cerrno>
#include <ctime>
#include <string>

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
    int error = 0;
    const int fd = kestrel::platform::OpenHeldForWriting(path, &error);
    // Emptied only once the file is held, so that a file another saver is writing is left whole.
    if (error == 0) {
        error = kestrel::platform::EmptyFile(fd);
    }
    if (error == 0) {
        const std::tm localTime = kestrel::platform::LocalTimeOf(std::time(nullptr));
        CDocTraceSource source(*this);
        const bool ascii = m_pView != nullptr && m_pView->m_bAsciiData;
        error = kestrel::trace::WriteTraceReport(fd, m_portName, localTime, ascii, source,
                                                 bWithTimes, m_nRowGapUs);
    }
    if (fd >= 0) {
        // Delayed write errors (a full disk on a network file system) surface at close.
        const int closeError = kestrel::platform::CloseFile(fd);
        error = error != 0 ? error : closeError;
    }
    if (error != 0) {
        g_pHost->ShowMessageBox(SaveErrorText(error, path));
        return FALSE;
    }
    return TRUE;
}
