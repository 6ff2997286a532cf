/*
 * Implements the report window. Open builds a CReportFile for the path, wraps it in a frame and
 * runs one poll at once. From then on a single-shot timer keeps calling OnPoll until a read fails.
 * Each poll reads more of the file, clears the grid when the file's generation changes, passes the
 * heading's form to the grid only where it differs, and refreshes the notice line. Save As and
 * Print both render the file's heading with the grid's current display mode. The three static
 * hooks, when set, take the place of the open, save and print dialogs.
 */
#include "ui/reportwindow/ReportFrm.h"

#include "platform/base/Posix.h"
#include "trace/ReportFile.h"
#include "trace/TraceReport.h"
#include "ui/app/QtHost.h"
#include "ui/mainframe/MainFrm.h"
#include "ui/traceview/TracePrint.h"
#include "ui/traceview/kestrelView.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

using kestrel::trace::CReportFile;
using kestrel::trace::CReportHeading;

// Empty by default, so each caller falls back to its real dialog until a test assigns one.
std::function<QString()> CReportFrame::s_openDialogHook;
std::function<QString(const QString& proposed)> CReportFrame::s_saveAsDialogHook;
std::function<bool(QPrinter& printer)> CReportFrame::s_printDialogHook;

namespace {

const QString kReportFilter = QStringLiteral("Kestrel Reports (*.txt)");
const QString kAllFilesFilter = QStringLiteral("All Files (*)");

// Turns an errno value into its system text, for example ENOENT into "No such file or directory",
// which the open tests expect.
QString ErrorText(int error) {
    return QString::fromStdString(std::error_code(error, std::generic_category()).message());
}

// The creation time the heading gives, or now for a heading that had none.
std::tm CreatedTime(const CReportHeading& heading) {
    if (heading.bCreated) {
        return heading.created;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// A recording or a save holds an exclusive lock on the file while it writes it; replacing the
// file under it would cut the recording off from its path.
bool IsBeingWritten(const QString& path) {
    // A path that cannot be opened, such as a new file, counts as not being written, so Save As
    // goes on to create it.
    const kestrel::platform::CUniqueFd fd(kestrel::platform::RetryEintr([&] {
        return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }));
    if (!fd.IsValid()) {
        return false;
    }
    // With LOCK_NB the call fails at once with EWOULDBLOCK when another descriptor holds the lock.
    // Any other failure counts as not being written.
    if (kestrel::platform::RetryEintr([&] { return ::flock(fd.Get(), LOCK_EX | LOCK_NB); }) != 0) {
        return errno == EWOULDBLOCK;
    }
    ::flock(fd.Get(), LOCK_UN);
    return false;
}

} // namespace

CReportFrame* CReportFrame::Open(const QString& path, QWidget* owner) {
    int error = 0;
    std::unique_ptr<CReportFile> file =
        CReportFile::Open(QFile::encodeName(path).toStdString(), &error);
    if (!file) {
        CQtHost::ShowMessage(QStringLiteral("Unable to open %1: %2.")
                                 .arg(QDir::toNativeSeparators(path), ErrorText(error)),
                             owner);
        return nullptr;
    }
    auto* frame = new CReportFrame(std::move(file), path);
    // The first poll runs before the frame is returned, so the grid has the file's form and first
    // slice before it is shown. This poll also arms the timer.
    frame->OnPoll();
    return frame;
}

QString CReportFrame::AskForReport(QWidget* parent) {
    if (s_openDialogHook) {
        return s_openDialogHook();
    }
    return QFileDialog::getOpenFileName(parent, QStringLiteral("Open Report"), QString(),
                                        kReportFilter + QStringLiteral(";;") + kAllFilesFilter);
}

CReportFrame::CReportFrame(std::unique_ptr<CReportFile> file, const QString& path)
    : m_pFile(std::move(file)), m_strPathName(path) {
    // Closing the window deletes the frame, which runs the destructor below.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(QIcon(QStringLiteral(":/res/kestrel.png")));
    const QString title = QFileInfo(path).fileName() + QStringLiteral(" (report)");
    setWindowTitle(title);

    auto* client = new QWidget(this);
    auto* layout = new QVBoxLayout(client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_pNotice = new QLabel(client);
    m_pNotice->setObjectName(QStringLiteral("reportNotice"));
    m_pNotice->setWordWrap(true);
    m_pNotice->setContentsMargins(4, 2, 4, 2);
    m_pNotice->hide();
    m_pView = new CKestrelView(m_pFile.get(), client);
    // The grid's dump for the end-to-end tests is named after the window, apart from the grid
    // of the port the report came from.
    m_pView->SetPortName(title.toStdString());
    layout->addWidget(m_pNotice);
    layout->addWidget(m_pView, 1);
    // Focus given to the client goes to the grid, so the edit and find keys reach it.
    client->setFocusProxy(m_pView);
    setWidget(client);

    m_pPollTimer = new QTimer(this);
    // Single shot, because OnPoll restarts it itself. A failed read stops the polling simply by
    // not restarting the timer.
    m_pPollTimer->setSingleShot(true);
    connect(m_pPollTimer, &QTimer::timeout, this, &CReportFrame::OnPoll);
}

CReportFrame::~CReportFrame() {
    m_pPollTimer->stop();
    // The grid and its search read the file: both go before it.
    delete m_pView;
    m_pView = nullptr;
}

QString CReportFrame::NoticeText() const {
    return m_pNotice->isHidden() ? QString() : m_pNotice->text();
}

void CReportFrame::OnPoll() {
    // Once a read error is recorded, polling stays stopped, and the notice keeps showing the
    // error.
    if (m_nReadError != 0) {
        return;
    }
    const CReportFile::CPollResult result = m_pFile->Poll();
    const std::uint64_t generation = m_pFile->Generation();
    // m_nGeneration starts at 0, so a file still in its first generation clears nothing. The first
    // replacement brings generation 1.
    if (generation != m_nGeneration) {
        // Another report at the path now, or this one cut short: it is read from its start, in
        // its own form.
        m_nGeneration = generation;
        // Resetting the followed heading makes FollowHeading apply all three settings again,
        // overriding the user's View choices with the new file's form.
        m_followed.reset();
        m_pView->ClearList();
    }
    // This runs on every poll, not only the first, because the heading may settle only once the
    // first body lines have been read.
    FollowHeading();
    m_nReadError = result.error;
    UpdateNotice();
    m_pView->OnTimer();
    if (m_nReadError == 0) {
        // While the file still holds more, the next slice is read at once (0 ms). Otherwise the
        // file is looked at again after 250 ms.
        m_pPollTimer->start(result.bMore ? 0 : kPollMs);
    }
}

void CReportFrame::FollowHeading() {
    const CReportHeading heading = m_pFile->Heading();
    const bool first = !m_followed;
    // Each setting is pushed only when the file's value differs from the one last taken, so a
    // choice the user made in the View menu survives polls that change nothing.
    if (first || heading.bAscii != m_followed->bAscii) {
        m_pView->SetAsciiData(heading.bAscii);
    }
    if (first || heading.bWithTimes != m_followed->bWithTimes) {
        m_pView->SetShowTimes(heading.bWithTimes);
    }
    if (first || heading.gapUs != m_followed->gapUs) {
        m_pView->SetRowGap(heading.gapUs);
    }
    m_followed = heading;
}

void CReportFrame::UpdateNotice() {
    QStringList lines;
    const std::uint64_t skipped = m_pFile->SkippedLines();
    const QString name = QFileInfo(m_strPathName).fileName();
    // For example, a skipped count of 3 gives "3 lines of damaged.txt could not be read and were
    // skipped."
    if (skipped == 1) {
        lines << QStringLiteral("1 line of %1 could not be read and was skipped.").arg(name);
    } else if (skipped > 1) {
        lines << QStringLiteral("%1 lines of %2 could not be read and were skipped.")
                     .arg(QString::number(qulonglong(skipped)), name);
    }
    if (m_nReadError != 0) {
        lines << QStringLiteral("Reading %1 stopped: %2.").arg(name, ErrorText(m_nReadError));
    }
    const QString text = lines.join(QLatin1Char('\n'));
    // An unchanged notice is not set again on every poll.
    if (text != m_pNotice->text()) {
        m_pNotice->setText(text);
    }
    // Empty text hides the label, so it takes no room above the grid.
    m_pNotice->setVisible(!text.isEmpty());
}

bool CReportFrame::IsPortOnlyCommand(int commandId) {
    switch (commandId) {
    case ID_FILE_SAVE:
    case ID_FILE_RECORD:
    case ID_VIEW_SHOW_SENT:
    case ID_VIEW_LINE_TIMELINE:
        return true;
    default:
        return false;
    }
}

bool CReportFrame::OnCommand(int commandId) {
    switch (commandId) {
    case ID_FILE_CLOSE:
        close();
        return true;
    case ID_FILE_SAVE_AS:
        OnFileSaveAs();
        return true;
    case ID_FILE_PRINT:
        OnFilePrint();
        return true;
    case ID_ASCII_DATA:
        // The grid's timer step runs at once rather than waiting for the next poll.
        m_pView->OnAsciiData();
        m_pView->OnTimer();
        return true;
    default:
        // Port-only commands are claimed and do nothing, so Ctrl+S, for example, reaches neither
        // the grid nor the main frame.
        if (IsPortOnlyCommand(commandId)) {
            return true;
        }
        return m_pView->OnTraceCommand(commandId);
    }
}

void CReportFrame::OnFileSaveAs() {
    QString path;
    if (s_saveAsDialogHook) {
        path = s_saveAsDialogHook(m_strPathName);
    } else {
        QFileDialog dialog(this, QStringLiteral("Save As"), m_strPathName,
                           kReportFilter + QStringLiteral(";;") + kAllFilesFilter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(QStringLiteral("txt"));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            path = dialog.selectedFiles().constFirst();
        }
    }
    if (path.isEmpty()) {
        return;
    }
    // A hooked path gets this too: "copy" becomes "copy.txt", while "copy.log" is kept as given.
    if (QFileInfo(path).suffix().isEmpty()) {
        path += QStringLiteral(".txt");
    }
    const QString shown = QDir::toNativeSeparators(path);
    // QSaveFile puts its result in place of the old file, which would cut a running recording off
    // from its path, so a locked file is refused first.
    if (IsBeingWritten(path)) {
        CQtHost::ShowMessage(
            QStringLiteral("Unable to save %1: a recording or a save is writing it.").arg(shown),
            this);
        return;
    }
    // Written beside the file and put in its place when whole: a failure leaves the file that was
    // there as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        CQtHost::ShowMessage(
            QStringLiteral("Unable to save %1: %2.").arg(shown, file.errorString()), this);
        return;
    }
    const CReportHeading heading = m_pFile->Heading();
    // Port name, creation time, times and gap come from the file's heading. ASCII or hexadecimal
    // comes from the grid, so switching the grid to ASCII changes what is written.
    const int error = kestrel::trace::WriteTraceReport(file.handle(), heading.portName,
                                                       CreatedTime(heading), m_pView->IsAsciiData(),
                                                       *m_pFile, heading.bWithTimes, heading.gapUs);
    if (error != 0) {
        // Discards the partial write, leaving any existing file at the path untouched.
        file.cancelWriting();
        CQtHost::ShowMessage(QStringLiteral("Unable to save %1: %2.").arg(shown, ErrorText(error)),
                             this);
        return;
    }
    // Only the commit replaces the target. If it fails, the old file stays as it was.
    if (!file.commit()) {
        CQtHost::ShowMessage(
            QStringLiteral("Unable to save %1: %2.").arg(shown, file.errorString()), this);
    }
}

int CReportFrame::PrintReport(QPrinter& printer) {
    const CReportHeading heading = m_pFile->Heading();
    return kestrel::ui::PrintReportText(
        printer, kestrel::ui::TraceReportText(*m_pFile, heading.portName, CreatedTime(heading),
                                              m_pView->IsAsciiData()));
}

void CReportFrame::OnFilePrint() {
    QPrinter printer(QPrinter::HighResolution);
    if (s_printDialogHook) {
        // A hook that returns false stands for Cancel, and nothing is printed.
        if (s_printDialogHook(printer)) {
            PrintReport(printer);
        }
        return;
    }
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted) {
        PrintReport(printer);
    }
}
