#include "ui/kestrel.h"

#include "engine/Host.h"
#include "ui/DocTemplate.h"
#include "ui/MainFrm.h"
#include "ui/Profile.h"
#include "ui/QtHost.h"

#include "ui_AboutDlg.h"

#include <QApplication>
#include <QCommandLineParser>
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

    m_pDocTemplate = std::make_unique<CDocTemplate>();

    m_pMainWnd = std::make_unique<CMainFrame>(m_pDocTemplate.get());
    if (!m_pMainWnd->OnCreate()) {
        m_pMainWnd.reset();
        return false;
    }

    // Parsed for --help and --version only; whatever else it holds opens nothing.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serial port monitor"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Ignored."));
    if (parser.parse(arguments)) {
        if (parser.isSet(QStringLiteral("help"))) {
            parser.showHelp(0);
        }
        if (parser.isSet(QStringLiteral("version"))) {
            parser.showVersion();
        }
    }

    // The size a new top-level window gets by default on the desktop it opens on.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        m_pMainWnd->resize(available.width() * 3 / 4, available.height() * 3 / 4);
    }
    m_pMainWnd->show();
    return true;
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
