#include "glibthread.h"

#include <QEventLoop>
#include <QtDebug>

#include <glib.h>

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
