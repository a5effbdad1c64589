// A SPICE channel wrapper as the GUI thread holds it.
#ifndef KSTV_VIEWER_CHANNELHANDLE_H
#define KSTV_VIEWER_CHANNELHANDLE_H

#include <QMutex>
#include <QMutexLocker>

#include <memory>

/**
 * The wrapper lives and dies on the GLib thread: its handle is made there as
 * the wrapper is announced and emptied there before the wrapper is deleted (a
 * failed reconnection attempt deletes its wrappers at once, before the GUI
 * thread has heard of them). The GUI thread reaches the wrapper only inside
 * with(), which holds the deletion off meanwhile; the work done there must
 * not wait for the GLib thread.
 */
template <class Channel>
class ChannelHandle
{
public:
    explicit ChannelHandle(Channel *channel) : m_channel(channel) {}
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_channel = nullptr;
    }
    bool alive() const
    {
        QMutexLocker lock(&m_mutex);
        return m_channel != nullptr;
    }
    /** Runs @p work with the wrapper while it lives; false when it is gone. */
    template <class Work>
    bool with(Work work) const
    {
        QMutexLocker lock(&m_mutex);
        if (m_channel == nullptr)
            return false;
        work(m_channel);
        return true;
    }

private:
    mutable QMutex m_mutex;
    Channel *m_channel;
};

template <class Channel>
using SharedChannel = std::shared_ptr<ChannelHandle<Channel>>;

#endif
