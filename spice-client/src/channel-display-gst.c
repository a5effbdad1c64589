/* Video streams decoded by GStreamer: a playbin fed through an application
 * source, its decoded BGRx frames pulled from an application sink and shown
 * at their multimedia time. The sink's callback runs on GStreamer's
 * streaming threads; the queues are guarded by the decoder's mutex.
 *
 * The source is given a frame only when its own queue is empty: frames a
 * server sends ahead of their time wait in the decoder's queue, where they
 * are counted in the channel's bound (DISPLAY_STREAM_QUEUE_BYTES) with the
 * frames inside the pipeline, and where the oldest can be dropped. */
#include <string.h>

#include <gst/gst.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/video/video.h>

#include "channel-display-priv.h"

static const struct {
  const char *name;
  guint32 cap;
  const char *caps;
} codecs[] = {
  { NULL, 0, NULL },
  { "mjpeg", SPICE_DISPLAY_CAP_CODEC_MJPEG, "image/jpeg" },
  { "vp8", SPICE_DISPLAY_CAP_CODEC_VP8, "video/x-vp8" },
  { "h264", SPICE_DISPLAY_CAP_CODEC_H264, "video/x-h264" },
  { "vp9", SPICE_DISPLAY_CAP_CODEC_VP9, "video/x-vp9" },
  { "h265", SPICE_DISPLAY_CAP_CODEC_H265, "video/x-h265" },
};

#define VALID_VIDEO_CODEC_TYPE(codec_type) \
  ((codec_type) >= SPICE_VIDEO_CODEC_TYPE_MJPEG && (codec_type) < SPICE_VIDEO_CODEC_TYPE_ENUM_END)

static GstStaticCaps stream_reference = GST_STATIC_CAPS ("timestamp/spice-stream");

typedef struct {
  GstClockTime timestamp;
  GstBuffer *encoded;
  SpiceFrame *frame;
  GstSample *sample;
  guint64 bytes;  /* counted in the queued bytes until the frame goes */
} SpiceGstFrame;

typedef struct {
  VideoDecoder base;
  GstAppSrc *appsrc;
  GstAppSink *appsink;
  GstElement *pipeline;
  GstClock *clock;
  guint bus_watch_id;
  guint32 last_mm_time;

  /* frames not yet given to the source, oldest first (main loop only) */
  GQueue *waiting;

  GMutex queues_mutex;
  GQueue *decoding_queue;
  SpiceGstFrame *display_frame;
  guint timer_id;
  guint pending_samples;
  guint feed_id;   /* the source asked for a frame: feed it on the main loop */
  /* frames let go of inside the pipeline when the stream's time went back:
   * their decoded samples are dropped without a warning */
  guint discarded;
} SpiceGstDecoder;

/* ------------------------------------------------------------------ */
/* initialisation */

static gsize gst_init_result;  /* 0 not tried, 1 succeeded, 2 failed */

static gboolean
gstvideo_init (void)
{
  if (g_once_init_enter (&gst_init_result)) {
    GError *error = NULL;
    gsize result = 1;
    if (!gst_init_check (NULL, NULL, &error)) {
      g_warning ("Disabling GStreamer video support: %s", error != NULL ? error->message : "unknown error");
      g_clear_error (&error);
      result = 2;
    }
    g_once_init_leave (&gst_init_result, result);
  }
  return gst_init_result == 1;
}

G_GNUC_INTERNAL gboolean
gstvideo_has_codec (int codec_type)
{
  GList *all, *matching;
  GstCaps *caps;
  gboolean found;

  if (!gstvideo_init ()) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "gstvideo_init()");
    return FALSE;
  }
  g_return_val_if_fail (VALID_VIDEO_CODEC_TYPE (codec_type), FALSE);

  all = gst_element_factory_list_get_elements (GST_ELEMENT_FACTORY_TYPE_DECODER |
                                                   GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO |
                                                   GST_ELEMENT_FACTORY_TYPE_MEDIA_IMAGE,
                                               GST_RANK_NONE);
  if (all == NULL) {
    SPICE_DEBUG ("No video decoders from GStreamer for %s were found", codecs[codec_type].name);
    return FALSE;
  }
  caps = gst_caps_from_string (codecs[codec_type].caps);
  matching = gst_element_factory_list_filter (all, caps, GST_PAD_SINK, FALSE);
  found = matching != NULL;
  if (!found) {
    SPICE_DEBUG ("From %u decoders, none can handle '%s'", g_list_length (all), codecs[codec_type].caps);
  } else if (spice_util_get_debug ()) {
    GString *names = g_string_new (NULL);
    for (GList *l = matching; l != NULL; l = l->next)
      g_string_append_printf (names, "%s%s", names->len ? ", " : "",
                              gst_plugin_feature_get_name (GST_PLUGIN_FEATURE (l->data)));
    SPICE_DEBUG ("From %3u video decoder elements, %2u can handle caps %12s: %s", g_list_length (all),
                 g_list_length (matching), codecs[codec_type].caps, names->str);
    g_string_free (names, TRUE);
  }
  gst_caps_unref (caps);
  gst_plugin_feature_list_free (matching);
  gst_plugin_feature_list_free (all);
  return found;
}

