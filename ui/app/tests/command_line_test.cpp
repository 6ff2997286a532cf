// The command line: options read before any Qt object exists, the ports named on it, and the
// windows those ports get at start-up (with why, for one that cannot be opened).

#include "ui/tests/app_fixture.h"
#include "platform/ports/PortDiagnosis.h"
#include "ui/app/CommandLine.h"

#include <cstdio>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace {

using Action = CCommandLine::Action;

struct ParseCase {
    std::vector<std::string> arguments;
    Action action;
    std::vector<std::string> ports;
    std::string error;
};

TEST(CommandLine, ReadsOptionsPortsAndQtsOwnOptions) {
    const std::vector<ParseCase> cases = {
        {{}, Action::Run, {}, ""},
        {{"vnull0", "/dev/ttyUSB0"}, Action::Run, {"vnull0", "/dev/ttyUSB0"}, ""},
        {{"--help"}, Action::Help, {}, ""},
        {{"-h", "vnull0"}, Action::Help, {"vnull0"}, ""},
        {{"--version"}, Action::Version, {}, ""},
        {{"-v"}, Action::Version, {}, ""},
        {{"--version", "--help"}, Action::Help, {}, ""},
        // Qt's options, their values included, are neither ports nor errors.
        {{"-platform", "offscreen", "vnull1"}, Action::Run, {"vnull1"}, ""},
        {{"--style=Fusion", "-reverse", "-display", ":3", "ttyS1"}, Action::Run, {"ttyS1"}, ""},
        {{"--", "-odd-name", "--help"}, Action::Run, {"-odd-name", "--help"}, ""},
        {{"--bogus"}, Action::Error, {}, "unknown option '--bogus'"},
        {{"vnull0", "-x"}, Action::Error, {}, "unknown option '-x'"},
        // The first error wins over a later --help.
        {{"--frobnicate", "--help"}, Action::Error, {}, "unknown option '--frobnicate'"},
        {{"-platform"}, Action::Error, {}, "option '-platform' needs a value"},
        {{"-reverse=1"}, Action::Error, {}, "option '-reverse' takes no value"},
        {{""}, Action::Error, {}, "empty port name"},
    };
    for (const ParseCase& c : cases) {
        std::string line;
        for (const std::string& word : c.arguments) {
            line += "[" + word + "]";
        }
        SCOPED_TRACE(line);
        const CCommandLine result = ParseCommandLine(c.arguments);
        EXPECT_EQ(result.action, c.action);
        EXPECT_EQ(result.error, c.error);
        if (c.action != Action::Error) {
            EXPECT_EQ(result.ports, c.ports);
        }
    }
}

TEST(CommandLine, PortArgumentsMeanTheBarsNames) {
    const std::vector<std::string> listed = {"ttyS1", "ttyUSB0", "/tmp/pA", "vnull0", "vnull1"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ttyUSB0", "ttyUSB0"},   {"/dev/ttyUSB0", "ttyUSB0"},   {"/tmp/pA", "/tmp/pA"},
        {"vnull1", "vnull1"},     {"/dev/vnull1", "/dev/vnull1"}, {"/dev/ttyACM0", "/dev/ttyACM0"},
        {"ttyACM0", "ttyACM0"},
    };
    for (const auto& [argument, expected] : cases) {
        EXPECT_EQ(ResolvePortArgument(argument, listed), expected) << argument;
    }
}

TEST(CommandLine, HelpAndVersionSayWhatTheyShould) {
    const std::string help = CommandLineHelp();
    EXPECT_EQ(help.rfind("Usage: kestrel ", 0), 0U) << help;
    for (const char* part : {"--help", "--version", "PORT", "kestrel.ini"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(CommandLineVersion().rfind("kestrel 1.", 0), 0U) << CommandLineVersion();
}

class StartupPortsTest : public apptest::AppTest {
protected:
    void StartWith(const std::vector<std::string>& listed, const QStringList& arguments) {
        CMainFrame::SetPortListSource([listed] { return listed; });
        m_pApp = std::make_unique<CKestrelApp>();
        ASSERT_TRUE(m_pApp->InitInstance(arguments));
    }
    std::vector<std::string> OpenPortNames() const {
        std::vector<std::string> names;
        for (QMdiSubWindow* window : Windows()) {
            names.push_back(qobject_cast<CChildFrame*>(window)->GetDocument()->m_portName);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(StartupPortsTest, PortsOnTheCommandLineOpenTheirWindowsOnce) {
    int master = -1;
    int slave = -1;
    char slaveName[256] = {};
    ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
    // A pty the bar does not list opens too, by its path, as a profile's extra name would; so do
    // names that lead nowhere, whose windows say so.
    StartWith({"vnull0", "vnull1"}, {"kestrel", "vnull1", "/nonexistent/ttyX", slaveName, "vnull1",
                                     "-platform", "offscreen", "bogus", "vnull0"});
    std::vector<std::string> expected = {"/nonexistent/ttyX", "bogus", slaveName, "vnull0",
                                         "vnull1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(OpenPortNames(), expected);
    // The last named port's window is the active one.
    ASSERT_NE(Active(), nullptr);
    EXPECT_EQ(Active()->GetDocument()->m_portName, "vnull0");
    // The window's notice line gives the words of the greyed button's tool tip; a port that can
    // be opened has none.
    for (QMdiSubWindow* window : Windows()) {
        const std::string name = qobject_cast<CChildFrame*>(window)->GetDocument()->m_portName;
        const QLabel* notice = window->findChild<QLabel*>(QStringLiteral("linkNotice"));
        ASSERT_NE(notice, nullptr);
        if (name == "/nonexistent/ttyX" || name == "bogus") {
            EXPECT_TRUE(notice->isVisibleTo(window)) << name;
            EXPECT_EQ(notice->text().toStdString(), kestrel::platform::UnavailablePortReason(name));
            EXPECT_TRUE(notice->text().startsWith(QString::fromStdString(name) +
                                                  QStringLiteral(" does not exist.")));
        } else {
            EXPECT_FALSE(notice->isVisibleTo(window)) << name;
        }
    }
    EXPECT_TRUE(m_boxes.isEmpty()) << m_boxes.join('|').toStdString();
    m_pApp.reset();
    close(slave);
    close(master);
}

} // namespace
