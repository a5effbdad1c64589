#pragma once

// The object a FreeRDP callback belongs to, found by the rdpContext the
// callback gets: FreeRDP's event callbacks carry no user data of ours.

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

template <class T>
class ContextRegistry
{
public:
    T *find(void *context) const
    {
        QMutexLocker lock(&m_mutex);
        return m_objects.value(context, nullptr);
    }
    void add(void *context, T *object)
    {
        QMutexLocker lock(&m_mutex);
        m_objects.insert(context, object);
    }
    void remove(void *context)
    {
        QMutexLocker lock(&m_mutex);
        m_objects.remove(context);
    }
    /** Removes @p context's entry while it is still @p object: an object that
     *  took the context's place after it stays. */
    void removeIf(void *context, const T *object)
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_objects.constFind(context);
        if (it != m_objects.constEnd() && it.value() == object)
            m_objects.erase(it);
    }

private:
    mutable QMutex m_mutex;
    QHash<void *, T *> m_objects;
};
