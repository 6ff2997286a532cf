#include "ui/app/CommandLine.h"
#include "ui/app/ExitSignals.h"
#include "ui/app/kestrel.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Read before the QApplication exists, which needs a display: --help, --version and a
    // mistyped option are answered on any terminal.
    const CCommandLine commandLine =
        ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.action) {
    case CCommandLine::Action::Help:
        std::fputs(CommandLineHelp().c_str(), stdout);
        return 0;
    case CCommandLine::Action::Version:
        std::fputs(CommandLineVersion().c_str(), stdout);
        return 0;
    case CCommandLine::Action::Error:
        std::fprintf(stderr, "kestrel: %s\nTry 'kestrel --help' for more information.\n",
                     commandLine.error.c_str());
        return kCommandLineErrorStatus;
    case CCommandLine::Action::Run:
        break;
    }

    QApplication app(argc, argv);
    // Made before the application object, so that it is still there while that object closes
    // the ports on the way out.
    CExitSignals exitSignals;
    CKestrelApp theApp;
    if (!theApp.InitInstance(QApplication::arguments())) {
        return 1;
    }
    // Closing the main window closes every document first (each closes its port); a signal
    // that ends the loop leaves the same closing to the application object's destructor.
    return QApplication::exec();
}
