#include "ui/ExitSignals.h"
#include "ui/kestrel.h"

#include <QApplication>

int main(int argc, char** argv) {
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