/* ------------------------------------------------------------------ */
/* frames */

static void
gst_frame_free (SpiceGstDecoder *decoder, SpiceGstFrame *gstframe)
{
  if (gstframe == NULL)
    return;
  stream_count_queued_bytes (&decoder->base, -(gint64) gstframe->bytes);
  if (gstframe->encoded != NULL)
    gst_buffer_unref (gstframe->encoded);
  if (gstframe->sample != NULL)
    gst_sample_unref (gstframe->sample);
  g_free (gstframe);
}

/* Frees every frame of the decoding queue. Under the mutex. */
static guint
gst_decoder_clear_decoding_queue (SpiceGstDecoder *decoder)
{
  SpiceGstFrame *gstframe;
  guint n = 0;

  while ((gstframe = g_queue_pop_head (decoder->decoding_queue)) != NULL) {
    gst_frame_free (decoder, gstframe);
    n++;
  }
  return n;
}

static void schedule_frame (SpiceGstDecoder *decoder);

static gboolean
display_frame (gpointer data)
{
  SpiceGstDecoder *decoder = data;
  DisplayStream *st = decoder->base.stream;
  gint64 t0 = g_get_monotonic_time ();
  SpiceGstFrame *gstframe;
  GstBuffer *buffer;
  GstMapInfo map;
  GstCaps *caps;
  GstVideoMeta *meta;
  gint width = 0, height = 0;

  g_mutex_lock (&decoder->queues_mutex);
  gstframe = decoder->display_frame;
  decoder->display_frame = NULL;
  decoder->timer_id = 0;
  g_mutex_unlock (&decoder->queues_mutex);
  if (gstframe == NULL) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "gstframe");
    return G_SOURCE_REMOVE;
  }
  if (gstframe->sample == NULL) {
    g_warning ("got a frame without a sample!");
    goto done;
  }
  caps = gst_sample_get_caps (gstframe->sample);
  if (caps == NULL) {
    g_warning ("GStreamer error: could not get the caps of the sample");
    goto done;
  }
  if (!gst_structure_get_int (gst_caps_get_structure (caps, 0), "width", &width) ||
      !gst_structure_get_int (gst_caps_get_structure (caps, 0), "height", &height) || width <= 0 ||
      height <= 0) {
    g_warning ("GStreamer error: could not get the size of the frame");
    goto done;
  }
  buffer = gst_sample_get_buffer (gstframe->sample);
  if (buffer == NULL || !gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    g_warning ("GStreamer error: could not map the buffer");
    goto done;
  }
  meta = gst_buffer_get_video_meta (buffer);
  {
    gint stride = meta != NULL && meta->n_planes > 0 ? meta->stride[0] : 0;
    gint64 row = (gint64) width * 4;
    /* the mapped bytes must hold every row that the display reads */
    if ((stride == 0 || stride >= row) &&
        (guint64) (stride ? stride : row) * (guint64) (height - 1) + (guint64) row <= map.size)
      stream_display_frame (st, gstframe->frame, (guint32) width, (guint32) height, stride, map.data);
    else
      g_warning ("GStreamer error: frame of %dx%d does not fit its buffer", width, height);
  }
  gst_buffer_unmap (buffer, &map);

