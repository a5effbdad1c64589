// Links into a receiver on the GUI thread from senders on another thread.
#ifndef KSTV_HANDOVER_THREADLINKS_H
#define KSTV_HANDOVER_THREADLINKS_H

#include <QList>
#include <QMetaObject>
#include <QObject>

namespace kstv {

/**
 * Qt 5 loses the slot object of a queued call when the receiver is destroyed
 * while still linked and, at that moment, the sender is sending on another
 * thread: the call keeps a reference that nobody gives back. A link cut first
 * with disconnect() is freed whole, a call on its way included.
 *
 * A receiver of signals sent on another thread (the SPICE session, its
 * channels and managers on the GLib thread; the camera's preview thread) keeps
 * those links in one of these. As a member it cuts them before the receiver's
 * QObject part goes; whoever owns the receiver may call cut() earlier.
 */
class ThreadLinks
{
public:
    ThreadLinks() = default;
    ThreadLinks(const ThreadLinks &) = delete;
    ThreadLinks &operator=(const ThreadLinks &) = delete;
    ~ThreadLinks() { cut(); }

    ThreadLinks &operator<<(const QMetaObject::Connection &link)
    {
        m_links << link;
        return *this;
    }
    bool isEmpty() const { return m_links.isEmpty(); }
    void cut()
    {
        for (const QMetaObject::Connection &link : qAsConst(m_links))
            QObject::disconnect(link);
        m_links.clear();
    }

private:
    QList<QMetaObject::Connection> m_links;
};

} // namespace kstv

#endif
