#include "ui/kestrel.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    CKestrelApp theApp;
    if (!theApp.InitInstance(QApplication::arguments())) {
        return 1;
    }
    // Closing the main window closes every document first (each closes its port).
    return QApplication::exec();
}
