// The report window in the main frame: File > Open Report... and Ctrl+O open it from either menu;
// while it is active the port window's menu shows with the commands only a port has disabled, the
// edit and find commands and keys reach its grid, and the Window menu lists it; the port window's
// commands come back with the port window. A file that cannot be opened adds no window.

#include "ui/tests/app_fixture.h"

#include "tests/support/TempDir.h"
#include "trace/TraceReport.h"
#include "trace/tests/StoreSource.h"
#include "ui/reportwindow/ReportFrm.h"
#include "ui/traceview/FindBar.h"
#include "ui/traceview/TraceModel.h"
#include "ui/traceview/kestrelView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>

#include <fcntl.h>
#include <unistd.h>

namespace apptest {
namespace {

using namespace kestrel::trace;

class ReportAppTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_FALSE(m_dir.Path().empty());
        // "Hello" in one read, as the engine writes its report.
        CTraceStore store;
        for (char c : std::string("Hello")) {
            store.Append(ReceivedByte(std::uint8_t(c)), 1'086'617'039'000'000);
        }
        m_path = m_dir.Entry("rec.txt");
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        CStoreSource source(store);
        std::tm tm{};
        tm.tm_year = 104;
        tm.tm_mday = 1;
        ASSERT_EQ(WriteTraceReport(fd, "vnull0", tm, false, source), 0);
        ::close(fd);
        CReportFrame::s_openDialogHook = [this] { return QString::fromStdString(m_path); };
    }
    void TearDown() override {
        CReportFrame::s_openDialogHook = nullptr;
        AppTest::TearDown();
    }

    CReportFrame* ActiveReport() const { return Frame()->GetActiveReportFrame(); }
    bool Enabled(int commandId) const {
        QAction* action = Frame()->MenuAction(kPortWindowMenu, commandId);
        return action != nullptr && action->isEnabled();
    }
    // The windows the Window menu lists, as it lists them when it opens.
    QStringList WindowMenuList() const {
        auto* menu = Frame()->findChild<QMenu*>(QStringLiteral("WindowMenu"));
        EXPECT_NE(menu, nullptr);
        emit menu->aboutToShow();
        QStringList list;
        for (QAction* action : menu->actions()) {
            if (action->property("windowNumber").isValid()) {
                list << action->text();
            }
        }
        return list;
    }

    kestrel::test::CTempDir m_dir{"kestrel-report-app"};
    std::string m_path;
};

TEST_F(ReportAppTest, OpenReportFromTheMenusAndItsCommandsReachItsGrid) {
    Start({"vnull0"});
    // From the main menu: no window is open.
    QAction* open = Frame()->MenuAction(kMainMenu, ID_FILE_OPEN_REPORT);
    ASSERT_NE(open, nullptr);
    open->trigger();
    ASSERT_EQ(Windows().size(), 1);
    CReportFrame* first = ActiveReport();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Frame()->CurrentMenuId(), kPortWindowMenu);
    EXPECT_EQ(Frame()->windowTitle(), "kestrel - rec.txt (report)");

    // A port window, then the report again by its key, over the port window.
    Click(0);
    ASSERT_NE(Active(), nullptr);
    EXPECT_TRUE(Enabled(ID_FILE_RECORD));
    QTest::keyClick(Frame(), Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(Windows().size(), 3);
    CReportFrame* report = ActiveReport();
    ASSERT_NE(report, nullptr);
    ASSERT_NE(report, first);
    EXPECT_EQ(Active(), nullptr);
    for (int id : {ID_FILE_SAVE, ID_FILE_RECORD, ID_VIEW_SHOW_SENT}) {
        EXPECT_FALSE(Enabled(id)) << id;
    }
    for (int id : {ID_FILE_SAVE_AS, ID_FILE_CLOSE, ID_EDIT_COPY, ID_EDIT_FIND, ID_ASCII_DATA,
                   ID_VIEW_SHOW_TIMES, ID_FILE_OPEN_REPORT}) {
        EXPECT_TRUE(Enabled(id)) << id;
    }
    EXPECT_EQ(WindowMenuList(),
              (QStringList{"&1 rec.txt (report)", "&2 Kestrel1 (vnull0)", "&3 rec.txt (report)"}));

    // The edit keys and the find commands reach the report's grid.
    CKestrelView* view = report->GetView();
    ASSERT_TRUE(WaitUntil([&] { return view->LastShown() == 4; }));
    view->setFocus();
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "48 65 6C 6C 6F");
    Frame()->OnCommand(ID_EDIT_FIND);
    ASSERT_TRUE(view->FindBar()->isVisible());
    view->FindBar()->ModeList()->setCurrentIndex(0);
    view->FindBar()->TextBox()->setText(QStringLiteral("6C 6F"));
    Frame()->OnCommand(ID_EDIT_REPEAT);
    ASSERT_TRUE(WaitUntil([&] { return !view->IsSearching(); }));
    EXPECT_EQ(view->GetModel()->SelectionFirst(), 3);
    EXPECT_EQ(view->GetModel()->SelectionLast(), 4);
    // Show Times and Ascii data check as the report's grid stands.
    Frame()->OnCommand(ID_ASCII_DATA);
    EXPECT_TRUE(view->IsAsciiData());
    EXPECT_TRUE(Frame()->MenuAction(kPortWindowMenu, ID_ASCII_DATA)->isChecked());
    // A port-only key does nothing here.
    QTest::keyClick(view, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();

    // Close closes the report only; the port window's commands come back with it.
    Frame()->OnCommand(ID_FILE_CLOSE);
    ASSERT_TRUE(WaitUntil([&] { return Windows().size() == 2; }));
    Frame()->MdiArea()->setActiveSubWindow(Windows().at(1));
    ASSERT_NE(Active(), nullptr);
    EXPECT_TRUE(Enabled(ID_FILE_RECORD));
    EXPECT_TRUE(Enabled(ID_VIEW_SHOW_SENT));
    EXPECT_FALSE(Frame()->MenuAction(kPortWindowMenu, ID_ASCII_DATA)->isChecked());

    // A file that is not there: its message, and no window.
    m_path = m_dir.Entry("gone.txt");
    Frame()->OnCommand(ID_FILE_OPEN_REPORT);
    EXPECT_EQ(Windows().size(), 2);
    EXPECT_EQ(m_boxes, QStringList{QStringLiteral("Unable to open %1: No such file or directory.")
                                       .arg(QString::fromStdString(m_path))});
}

} // namespace
} // namespace apptest
