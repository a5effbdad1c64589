/* libkstv_streamer-client: streams the local webcam into an RDP session over
 * the dynamic virtual channel "kstv_streamer": one service frame, then the
 * Ogg Theora pages of the chosen capture back end. */
#include "gst_capture.h"
#include "theora_encoder.h"
#include "v4l2_capture.h"
#include "vdi_video.h"

#include <freerdp/addin.h>
#include <freerdp/client/channels.h>
#include <freerdp/dvc.h>
#include <winpr/cmdline.h>
#include <winpr/stream.h>
#include <winpr/wlog.h>

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TAG "kstv_streamer"
#define UNSET_DIMENSION 100000

typedef struct kstv_streamer_plugin {
    IWTSPlugin iface;
    IWTSListener *listener;
    GENERIC_LISTENER_CALLBACK *listener_callback;
    vdi_video_dev_name camera;
    vdi_video_mode mode;
    BYTE gst;
    gst_capture_context gst_params;
    int32_t remaining_samples;
    vdi_thread *capture_thread;
    vdi_thread *encode_thread;
    vdi_thread *decode_thread;
    vdi_queue *frame_queue;
    vdi_queue *decode_queue;
    BOOL initialized;
    BOOL forwarding;
    BOOL gst_running;
    /* The stream starts on drdynvc's thread and may be stopped on another
     * (the session's, when the camera is switched off): a start runs whole
     * before a stop, so that a stop never misses a worker still being made. */
    pthread_mutex_t lock;
} kstv_streamer_plugin;

static wLog *plugin_log(void)
{
    return WLog_Get(TAG);
}

static int write_to_channel(IWTSVirtualChannel *channel, const void *block, size_t size)
{
    WLog_Print(plugin_log(), WLOG_DEBUG, "writing %d", (int)size);
    if (!channel || !channel->Write || size > UINT32_MAX
        || channel->Write(channel, (ULONG)size, (const BYTE *)block, NULL) != CHANNEL_RC_OK) {
        WLog_Print(plugin_log(), WLOG_ERROR, "error writing\n");
        return -1;
    }
    return 0;
}

/* Sends one block as one channel message; owns the block in every case. */
VDI_EXPORT int write_hndl(void *user, void *block, size_t size);
int write_hndl(void *user, void *block, size_t size)
{
    GENERIC_CHANNEL_CALLBACK *callback = user;
    int rc = write_to_channel(callback ? callback->channel : NULL, block, size);
    free(block);
    return rc == 0 ? (int)size : -1;
}

static void *encoder_init(vdi_video_mode *mode, void *user)
{
    vdi_encode_params *params = calloc(1, sizeof *params);
    if (!params) {
        int err = errno;
        WLog_Print(plugin_log(), WLOG_ERROR, "error allocating vdi_encode_params (%d): %s\n", err, strerror(err));
        return NULL;
    }
    if (init_encode_params(params, (int)mode->width, (int)mode->height, (int)mode->fps, mode->format, user,
                           write_hndl) != 0) {
        free(params);
        return NULL;
    }
    if (encode_headers(params) != 0) {
        clear_encode_params(params);
        free(params);
        return NULL;
    }
    return params;
}

static int encoder_frame(void *codec, const void *data, size_t size, void *extra)
{
    return encode_frame(codec, data, size, extra);
}

static void encoder_clear(void *codec)
{
    if (!codec)
        return;
    clear_encode_params(codec);
    free(codec);
}

static void stop_forwarding(kstv_streamer_plugin *plugin)
{
    if (plugin->gst_running) {
        gstreamer_stop_capturing();
        plugin->gst_running = FALSE;
    }
    if (plugin->encode_thread)
        stop_encode_thread(plugin->encode_thread);
    plugin->encode_thread = NULL;
    if (plugin->decode_thread)
        stop_decode_thread(plugin->decode_thread);
    plugin->decode_thread = NULL;
    if (plugin->capture_thread)
        stop_video_stream(plugin->capture_thread);
    plugin->capture_thread = NULL;
    if (plugin->frame_queue)
        queue_destroy(plugin->frame_queue);
    plugin->frame_queue = NULL;
    if (plugin->decode_queue)
        queue_destroy(plugin->decode_queue);
    plugin->decode_queue = NULL;
    plugin->forwarding = FALSE;
}

