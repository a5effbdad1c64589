#pragma once

// The thread the FreeRDP client runs on: it connects, then waits on FreeRDP's
// event handles (on Linux, WinPR hands them out as file descriptors, watched
// by QSocketNotifier) and lets FreeRDP handle what arrived.

#include <QAtomicInt>
#include <QThread>

#include <freerdp/freerdp.h>

class QSocketNotifier;

class FreeRDPThread : public QThread
{
    Q_OBJECT
public:
    explicit FreeRDPThread(QObject *parent = nullptr);
    ~FreeRDPThread() override;

    /** The instance to run; the caller keeps ownership and must not free it
     *  while the thread runs. */
    void start(freerdp *instance);
    /** Asks the session to end and waits up to `ms` for the thread. */
    bool stop(int ms = 6000);

Q_SIGNALS:
    void connectFailed(quint32 error);
    void disconnected();

protected:
    void run() override;

private:
    bool watchEventHandles();
    void checkRDPEvents();

    freerdp *m_instance = nullptr;
    QList<QSocketNotifier *> m_notifiers;
    QAtomicInt m_stopping;
};
