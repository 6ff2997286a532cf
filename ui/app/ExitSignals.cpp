#include "ui/app/ExitSignals.h"

#include "platform/base/Posix.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the live object's pipe, or -1. Lock-free, so the handler may read it.
std::atomic<int> g_nSignalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnExitSignal(int /*signal*/) {
    const int savedErrno = errno;
    const int fd = g_nSignalPipe.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing else can go wrong here.
        [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

CExitSignals::CExitSignals(QObject* parent) : QObject(parent) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    m_nReadFd = fds[0];
    m_nWriteFd = fds[1];
    g_nSignalPipe.store(m_nWriteFd);
    m_pNotifier = std::make_unique<QSocketNotifier>(m_nReadFd, QSocketNotifier::Read);
    connect(m_pNotifier.get(), &QSocketNotifier::activated, this, [this] { OnSignalled(); });

    struct sigaction action = {};
    action.sa_handler = OnExitSignal;
    sigemptyset(&action.sa_mask);
    // A worker's blocking call that the signal happens to interrupt carries on instead of failing.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kExitSignals); ++i) {
        struct sigaction current = {};
        if (sigaction(kExitSignals[i], nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            m_bCaught[i] = sigaction(kExitSignals[i], &action, &m_previous[i]) == 0;
        }
    }
}

CExitSignals::~CExitSignals() {
    Uninstall();
}

void CExitSignals::Uninstall() {
    if (m_nReadFd < 0) {
        return;
    }
    for (std::size_t i = 0; i < std::size(kExitSignals); ++i) {
        if (m_bCaught[i]) {
            sigaction(kExitSignals[i], &m_previous[i], nullptr);
            m_bCaught[i] = false;
        }
    }
    g_nSignalPipe.store(-1);
    m_pNotifier.reset();
    close(m_nWriteFd);
    close(m_nReadFd);
    m_nReadFd = -1;
    m_nWriteFd = -1;
}

void CExitSignals::OnSignalled() {
    char bytes[64];
    while (kestrel::platform::RetryEintr([&] { return read(m_nReadFd, bytes, sizeof bytes); }) >
           0) {
    }
    // Every running loop returns, nested ones included, and no new one starts.
    QCoreApplication::exit(0);
}
