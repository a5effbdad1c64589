// The main() of every test program of this folder: the client's Application on the
// offscreen platform with its settings in a fresh temporary config home, then
// the GoogleTest cases.
#include "app/application.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir configHome;
    if (!getenv("KSTV_KEEP_CONFIG_HOME")) {
        setenv("XDG_CONFIG_HOME", qPrintable(configHome.path()), 1);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configHome.path());
    }
    QApplication::setApplicationName(QStringLiteral("Kestravon Client"));
    QApplication::setOrganizationName(QStringLiteral("Kestravon"));
    Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
