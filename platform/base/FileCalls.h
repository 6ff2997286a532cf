#pragma once
// The file calls of report saving, recording and reading back, in one form for every system the
// program builds on: descriptors as the C library gives them, errors as errno values, files
// always in binary mode (a report's bytes are the same wherever it was written).
//
// Owns nothing beyond the descriptors it hands out, which the caller closes with CloseFile.
// Threads: any; one descriptor is not shared between threads by these calls.
// Failures: every call returns an errno value (or -1 with it in *error) and leaves the file as
// it was; nothing throws.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kestrel::platform {

// Opens a file for writing, creating it when missing (rights 0666 less the umask), and holds it
// against every other writer that opens it this way for as long as the descriptor stays open.
// Readers are not kept out. The file is not emptied: a file another writer holds stays whole.
// -1 with *error set on failure; EWOULDBLOCK when another writer holds the file.
int OpenHeldForWriting(const std::string& path, int* error);
// Opens an existing file for reading; -1 with *error set on failure.
int OpenForReading(const std::string& path, int* error);
// Closes a descriptor; 0 or the errno of a write error that surfaced only at close (a full disk
// on a network file system). An interrupted close is not an error: the descriptor is gone.
int CloseFile(int fd);

// Empties the file; 0 or errno.
int EmptyFile(int fd);
// Writes the whole buffer; 0 or errno (EIO for a write that takes nothing without an error).
int WriteWhole(int fd, const char* data, std::size_t size);
// Reads up to size bytes at offset without moving the descriptor's position; the count (0 at the
// end) or -1 with *error set.
long long ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, int* error);

// What identifies a file while it stays where it is: its device and its number on the device
// (volume serial and file index on Windows), its kind and its size.
struct CFileFacts {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    std::uint64_t size = 0;
    bool bRegular = false;
    bool bFolder = false;

    bool SameFile(const CFileFacts& other) const {
        return device == other.device && number == other.number;
    }
};
// 0 or errno.
int FactsOfOpenFile(int fd, CFileFacts* facts);
int FactsOfPath(const std::string& path, CFileFacts* facts);

// The local calendar time of a moment, in the process's time zone.
std::tm LocalTimeOf(std::time_t moment);

// Memory taken straight from the system in whole pages, filled with zeros, and handed back to it
// at once when released (a heap would keep it). Null when the system has none to give.
void* TakePages(std::size_t bytes);
void GivePagesBack(void* pages, std::size_t bytes);

} // namespace kestrel::platform
