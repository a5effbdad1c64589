#include "core/workplaceconnection.h"

#include "core/workplace.h"

WorkplaceConnection::WorkplaceConnection(Workplace *workplace) : QObject(workplace), m_workplace(workplace) {}

Workplace *WorkplaceConnection::workplace() const
{
    return m_workplace.data();
}

QObject *WorkplaceConnection::task() const
{
    return m_task.data();
}

void WorkplaceConnection::setTask(QObject *task)
{
    m_task = task;
}

void WorkplaceConnection::cancel()
{
    if (m_task)
        Q_EMIT cancelRequested();
}