static void send_service_frame(kstv_streamer_plugin *plugin, GENERIC_CHANNEL_CALLBACK *callback)
{
    service_frame_info info = {plugin->gst ? 2 : 1, 1, 7, 0, 2};
    uint8_t *frame = sf_form(&info);
    if (!frame)
        return;
    WLog_Print(plugin_log(), WLOG_INFO, "Sending service frame");
    GENERIC_LISTENER_CALLBACK *listener = plugin->listener_callback;
    GENERIC_CHANNEL_CALLBACK *newest = listener && listener->channel_callback ? listener->channel_callback : callback;
    write_to_channel(newest->channel, frame, (size_t)sf_get_length());
    free(frame);
}

static void start_webcam_forwarding(kstv_streamer_plugin *plugin, GENERIC_CHANNEL_CALLBACK *callback)
{
    WLog_Print(plugin_log(), WLOG_INFO, "Starting webcam %s %dx%d %d", plugin->camera.name, (int)plugin->mode.width,
               (int)plugin->mode.height, (int)plugin->mode.fps);
    plugin->forwarding = TRUE;
    if (plugin->gst) {
        WLog_Print(plugin_log(), WLOG_INFO, "using GStreamer");
        plugin->gst_params.mode = &plugin->mode;
        plugin->gst_params.camera = &plugin->camera;
        plugin->gst_params.user = callback;
        plugin->gst_params.write = write_hndl;
        plugin->gst_params.remaining_samples = &plugin->remaining_samples;
        plugin->gst_params.queue = NULL;
        if (!gstreamer_start_capturing(&plugin->gst_params)) {
            WLog_Print(plugin_log(), WLOG_ERROR, "Cannot start GStreamer");
            gstreamer_stop_capturing();
        } else {
            plugin->gst_running = TRUE;
        }
        return;
    }
    plugin->frame_queue = queue_create(clear_vdi_buffer);
    WLog_Print(plugin_log(), WLOG_INFO, "using theora encoder");
    vdi_video_handlers handlers;
    memset(&handlers, 0, sizeof handlers);
    handlers.mode = &plugin->mode;
    handlers.init = encoder_init;
    handlers.frame = encoder_frame;
    handlers.clear = encoder_clear;
    handlers.user = callback;
    handlers.frame_queue = plugin->frame_queue;
    if (plugin->mode.format == VDI_FORMAT_MJPEG) {
        plugin->decode_queue = queue_create(clear_vdi_buffer);
        handlers.decode_queue = plugin->decode_queue;
    }
    plugin->capture_thread = start_video_stream(&plugin->camera, -1, &handlers);
    if (!plugin->capture_thread) {
        WLog_Print(plugin_log(), WLOG_ERROR, "cannot start video thread");
        return;
    }
    plugin->encode_thread = start_encode_thread(-1, &handlers);
    if (!plugin->encode_thread) {
        WLog_Print(plugin_log(), WLOG_ERROR, "cannot start encode thread");
        return;
    }
    if (plugin->mode.format == VDI_FORMAT_MJPEG)
        plugin->decode_thread = start_decode_thread(-1, &handlers);
}

static BOOL use_gstreamer(const kstv_streamer_plugin *plugin)
{
    if (plugin->gst)
        return TRUE;
    const char *codec = getenv("KSTV_VIDEO_CODEC");
    if (!codec)
        return FALSE;
    WLog_Print(plugin_log(), WLOG_INFO, "got environment variable KSTV_VIDEO_CODEC=%s", codec);
    return strcmp(codec, "theora") != 0;
}

/* A printable, bounded rendering of received bytes for the log. */
static void dump_message(const BYTE *data, size_t length, char *out, size_t size)
{
    size_t o = 0;
    const size_t shown = length < 64 ? length : 64;
    for (size_t i = 0; i < shown && o + 5 < size; i++) {
        if (isprint(data[i]) && data[i] != '\\')
            out[o++] = (char)data[i];
        else
            o += (size_t)snprintf(out + o, size - o, "\\x%02X", data[i]);
    }
    if (shown < length && o + 4 < size)
        o += (size_t)snprintf(out + o, size - o, "...");
    out[o < size ? o : size - 1] = 0;
}

