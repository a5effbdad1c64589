// The main() shared by the client's Qt test programs: an application object
// on the offscreen platform with its settings in a fresh temporary config
// home (unless KSTV_KEEP_CONFIG_HOME is set) and a runtime folder of its own
// when there is none, then the GoogleTest cases.
// Header only, so that a folder's tests/qtmain_support.cpp needs nothing but
// kstv-client-lib:
//
//     int main(int argc, char **argv) { return runQtTestMain<QApplication>(argc, argv); }
#ifndef KSTV_CLIENT_TESTING_QTTESTMAIN_H
#define KSTV_CLIENT_TESTING_QTTESTMAIN_H

#include <QCoreApplication>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

/** Runs every GoogleTest case with an @p App (QApplication or a subclass) alive. */
template <class App>
int runQtTestMain(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir configHome;
    if (!getenv("KSTV_KEEP_CONFIG_HOME")) {
        setenv("XDG_CONFIG_HOME", qPrintable(configHome.path()), 1);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configHome.path());
    }
    // Without a runtime folder Qt makes <temp>/runtime-<user> and leaves it.
    QTemporaryDir runtimeHome;
    if (!getenv("XDG_RUNTIME_DIR") && runtimeHome.isValid())
        setenv("XDG_RUNTIME_DIR", qPrintable(runtimeHome.path()), 1);
    QCoreApplication::setApplicationName(QStringLiteral("Kestravon Client"));
    QCoreApplication::setOrganizationName(QStringLiteral("Zelto"));
    App app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#endif
