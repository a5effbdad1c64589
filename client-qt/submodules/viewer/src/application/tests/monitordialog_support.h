// Waiting on Qt's events, and the "Monitors" dialog as the user sees it: shared
// by the tests that drive the dialog through the application.
#ifndef KSTV_VIEWER_TESTS_MONITORDIALOG_SUPPORT_H
#define KSTV_VIEWER_TESTS_MONITORDIALOG_SUPPORT_H

#include "windows/vmdisplaywidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>

namespace viewertesting {

/** Runs the event loop (deferred deletes included) until @p condition holds; false after @p ms. */
template <class F>
bool waitFor(F condition, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

/** The "Monitors" dialog on screen, or null. */
inline VmDisplayWidget *shownDisplayDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<VmDisplayWidget *>(widget))
            if (dialog->isVisible())
                return dialog;
    return nullptr;
}

} // namespace viewertesting

#endif
