// Save, Save As and printing of a port window's trace.

#include "ui/tests/window_fixture.h"

#include "ui/traceview/TracePrint.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <sys/resource.h>

namespace {

using kestrel::trace::ReceivedByte;

const QByteArray kColumnHeader =
    "00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\r\n";

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// While it lives, files this process writes may not grow past `bytes`; a write beyond fails
// with EFBIG (the signal that would end the process is ignored meanwhile).
class CFileSizeLimit {
public:
    explicit CFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~CFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_previous);
    }
    CFileSizeLimit(const CFileSizeLimit&) = delete;
    CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_previous)(int) = SIG_DFL;
};

class SaveTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        m_frame = OpenWindow("saveport");
        m_doc = m_frame->GetDocument();
        CChildFrame::s_saveDialogHook = [this](const QString& proposed) {
            m_proposed.append(proposed);
            return m_answer;
        };
    }
    void AppendBytes(int first, int count) {
        for (int b = first; b < first + count; ++b) {
            m_doc->AppendTraceCode(ReceivedByte(std::uint8_t(b)));
        }
    }

    QTemporaryDir m_dir;
    CChildFrame* m_frame = nullptr;
    CKestrelDoc* m_doc = nullptr;
    QString m_answer;
    QStringList m_proposed;
};

TEST_F(SaveTest, FirstSaveAsksThenLaterSavesWriteTheKnownPath) {
    AppendBytes(0x41, 2);
    // The window is titled "Kestrel1 (saveport)"; the proposal leaves the port out.
    const QString title = m_frame->windowTitle();
    ASSERT_TRUE(title.endsWith(QStringLiteral(" (saveport)"))) << title.toStdString();
    m_answer = m_dir.filePath(QStringLiteral("trace")); // the extension is added
    m_frame->OnFileSave();
    const QString path = m_dir.filePath(QStringLiteral("trace.txt"));
    EXPECT_EQ(m_proposed, QStringList{title.chopped(11) + QStringLiteral(".txt")});
    EXPECT_EQ(m_frame->GetPathName(), path);
    EXPECT_EQ(m_frame->windowTitle(), QStringLiteral("trace.txt (saveport)"));
    QByteArray report = ReadAll(path);
    EXPECT_TRUE(report.contains("\r\n" + kColumnHeader + QByteArray(62, '-') + "\r\n41  42  \r\n"))
        << report.toStdString();

    // The known path is written again without asking, in the display mode of the moment.
    m_frame->OnAsciiData();
    m_frame->OnFileSave();
    EXPECT_EQ(m_proposed.size(), 1);
    report = ReadAll(path);
    EXPECT_TRUE(report.endsWith("\r\nA   B   \r\n")) << report.toStdString();

    // Save As always asks, proposing the known path.
    m_answer.clear(); // cancelled
    m_frame->OnFileSaveAs();
    EXPECT_EQ(m_proposed.size(), 2);
    EXPECT_EQ(m_proposed.back(), path);
    EXPECT_EQ(m_frame->GetPathName(), path);

    // A known file that has gone makes Save ask again.
    ASSERT_TRUE(QFile::remove(path));
    m_answer = m_dir.filePath(QStringLiteral("again.txt"));
    m_frame->OnFileSave();
    EXPECT_EQ(m_proposed.size(), 3);
    EXPECT_EQ(m_frame->windowTitle(), QStringLiteral("again.txt (saveport)"));
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
}

