#pragma once
// A pseudo-terminal that the window tests list or open as a port by its path. The terminal is
// left as the kernel made it, and the test keeps only the master side (non-blocking): the window
// holds the port side alone, so that closing the master hangs the line up for it.

#include "tests/support/Pty.h"
#include "tests/support/QtWait.h"

#include <QByteArray>

#include <cstddef>
#include <string>
#include <unistd.h>

namespace uitest {

class CPortPty : public kestrel::test::CPty {
public:
    CPortPty() : CPty(Raw::No) { CloseSlave(); }

    // Writes bytes as the far end; whether they all went.
    bool Write(const std::string& bytes) const {
        return ::write(Master(), bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
};

// A port pty whose master side the test reads.
struct CReadPty : CPortPty {
    // Reads what has arrived, keeping the event loop running, until `count` bytes are in.
    bool ReadUntil(std::size_t count, int timeoutMs = 30000) {
        return kestrel::test::WaitProcessingEvents(
            [&] {
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(Master(), buffer, sizeof buffer)) > 0) {
                    received.append(buffer, n);
                }
                return static_cast<std::size_t>(received.size()) >= count;
            },
            timeoutMs);
    }

    QByteArray received;
};

} // namespace uitest
