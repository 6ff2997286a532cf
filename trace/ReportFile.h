#pragma once
// CReportFile: a report file read back as a trace source, for a window that shows a saved report
// or follows a recording while it is written. Poll reads what the file holds beyond what was read
// before, at most a slice at a time, so that a large file comes in over several polls while the
// window stays responsive; a file that shrank or was replaced at its path (a new recording there)
// is read again from its start, and the generation counts it so the window can start over.
//
// Owns the open file, the store the report is read into and the reader. Threads: Open, Poll and
// Finish from one owning thread; the trace source's members and the counts from any thread (a
// search runs on a thread of its own): one mutex guards the store and what the reader found, held
// while a slice is read in and for each copy, never while the file is read.
// Failures: Open gives null and the errno when the file cannot be opened; a read that fails later
// is returned by Poll and leaves what was read; damaged lines are counted, never fatal.

#include "platform/base/FileCalls.h"
#include "platform/base/Posix.h"
#include "trace/ReportReader.h"
#include "trace/TraceSource.h"
#include "trace/TraceStore.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kestrel::trace {

class CReportFile : public CTraceSource {
public:
    static std::unique_ptr<CReportFile> Open(const std::string& path, int* error);

    struct CPollResult {
        std::size_t bytes = 0;   // read in by this poll
        bool bMore = false;      // the file holds more than the slice: poll again at once
        bool bRestarted = false; // the file shrank or was replaced: read again from its start
        int error = 0;           // errno of a failed read
    };
    // Reads in up to maxBytes more of the file.
    CPollResult Poll(std::size_t maxBytes = std::size_t{4} << 20);
    // Takes the file as it stands as complete: reads it to its end and the last line without a
    // line end too. Later polls read nothing more unless the file is replaced.
    int Finish();

    const std::string& Path() const { return m_path; }
    CReportHeading Heading();
    std::uint64_t SkippedLines();
    std::uint64_t Clears();
    // Counts the restarts, as the document's trace generation counts Clears.
    std::uint64_t Generation();

    std::uint64_t Count() override;
    std::size_t Copy(std::uint64_t first, std::size_t count, TraceCode* out) override;
    std::size_t CopyMarks(std::uint64_t first, std::uint64_t end, CTimeMark* out,
                          std::size_t max) override;
    bool MarkOf(std::uint64_t entry, CTimeMark* mark) override;
    void CopyMarkers(std::uint64_t first, std::uint64_t end,
                     std::vector<CTraceMarker>* out) override;

private:
    CReportFile(std::string path, platform::CUniqueFd fd, const platform::CFileFacts& facts);
    // Owning thread. The file at the path is another one now, or this one shrank: starts again.
    bool CheckReplaced(std::uint64_t size, int* error);

    const std::string m_path;
    platform::CUniqueFd m_fd;
    platform::CFileFacts m_file; // the file open, to tell it from one put in its place
    std::uint64_t m_nOffset = 0; // owning thread
    bool m_bFinished = false;    // owning thread
    std::mutex m_mutex;
    CTraceStore m_store;                      // under m_mutex
    std::unique_ptr<CReportReader> m_pReader; // under m_mutex; reads into m_store
    std::uint64_t m_nGeneration = 0;          // under m_mutex
};

} // namespace kestrel::trace
