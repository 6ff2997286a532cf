/*
 * Implements the calls of FileCalls.h twice. One version works over Win32 handles turned into C
 * library descriptors; the other works over POSIX calls. Both report errno values. On Windows the
 * writer's hold comes from the share mode and errors are translated by ErrnoOf. On POSIX the hold
 * comes from a non-blocking flock, and each call that can be interrupted goes through RetryEintr.
 */
#include "platform/base/FileCalls.h"

#include "platform/base/Posix.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrel::platform {

#ifdef _WIN32

namespace {

// The errno a caller of the POSIX calls would have seen for the same failure.
int ErrnoOf(DWORD error) {
    // Sharing and lock violations become EWOULDBLOCK, the value flock with LOCK_NB gives on POSIX,
    // so callers test one code for "held by another writer". Any code not listed becomes EIO.
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EWOULDBLOCK;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

// Hands a system handle to the C library as a binary descriptor; -1 with *error set.
int DescriptorOf(HANDLE file, int flags, int* error) {
    if (file == INVALID_HANDLE_VALUE) {
        *error = ErrnoOf(GetLastError());
        return -1;
    }
    // On success the descriptor owns the handle and _close releases it. On failure the handle is
    // still this function's, so it is closed here and the failure is reported as EMFILE.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags);
    if (fd < 0) {
        *error = EMFILE;
        CloseHandle(file);
        return -1;
    }
    *error = 0;
    return fd;
}

int FactsOfHandle(HANDLE file, CFileFacts* facts) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        // A pipe or a device has no such facts: it is simply not a regular file.
        *facts = CFileFacts{};
        // The facts stay zeroed. The call is an error only when GetFileType cannot say what the
        // handle is.
        return GetFileType(file) == FILE_TYPE_UNKNOWN ? ErrnoOf(GetLastError()) : 0;
    }
    facts->device = info.dwVolumeSerialNumber;
    // The two halves form one 64-bit number: high 1 and low 2 give 0x100000002.
    facts->number = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    facts->size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts->bFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts->bRegular = !facts->bFolder && GetFileType(file) == FILE_TYPE_DISK;
    return 0;
}

} // namespace

// OPEN_ALWAYS creates a missing file and keeps an existing one's bytes. A second writer opening
// this way fails with a sharing violation, which ErrnoOf turns into EWOULDBLOCK.
int OpenHeldForWriting(const std::string& path, int* error) {
    // The share mode is the hold: no second writer gets in while this handle is open.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return DescriptorOf(file, _O_WRONLY, error);
}

int OpenForReading(const std::string& path, int* error) {
    // Every sharing mode, so that a recording may go on writing what is read, and be replaced.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return DescriptorOf(file, _O_RDONLY, error);
}

int CloseFile(int fd) {
    return _close(fd) != 0 ? errno : 0;
}

int EmptyFile(int fd) {
    // _chsize_s already returns an errno value, 0 on success.
    return _chsize_s(fd, 0);
}

int WriteWhole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // Each write is capped at 1 GiB because _write takes an unsigned count and returns an int.
        // A 3 GiB buffer takes at least three passes, and more if a write falls short.
        const unsigned part = unsigned(std::min<std::size_t>(size, std::size_t{1} << 30));
        const int written = _write(fd, data, part);
        if (written < 0) {
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        data += written;
        size -= std::size_t(written);
    }
    return 0;
}

long long ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, int* error) {
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at{};
    // The 64-bit offset is split across the OVERLAPPED fields: 0x100000010 gives Offset 0x10 and
    // OffsetHigh 1.
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    const DWORD want = DWORD(std::min<std::size_t>(size, std::size_t{1} << 30));
    if (!::ReadFile(file, buffer, want, &got, &at)) {
        const DWORD failure = GetLastError();
        // Reading at or past the end is reported as a count of 0, as pread does, not as an error.
        if (failure == ERROR_HANDLE_EOF) {
            return 0;
        }
        *error = ErrnoOf(failure);
        return -1;
    }
    return got;
}

int FactsOfOpenFile(int fd, CFileFacts* facts) {
    return FactsOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), facts);
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a folder, so folders get facts too.
int FactsOfPath(const std::string& path, CFileFacts* facts) {
    // Opened for its facts alone: no access asked, every sharing mode, folders too.
    const HANDLE file =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return ErrnoOf(GetLastError());
    }
    const int error = FactsOfHandle(file, facts);
    CloseHandle(file);
    return error;
}

std::tm LocalTimeOf(std::time_t moment) {
    std::tm local{};
    localtime_s(&local, &moment);
    return local;
}

void* TakePages(std::size_t bytes) {
    // VirtualAlloc hands out zero-filled pages and returns null on failure.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void GivePagesBack(void* pages, std::size_t /*bytes*/) {
    // MEM_RELEASE requires a size of 0 and frees the whole reservation, so bytes is not needed.
    VirtualFree(pages, 0, MEM_RELEASE);
}

#else

// O_CREAT without O_TRUNC leaves an existing file's bytes alone. The flock lock is advisory, so
// plain readers are not kept out.
int OpenHeldForWriting(const std::string& path, int* error) {
    const int fd =
        RetryEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // With LOCK_NB a held file fails at once with EWOULDBLOCK instead of blocking. errno is saved
    // before close so that close cannot overwrite it.
    if (RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    *error = 0;
    return fd;
}

int OpenForReading(const std::string& path, int* error) {
    const int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    *error = fd < 0 ? errno : 0;
    return fd;
}

int CloseFile(int fd) {
    // EINTR counts as success because the descriptor is gone either way.
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

int EmptyFile(int fd) {
    return RetryEintr([&] { return ::ftruncate(fd, 0); }) != 0 ? errno : 0;
}

int WriteWhole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A write may take fewer bytes than asked; the loop moves past what it took and writes the
        // rest.
        const ssize_t written = RetryEintr([&] { return ::write(fd, data, size); });
        if (written < 0) {
            return errno;
        }
        if (written == 0) {
            return EIO; // a write that takes nothing and reports no error would spin forever
        }
        data += written;
        size -= std::size_t(written);
    }
    return 0;
}

long long ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, int* error) {
    // pread leaves the descriptor's position unmoved. *error is set only for -1; 0 means the end
    // was reached.
    const ssize_t n = RetryEintr([&] { return ::pread(fd, buffer, size, off_t(offset)); });
    if (n < 0) {
        *error = errno;
    }
    return n;
}

namespace {

CFileFacts FactsOf(const struct stat& st) {
    CFileFacts facts;
    facts.device = std::uint64_t(st.st_dev);
    facts.number = std::uint64_t(st.st_ino);
    facts.size = std::uint64_t(st.st_size);
    facts.bRegular = S_ISREG(st.st_mode);
    facts.bFolder = S_ISDIR(st.st_mode);
    return facts;
}

} // namespace

int FactsOfOpenFile(int fd, CFileFacts* facts) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    *facts = FactsOf(st);
    return 0;
}

int FactsOfPath(const std::string& path, CFileFacts* facts) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno;
    }
    *facts = FactsOf(st);
    return 0;
}

std::tm LocalTimeOf(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    return local;
}

// MAP_ANONYMOUS pages come zero-filled. MAP_FAILED is turned into the null the header promises.
void* TakePages(std::size_t bytes) {
    // Populating the mapping in one call costs far less than faulting its pages in one by one.
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

// bytes must be the size passed to TakePages, since munmap unmaps exactly that range.
void GivePagesBack(void* pages, std::size_t bytes) {
    ::munmap(pages, bytes);
}

#endif

} // namespace kestrel::platform
