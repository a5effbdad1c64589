// Library signal handlers of QSpiceChannel (user data: the wrapper).
#ifndef VIEWER_SPICE_QSPICECHANNELHELPER_H
#define VIEWER_SPICE_QSPICECHANNELHELPER_H

#include <glib.h>

typedef struct _SpiceChannel SpiceChannel;
typedef struct _OrvaTPMAuth OrvaTPMAuth;

class QSpiceChannelHelper
{
public:
    static void channelEvent(SpiceChannel *channel, int event, void *data);
    static void openFd(SpiceChannel *channel, int withTls, void *data);
    static void disconnectReason(SpiceChannel *channel, int reason, int flags, void *data);
    static void tpmAuthNew(SpiceChannel *channel, OrvaTPMAuth *auth, void *data);
    static void tpmAuthDestroy(SpiceChannel *channel, OrvaTPMAuth *auth, void *data);
    static int tpmAuthStart(OrvaTPMAuth *auth, SpiceChannel *channel, GByteArray *out, void *data);
    static int tpmAuthStep(OrvaTPMAuth *auth, SpiceChannel *channel, GBytes *in, GByteArray *out, void *data);
};

#endif