done:
  gst_frame_free (decoder, gstframe);
  g_mutex_lock (&decoder->queues_mutex);
  /* read by schedule_frame on the streaming threads */
  stream_sliding_window_average_ucalc (&st->display_cost, (guint32) (g_get_monotonic_time () - t0), 10);
  schedule_frame (decoder);
  g_mutex_unlock (&decoder->queues_mutex);
  return G_SOURCE_REMOVE;
}

static GstClockTime
sample_timestamp (GstSample *sample)
{
  GstBuffer *buffer = gst_sample_get_buffer (sample);
  GstReferenceTimestampMeta *meta;

  if (buffer == NULL)
    return GST_CLOCK_TIME_NONE;
  meta = gst_buffer_get_reference_timestamp_meta (buffer, gst_static_caps_get (&stream_reference));
  return meta != NULL ? meta->timestamp : GST_BUFFER_PTS (buffer);
}

/* Under the mutex. */
static void
schedule_frame (SpiceGstDecoder *decoder)
{
  DisplayStream *st = decoder->base.stream;
  guint32 now = stream_get_time (st, g_get_monotonic_time ());

  while (decoder->timer_id == 0) {
    SpiceGstFrame *gstframe;
    gint32 delay, cost;

    while (decoder->display_frame == NULL) {
      GstSample *sample;
      GstClockTime ts;
      guint dropped = 0;
      GList *l;

      if (decoder->pending_samples == 0 || decoder->appsink == NULL)
        return;
      sample = gst_app_sink_try_pull_sample (decoder->appsink, 0);
      if (sample == NULL) {
        decoder->pending_samples = 0;
        g_warning ("GStreamer error: could not pull sample");
        return;
      }
      decoder->pending_samples--;
      ts = sample_timestamp (sample);
      for (l = decoder->decoding_queue->head; l != NULL; l = l->next)
        if (((SpiceGstFrame *) l->data)->timestamp == ts)
          break;
      if (l == NULL) {
        if (decoder->discarded > 0) {
          decoder->discarded--;
          SPICE_DEBUG ("a frame let go of inside the pipeline came out, dropped");
        } else {
          g_warning ("got an unexpected decoded buffer!");
        }
        gst_sample_unref (sample);
        continue;
      }
      {
        SpiceGstFrame *match = l->data;
        /* popping frees the list node: compare with the frame itself */
        while ((gstframe = g_queue_pop_head (decoder->decoding_queue)) != match) {
          gst_frame_free (decoder, gstframe);
          dropped++;
        }
      }
      if (dropped)
        SPICE_DEBUG ("the GStreamer pipeline dropped %u frames", dropped);
      gstframe->sample = sample;
      decoder->display_frame = gstframe;
    }

    gstframe = decoder->display_frame;
    delay = (gint32) (gstframe->frame->mm_time - now);
    cost = (gint32) st->display_cost.value / 1000;
    if (delay >= 0) {
      stream_sliding_window_average_ucalc (&st->lead_time, (guint32) delay, 10);
      stream_sliding_window_average_scalc (&st->slack, delay - cost, 10);
    }
    if (delay >= MAX (cost, 0)) {
      decoder->timer_id = g_timeout_add ((guint) (delay - cost), display_frame, decoder);
    } else if (decoder->pending_samples > 0) {
      SPICE_DEBUG ("%s: rendering too late by %d-%u=%d ms pending=%u len=%u (client=%" G_GUINT64_FORMAT
                   " server=%u mm_msg=%u), dropping",
                   __FUNCTION__, delay, (guint32) cost, delay - cost, decoder->pending_samples,
                   g_queue_get_length (decoder->decoding_queue), (guint64) g_get_monotonic_time () / 1000, now,
                   gstframe->frame->mm_time);
      stream_dropped_frame_on_playback (st);
      decoder->display_frame = NULL;
      gst_frame_free (decoder, gstframe);
    } else {
      decoder->timer_id = g_timeout_add (0, display_frame, decoder);
    }
  }
}

static GstFlowReturn
new_sample (GstAppSink *appsink, gpointer data)
{
  SpiceGstDecoder *decoder = data;

  (void) appsink;
  g_mutex_lock (&decoder->queues_mutex);
  decoder->pending_samples++;
  if (!(decoder->timer_id != 0 && decoder->display_frame != NULL))
    schedule_frame (decoder);
  g_mutex_unlock (&decoder->queues_mutex);
  return GST_FLOW_OK;
}

/* ------------------------------------------------------------------ */
/* pipeline */

