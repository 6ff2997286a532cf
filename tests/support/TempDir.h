#pragma once
// A scratch folder under /tmp for a test or benchmark: made at construction, removed with all it
// holds at destruction.
//
// Owns: the folder. Threads: the creating thread. Failures: Path() is empty when the folder could
// not be made.

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace kestrel::test {

class CTempDir {
public:
    // The folder is /tmp/<prefix>-XXXXXX.
    explicit CTempDir(const std::string& prefix = "kestrel") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~CTempDir() {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // The path of an entry of the folder.
    std::string Entry(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace kestrel::test