/* Under the plug-in's lock. */
static UINT start_on_request(kstv_streamer_plugin *plugin, GENERIC_CHANNEL_CALLBACK *callback)
{
    if (plugin->forwarding) {
        /* One stream per plug-in: a repeated request leaves it running. */
        WLog_Print(plugin_log(), WLOG_INFO, "forwarding already runs");
        return CHANNEL_RC_OK;
    }

    BOOL gst = use_gstreamer(plugin);
    int count = 0;
    vdi_video_dev_name *cameras = gst ? gstreamer_get_devnames(&count) : get_video_devnames(&count);
    if (!cameras || count <= 0) {
        WLog_Print(plugin_log(), WLOG_ERROR, "no cams found!");
        return ERROR_BAD_ENVIRONMENT;
    }
    const vdi_video_dev_name *chosen = NULL;
    for (int i = 0; i < count && !chosen; i++) {
        const vdi_video_dev_name *c = &cameras[i];
        if (plugin->camera.name[0] && plugin->camera.sys_name[0]) {
            if (!strcmp(c->name, plugin->camera.name) && !strcmp(c->sys_name, plugin->camera.sys_name))
                chosen = c;
        } else if (plugin->camera.name[0]) {
            if (!strcmp(c->name, plugin->camera.name))
                chosen = c;
        } else if (plugin->camera.sys_name[0]) {
            if (!strcmp(c->sys_name, plugin->camera.sys_name))
                chosen = c;
        } else {
            chosen = c;
        }
    }
    if (chosen)
        plugin->camera = *chosen;

    int mode_count = 0;
    vdi_video_mode *modes = gst ? gstreamer_get_modes(&plugin->camera, &mode_count)
                                : get_video_modes(&plugin->camera, &mode_count);
    if (!modes || mode_count <= 0) {
        WLog_Print(plugin_log(), WLOG_ERROR, "modes not found for %s", plugin->camera.name);
        return ERROR_BAD_ENVIRONMENT;
    }
    if (plugin->mode.width == UNSET_DIMENSION)
        plugin->mode.width = 640;
    if (plugin->mode.height == UNSET_DIMENSION)
        plugin->mode.height = 480;
    if (plugin->mode.format == 0)
        plugin->mode.format = VDI_FORMAT_YUY2;
    if (plugin->mode.fps == UNSET_DIMENSION)
        plugin->mode.fps = 30;
    WLog_Print(plugin_log(), WLOG_INFO, "mode %dx%d:%d mode=%d gst=%d", (int)plugin->mode.width,
               (int)plugin->mode.height, (int)plugin->mode.fps, plugin->mode.format, gst ? 1 : 0);
    const vdi_video_mode *found = NULL;
    for (int i = 0; i < mode_count && !found; i++) {
        const vdi_video_mode *m = &modes[i];
        if (m->width == plugin->mode.width && m->height == plugin->mode.height && m->format == plugin->mode.format
            && m->fps == plugin->mode.fps)
            found = m;
    }
    if (!found) {
        WLog_Print(plugin_log(), WLOG_ERROR, "mode not found %dx%d:%d %d", (int)plugin->mode.width,
                   (int)plugin->mode.height, (int)plugin->mode.fps, plugin->mode.format);
        return ERROR_BAD_ENVIRONMENT;
    }
    plugin->mode = *found;
    plugin->gst = gst ? 1 : 0;
    send_service_frame(plugin, callback);
    start_webcam_forwarding(plugin, callback);
    return CHANNEL_RC_OK;
}

VDI_EXPORT UINT kstv_streamer_on_data_received(IWTSVirtualChannelCallback *channel_callback, wStream *stream);
UINT kstv_streamer_on_data_received(IWTSVirtualChannelCallback *channel_callback, wStream *stream)
{
    GENERIC_CHANNEL_CALLBACK *callback = (GENERIC_CHANNEL_CALLBACK *)channel_callback;
    if (!callback)
        return ERROR_INVALID_PARAMETER;
    kstv_streamer_plugin *plugin = (kstv_streamer_plugin *)callback->plugin;
    if (!plugin)
        return ERROR_INTERNAL_ERROR;
    char text[400];
    text[0] = 0;
    if (stream)
        dump_message(Stream_Pointer(stream), Stream_GetRemainingLength(stream), text, sizeof text);
    WLog_Print(plugin_log(), WLOG_INFO, "kstv_streamer_on_data_received. msg=%s", text);
    pthread_mutex_lock(&plugin->lock);
    UINT rc = start_on_request(plugin, callback);
    pthread_mutex_unlock(&plugin->lock);
    return rc;
}

VDI_EXPORT UINT kstv_streamer_on_close(IWTSVirtualChannelCallback *channel_callback);
UINT kstv_streamer_on_close(IWTSVirtualChannelCallback *channel_callback)
{
    GENERIC_CHANNEL_CALLBACK *callback = (GENERIC_CHANNEL_CALLBACK *)channel_callback;
    WLog_Print(plugin_log(), WLOG_INFO, "close callback");
    if (!callback)
        return CHANNEL_RC_OK;
    kstv_streamer_plugin *plugin = (kstv_streamer_plugin *)callback->plugin;
    if (plugin) {
        /* Waits for a start still under way: its workers write through this
         * callback, which goes now. */
        pthread_mutex_lock(&plugin->lock);
        stop_forwarding(plugin);
        if (plugin->listener_callback && plugin->listener_callback->channel_callback == callback)
            plugin->listener_callback->channel_callback = NULL;
        pthread_mutex_unlock(&plugin->lock);
    }
    free(callback);
    return CHANNEL_RC_OK;
}

