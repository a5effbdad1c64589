// The start of a test program that runs its tests inside one application
// object: the offscreen platform, a configuration home and runtime folder of
// its own, and the test log read back after the application moved it.
#ifndef KSTV_VIEWER_TESTS_VIEWERAPP_TESTMAIN_H
#define KSTV_VIEWER_TESTS_VIEWERAPP_TESTMAIN_H

#include "application/viewerapplication.h"
#include "viewertesting_support.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

/** Runs every test with the application made of @p parts; @p prepare sees it first. */
inline int runViewerAppTests(int argc, char **argv, CliSettings cli, ViewerParts parts,
                             const std::function<void(ViewerApplication &)> &prepare = {})
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir configHome;
    setenv("XDG_CONFIG_HOME", qPrintable(configHome.path()), 1);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configHome.path());
    QTemporaryDir runtimeHome;
    setenv("XDG_RUNTIME_DIR", qPrintable(runtimeHome.path()), 1);
    viewertesting::TestLog::instance();
    ViewerApplication application(argc, argv, cli, std::move(parts));
    // The application object moved the log to its own file; the test reads
    // its own again.
    viewertesting::TestLog::instance().reopen();
    if (prepare)
        prepare(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#endif
