#pragma once
// CExitSignals: SIGTERM, SIGINT and SIGHUP end the program as File > Exit does. The signal only
// makes the event loops return, with status 0; the caller then closes every port window on the
// way out (each port closes as at disconnect: settings and DTR restored, lock removed). Closing
// windows from inside a nested loop (a message box, a file dialog) would free a document whose
// handler is still running.
//
// Owns: a pipe whose write end the signal handler writes one byte to, the notifier on its read
// end, and the dispositions it replaced, which it puts back when it goes.
// Threads: construct and destroy on the user-interface thread, after the QApplication; at most
// one at a time. The handler may run on any thread and only writes to the pipe.
// A signal that is ignored when the object is made (nohup, a background job of a script) stays
// ignored: whoever started the program asked for that.
// Failures: a signal whose handler cannot be set keeps its earlier disposition; without the pipe,
// all of them do.

#include <QObject>

#include <csignal>
#include <memory>

class QSocketNotifier;

class CExitSignals : public QObject {
    Q_OBJECT
public:
    explicit CExitSignals(QObject* parent = nullptr);
    ~CExitSignals() override;
    CExitSignals(const CExitSignals&) = delete;
    CExitSignals& operator=(const CExitSignals&) = delete;

private:
    void OnSignalled();
    void Uninstall();

    int m_nReadFd = -1;
    int m_nWriteFd = -1;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    struct sigaction m_previous[3] = {};
    bool m_bCaught[3] = {}; // m_previous holds what to put back
};
