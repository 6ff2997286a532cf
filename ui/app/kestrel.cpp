#include "ui/app/kestrel.h"

#include "engine/Host.h"
#include "engine/KestrelDoc.h"
#include "platform/ports/PortAvailability.h"
#include "platform/ports/PortDiagnosis.h"
#include "ui/app/CommandLine.h"
#include "ui/app/DocTemplate.h"
#include "ui/mainframe/MainFrm.h"
#include "ui/app/Profile.h"
#include "ui/app/QtHost.h"
#include "ui/portwindow/ChildFrm.h"

#include "ui_AboutDlg.h"

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QScreen>

namespace {

CKestrelApp* g_pApp = nullptr;

} // namespace

// The pictures and icons live in a static library, whose resource initialiser the linker would
// otherwise drop. Q_INIT_RESOURCE declares the initialiser, so it must be used outside any
// namespace.
static void InitResources() {
    Q_INIT_RESOURCE(kestrel);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::AboutDlg>()) {
    m_ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

CAboutDlg::~CAboutDlg() = default;

CKestrelApp::CKestrelApp() : m_pHost(std::make_unique<CQtHost>()) {
    InitResources();
    m_pPreviousHost = g_pHost;
    g_pHost = m_pHost.get();
    g_pApp = this;
}

CKestrelApp::~CKestrelApp() {
    if (m_pMainWnd != nullptr) {
        // Whatever is still open closes its port before the frames go.
        m_pMainWnd->close();
        m_pMainWnd.reset();
    }
    m_pDocTemplate.reset();
    g_pApp = nullptr;
    g_pHost = m_pPreviousHost;
}

CKestrelApp* CKestrelApp::Instance() {
    return g_pApp;
}

bool CKestrelApp::InitInstance(const QStringList& arguments) {
    // The profile: the user's configuration folder, "Vel-Mora", "kestrel" (see CProfile).
    QCoreApplication::setOrganizationName(QStringLiteral("Vel-Mora"));
    QCoreApplication::setApplicationName(QStringLiteral("kestrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/res/kestrel.png")));
    // The installed desktop entry's name, by which a desktop finds the program's icon and name.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.velmora.kestrel"));

    m_pDocTemplate = std::make_unique<CDocTemplate>();

    m_pMainWnd = std::make_unique<CMainFrame>(m_pDocTemplate.get());
    if (!m_pMainWnd->OnCreate()) {
        m_pMainWnd.reset();
        return false;
    }

    // The size a new top-level window gets by default on the desktop it opens on.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        m_pMainWnd->resize(available.width() * 3 / 4, available.height() * 3 / 4);
    }
    m_pMainWnd->show();

    // The program has answered --help, --version and bad options before the QApplication existed;
    // what is left here are the ports to open.
    std::vector<std::string> words;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        words.push_back(arguments[i].toStdString());
    }
    OpenStartupPorts(ParseCommandLine(words).ports);
    return true;
}

void CKestrelApp::OpenStartupPorts(const std::vector<std::string>& ports) {
    const kestrel::platform::CPortAvailability availability;
    for (const std::string& argument : ports) {
        // The same limit as a button's name.
        const std::string name =
            QString::fromStdString(ResolvePortArgument(argument, m_pMainWnd->m_portNames))
                .left(1023)
                .toStdString();
        // Each port gets its window as a click on its button gives it (a port this program has
        // open: its window is activated). One that cannot be opened now says why in its window,
        // in the words of its button's tool tip.
        const bool free = g_openPorts.IsOpen(name) || availability.Check({name}).front();
        m_pMainWnd->OpenPortWindow(name);
        if (free) {
            continue;
        }
        std::string reason = kestrel::platform::UnavailablePortReason(name);
        if (reason.empty()) {
            reason = name + " cannot be opened now.";
        }
        const CKestrelDoc* doc = g_openPorts.Find(name);
        for (QMdiSubWindow* window : m_pMainWnd->MdiArea()->subWindowList()) {
            auto* frame = qobject_cast<CChildFrame*>(window);
            if (doc != nullptr && frame != nullptr && frame->GetDocument() == doc) {
                // The window's line above its settings bar, where it says what befell its port.
                frame->ShowLinkNotice(QString::fromStdString(reason));
            }
        }
    }
}

void CKestrelApp::OnAppAbout() {
    CAboutDlg dlg(m_pMainWnd.get());
    dlg.exec();
}

void CKestrelApp::AddToRecentFileList(const QString& path) {
    CProfile().AddRecentFile(path);
}

std::vector<std::string> KestrelPortNames() {
    CKestrelApp* app = CKestrelApp::Instance();
    if (app == nullptr || app->GetMainFrame() == nullptr) {
        return {};
    }
    return app->GetMainFrame()->m_portNames;
}