static void
free_pipeline (SpiceGstDecoder *decoder)
{
  if (decoder->pipeline == NULL)
    return;
  gst_element_set_state (decoder->pipeline, GST_STATE_NULL);
  g_clear_object (&decoder->appsrc);
  g_clear_object (&decoder->appsink);
  g_clear_object (&decoder->clock);
  if (decoder->bus_watch_id != 0) {
    g_source_remove (decoder->bus_watch_id);
    decoder->bus_watch_id = 0;
  }
  gst_object_unref (decoder->pipeline);
  decoder->pipeline = NULL;
}

static gboolean
handle_pipeline_message (GstBus *bus, GstMessage *msg, gpointer data)
{
  SpiceGstDecoder *decoder = data;

  (void) bus;
  switch (GST_MESSAGE_TYPE (msg)) {
  case GST_MESSAGE_ERROR: {
    GError *err = NULL;
    gchar *debug = NULL;
    gst_message_parse_error (msg, &err, &debug);
    g_warning ("GStreamer error from element %s: %s", GST_OBJECT_NAME (msg->src),
               err != NULL ? err->message : "");
    SPICE_DEBUG ("debug information: %s", debug != NULL ? debug : "");
    g_clear_error (&err);
    g_free (debug);
    /* the watch goes with the pipeline: the source is removed on return */
    decoder->bus_watch_id = 0;
    free_pipeline (decoder);
    return G_SOURCE_REMOVE;
  }
  case GST_MESSAGE_STREAM_START: {
    gchar *name = g_strdup_printf ("spice-stream-%u-%s", decoder->base.stream->id,
                                   codecs[decoder->base.codec_type].name);
    GST_DEBUG_BIN_TO_DOT_FILE (GST_BIN (decoder->pipeline), GST_DEBUG_GRAPH_SHOW_ALL, name);
    g_free (name);
    break;
  }
  default:
    break;
  }
  return G_SOURCE_CONTINUE;
}

static GstPadProbeReturn
sink_event_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  SpiceGstDecoder *decoder = data;

  (void) pad;
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) && decoder->appsink == NULL) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
    GstReferenceTimestampMeta *meta =
        gst_buffer_get_reference_timestamp_meta (buffer, gst_static_caps_get (&stream_reference));
    GstClockTime ts = meta != NULL ? meta->timestamp : GST_BUFFER_PTS (buffer);
    GList *l;

    g_mutex_lock (&decoder->queues_mutex);
    for (l = decoder->decoding_queue->head; l != NULL; l = l->next)
      if (((SpiceGstFrame *) l->data)->timestamp == ts)
        break;
    if (l != NULL) {
      SpiceGstFrame *gstframe, *match = l->data;
      while ((gstframe = g_queue_pop_head (decoder->decoding_queue)) != NULL) {
        gboolean last = gstframe == match;
        gst_frame_free (decoder, gstframe);
        if (last)
          break;
      }
    }
    g_mutex_unlock (&decoder->queues_mutex);
  }
  return GST_PAD_PROBE_OK;
}

static void
deep_element_added (GstBin *pipeline, GstBin *bin, GstElement *element, gpointer data)
{
  GstElementFactory *factory = gst_element_get_factory (element);

  (void) pipeline;
  (void) bin;
  SPICE_DEBUG ("A new element was added to Gstreamer's pipeline (%s)",
               factory != NULL ? GST_OBJECT_NAME (factory) : GST_OBJECT_NAME (element));
  if (GST_IS_BASE_SINK (element)) {
    GstPad *pad = gst_element_get_static_pad (element, "sink");
    if (pad != NULL) {
      gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, sink_event_probe, data, NULL);
      gst_object_unref (pad);
    }
  }
}

static gboolean gst_decoder_feed_idle (gpointer data);

/* The source's queue is empty (a streaming thread). */
static void
source_need_data (GstAppSrc *source, guint length, gpointer data)
{
  SpiceGstDecoder *decoder = data;

  (void) source;
  (void) length;
  g_mutex_lock (&decoder->queues_mutex);
  if (decoder->feed_id == 0)
    decoder->feed_id = g_idle_add (gst_decoder_feed_idle, decoder);
  g_mutex_unlock (&decoder->queues_mutex);
}