VDI_EXPORT UINT kstv_streamer_on_new_channel_connection(IWTSListenerCallback *listener_callback,
                                                        IWTSVirtualChannel *channel, BYTE *data, BOOL *accept,
                                                        IWTSVirtualChannelCallback **channel_callback_out);
UINT kstv_streamer_on_new_channel_connection(IWTSListenerCallback *listener_callback, IWTSVirtualChannel *channel,
                                             BYTE *data, BOOL *accept,
                                             IWTSVirtualChannelCallback **channel_callback_out)
{
    (void)data;
    (void)accept;
    GENERIC_LISTENER_CALLBACK *listener = (GENERIC_LISTENER_CALLBACK *)listener_callback;
    WLog_Print(plugin_log(), WLOG_INFO, "kstv_streamer_on_new_connection");
    if (!listener || !channel_callback_out)
        return ERROR_INVALID_PARAMETER;
    GENERIC_CHANNEL_CALLBACK *callback = calloc(1, sizeof *callback);
    if (!callback) {
        WLog_Print(plugin_log(), WLOG_ERROR, "calloc failed!");
        return CHANNEL_RC_NO_MEMORY;
    }
    callback->iface.OnDataReceived = kstv_streamer_on_data_received;
    callback->iface.OnClose = kstv_streamer_on_close;
    callback->plugin = listener->plugin;
    callback->channel_mgr = listener->channel_mgr;
    callback->channel = channel;
    listener->channel_callback = callback;
    *channel_callback_out = &callback->iface;
    return CHANNEL_RC_OK;
}

VDI_EXPORT UINT kstv_streamer_plugin_initialize(IWTSPlugin *plugin_iface, IWTSVirtualChannelManager *channel_manager);
UINT kstv_streamer_plugin_initialize(IWTSPlugin *plugin_iface, IWTSVirtualChannelManager *channel_manager)
{
    kstv_streamer_plugin *plugin = (kstv_streamer_plugin *)plugin_iface;
    WLog_Print(plugin_log(), WLOG_INFO, "%s", __func__);
    if (!plugin || !channel_manager)
        return ERROR_INVALID_PARAMETER;
    if (plugin->initialized) {
        WLog_Print(plugin_log(), WLOG_ERROR, "[%s] channel initialized twice, aborting", TAG);
        return ERROR_INVALID_PARAMETER;
    }
    GENERIC_LISTENER_CALLBACK *listener = calloc(1, sizeof *listener);
    if (!listener) {
        WLog_Print(plugin_log(), WLOG_ERROR, "calloc for control callback failed!");
        return CHANNEL_RC_NO_MEMORY;
    }
    listener->iface.OnNewChannelConnection = kstv_streamer_on_new_channel_connection;
    listener->plugin = plugin_iface;
    listener->channel_mgr = channel_manager;
    UINT rc = channel_manager->CreateListener(channel_manager, TAG, 0, &listener->iface, &plugin->listener);
    if (rc == CHANNEL_RC_OK) {
        plugin->initialized = TRUE;
        plugin->listener_callback = listener;
    } else {
        free(listener);
    }
    return rc;
}

VDI_EXPORT UINT kstv_streamer_plugin_terminate(IWTSPlugin *plugin_iface);
UINT kstv_streamer_plugin_terminate(IWTSPlugin *plugin_iface)
{
    kstv_streamer_plugin *plugin = (kstv_streamer_plugin *)plugin_iface;
    WLog_Print(plugin_log(), WLOG_INFO, "%s", __func__);
    if (!plugin)
        return ERROR_INVALID_DATA;
    pthread_mutex_lock(&plugin->lock);
    stop_forwarding(plugin);
    pthread_mutex_unlock(&plugin->lock);
    GENERIC_LISTENER_CALLBACK *listener = plugin->listener_callback;
    if (listener && listener->channel_mgr && listener->channel_mgr->DestroyListener && plugin->listener)
        listener->channel_mgr->DestroyListener(listener->channel_mgr, plugin->listener);
    free(listener);
    pthread_mutex_destroy(&plugin->lock);
    free(plugin);
    return CHANNEL_RC_OK;
}

