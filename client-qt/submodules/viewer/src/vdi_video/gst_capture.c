/* Cameras through GStreamer (v4l2src on Linux). */
#include "gst_capture.h"

#include <liblog/log.h>

#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define MAX_CAMERAS 20
#define MAX_MODES 256

static GstElement *current_pipeline;
static vdi_video_dev_name device_list[MAX_CAMERAS];
static vdi_video_mode mode_list[MAX_MODES];

/* The property of a source element that names the device it captures. */
static const char *device_property_of(const char *factory)
{
    GstElementFactory *f = gst_element_factory_find(factory);
    const char *result = NULL;
    if (f) {
        GstElement *element = gst_element_factory_create(f, NULL);
        if (element) {
            GObjectClass *klass = G_OBJECT_GET_CLASS(element);
            if (g_object_class_find_property(klass, "device-path"))
                result = "device-path";
            else if (g_object_class_find_property(klass, "device"))
                result = "device";
            gst_object_unref(element);
        }
        gst_object_unref(f);
    }
    return result;
}

int gstreamer_start_fake_capturing(void)
{
    /* On Linux the device monitor needs no running source to see cameras;
     * a capture pipeline is not opened just to list them. */
    gst_init(NULL, NULL);
    return 1;
}

static GList *monitor_devices(void)
{
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_set_show_all_devices(monitor, FALSE);
    gst_device_monitor_add_filter(monitor, "Video/Source", NULL);
    GList *devices = NULL;
    if (gst_device_monitor_start(monitor)) {
        devices = gst_device_monitor_get_devices(monitor);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return devices;
}

static char *system_name(GstDevice *device, char *factory_name, size_t factory_size)
{
    GstElement *element = gst_device_create_element(device, NULL);
    if (!element)
        return NULL;
    char *result = NULL;
    GstElementFactory *factory = gst_element_get_factory(element);
    const char *fname = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : NULL;
    if (fname) {
        if (factory_name)
            snprintf(factory_name, factory_size, "%s", fname);
        GObjectClass *klass = G_OBJECT_GET_CLASS(element);
        const char *prop = g_object_class_find_property(klass, "device-path") ? "device-path"
                           : g_object_class_find_property(klass, "device") ? "device"
                                                                            : NULL;
        if (prop) {
            GValue value = G_VALUE_INIT;
            g_value_init(&value, G_TYPE_STRING);
            g_object_get_property(G_OBJECT(element), prop, &value);
            result = gst_value_serialize(&value);
            if (!result)
                KSTV_LOG(LOG_WARNING, "GStreamer: Could not serialize property %s:%s", GST_ELEMENT_NAME(element), prop);
            g_value_unset(&value);
        }
    }
    gst_object_unref(element);
    return result;
}

static int same_camera(const char *name_a, const char *sys_a, const char *name_b, const char *sys_b)
{
    if (strcmp(name_a, name_b) != 0)
        return 0;
    size_t la = strcspn(sys_a, "m"), lb = strcspn(sys_b, "m");
    return la == lb && strncmp(sys_a, sys_b, la) == 0;
}

vdi_video_dev_name *gstreamer_get_devnames(int *count)
{
    gstreamer_start_fake_capturing();
    int n = 0;
    GList *devices = monitor_devices();
    for (GList *l = devices; l && n < MAX_CAMERAS; l = l->next) {
        if (!GST_IS_DEVICE(l->data))
            continue;
        gchar *display = gst_device_get_display_name(l->data);
        char *sys = system_name(l->data, NULL, 0);
        int skip = 0;
        for (int i = 0; sys && i < n; i++)
            if (same_camera(device_list[i].name, device_list[i].sys_name, display ? display : "", sys))
                skip = 1;
        if (!skip) {
            snprintf(device_list[n].name, 256, "%.255s", display ? display : "");
            snprintf(device_list[n].sys_name, 256, "%.255s", sys ? sys : "");
            n++;
        }
        g_free(display);
        g_free(sys);
    }
    g_list_free_full(devices, gst_object_unref);
    if (count)
        *count = n;
    return device_list;
}

static int read_int_field(const GstStructure *s, const char *field, int64_t *out)
{
    const GValue *v = gst_structure_get_value(s, field);
    if (!v)
        return 0;
    gchar *text = gst_value_serialize(v);
    if (!text)
        return 0;
    char *end = NULL;
    long long value = strtoll(text, &end, 10);
    int ok = end != text;
    if (ok)
        *out = value;
    g_free(text);
    return ok;
}

static int64_t read_fps(const GstStructure *s)
{
    const GValue *v = gst_structure_get_value(s, "framerate");
    if (!v)
        return 0;
    if (GST_VALUE_HOLDS_LIST(v) && gst_value_list_get_size(v) > 0)
        v = gst_value_list_get_value(v, 0);
    if (GST_VALUE_HOLDS_FRACTION_RANGE(v))
        v = gst_value_get_fraction_range_max(v);
    if (GST_VALUE_HOLDS_FRACTION(v))
        return gst_value_get_fraction_numerator(v);
    return 0;
}

vdi_video_mode *gstreamer_get_modes(const vdi_video_dev_name *camera, int *count)
{
    if (count)
        *count = 0;
    if (!camera)
        return NULL;
    gstreamer_start_fake_capturing();
    GList *devices = monitor_devices();
    if (!devices)
        return NULL;
    int n = 0;
    for (GList *l = devices; l; l = l->next) {
        if (!GST_IS_DEVICE(l->data))
            continue;
        char factory[256] = "";
        char *sys = system_name(l->data, factory, sizeof factory);
        gchar *display = gst_device_get_display_name(l->data);
        if (sys && same_camera(camera->name, camera->sys_name, display ? display : "", sys)) {
            GstCaps *caps = gst_device_get_caps(l->data);
            for (guint i = 0; caps && i < gst_caps_get_size(caps); i++) {
                const GstStructure *s = gst_caps_get_structure(caps, i);
                vdi_video_mode m;
                memset(&m, 0, sizeof m);
                if (!read_int_field(s, "width", &m.width) || !read_int_field(s, "height", &m.height))
                    continue;
                m.fps = read_fps(s);
                const char *format = gst_structure_get_string(s, "format");
                if (format && strcmp(format, "YUY2") == 0)
                    m.format = VDI_FORMAT_YUY2;
                else if (format && strcmp(format, "BGR") == 0)
                    m.format = VDI_FORMAT_BGR;
                else if (format && strcmp(format, "NV12") == 0)
                    m.format = VDI_FORMAT_NV12;
                if (strncasecmp(gst_structure_get_name(s), "image/jpeg", 10) == 0)
                    m.format = VDI_FORMAT_MJPEG;
                snprintf(m.source, sizeof m.source, "%s", factory);
                snprintf(m.path, sizeof m.path, "%s", sys);
                int drop = 0, replaced = 0;
                for (int j = 0; j < n; j++) {
                    if (mode_list[j].width == m.width && mode_list[j].height == m.height && mode_list[j].fps == m.fps) {
                        if (mode_list[j].format == VDI_FORMAT_YUY2) {
                            drop = 1;
                            break;
                        }
                        if (m.format == VDI_FORMAT_YUY2) {
                            mode_list[j] = m;
                            replaced = 1;
                        }
                    }
                }
                if (!drop && !replaced && n < MAX_MODES)
                    mode_list[n++] = m;
            }
            if (caps)
                gst_caps_unref(caps);
        }
        g_free(display);
        g_free(sys);
    }
    g_list_free_full(devices, gst_object_unref);
    if (count)
        *count = n;
    return mode_list;
}

int gstreamer_pipeline_description(const gst_capture_context *context, char *out, size_t size)
{
    if (!context || !context->mode || !out)
        return -1;
    const vdi_video_mode *mode = context->mode;
    int jpeg = mode->format == VDI_FORMAT_MJPEG;
    int encode = context->write != NULL;
    char format_piece[200] = "";
    if (!jpeg)
        snprintf(format_piece, sizeof format_piece, "format=%s, ", formatToStr(mode->format == VDI_FORMAT_MJPEG ? 0 : mode->format));
    char encoder_piece[200] = "";
    if (encode)
        snprintf(encoder_piece, sizeof encoder_piece,
                 " theoraenc drop-frames=false quality=%d speed-level=3 ! oggmux!", mode->width <= 1000 ? 50 : 20);
    /* The source's device property, when it has one (test sources have none). */
    char device_piece[400] = "";
    const char *prop = device_property_of(mode->source);
    if (prop && mode->path[0])
        snprintf(device_piece, sizeof device_piece, "%s=%s", prop, mode->path);
    int n = snprintf(out, size, "%s %s ! %s, %s width=%lld, height=%lld, framerate=%lld/1 ! %s %s %sappsink name=snk emit-signals=true",
                     mode->source, device_piece, jpeg ? "image/jpeg" : "video/x-raw", format_piece,
                     (long long)mode->width, (long long)mode->height, (long long)mode->fps,
                     encode ? (jpeg ? "jpegdec ! " : " ") : "", encode ? " videoconvert ! " : "", encoder_piece);
    return n < 0 || (size_t)n >= size ? -1 : n;
}

static GstFlowReturn on_new_sample(GstElement *sink, gpointer data)
{
    gst_capture_context *context = data;
    GstSample *sample = NULL;
    g_signal_emit_by_name(sink, "pull-sample", &sample);
    if (!sample)
        return GST_FLOW_ERROR;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_sample_unref(sample);
        return GST_FLOW_ERROR;
    }
    int32_t *remaining = context->remaining_samples;
    GstFlowReturn result = GST_FLOW_OK;
    if (remaining && *remaining == 0) {
        /* The limit is reached: end the stream from here without waiting
         * for the pipeline (this is its own streaming thread). */
        result = GST_FLOW_EOS;
    }
    if (context->queue) {
        vdi_buffer *frame = vdi_buffer_copy(map.data, map.size);
        if (!frame) {
            KSTV_LOG(LOG_ERROR, "GStreamer: cannot allocate memory for buffer");
            result = GST_FLOW_ERROR;
        } else {
            queue_push(context->queue, frame);
        }
    } else if (context->write) {
        void *block = malloc(map.size ? map.size : 1);
        if (!block) {
            result = GST_FLOW_ERROR;
        } else {
            memcpy(block, map.data, map.size);
            KSTV_LOG(LOG_INFO, "vdi_video gst: write %zu bytes", (size_t)map.size);
            if (context->write(context->user, block, map.size) != (int)map.size)
                KSTV_LOG(LOG_ERROR, "GStreamer: error writing data");
        }
    }
    if (remaining && *remaining > 0)
        (*remaining)--;
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    return result;
}

int gstreamer_start_capturing(gst_capture_context *context)
{
    gst_init(NULL, NULL);
    char description[1000];
    if (gstreamer_pipeline_description(context, description, sizeof description) < 0)
        return 0;
    KSTV_LOG(LOG_INFO, "GStreamer: Starting with command: '%s'", description);
    GError *error = NULL;
    GstElement *pipeline = gst_parse_launch(description, &error);
    if (error) {
        KSTV_LOG(LOG_ERROR, "GStreamer: Failed to parse launch %s", error->message);
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return 0;
    }
    current_pipeline = pipeline;
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "snk");
    if (sink) {
        g_signal_connect(sink, "new-sample", G_CALLBACK(on_new_sample), context);
        gst_object_unref(sink);
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        KSTV_LOG(LOG_ERROR, "error changing pipeline state res = %d ", 0);
        return 0;
    }
    return 1;
}

void gstreamer_stop_capturing(void)
{
    if (!current_pipeline)
        return;
    gst_element_set_state(current_pipeline, GST_STATE_NULL);
    gst_object_unref(current_pipeline);
    current_pipeline = NULL;
    KSTV_LOG(LOG_INFO, "GStreamer: Terminating playback");
}
