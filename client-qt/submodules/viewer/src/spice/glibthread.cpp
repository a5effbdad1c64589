#include "glibthread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QtDebug>

#include <glib.h>

#include <vector>

#include <liblog/log.h>

namespace {
// Whether this thread's run() holds surfaceLock() now, once.
thread_local bool t_runHolds = false;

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
    // Wakes the blocking wait below at least every millisecond, so that
    // queued Qt calls wait at most about that long.
    const guint wakeUp = g_timeout_add(1, timeoutFunction, nullptr);
    GMainContext *context = g_main_context_default();
    std::vector<GPollFD> fds(16);
    while (!isInterruptionRequested()) {
        // One iteration of the context as g_main_context_iteration() does
        // it, with the lock held for all but the wait.
        QMutexLocker lock(&surfaceLock());
        if (!g_main_context_acquire(context)) {
            // Another thread iterates it too (see the warning above): our
            // turn comes through GLib's own wait, without the lock, which
            // that thread may wait for while it owns the context. The
            // library's work then runs on that thread as well, where no lock
            // of ours can order it.
            lock.unlock();
            g_main_context_iteration(context, TRUE);
            continue;
        }
        t_runHolds = true;
        gint priority = 0;
        g_main_context_prepare(context, &priority);
        gint timeout = -1;
        gint count = 0;
        while ((count = g_main_context_query(context, priority, &timeout, fds.data(), gint(fds.size()))) >
               gint(fds.size()))
            fds.resize(size_t(count));
        const GPollFunc poll = g_main_context_get_poll_func(context);
        t_runHolds = false;
        lock.unlock();
        poll(fds.data(), guint(count), timeout);
        lock.relock();
        t_runHolds = true;
        if (g_main_context_check(context, priority, fds.data(), count))
            g_main_context_dispatch(context);
        g_main_context_release(context);
        loop.processEvents(QEventLoop::AllEvents, 10);
        t_runHolds = false;
    }
    g_source_remove(wakeUp);
}

QRecursiveMutex &GLibThread::surfaceLock()
{
    static QRecursiveMutex lock;
    return lock;
}

GLibThread::LetGoWhileWaiting::LetGoWhileWaiting()
{
    if (!t_runHolds)
        return;
    QAbstractEventDispatcher *own = QAbstractEventDispatcher::instance();
    if (own == nullptr)
        return;
    m_sleeps = QObject::connect(own, &QAbstractEventDispatcher::aboutToBlock, own, [this] {
        if (!m_letGo) {
            m_letGo = true;
            surfaceLock().unlock();
        }
    }, Qt::DirectConnection);
    m_wakes = QObject::connect(own, &QAbstractEventDispatcher::awake, own, [this] { takeBack(); },
                               Qt::DirectConnection);
}

GLibThread::LetGoWhileWaiting::~LetGoWhileWaiting()
{
    QObject::disconnect(m_sleeps);
    QObject::disconnect(m_wakes);
    takeBack();
}

void GLibThread::LetGoWhileWaiting::takeBack()
{
    if (m_letGo) {
        surfaceLock().lock();
        m_letGo = false;
    }
}
