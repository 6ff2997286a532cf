#pragma once
// CKestrelApp: the application object. It installs the engine's host, fixes where the profile
// lives, owns the one document template and the main frame, and answers the About command.
// CAboutDlg: the About box (form AboutDlg.ui).
//
// Owns: the host (installed in g_pHost for its lifetime), the document template and the main
// frame. At most one application object exists at a time; a QApplication must exist first.
// Threads: user-interface thread only.
// Failures: InitInstance returns false when the main frame cannot be made; nothing is shown then.

#include <QDialog>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

class CDocTemplate;
class CKestrelHost;
class CMainFrame;
class CQtHost;

namespace Ui {
class AboutDlg;
}

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

private:
    std::unique_ptr<Ui::AboutDlg> m_ui;
};

class CKestrelApp : public QObject {
    Q_OBJECT
public:
    CKestrelApp();
    ~CKestrelApp() override;
    CKestrelApp(const CKestrelApp&) = delete;
    CKestrelApp& operator=(const CKestrelApp&) = delete;

    // The live application object, or null when there is none.
    static CKestrelApp* Instance();

    // Start-up: profile, template, main frame, show, then a window for each port the arguments
    // (the program's name first) name. False when the main frame could not be made.
    bool InitInstance(const QStringList& arguments);
    // Opens each port's window as its button would; the window of a port whose button would be
    // disabled says why on its notice line, in the words of the button's tool tip.
    void OpenStartupPorts(const std::vector<std::string>& ports);

    CMainFrame* GetMainFrame() const { return m_pMainWnd.get(); }
    CDocTemplate* GetDocTemplate() const { return m_pDocTemplate.get(); }
    CQtHost* GetHost() const { return m_pHost.get(); }

    // The About command: runs the About box modally.
    void OnAppAbout();
    // Puts a saved report's path at the head of the profile's recent-file list (four entries).
    void AddToRecentFileList(const QString& path);

private:
    std::unique_ptr<CQtHost> m_pHost;
    CKestrelHost* m_pPreviousHost = nullptr;
    std::unique_ptr<CDocTemplate> m_pDocTemplate;
    std::unique_ptr<CMainFrame> m_pMainWnd;
};

// The port names of the main frame (all of them, also those beyond the eighth button), or none
// when there is no main frame.
std::vector<std::string> KestrelPortNames();
