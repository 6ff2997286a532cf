/*
 * Reads kernel text files by repeated 4096-byte reads into a growing string. ReadFirstLine runs
 * the same loop but stops after the read that holds a newline, then cuts and trims.
 */
#include "platform/base/TextFile.h"

#include "platform/base/Posix.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrel::platform {

namespace {

// Appends the file's bytes to text until its end, a read failure, or (when stopAtNewline) the
// read that brings the first newline.
std::string ReadUntil(const std::string& path, bool stopAtNewline) {
    std::string text;
    CUniqueFd fd(RetryEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.IsValid()) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = RetryEintr([&] { return read(fd.Get(), buffer, sizeof buffer); });
        // 0 means end of file and -1 a failure. Either way, what was read so far is returned.
        if (n <= 0) {
            break;
        }
        const auto size = static_cast<std::size_t>(n);
        text.append(buffer, size);
        // The whole chunk is kept, so the text may run past the first line; ReadFirstLine cuts it.
        if (stopAtNewline && std::memchr(buffer, '\n', size) != nullptr) {
            break;
        }
    }
    return text;
}

} // namespace

std::string ReadSmallFile(const std::string& path) {
    return ReadUntil(path, false);
}

std::string ReadFirstLine(const std::string& path) {
    std::string line = ReadUntil(path, true);
    const std::size_t newline = line.find('\n');
    if (newline != std::string::npos) {
        line.erase(newline);
    }
    // Trailing spaces and carriage returns go too: "115200 \r\n" becomes "115200".
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    return line;
}

} // namespace kestrel::platform
