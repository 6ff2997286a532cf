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

// The report reads the document as it grows: the count anew for every block, each block copied
// under the trace lock, which is never held while the file is written.
class CDocTraceSource : public kestrel::trace::CTraceSource {
public:
    explicit CDocTraceSource(CKestrelDoc& doc) : m_doc(doc) {}
    std::uint64_t Count() override { return m_doc.GetTraceCount(); }
    std::size_t Copy(std::uint64_t first, std::size_t count,
                     kestrel::trace::TraceCode* out) override {
        return m_doc.CopyTraceCodes(first, count, out);
    }
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, kestrel::trace::CTimeMark* out,
                          std::size_t max) override {
        return m_doc.CopyTimeMarks(first, end, out, max);
    }
    bool MarkOf(std::uint64_t entry, kestrel::trace::CTimeMark* mark) override {
        return m_doc.GetArrivalMark(entry, mark);
    }

private:
    CKestrelDoc& m_doc;
};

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
        error =
            kestrel::trace::WriteTraceReport(fd, m_portName, localTime, ascii, source, bWithTimes);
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
