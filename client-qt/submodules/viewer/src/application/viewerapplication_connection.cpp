// Session connection events the in-viewer proxy follows: a session that
// starts reconnecting makes the proxy renew its gateway, and each channel's
// TCP connection, known by its local port, has its gateway socket marked
// with the channel's DSCP value.
#include "application/viewerapplication.h"

#include <liblog/log.hpp>

void ViewerApplication::reconnectionProcessStarted()
{
    if (!proxyRunning)
        return;
    KSTV_LOG(LOG_INFO, "[wsproxy] the session reconnects: the gateway is renewed\n");
    parts.proxy->startReconnection();
}

void ViewerApplication::channelTcpConnectionEstablished(int channelType, int channelId, int dscp, int priority,
                                                        int localPort)
{
    if (!proxyRunning)
        return;
    parts.proxy->applyDscp(channelType, channelId, dscp, priority, localPort);
}
