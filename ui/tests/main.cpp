// Test runner for the user-interface tests: one QApplication for the whole run (offscreen unless
// the caller chose a platform), a profile in a temporary folder so that no test touches the
// user's own, and a CQtHost installed as the engine's host.

#include "ui/app/QtHost.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    QTemporaryDir profileDir;
    if (!profileDir.isValid()) {
        return 2;
    }
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, profileDir.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, profileDir.path());

    CQtHost host;
    CKestrelHost* const previous = g_pHost;
    g_pHost = &host;
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    g_pHost = previous;
    return status;
}
