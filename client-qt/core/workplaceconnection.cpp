#include "core/workplaceconnection.h"

#include "core/workplace.h"
#include "tasks/task.h"

WorkplaceConnection::WorkplaceConnection(Workplace *workplace) : QObject(workplace), m_workplace(workplace) {}

Workplace *WorkplaceConnection::workplace() const
{
    return m_workplace.data();
}

Task *WorkplaceConnection::task() const
{
    return m_task.data();
}

void WorkplaceConnection::setTask(Task *task)
{
    m_task = task;
}

void WorkplaceConnection::cancel()
{
    if (m_task && m_task->isRunning())
        m_task->terminate(101);
}
