#pragma once
// Readers of the small text files the kernel publishes (sysfs attributes, /proc tables). They
// report no size, so each is read until its end (or its first line) in a few small reads.
//
// Plain functions that own nothing past the call and may be called from any thread. A file that
// is missing or cannot be read gives an empty text (or what was read before the failure): the
// callers treat an absent attribute and an empty one alike.

#include <string>

namespace kestrel::platform {

// The whole file.
std::string ReadSmallFile(const std::string& path);

// The file's first line, without its newline and without trailing white space.
std::string ReadFirstLine(const std::string& path);

} // namespace kestrel::platform