static void parse_arguments(kstv_streamer_plugin *plugin, const ADDIN_ARGV *args)
{
    COMMAND_LINE_ARGUMENT_A options[] = {
        {"name", COMMAND_LINE_VALUE_REQUIRED, "<name>", NULL, NULL, -1, NULL, "camera name"},
        {"w", COMMAND_LINE_VALUE_REQUIRED, "<width>", NULL, NULL, -1, NULL, "width"},
        {"h", COMMAND_LINE_VALUE_REQUIRED, "<height>", NULL, NULL, -1, NULL, "height"},
        {"fps", COMMAND_LINE_VALUE_REQUIRED, "<fps>", NULL, NULL, -1, NULL, "fps"},
        {"mode", COMMAND_LINE_VALUE_REQUIRED, "<mode>", NULL, NULL, -1, NULL, "color model"},
        {"gst", COMMAND_LINE_VALUE_REQUIRED, "<gst>", NULL, NULL, -1, NULL, "use gstreamer"},
        {"sys_name", COMMAND_LINE_VALUE_REQUIRED, "<sys_name>", NULL, NULL, -1, NULL, "system_name"},
        {NULL, 0, NULL, NULL, NULL, -1, NULL, NULL},
    };
    if (!args || args->argc <= 0 || !args->argv)
        return;
    DWORD flags = COMMAND_LINE_SIGIL_NONE | COMMAND_LINE_SEPARATOR_COLON | COMMAND_LINE_IGN_UNKNOWN_KEYWORD;
    int status = CommandLineParseArgumentsA(args->argc, args->argv, options, flags, plugin, NULL, NULL);
    WLog_Print(plugin_log(), WLOG_INFO, "parse status %d", status);
    if (status < 0)
        return;
    const COMMAND_LINE_ARGUMENT_A *arg = options;
    do {
        if (!(arg->Flags & COMMAND_LINE_VALUE_PRESENT) || !arg->Value)
            continue;
        if (!strcmp(arg->Name, "name"))
            snprintf(plugin->camera.name, sizeof plugin->camera.name, "%.255s", arg->Value);
        else if (!strcmp(arg->Name, "sys_name"))
            snprintf(plugin->camera.sys_name, sizeof plugin->camera.sys_name, "%.255s", arg->Value);
        else if (!strcmp(arg->Name, "w"))
            plugin->mode.width = atoi(arg->Value);
        else if (!strcmp(arg->Name, "h"))
            plugin->mode.height = atoi(arg->Value);
        else if (!strcmp(arg->Name, "fps"))
            plugin->mode.fps = atoi(arg->Value);
        else if (!strcmp(arg->Name, "mode"))
            plugin->mode.format = atoi(arg->Value);
        else if (!strcmp(arg->Name, "gst"))
            plugin->gst = atoi(arg->Value) != 0;
        else
            WLog_Print(plugin_log(), WLOG_WARN, "unknown arg %s", arg->Name);
    } while ((arg = CommandLineFindNextArgumentA(arg)) != NULL);
}

VDI_EXPORT UINT VCAPITYPE DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *entry_points);
UINT VCAPITYPE DVCPluginEntry(IDRDYNVC_ENTRY_POINTS *entry_points)
{
    WLog_Print(plugin_log(), WLOG_INFO, "DVCPluginEntry");
    if (!entry_points)
        return ERROR_INVALID_PARAMETER;
    if (entry_points->GetPlugin && entry_points->GetPlugin(entry_points, TAG))
        return CHANNEL_RC_OK;
    kstv_streamer_plugin *plugin = calloc(1, sizeof *plugin);
    if (!plugin) {
        WLog_Print(plugin_log(), WLOG_ERROR, "calloc error");
        return CHANNEL_RC_NO_MEMORY;
    }
    pthread_mutex_init(&plugin->lock, NULL);
    plugin->mode.width = UNSET_DIMENSION;
    plugin->mode.height = UNSET_DIMENSION;
    plugin->mode.fps = UNSET_DIMENSION;
    plugin->mode.format = 0;
    parse_arguments(plugin, entry_points->GetPluginData ? entry_points->GetPluginData(entry_points) : NULL);
    plugin->iface.Initialize = kstv_streamer_plugin_initialize;
    plugin->iface.Terminated = kstv_streamer_plugin_terminate;
    UINT rc = entry_points->RegisterPlugin(entry_points, TAG, &plugin->iface);
    if (rc != CHANNEL_RC_OK) {
        WLog_Print(plugin_log(), WLOG_ERROR, "plugin register error");
        pthread_mutex_destroy(&plugin->lock);
        free(plugin);
        return rc;
    }
    plugin->remaining_samples = -1;
    return CHANNEL_RC_OK;
}
