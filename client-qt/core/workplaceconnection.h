#ifndef KSTV_CORE_WORKPLACECONNECTION_H
#define KSTV_CORE_WORKPLACECONNECTION_H

#include "core/workplacetransport.h"

#include <QObject>
#include <QPointer>

class Task;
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

    /** The running connect workflow, or null. */
    Task *task() const;
    /** Keeps @p task as the running connect workflow (guarded). */
    void setTask(Task *task);

public Q_SLOTS:
    /** Ends the running connect workflow with Cancelled (101). */
    void cancel();

private:
    QPointer<Workplace> m_workplace;
    QPointer<Task> m_task;
    WorkplaceTransport m_reconnectTransport;
};

#endif
