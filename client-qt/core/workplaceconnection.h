#ifndef KSTV_CORE_WORKPLACECONNECTION_H
#define KSTV_CORE_WORKPLACECONNECTION_H

#include "core/workplacetransport.h"

#include <QObject>
#include <QPointer>

class Workplace;

/**
 * The opening of one workplace: the running connect workflow (held by a
 * guarded pointer) and the transport to reconnect with.
 */
class WorkplaceConnection : public QObject
{
    Q_OBJECT
public:
    explicit WorkplaceConnection(Workplace *workplace);

    Workplace *workplace() const;

    /** Stores the transport's id, name and type as the reconnect transport. */
    void setReconnectInfo(const WorkplaceTransport &transport) { m_reconnectTransport = transport; }
    WorkplaceTransport reconnectInfo() const { return m_reconnectTransport; }

    /** The running connect workflow (TaskWorkplaceConnect), or null. */
    QObject *task() const;
    /** Keeps @p task as the running connect workflow (guarded); its starter
     *  connects cancelRequested to end it. */
    void setTask(QObject *task);

public Q_SLOTS:
    /** Asks the running connect workflow to end with Cancelled (101): emits
     *  cancelRequested while one is kept. */
    void cancel();

Q_SIGNALS:
    /** The kept connect workflow is to end with Cancelled (101). */
    void cancelRequested();

private:
    QPointer<Workplace> m_workplace;
    QPointer<QObject> m_task;
    WorkplaceTransport m_reconnectTransport;
};

#endif
