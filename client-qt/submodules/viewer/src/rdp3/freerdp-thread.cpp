#include "freerdp-thread.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <winpr/synch.h>
#include <freerdp/log.h>

#define TAG "FreeRDPThread"

FreeRDPThread::FreeRDPThread(QObject *parent) : QThread(parent)
{
}

FreeRDPThread::~FreeRDPThread()
{
    stop();
}

void FreeRDPThread::start(freerdp *instance)
{
    m_instance = instance;
    m_stopping = 0;
    QThread::start();
}

bool FreeRDPThread::stop(int ms)
{
    if (!isRunning())
        return true;
    m_stopping = 1;
    requestInterruption();
    if (m_instance && m_instance->context)
        freerdp_abort_connect_context(m_instance->context);
    quit();
    return wait(ms);
}

bool FreeRDPThread::watchEventHandles()
{
    qDeleteAll(m_notifiers);
    m_notifiers.clear();
    HANDLE handles[MAXIMUM_WAIT_OBJECTS] = {};
    const DWORD count = freerdp_get_event_handles(m_instance->context, handles, ARRAYSIZE(handles));
    if (count == 0)
        return false;
    for (DWORD i = 0; i < count; ++i) {
        const int fd = GetEventFileDescriptor(handles[i]);
        if (fd < 0)
            continue;
        auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        connect(notifier, &QSocketNotifier::activated, notifier, [this] { checkRDPEvents(); },
                Qt::DirectConnection);
        m_notifiers.append(notifier);
    }
    return !m_notifiers.isEmpty();
}

void FreeRDPThread::checkRDPEvents()
{
    if (m_stopping || isInterruptionRequested() || freerdp_shall_disconnect_context(m_instance->context)) {
        quit();
        return;
    }
    if (!freerdp_check_event_handles(m_instance->context)) {
        WLog_WARN(TAG, "event handling failed: 0x%08x", freerdp_get_last_error(m_instance->context));
        quit();
    }
}

void FreeRDPThread::run()
{
    if (!m_instance || !m_instance->context)
        return;
    if (!freerdp_connect(m_instance)) {
        const quint32 error = freerdp_get_last_error(m_instance->context);
        WLog_ERR(TAG, "connection failed: 0x%08x", error);
        Q_EMIT connectFailed(error);
        return;
    }
    if (!watchEventHandles()) {
        WLog_ERR(TAG, "no event handles to watch");
    } else {
        // Data already inside the TLS layer does not wake the socket again: a
        // slow timer makes sure such a remainder is handled too.
        QTimer sweep;
        sweep.setInterval(50);
        connect(&sweep, &QTimer::timeout, &sweep, [this] { checkRDPEvents(); }, Qt::DirectConnection);
        sweep.start();
        exec();
    }
    qDeleteAll(m_notifiers);
    m_notifiers.clear();
    freerdp_disconnect(m_instance);
    Q_EMIT disconnected();
}
