// Base of every SPICE channel wrapper: opening, closing, errors and the
// facts of the channel's TCP connection as Qt signals.
#ifndef VIEWER_SPICE_QSPICECHANNEL_H
#define VIEWER_SPICE_QSPICECHANNEL_H

#include "qspiceobject.h"

typedef struct _SpiceChannel SpiceChannel;
class QSpiceSession;

/**
 * Created by the session wrapper on the GLib main-loop thread when the
 * library announces the channel; every GObject handler that this class or a
 * subclass connects takes the wrapper as its user data, and the destructor
 * removes them all.
 */
class QSpiceChannel : public QSpiceObject
{
    Q_OBJECT
public:
    QSpiceChannel(void *channel, QSpiceSession *session);
    ~QSpiceChannel() override;

    bool connectToChannel();
    QSpiceSession *getSession() const { return m_session; }
    SpiceChannel *channel() const { return reinterpret_cast<SpiceChannel *>(m_gobject); }
    bool hasHardwareAuth() const { return m_hardwareAuth; }
    int channelType() const;
    int channelId() const;

    /** A short text of a channel event for messages; empty for unknown events. */
    static const char *getEventText(int event);
    /** The event's name in log lines. */
    static const char *getEventLogName(int event);
    /** Maps the library's channel priority (0..3) to the proxy's scale; -1 otherwise. */
    static int mapPriority(int orvaPriority);

Q_SIGNALS:
    void stateChanged(int type, int id, bool opened);
    void errorConnecting(int spiceChannelEvent);
    void tcpConnectionEstablished(int type, int id, int dscp, int priority, int outgoneTcpPort);

private:
    friend class QSpiceChannelHelper;
    void reportTcpConnection(int type, int id);

    QSpiceSession *m_session;
    bool m_hardwareAuth = false;
    unsigned long m_channelEventHandler = 0;
    unsigned long m_openFdHandler = 0;
    unsigned long m_disconnectReasonHandler = 0;
};

#endif
