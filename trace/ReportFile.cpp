/*
 * Follows a report file as it grows. Open checks that the path is a readable file and not a
 * folder. Each Poll reads new bytes from a saved offset and feeds them to a reader that fills the
 * shared store; Finish polls to the end and then ends the reader. Before reading, Poll asks
 * CheckReplaced whether the file shrank below the offset or whether the path now names another
 * file; if so, the store and reader start afresh and the generation count rises. The mutex guards
 * the reader and store, and the count and copy accessors take it.
 */
#include "trace/ReportFile.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace kestrel::trace {

using platform::CFileFacts;
using platform::CUniqueFd;

namespace {

// Largest single read, 1 MiB; a Poll with a smaller maxBytes allocates only that much.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

} // namespace

std::unique_ptr<CReportFile> CReportFile::Open(const std::string& path, int* error) {
    CUniqueFd fd(platform::OpenForReading(path, error));
    CFileFacts facts;
    if (!fd.IsValid() || (*error = platform::FactsOfOpenFile(fd.Get(), &facts)) != 0) {
        return nullptr;
    }
    // A folder can be opened for reading, so it is turned away here with EISDIR.
    if (facts.bFolder) {
        *error = EISDIR;
        return nullptr;
    }
    return std::unique_ptr<CReportFile>(new CReportFile(path, std::move(fd), facts));
}

CReportFile::CReportFile(std::string path, CUniqueFd fd, const CFileFacts& facts)
    : m_path(std::move(path)), m_fd(std::move(fd)), m_file(facts),
      m_pReader(std::make_unique<CReportReader>(m_store)) {}

bool CReportFile::CheckReplaced(std::uint64_t size, int* error) {
    CFileFacts now;
    // A size below the read offset means the file was cut short in place: for example, offset 5000
    // with size 1200.
    bool replaced = size < m_nOffset;
    // If the path cannot be examined, for instance because it was deleted, the open descriptor is
    // kept and reading goes on from it.
    if (platform::FactsOfPath(m_path, &now) == 0 && !now.SameFile(m_file)) {
        CUniqueFd fd(platform::OpenForReading(m_path, error));
        if (!fd.IsValid()) {
            // On a failed reopen the old descriptor stays, and false comes back with error set.
            return false;
        }
        CFileFacts opened;
        if ((*error = platform::FactsOfOpenFile(fd.Get(), &opened)) != 0) {
            return false;
        }
        m_fd = std::move(fd);
        m_file = opened;
        replaced = true;
    }
    if (!replaced) {
        return false;
    }
    // The reset happens under the mutex so that accessors never pair a cleared store with the old
    // reader; everything is then read again from offset 0.
    std::lock_guard lock(m_mutex);
    m_store.Clear();
    m_pReader = std::make_unique<CReportReader>(m_store);
    ++m_nGeneration;
    m_nOffset = 0;
    m_bFinished = false;
    return true;
}

CReportFile::CPollResult CReportFile::Poll(std::size_t maxBytes) {
    CPollResult result;
    CFileFacts facts;
    if ((result.error = platform::FactsOfOpenFile(m_fd.Get(), &facts)) != 0) {
        return result;
    }
    result.bRestarted = CheckReplaced(facts.size, &result.error);
    if (result.error != 0) {
        return result;
    }
    // The descriptor may now belong to a different file, so its facts are taken again.
    if (result.bRestarted && (result.error = platform::FactsOfOpenFile(m_fd.Get(), &facts)) != 0) {
        return result;
    }
    // After Finish nothing more is read, unless CheckReplaced has just cleared the flag.
    if (m_bFinished) {
        return result;
    }
    std::vector<char> block;
    try {
        block.resize(std::min(maxBytes, kReadBlock));
    } catch (const std::bad_alloc&) {
        result.error = ENOMEM;
        return result;
    }
    // The loop stops at maxBytes, at end of file, or on an error kept in result.error. For
    // example, with maxBytes 3 MiB and 2.5 MiB unread, it makes reads of 1, 1 and 0.5 MiB, and
    // then a read of 0 ends it.
    while (result.bytes < maxBytes) {
        const std::size_t want = std::min(block.size(), maxBytes - result.bytes);
        const long long n =
            platform::ReadAt(m_fd.Get(), block.data(), want, m_nOffset, &result.error);
        if (n < 0) {
            break;
        }
        if (n == 0) {
            break;
        }
        {
            std::lock_guard lock(m_mutex);
            m_pReader->Feed(std::string_view(block.data(), std::size_t(n)));
        }
        m_nOffset += std::uint64_t(n);
        result.bytes += std::size_t(n);
    }
    CFileFacts after;
    // bMore is true when the file already holds bytes past the offset, because maxBytes stopped
    // the loop or the file grew meanwhile.
    result.bMore = platform::FactsOfOpenFile(m_fd.Get(), &after) == 0 && after.size > m_nOffset;
    return result;
}

int CReportFile::Finish() {
    for (;;) {
        // An error returns without marking the file finished, so Finish can be called again.
        const CPollResult result = Poll();
        if (result.error != 0) {
            return result.error;
        }
        if (!result.bMore) {
            break;
        }
    }
    std::lock_guard lock(m_mutex);
    // The reader is ended only after every byte up to the file's current size has been fed.
    m_pReader->End();
    m_bFinished = true;
    return 0;
}

CReportHeading CReportFile::Heading() {
    std::lock_guard lock(m_mutex);
    return m_pReader->Heading();
}

std::uint64_t CReportFile::SkippedLines() {
    std::lock_guard lock(m_mutex);
    return m_pReader->SkippedLines();
}

std::uint64_t CReportFile::Clears() {
    std::lock_guard lock(m_mutex);
    return m_pReader->Clears();
}

std::uint64_t CReportFile::Generation() {
    std::lock_guard lock(m_mutex);
    return m_nGeneration;
}

std::uint64_t CReportFile::Count() {
    std::lock_guard lock(m_mutex);
    return m_store.Count();
}

std::size_t CReportFile::Copy(std::uint64_t first, std::size_t count, TraceCode* out) {
    std::lock_guard lock(m_mutex);
    return m_store.Copy(first, count, out);
}

std::size_t CReportFile::CopyMarks(std::uint64_t first, std::uint64_t end, CTimeMark* out,
                                   std::size_t max) {
    std::lock_guard lock(m_mutex);
    const CTimeIndex& times = m_store.Times();
    std::size_t n = 0;
    // Copying starts at the index's first mark for first and stops at the first mark whose entry
    // is at or past end, or once max marks are out.
    for (std::size_t k = times.FirstFrom(first); k < times.Count() && n < max; ++k) {
        if (times.At(k).first >= end) {
            break;
        }
        out[n++] = times.At(k);
    }
    return n;
}

bool CReportFile::MarkOf(std::uint64_t entry, CTimeMark* mark) {
    std::lock_guard lock(m_mutex);
    const CTimeIndex& times = m_store.Times();
    const std::size_t k = times.Covering(entry);
    // Returns false for entries not yet stored or covered by no mark; mark is then left untouched.
    if (entry >= m_store.Count() || k == CTimeIndex::npos) {
        return false;
    }
    *mark = times.At(k);
    return true;
}

void CReportFile::CopyMarkers(std::uint64_t first, std::uint64_t end,
                              std::vector<CTraceMarker>* out) {
    std::lock_guard lock(m_mutex);
    m_store.CopyMarkers(first, end, out);
}

} // namespace kestrel::trace
