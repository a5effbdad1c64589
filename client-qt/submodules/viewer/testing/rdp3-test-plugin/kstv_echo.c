/* A dynamic-channel plug-in for tests: listens on "kstv_echo" and answers each
 * message on the channel. "args?" is answered with the plug-in's arguments,
 * joined by blanks, read through the vector pointer its entry received;
 * anything else with "echo:" followed by the message. */
#include <freerdp/dvc.h>
#include <freerdp/channels/log.h>
#include <winpr/stream.h>

#include <stdlib.h>
#include <string.h>

#define ECHO_NAME "kstv_echo"

typedef struct
{
    IWTSPlugin iface; /* must stay first */
    IWTSListenerCallback *listenerCallback;
    IWTSListener *listener;
    const ADDIN_ARGV *args; /* not ours: the loader keeps it while we are registered */
    BOOL initialized;
} EchoPlugin;

typedef struct
{
    IWTSListenerCallback iface; /* must stay first */
    EchoPlugin *plugin;
} EchoListener;

typedef struct
{
    IWTSVirtualChannelCallback iface; /* must stay first */
    IWTSVirtualChannel *channel;
    EchoPlugin *plugin;
} EchoChannel;

static UINT echo_write(IWTSVirtualChannel *channel, const char *prefix, const BYTE *data, size_t size)
{
    const size_t prefixSize = strlen(prefix);
    BYTE *out = malloc(prefixSize + size + 1);
    if (!out)
        return CHANNEL_RC_NO_MEMORY;
    memcpy(out, prefix, prefixSize);
    if (size)
        memcpy(out + prefixSize, data, size);
    const UINT status = channel->Write(channel, (ULONG)(prefixSize + size), out, NULL);
    free(out);
    return status;
}

static UINT echo_on_data_received(IWTSVirtualChannelCallback *callback, wStream *data)
{
    EchoChannel *echo = (EchoChannel *)callback;
    const size_t size = Stream_GetRemainingLength(data);
    const BYTE *bytes = Stream_Pointer(data);
    if (size == 5 && memcmp(bytes, "args?", 5) == 0) {
        char text[1024] = "";
        const ADDIN_ARGV *args = echo->plugin->args;
        for (int i = 0; args && i < args->argc; ++i) {
            if (i > 0)
                strncat(text, " ", sizeof(text) - strlen(text) - 1);
            strncat(text, args->argv[i], sizeof(text) - strlen(text) - 1);
        }
        return echo_write(echo->channel, "", (const BYTE *)text, strlen(text));
    }
    return echo_write(echo->channel, "echo:", bytes, size);
}

static UINT echo_on_open(IWTSVirtualChannelCallback *callback)
{
    (void)callback;
    return CHANNEL_RC_OK;
}

static UINT echo_on_close(IWTSVirtualChannelCallback *callback)
{
    free(callback);
    return CHANNEL_RC_OK;
}

static UINT echo_on_new_channel(IWTSListenerCallback *listenerCallback, IWTSVirtualChannel *channel, BYTE *data,
                                BOOL *accept, IWTSVirtualChannelCallback **channelCallback)
{
    (void)data;
    EchoChannel *echo = calloc(1, sizeof(EchoChannel));
    if (!echo)
        return CHANNEL_RC_NO_MEMORY;
    echo->iface.OnDataReceived = echo_on_data_received;
    echo->iface.OnOpen = echo_on_open;
    echo->iface.OnClose = echo_on_close;
    echo->channel = channel;
    echo->plugin = ((EchoListener *)listenerCallback)->plugin;
    *accept = TRUE;
    *channelCallback = &echo->iface;
    return CHANNEL_RC_OK;
}

static UINT echo_initialize(IWTSPlugin *plugin, IWTSVirtualChannelManager *manager)
{
    EchoPlugin *echo = (EchoPlugin *)plugin;
    if (echo->initialized)
        return ERROR_INVALID_DATA;
    EchoListener *listener = calloc(1, sizeof(EchoListener));
    if (!listener)
        return CHANNEL_RC_NO_MEMORY;
    listener->iface.OnNewChannelConnection = echo_on_new_channel;
    listener->plugin = echo;
    echo->listenerCallback = &listener->iface;
    echo->initialized = TRUE;
    return manager->CreateListener(manager, ECHO_NAME, 0, &listener->iface, &echo->listener);
}

/* How many plug-ins ended: the tests read it. */
static int g_terminations;

__attribute__((visibility("default"))) int kstv_echo_terminations(void);
int kstv_echo_terminations(void)
{
    return __atomic_load_n(&g_terminations, __ATOMIC_SEQ_CST);
}

static UINT echo_terminated(IWTSPlugin *plugin)
{
    EchoPlugin *echo = (EchoPlugin *)plugin;
    __atomic_add_fetch(&g_terminations, 1, __ATOMIC_SEQ_CST);
    free(echo->listenerCallback);
    free(echo);
    return CHANNEL_RC_OK;
}

__attribute__((visibility("default"))) UINT VCAPITYPE DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *points);
UINT VCAPITYPE DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *points)
{
    if (points->GetPlugin(points, ECHO_NAME))
        return CHANNEL_RC_OK;
    EchoPlugin *echo = calloc(1, sizeof(EchoPlugin));
    if (!echo)
        return CHANNEL_RC_NO_MEMORY;
    echo->iface.Initialize = echo_initialize;
    echo->iface.Terminated = echo_terminated;
    echo->args = points->GetPluginData(points);
    const UINT status = points->RegisterPlugin(points, ECHO_NAME, &echo->iface);
    if (status != CHANNEL_RC_OK)
        free(echo);
    return status;
}
