#include "glibthread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QtDebug>

#include <glib.h>

#include <liblog/log.h>

namespace {
gboolean timeoutFunction(gpointer)
{
    return TRUE;
}
} // namespace

GLibThread::GLibThread(QObject *parent)
    : QThread(parent)
{
}

void GLibThread::run()
{
    qDebug("%s start", "virtual void GLibThread::run()");
    QAbstractEventDispatcher *gui =
        QCoreApplication::instance() ? QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread())
                                     : nullptr;
    if (gui != nullptr && gui->inherits("QEventDispatcherGlib"))
        KSTV_LOG(LOG_WARNING, "the GUI thread iterates the default GLib context too: SPICE callbacks may run "
                              "there (set QT_NO_GLIB=1 before the application object is made)\n");
    QEventLoop loop;
    // Wakes the blocking iteration below at least every millisecond, so that
    // queued Qt calls wait at most about that long.
    const guint wakeUp = g_timeout_add(1, timeoutFunction, nullptr);
    while (!isInterruptionRequested()) {
        g_main_context_iteration(nullptr, TRUE);
        loop.processEvents(QEventLoop::AllEvents, 10);
    }
    g_source_remove(wakeUp);
}