TEST_F(SaveTest, FailedSaveKeepsPathAndTitleAndRemovesWhatTheDialogPathGot) {
    AppendBytes(0, 200);
    const QString title = m_frame->windowTitle();

    // A file that cannot be created: the incorrect-path message, nothing changed.
    m_answer = m_dir.filePath(QStringLiteral("missing/trace.txt"));
    m_frame->OnFileSaveAs();
    EXPECT_EQ(m_boxes, QStringList{m_answer + QStringLiteral(" contains an incorrect path.")});
    EXPECT_EQ(m_frame->windowTitle(), title);
    EXPECT_TRUE(m_frame->GetPathName().isEmpty());

    // Half written through the dialog's path: the partial file is removed.
    m_boxes.clear();
    m_answer = m_dir.filePath(QStringLiteral("partial.txt"));
    {
        const CFileSizeLimit limit(300);
        m_frame->OnFileSaveAs();
    }
    EXPECT_EQ(m_boxes, QStringList{QStringLiteral("Failed to save document.")});
    EXPECT_FALSE(QFile::exists(m_answer));
    EXPECT_EQ(m_frame->windowTitle(), title);
    EXPECT_TRUE(m_frame->GetPathName().isEmpty());

    // Half written to the known path: the partial file stays.
    m_boxes.clear();
    m_answer = m_dir.filePath(QStringLiteral("known.txt"));
    m_frame->OnFileSave();
    ASSERT_EQ(m_frame->GetPathName(), m_answer);
    AppendBytes(0, 200);
    {
        const CFileSizeLimit limit(300);
        m_frame->OnFileSave();
    }
    EXPECT_EQ(m_boxes, QStringList{QStringLiteral("Failed to save document.")});
    EXPECT_TRUE(QFile::exists(m_answer));
    EXPECT_EQ(m_frame->windowTitle(), QStringLiteral("known.txt (saveport)"));
}

TEST_F(SaveTest, PrintingLaysTheReportOutOnPages) {
    AppendBytes(0, 16 * 150);
    const QString pdf = m_dir.filePath(QStringLiteral("trace.pdf"));
    CChildFrame::s_printDialogHook = [&](QPrinter& printer) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        return true;
    };
    m_frame->OnFilePrint();
    const QByteArray document = ReadAll(pdf);
    ASSERT_TRUE(document.startsWith("%PDF"));
    // Each page object is typed "/Page"; the page tree is "/Pages".
    EXPECT_GT(document.count("/Type /Page") - document.count("/Type /Pages"), 1);

    // The preview lays out the same pages.
    int previewPages = 0;
    QTimer::singleShot(0, [&] {
        auto* preview = qobject_cast<QPrintPreviewDialog*>(QApplication::activeModalWidget());
        if (preview != nullptr) {
            previewPages = preview->findChild<QPrintPreviewWidget*>()->pageCount();
            preview->reject();
        }
    });
    m_frame->OnFilePrintPreview();
    EXPECT_GT(previewPages, 1);

    // The pages carry the report's lines in order, the column header on the first.
    CDocTraceSource source(*m_doc);
    const std::tm when{};
    const QString text = kestrel::ui::TraceReportText(source, "saveport", when, false);
    const auto laidOut = kestrel::ui::PaginateReport(text, 80, 60);
    ASSERT_EQ(laidOut.size(), 3u); // 6 heading lines + 150 rows over pages of 60 lines
    EXPECT_TRUE(laidOut[0].contains(QString::fromLatin1(kColumnHeader.chopped(2))));
    // Entry 2384 is the byte 0x950 & 0xFF.
    EXPECT_EQ(laidOut[2].back(), QStringLiteral("50  51  52  53  54  55  56  57  58  59  5A  5B  "
                                                "5C  5D  5E  5F  "));
}

TEST(PaginateReport, WrapsLongLinesAndMasksControlCharacters) {
    const QString text = QStringLiteral("abcdefg\r\n\r\nx\ry\r\n");
    const auto pages = kestrel::ui::PaginateReport(text, 3, 2);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], (QStringList{QStringLiteral("abc"), QStringLiteral("def")}));
    EXPECT_EQ(pages[1], (QStringList{QStringLiteral("g"), QString()}));
    EXPECT_EQ(pages[2], QStringList{QStringLiteral("x.y")});
    EXPECT_EQ(kestrel::ui::PaginateReport(QString(), 10, 10).size(), 1u);
}

} // namespace
