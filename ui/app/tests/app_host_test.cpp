/*
 * Tests for CQtHost and for main-frame tracing. The message-box test checks the modal warning and
 * the hook that replaces it. The posting test checks that work sent from a worker thread runs
 * later, on the UI thread, in the order it was sent. The logging tests route Qt's messages into
 * g_logged through CaptureMessage, switch the "kestrel.debug" rule on for a while, and then put
 * back both the rules and the previous handler.
 */
#include "ui/tests/app_fixture.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <thread>

using apptest::WaitUntil;

namespace {

// Lives for the whole test program, so each logging test clears it before installing
// CaptureMessage.
QStringList g_logged;

// Keeps only messages whose category is exactly "kestrel"; a null category or any other category
// is dropped, so Qt's own output stays out of the comparisons.
void CaptureMessage(QtMsgType, const QMessageLogContext& context, const QString& text) {
    if (context.category != nullptr && QLatin1String(context.category) == "kestrel") {
        g_logged << text;
    }
}

} // namespace

TEST(QtHost, MessageBoxIsModalWarningWithCaptionAndOneOk) {
    CQtHost host;
    QString text;
    QString caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    // ShowMessageBox does not return while its modal box is open, so this zero-delay timer runs
    // inside the box's loop, reads it and clicks OK. A failing ASSERT here leaves only the lambda.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        caption = box->windowTitle();
        icon = box->icon();
        buttons = static_cast<int>(box->buttons().size());
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    host.ShowMessageBox("Unable to open port");
    EXPECT_EQ(text, "Unable to open port");
    EXPECT_EQ(caption, "kestrel");
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(buttons, 1);

    QStringList recorded;
    // With a hook set, the text goes to the hook and no box appears, which is why no timer is
    // queued. The hook is cleared at once so later tests get real boxes.
    CQtHost::SetMessageBoxHook([&](const QString& t) { recorded << t; });
    host.ShowMessageBox("Lost connection to port");
    CQtHost::SetMessageBoxHook(nullptr);
    EXPECT_EQ(recorded, QStringList{"Lost connection to port"});
}

TEST(QtHost, PostedWorkRunsOnTheUiThreadInPostingOrder) {
    CQtHost host;
    EXPECT_TRUE(host.IsUiThread());
    std::vector<int> order;
    bool workerSawUiThread = true;
    bool allOnUiThread = true;
    std::thread worker([&] {
        workerSawUiThread = host.IsUiThread();
        for (int i = 0; i < 200; ++i) {
            host.PostToUiThread([&, i] {
                allOnUiThread = allOnUiThread && host.IsUiThread();
                order.push_back(i);
            });
        }
    });
    worker.join();
    EXPECT_FALSE(workerSawUiThread);
    EXPECT_TRUE(order.empty()); // nothing runs until the event loop does
    // WaitUntil has to let the 200 queued calls run. The loop below then checks that call i landed
    // at position i.
    ASSERT_TRUE(WaitUntil([&] { return order.size() == 200; }));
    EXPECT_TRUE(allOnUiThread);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(QtHost, DebugOutputIsSilentUntilSwitchedOn) {
    CQtHost host;
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(CaptureMessage);
    // The trailing "\n\r" is missing from the captured line, so DebugOutput strips it.
    host.DebugOutput("Writer Thread didn't exit.\n\r");
    EXPECT_TRUE(g_logged.isEmpty());

    QLoggingCategory::setFilterRules(QStringLiteral("kestrel.debug=true"));
    host.DebugOutput("Writer Thread didn't exit.\n\r");
    // Rules and handler are restored before the check, so a failure does not leave them in place
    // for later tests.
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_logged, QStringList{"Writer Thread didn't exit."});
}

TEST(QtHost, MainFrameTracesItsEventsWhenSwitchedOn) {
    apptest::ClearProfile();
    // An empty port list keeps the frame from listing any ports; it is reset with {} only after
    // the app is destroyed.
    CMainFrame::SetPortListSource([] { return std::vector<std::string>{}; });
    auto app = std::make_unique<CKestrelApp>();
    ASSERT_TRUE(app->InitInstance({QStringLiteral("kestrel")}));
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(CaptureMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("kestrel.debug=true"));
    app->GetMainFrame()->resize(500, 400);
    QCoreApplication::processEvents();
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);
    app.reset();
    CMainFrame::SetPortListSource({});
    // A resize event (0xe) in lower-case hexadecimal, one number per line.
    EXPECT_TRUE(g_logged.contains(QStringLiteral("e"))) << g_logged.join(' ').toStdString();
}
