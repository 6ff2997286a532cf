#pragma once
// CReportFrame: a saved or recorded report read back into a window of the main frame's area, to
// look at, search, copy, save again and print, never to change. It holds a read-only trace grid
// over the file and, above the grid, a line that says which lines could not be read. It is titled
// by the file ("rec.txt (report)") and has no settings bar: nothing in it touches a port.
//
// The file is read a slice at a time on a quarter-second timer (at once again while the file holds
// more), so a large report comes in without stalling the window and a recording that is still
// being written is followed as it grows. A file replaced at its path or cut short (a recording
// started again there) is read again from its start and the grid starts over. The grid shows the
// report as it was written: times and the row gap as the file has them, ASCII or hexadecimal as
// the file is; what the user then chooses in the View menu stands until the file tells another
// form (its first body lines settle it, or another report replaces it). Save As writes the report
// again from what was read, in the file's own form (its port name, creation time, times and gap),
// in the display mode the grid has then.
//
// Owns: the report file (and through it what was read), the grid and the poll timer. The grid
// borrows the file; the frame removes the grid before the file goes.
// Threads: user-interface thread only. The grid's search reads the file from a thread of its own;
// the file does its own locking.
// Failures: a file that cannot be opened gives a message box naming the file and the reason, and
// no window. Lines that cannot be read are skipped and counted in the window's one notice line; a
// read that fails later stops the following, says so on that line and keeps what was read. A Save
// As that fails says why in a message box and leaves any file it would have replaced as it was.

#include "trace/ReportReader.h"

#include <QMdiSubWindow>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel::trace {
class CReportFile;
} // namespace kestrel::trace

class CKestrelView;
class QLabel;
class QPrinter;
class QTimer;

class CReportFrame : public QMdiSubWindow {
    Q_OBJECT
public:
    // Opens the report at path and reads its first slice. Null, after a message box over owner
    // ("Unable to open <path>: <reason>."), when the file cannot be opened.
    static CReportFrame* Open(const QString& path, QWidget* owner = nullptr);
    // File > Open Report...'s dialog: the chosen path, or empty for Cancel.
    static QString AskForReport(QWidget* parent);

    ~CReportFrame() override;
    CReportFrame(const CReportFrame&) = delete;
    CReportFrame& operator=(const CReportFrame&) = delete;

    CKestrelView* GetView() const { return m_pView; }
    kestrel::trace::CReportFile* GetReport() const { return m_pFile.get(); }
    const QString& GetPathName() const { return m_strPathName; }
    // The notice line's text: the lines skipped, a read that failed; empty while there is none.
    QString NoticeText() const;

    // Runs a command of the menus when it concerns this window (close, save as, print, the view's
    // trace commands); false for every other, which is the main frame's to run or nobody's.
    bool OnCommand(int commandId);
    // Commands a port window answers that mean nothing here (Save, Record to File, Show Sent, the
    // line timeline): the main frame disables them while this window is active.
    static bool IsPortOnlyCommand(int commandId);

    void OnFileSaveAs();
    void OnFilePrint();
    // Reads what the file gained since the last poll and shows it (the timer's work).
    void OnPoll();

    // Replaces the dialogs (tests): the chosen path, or an empty string for Cancel.
    static std::function<QString()> s_openDialogHook;
    static std::function<QString(const QString& proposed)> s_saveAsDialogHook;
    // Replaces the print dialog (tests): receives the printer to fill; false for Cancel.
    static std::function<bool(QPrinter& printer)> s_printDialogHook;

    // How often the file is looked at while nothing more is waiting in it.
    static constexpr int kPollMs = 250;

private:
    CReportFrame(std::unique_ptr<kestrel::trace::CReportFile> file, const QString& path);
    // The grid takes the file's form (times, gap, display mode) as it is first read and whenever
    // the file tells another; what the user chose in the View menu stands until then.
    void FollowHeading();
    void UpdateNotice();
    int PrintReport(QPrinter& printer);

    std::unique_ptr<kestrel::trace::CReportFile> m_pFile;
    QString m_strPathName;
    CKestrelView* m_pView = nullptr;
    QLabel* m_pNotice = nullptr;
    QTimer* m_pPollTimer = nullptr;
    std::uint64_t m_nGeneration = 0;
    // The read error that stopped the following; 0 while it goes on.
    int m_nReadError = 0;
    // The file's form as the grid last took it; none before the first poll.
    std::optional<kestrel::trace::CReportHeading> m_followed;
};