static void
source_setup (GstElement *pipeline, GstElement *source, gpointer data)
{
  SpiceGstDecoder *decoder = data;
  GstCaps *caps = gst_caps_from_string (codecs[decoder->base.codec_type].caps);
  GstAppSrcCallbacks callbacks = { 0 };

  (void) pipeline;
  /* The source is given a frame only once its queue is empty, so it never
   * holds more than one: its own limit stays off, and a push never waits. */
  g_object_set (source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes", (guint64) 0,
                "block", FALSE, NULL);
  gst_caps_unref (caps);
  callbacks.need_data = source_need_data;
  gst_app_src_set_callbacks (GST_APP_SRC (source), &callbacks, decoder, NULL);
  g_mutex_lock (&decoder->queues_mutex);
  decoder->appsrc = GST_APP_SRC (gst_object_ref (source));
  if (decoder->feed_id == 0)
    decoder->feed_id = g_idle_add (gst_decoder_feed_idle, decoder);
  g_mutex_unlock (&decoder->queues_mutex);
}

static gboolean
create_pipeline (SpiceGstDecoder *decoder)
{
  GstElement *playbin = gst_element_factory_make ("playbin", "playbin");
  GstBus *bus;
  gint flags;

  if (playbin == NULL) {
    g_warning ("error upon creation of 'playbin' element");
    return FALSE;
  }
  decoder->pipeline = gst_object_ref_sink (playbin);
  if (hand_pipeline_to_widget (decoder->base.stream, playbin)) {
    SPICE_DEBUG ("Video is presented using gstreamer's GstVideoOverlay interface");
  } else {
    GstElement *sink = gst_element_factory_make ("appsink", "sink");
    GstCaps *caps;
    if (sink == NULL) {
      g_warning ("error upon creation of 'appsink' element");
      free_pipeline (decoder);
      return FALSE;
    }
    caps = gst_caps_from_string ("video/x-raw,format=BGRx");
    g_object_set (sink, "caps", caps, "sync", FALSE, "drop", FALSE, NULL);
    gst_caps_unref (caps);
    decoder->appsink = GST_APP_SINK (gst_object_ref (sink));
    g_object_set (playbin, "video-sink", sink, NULL);
  }
  g_signal_connect (playbin, "deep-element-added", G_CALLBACK (deep_element_added), decoder);
  g_signal_connect (playbin, "source-setup", G_CALLBACK (source_setup), decoder);
  g_object_set (playbin, "uri", "appsrc://", NULL);
  g_object_get (playbin, "flags", &flags, NULL);
  flags &= ~(2 | 4);
  g_object_set (playbin, "flags", flags, NULL);

  if (decoder->appsink != NULL) {
    GstAppSinkCallbacks callbacks = { 0 };
    callbacks.new_sample = new_sample;
    gst_app_sink_set_callbacks (decoder->appsink, &callbacks, decoder, NULL);
    gst_app_sink_set_max_buffers (decoder->appsink, 2);
    gst_app_sink_set_drop (decoder->appsink, FALSE);
  }

  bus = gst_pipeline_get_bus (GST_PIPELINE (playbin));
  decoder->bus_watch_id = gst_bus_add_watch (bus, handle_pipeline_message, decoder);
  gst_object_unref (bus);
  decoder->clock = gst_pipeline_get_clock (GST_PIPELINE (playbin));
  if (gst_element_set_state (playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    SPICE_DEBUG ("GStreamer error: Unable to set the pipeline to the playing state.");
    free_pipeline (decoder);
    return FALSE;
  }
  return TRUE;
}

/* ------------------------------------------------------------------ */
/* decoder operations */

/* Drops the frames not yet given to the source. */
static void
gst_decoder_drop_waiting (SpiceGstDecoder *decoder)
{
  SpiceGstFrame *gstframe;

  while ((gstframe = g_queue_pop_head (decoder->waiting)) != NULL)
    gst_frame_free (decoder, gstframe);
}

static void
gst_decoder_destroy (VideoDecoder *video_decoder)
{
  SpiceGstDecoder *decoder = (SpiceGstDecoder *) video_decoder;

  /* the streaming threads end here: nothing adds a source after it */
  free_pipeline (decoder);
  if (decoder->timer_id != 0)
    g_source_remove (decoder->timer_id);
  if (decoder->feed_id != 0)
    g_source_remove (decoder->feed_id);
  gst_decoder_drop_waiting (decoder);
  g_queue_free (decoder->waiting);
  gst_decoder_clear_decoding_queue (decoder);
  g_queue_free (decoder->decoding_queue);
  gst_frame_free (decoder, decoder->display_frame);
  g_mutex_clear (&decoder->queues_mutex);
  g_free (decoder);
}

/* Gives the source the oldest waiting frames while its queue is empty. */
static void
gst_decoder_feed (SpiceGstDecoder *decoder)
{
  GstAppSrc *appsrc;

  g_mutex_lock (&decoder->queues_mutex);
  appsrc = decoder->appsrc != NULL ? GST_APP_SRC (gst_object_ref (decoder->appsrc)) : NULL;
  g_mutex_unlock (&decoder->queues_mutex);
  if (appsrc == NULL)
    return;
  while (!g_queue_is_empty (decoder->waiting) &&
         gst_app_src_get_current_level_buffers (appsrc) == 0) {
    SpiceGstFrame *gstframe = g_queue_pop_head (decoder->waiting);

    g_mutex_lock (&decoder->queues_mutex);
    g_queue_push_tail (decoder->decoding_queue, gstframe);
    g_mutex_unlock (&decoder->queues_mutex);
    if (gst_app_src_push_buffer (appsrc, gst_buffer_ref (gstframe->encoded)) != GST_FLOW_OK) {
      SPICE_DEBUG ("GStreamer error: unable to push frame");
      stream_dropped_frame_on_playback (decoder->base.stream);
      g_mutex_lock (&decoder->queues_mutex);
      /* still there unless a sample after it took it out */
      if (g_queue_remove (decoder->decoding_queue, gstframe))
        gst_frame_free (decoder, gstframe);
      g_mutex_unlock (&decoder->queues_mutex);
      break;
    }
  }
  gst_object_unref (appsrc);
}

static gboolean
gst_decoder_feed_idle (gpointer data)
{
  SpiceGstDecoder *decoder = data;

  g_mutex_lock (&decoder->queues_mutex);
  decoder->feed_id = 0;
  g_mutex_unlock (&decoder->queues_mutex);
  gst_decoder_feed (decoder);
  return G_SOURCE_REMOVE;
}

/* The stream's time went back: every frame still waiting, for the source
 * or inside the pipeline, would show after the new ones, so they go. What
 * the pipeline still holds of them comes out and is dropped. */
static void
gst_decoder_restart (SpiceGstDecoder *decoder)
{
  guint cleared, pulled = 0;

  gst_decoder_drop_waiting (decoder);
  g_mutex_lock (&decoder->queues_mutex);
  if (decoder->timer_id != 0) {
    g_source_remove (decoder->timer_id);
    decoder->timer_id = 0;
  }
  gst_frame_free (decoder, decoder->display_frame);
  decoder->display_frame = NULL;
  /* the samples counted so far are in the sink: they go too, and the
   * pipeline moves on */
  while (decoder->pending_samples > 0 && decoder->appsink != NULL) {
    GstSample *sample = gst_app_sink_try_pull_sample (decoder->appsink, 0);
    if (sample == NULL)
      break;
    gst_sample_unref (sample);
    decoder->pending_samples--;
    pulled++;
  }
  decoder->pending_samples = 0;
  cleared = gst_decoder_clear_decoding_queue (decoder);
  decoder->discarded = cleared > pulled ? cleared - pulled : 0;
  g_mutex_unlock (&decoder->queues_mutex);
}

static void
gst_decoder_reschedule (VideoDecoder *video_decoder)
{
  SpiceGstDecoder *decoder = (SpiceGstDecoder *) video_decoder;
  guint timer_id;

  if (decoder->appsink == NULL)
    return;
  g_mutex_lock (&decoder->queues_mutex);
  timer_id = decoder->timer_id;
  decoder->timer_id = 0;
  if (timer_id != 0)
    g_source_remove (timer_id);
  schedule_frame (decoder);
  g_mutex_unlock (&decoder->queues_mutex);
}

static gboolean
gst_decoder_queue_frame (VideoDecoder *video_decoder, SpiceFrame *frame, int margin)
{
  SpiceGstDecoder *decoder = (SpiceGstDecoder *) video_decoder;
  DisplayStream *st = decoder->base.stream;
  GstBuffer *buffer;
  GstClockTime pts;
  SpiceGstFrame *gstframe;
  GstReferenceTimestampMeta *meta;
  guint64 bytes;

  if (frame->size == 0) {
    SPICE_DEBUG ("got an empty frame buffer!");
    spice_frame_free (frame);
    return TRUE;
  }
  if ((gint32) (frame->mm_time - decoder->last_mm_time) < 0) {
    SPICE_DEBUG ("new-frame-time < last-frame-time (%u < %u): resetting stream", frame->mm_time,
                 decoder->last_mm_time);
    gst_decoder_restart (decoder);
  }
  decoder->last_mm_time = frame->mm_time;
  if (decoder->pipeline == NULL) {
    g_warning ("An error occurred, stopping the video stream");
    spice_frame_free (frame);
    return FALSE;
  }

  /* a server stamping its frames far ahead fills the queues: the stream's
   * oldest waiting frames go, or the new one when none waits (those inside
   * the pipeline stay until they are shown) */
  bytes = stream_frame_queued_bytes (frame);
  while (!g_queue_is_empty (decoder->waiting) &&
         stream_channel_queued_bytes (st) + bytes > DISPLAY_STREAM_QUEUE_BYTES) {
    stream_dropped_for_room (st, stream_channel_queued_bytes (st) + bytes, "oldest");
    gst_frame_free (decoder, g_queue_pop_head (decoder->waiting));
  }
  if (stream_channel_queued_bytes (st) + bytes > DISPLAY_STREAM_QUEUE_BYTES) {
    stream_dropped_for_room (st, stream_channel_queued_bytes (st) + bytes, "newest");
    spice_frame_free (frame);
    return TRUE;
  }

  buffer = gst_buffer_new_wrapped_full (GST_MEMORY_FLAG_PHYSICALLY_CONTIGUOUS, frame->data, frame->size, 0,
                                        frame->size, frame, (GDestroyNotify) spice_frame_free);
  GST_BUFFER_DURATION (buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS (buffer) = GST_CLOCK_TIME_NONE;
  pts = gst_clock_get_time (decoder->clock) - gst_element_get_base_time (decoder->pipeline) +
        (GstClockTime) MAX (margin, 0) * 1000 * 1000;
  GST_BUFFER_PTS (buffer) = pts;
  meta = gst_buffer_add_reference_timestamp_meta (buffer, gst_static_caps_get (&stream_reference), pts,
                                                  GST_CLOCK_TIME_NONE);

  gstframe = g_new0 (SpiceGstFrame, 1);
  gstframe->timestamp = meta != NULL ? meta->timestamp : pts;
  /* the frame goes with the buffer */
  gstframe->encoded = buffer;
  gstframe->frame = frame;
  gstframe->bytes = bytes;
  stream_count_queued_bytes (&decoder->base, (gint64) bytes);
  g_queue_push_tail (decoder->waiting, gstframe);
  gst_decoder_feed (decoder);
  return TRUE;
}

G_GNUC_INTERNAL VideoDecoder *
create_gstreamer_decoder (int codec_type, DisplayStream *stream, gint64 now_us)
{
  SpiceGstDecoder *decoder;

  g_return_val_if_fail (VALID_VIDEO_CODEC_TYPE (codec_type), NULL);
  if (!gstvideo_init ())
    return NULL;
  decoder = g_new0 (SpiceGstDecoder, 1);
  decoder->base.destroy = gst_decoder_destroy;
  decoder->base.reschedule = gst_decoder_reschedule;
  decoder->base.queue_frame = gst_decoder_queue_frame;
  decoder->base.codec_type = (guint32) codec_type;
  decoder->base.stream = stream;
  decoder->last_mm_time = stream_get_time (stream, now_us);
  g_mutex_init (&decoder->queues_mutex);
  decoder->decoding_queue = g_queue_new ();
  decoder->waiting = g_queue_new ();
  if (!create_pipeline (decoder)) {
    /* the pipeline went before its source could ask for a frame */
    if (decoder->feed_id != 0)
      g_source_remove (decoder->feed_id);
    g_mutex_clear (&decoder->queues_mutex);
    g_queue_free (decoder->decoding_queue);
    g_queue_free (decoder->waiting);
    g_free (decoder);
    return NULL;
  }
  return &decoder->base;
}
