/* SpiceGstaudio: plays the guest's audio and captures the microphone with
 * GStreamer pipelines, keeping their volume and mute in step with the
 * guest's settings. */
#include <stdio.h>
#include <gst/gst.h>
#include <gst/app/gstappsrc.h>
#include <gst/app/gstappsink.h>
#include <gst/audio/streamvolume.h>

#include "spice-audio.h"
#include "spice-audio-priv.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "channel-playback.h"
#include "channel-playback-priv.h"
#include "channel-record.h"

#define VOLUME_NORMAL 65535

/* Audio a server sends ahead of its time waits in the playback source, and
 * as much again in the queue behind it, for at most this long of the
 * stream's format: a server keeps some hundred milliseconds ahead (its
 * latency), two seconds leave room for a sink that starts slowly. Past it the
 * oldest audio goes, so what plays stays close to the guest. */
#define PLAYBACK_WAITING_SECONDS 2
/* ... and at most this many bytes, for formats no sound card plays (two
 * seconds of 8 channels at 192 kHz are 6 MiB), */
#define PLAYBACK_WAITING_MAX_BYTES (8u << 20)
/* ... in at most this many buffers: a server's messages of a few bytes
 * would cost some hundred bytes of record each (a guest sends 10 ms, 1920
 * bytes of 48 kHz stereo, a message; 1024 of those are ten seconds). */
#define PLAYBACK_WAITING_MAX_BUFFERS 1024u

typedef struct {
  GstElement *pipe;
  GstElement *src;
  GstElement *sink;
  guint rate;
  guint channels;
  gboolean fake;
  guint64 waiting_bytes;      /* the source's bound, PLAYBACK_WAITING_* */
  guint dropped;              /* pushes that found the source at its bound */
} Stream;

struct _SpiceGstaudioPrivate {
  SpiceChannel *pchannel;
  SpiceChannel *rchannel;
  Stream playback;
  Stream record;
  guint mmtime_id;
  guint rbus_watch_id;
};

G_DEFINE_TYPE_WITH_PRIVATE (SpiceGstaudio, spice_gstaudio, SPICE_TYPE_AUDIO)

static gboolean connect_channel (SpiceAudio *audio, SpiceChannel *channel);
static void channel_weak_notified (gpointer data, GObject *where_the_object_was);

static void
spice_gstaudio_init (SpiceGstaudio *gstaudio)
{
  gstaudio->priv = spice_gstaudio_get_instance_private (gstaudio);
}

static void
stream_dispose (Stream *s)
{
  if (s->pipe != NULL)
    gst_element_set_state (s->pipe, GST_STATE_NULL);
  g_clear_object (&s->pipe);
  g_clear_object (&s->src);
  g_clear_object (&s->sink);
}

static void
spice_gstaudio_dispose (GObject *obj)
{
  SpiceGstaudioPrivate *p = SPICE_GSTAUDIO (obj)->priv;

  stream_dispose (&p->playback);
  stream_dispose (&p->record);
  if (p->rbus_watch_id > 0) {
    g_source_remove (p->rbus_watch_id);
    p->rbus_watch_id = 0;
  }
  if (p->mmtime_id != 0) {
    g_source_remove (p->mmtime_id);
    p->mmtime_id = 0;
  }
  if (p->pchannel != NULL) {
    g_signal_handlers_disconnect_by_data (p->pchannel, obj);
    g_object_weak_unref (G_OBJECT (p->pchannel), channel_weak_notified, obj);
    p->pchannel = NULL;
  }
  if (p->rchannel != NULL) {
    g_signal_handlers_disconnect_by_data (p->rchannel, obj);
    g_object_weak_unref (G_OBJECT (p->rchannel), channel_weak_notified, obj);
    p->rchannel = NULL;
  }
  G_OBJECT_CLASS (spice_gstaudio_parent_class)->dispose (obj);
}

/* ------------------------------------------------------------------ */
/* record */

static gboolean
record_bus_cb (GstBus *bus, GstMessage *msg, gpointer data)
{
  SpiceGstaudioPrivate *p = SPICE_GSTAUDIO (data)->priv;
  GstSample *s;
  GstBuffer *buffer;
  GstMapInfo mapping;

  (void) bus;
  if (GST_MESSAGE_TYPE (msg) != GST_MESSAGE_APPLICATION || p->record.sink == NULL)
    return TRUE;
  s = gst_app_sink_pull_sample (GST_APP_SINK (p->record.sink));
  if (s == NULL) {
    if (!gst_app_sink_is_eos (GST_APP_SINK (p->record.sink)))
      g_warning ("eos not reached, but can't pull new sample");
    return TRUE;
  }
  buffer = gst_sample_get_buffer (s);
  if (buffer == NULL) {
    if (!gst_app_sink_is_eos (GST_APP_SINK (p->record.sink)))
      g_warning ("eos not reached, but can't pull new buffer");
    gst_sample_unref (s);
    return TRUE;
  }
  if (!gst_buffer_map (buffer, &mapping, GST_MAP_READ)) {
    gst_sample_unref (s);
    return TRUE;
  }
  if (p->rchannel != NULL)
    spice_record_channel_send_data (SPICE_RECORD_CHANNEL (p->rchannel), mapping.data, mapping.size, 0);
  gst_buffer_unmap (buffer, &mapping);
  gst_sample_unref (s);
  return TRUE;
}

/* streaming thread: hand over to the main context through the bus */
static GstFlowReturn
record_new_buffer (GstAppSink *appsink, gpointer data)
{
  GstElement *pipe = data;
  GstMessage *msg;

  (void) appsink;
  msg = gst_message_new_application (GST_OBJECT (pipe), gst_structure_new_empty ("new-sample"));
  gst_element_post_message (pipe, msg);
  return GST_FLOW_OK;
}

static void
record_stop (SpiceGstaudio *gstaudio)
{
  SpiceGstaudioPrivate *p = gstaudio->priv;
  SPICE_DEBUG ("%s", __FUNCTION__);
  if (p->record.pipe != NULL)
    gst_element_set_state (p->record.pipe, GST_STATE_READY);
}

static const char *record_description =
    "autoaudiosrc name=audiosrc ! queue ! audioconvert ! audioresample ! appsink caps=\"%s\" name=appsink";

static void
record_start (SpiceRecordChannel *channel, gint format, gint channels, gint frequency, gpointer data)
{
  SpiceGstaudio *gstaudio = data;
  SpiceGstaudioPrivate *p = gstaudio->priv;

  (void) channel;
  g_return_if_fail (format == SPICE_AUDIO_FMT_S16);

  if (p->record.pipe != NULL && (p->record.rate != (guint) frequency || p->record.channels != (guint) channels)) {
    record_stop (gstaudio);
    if (p->rbus_watch_id > 0) {
      g_source_remove (p->rbus_watch_id);
      p->rbus_watch_id = 0;
    }
    stream_dispose (&p->record);
  }

  if (p->record.pipe == NULL) {
    GError *error = NULL;
    GstBus *bus;
    gchar *audio_caps = g_strdup_printf (
        "audio/x-raw,format=\"S16LE\",channels=%d,rate=%d,layout=interleaved", channels, frequency);
    gchar *pipeline = g_strdup_printf (record_description, audio_caps);

    SPICE_DEBUG ("audio pipeline: %s", pipeline);
    p->record.pipe = gst_parse_launch (pipeline, &error);
    g_free (audio_caps);
    g_free (pipeline);
    if (error != NULL) {
      g_warning ("Failed to create pipeline: %s", error->message);
      g_clear_object (&p->record.pipe);
      g_error_free (error);
      return;
    }
    /* gst_parse_launch returns a floating reference */
    gst_object_ref_sink (p->record.pipe);
    bus = gst_pipeline_get_bus (GST_PIPELINE (p->record.pipe));
    p->rbus_watch_id = gst_bus_add_watch (bus, record_bus_cb, data);
    gst_object_unref (GST_OBJECT (bus));

    p->record.src = gst_bin_get_by_name (GST_BIN (p->record.pipe), "audiosrc");
    p->record.sink = gst_bin_get_by_name (GST_BIN (p->record.pipe), "appsink");
    p->record.rate = (guint) frequency;
    p->record.channels = (guint) channels;
    if (p->record.sink != NULL) {
      GstAppSinkCallbacks callbacks = { 0 };
      callbacks.new_sample = record_new_buffer;
      gst_app_sink_set_callbacks (GST_APP_SINK (p->record.sink), &callbacks, p->record.pipe, NULL);
    }
  }
  if (gst_element_set_state (p->record.pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    g_warning ("record pipeline could not be started");
}

/* ------------------------------------------------------------------ */
/* playback */

static gboolean
update_mmtime_timeout_cb (gpointer data)
{
  SpiceGstaudioPrivate *p = SPICE_GSTAUDIO (data)->priv;
  GstQuery *q;

  g_return_val_if_fail (!p->playback.fake, TRUE);
  if (p->playback.pipe == NULL || p->pchannel == NULL)
    return TRUE;
  q = gst_query_new_latency ();
  if (gst_element_query (p->playback.pipe, q)) {
    gboolean live;
    GstClockTime minlat, maxlat;
    gst_query_parse_latency (q, &live, &minlat, &maxlat);
    SPICE_DEBUG ("got min latency %" GST_TIME_FORMAT ", max latency %" GST_TIME_FORMAT ", live %d",
                 GST_TIME_ARGS (minlat), GST_TIME_ARGS (maxlat), live);
    spice_playback_channel_set_delay (SPICE_PLAYBACK_CHANNEL (p->pchannel),
                                      GST_CLOCK_TIME_IS_VALID (minlat) ? (guint32) (minlat / 1000000) : 0);
  }
  gst_query_unref (q);
  return TRUE;
}

static void
playback_stop (SpiceGstaudio *gstaudio)
{
  SpiceGstaudioPrivate *p = gstaudio->priv;
  if (p->playback.pipe != NULL)
    gst_element_set_state (p->playback.pipe, GST_STATE_READY);
  if (p->mmtime_id != 0) {
    g_source_remove (p->mmtime_id);
    p->mmtime_id = 0;
  }
}

static void
playback_stop_cb (SpiceGstaudio *gstaudio)
{
  playback_stop (gstaudio);
}

G_GNUC_INTERNAL guint64
spice_gstaudio_playback_waiting_bytes (guint rate, guint channels)
{
  guint64 bytes = (guint64) rate * channels * 2 * PLAYBACK_WAITING_SECONDS;
  return MAX (MIN (bytes, PLAYBACK_WAITING_MAX_BYTES), 1);
}

/* A queue right behind the playback source holds as much as the source: its
 * defaults (10 MiB, 200 buffers, one second of time stamps the buffers do
 * not carry) are not a bound of this stream. A full queue blocks the
 * source's thread, and the source drops its oldest. */
static void
bound_queue_behind (GstElement *src, guint64 bytes)
{
  GstPad *pad = gst_element_get_static_pad (src, "src");
  GstPad *peer = pad != NULL ? gst_pad_get_peer (pad) : NULL;
  GstElement *next = peer != NULL ? gst_pad_get_parent_element (peer) : NULL;
  GstElementFactory *factory = next != NULL ? gst_element_get_factory (next) : NULL;

  if (factory != NULL && g_strcmp0 (gst_plugin_feature_get_name (GST_PLUGIN_FEATURE (factory)), "queue") == 0)
    g_object_set (next, "max-size-time", (guint64) 0, "max-size-bytes", (guint) bytes, "max-size-buffers",
                  PLAYBACK_WAITING_MAX_BUFFERS, NULL);
  g_clear_object (&next);
  g_clear_object (&peer);
  g_clear_object (&pad);
}

static void
playback_start (SpicePlaybackChannel *channel, gint format, gint channels, gint frequency, gpointer data)
{
  SpiceGstaudio *gstaudio = data;
  SpiceGstaudioPrivate *p = gstaudio->priv;

  (void) channel;
  g_return_if_fail (format == SPICE_AUDIO_FMT_S16);

  if (p->playback.pipe != NULL &&
      (p->playback.rate != (guint) frequency || p->playback.channels != (guint) channels)) {
    playback_stop (gstaudio);
    stream_dispose (&p->playback);
  }

  if (p->playback.pipe == NULL) {
    GError *error = NULL;
    gchar *pipeline = g_strdup (g_getenv ("SPICE_GST_AUDIOSINK"));
    guint64 waiting = spice_gstaudio_playback_waiting_bytes ((guint) frequency, (guint) channels);
    if (pipeline == NULL) {
      gchar *audio_caps = g_strdup_printf (
          "audio/x-raw,format=\"S16LE\",channels=%d,rate=%d,layout=interleaved", channels, frequency);
      /* the queue gets its bound below, as a queue of a pipeline from the
       * environment does */
      pipeline = g_strdup_printf ("appsrc is-live=1 do-timestamp=0 format=time caps=\"%s\" name=\"appsrc\" ! "
                                  "queue ! audioconvert ! audioresample ! autoaudiosink name=\"audiosink\"",
                                  audio_caps);
      g_free (audio_caps);
    }
    SPICE_DEBUG ("audio pipeline: %s", pipeline);
    p->playback.pipe = gst_parse_launch (pipeline, &error);
    g_free (pipeline);
    if (error != NULL) {
      g_warning ("Failed to create pipeline: %s", error->message);
      g_clear_object (&p->playback.pipe);
      g_error_free (error);
      return;
    }
    gst_object_ref_sink (p->playback.pipe);
    p->playback.src = gst_bin_get_by_name (GST_BIN (p->playback.pipe), "appsrc");
    p->playback.sink = gst_bin_get_by_name (GST_BIN (p->playback.pipe), "audiosink");
    p->playback.rate = (guint) frequency;
    p->playback.channels = (guint) channels;
    p->playback.waiting_bytes = waiting;
    p->playback.dropped = 0;
    if (p->playback.src != NULL && GST_IS_APP_SRC (p->playback.src)) {
      g_object_set (p->playback.src, "max-bytes", waiting, "max-buffers", (guint64) PLAYBACK_WAITING_MAX_BUFFERS,
                    "max-time", (guint64) 0, "block", FALSE, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, NULL);
      bound_queue_behind (p->playback.src, waiting);
    }
  }
  if (gst_element_set_state (p->playback.pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    g_warning ("playback pipeline could not be started");
  if (!p->playback.fake && p->mmtime_id == 0) {
    update_mmtime_timeout_cb (gstaudio);
    p->mmtime_id = g_timeout_add_seconds (1, update_mmtime_timeout_cb, gstaudio);
  }
}

static void
playback_data (SpicePlaybackChannel *channel, gpointer audio, gint size, gpointer data)
{
  SpiceGstaudioPrivate *p = SPICE_GSTAUDIO (data)->priv;
  GstBuffer *buf;
  guint64 level = 0, buffers = 0;

  (void) channel;
  if (p->playback.src == NULL || !GST_IS_APP_SRC (p->playback.src) || size <= 0)
    return;
  /* A source at its bound lets its oldest audio go to take this one (its
   * leaky type); the pipeline's thread only ever lowers the level meanwhile. */
  g_object_get (p->playback.src, "current-level-bytes", &level, "current-level-buffers", &buffers, NULL);
  if (level >= p->playback.waiting_bytes || buffers >= PLAYBACK_WAITING_MAX_BUFFERS) {
    guint n = ++p->playback.dropped;
    if (n != 0 && (n & (n - 1)) == 0)
      g_warning ("playback: the audio waiting to be played is at its bound of %" G_GUINT64_FORMAT
                 " bytes (%u buffers): the oldest is dropped (%u times so far)",
                 p->playback.waiting_bytes, PLAYBACK_WAITING_MAX_BUFFERS, n);
  }
  buf = gst_buffer_new_memdup (audio, (gsize) size);
  gst_app_src_push_buffer (GST_APP_SRC (p->playback.src), buf);
}

/* ------------------------------------------------------------------ */
/* volume and mute */

/* The element that takes volume and mute: the first stream-volume child of
 * a bin, else the element itself (a new reference). */
static GstElement *
volume_target (GstElement *e)
{
  if (GST_IS_BIN (e)) {
    GstElement *child = gst_bin_get_by_interface (GST_BIN (e), GST_TYPE_STREAM_VOLUME);
    if (child != NULL)
      return child;
  }
  return gst_object_ref (e);
}

static void
apply_volume (GstElement *element, const char *dir, gdouble level)
{
  GstElement *e = volume_target (element);
  if (GST_IS_STREAM_VOLUME (e))
    gst_stream_volume_set_volume (GST_STREAM_VOLUME (e), GST_STREAM_VOLUME_FORMAT_CUBIC, level);
  else if (g_object_class_find_property (G_OBJECT_GET_CLASS (e), "volume") != NULL)
    g_object_set (e, "volume", level, NULL);
  else
    g_warning ("%s: ignoring volume change on %s", dir, GST_ELEMENT_NAME (e));
  gst_object_unref (e);
}

static void
apply_mute (GstElement *element, const char *dir, gboolean mute)
{
  GstElement *e = volume_target (element);
  if (GST_IS_STREAM_VOLUME (e))
    gst_stream_volume_set_mute (GST_STREAM_VOLUME (e), mute);
  else if (g_object_class_find_property (G_OBJECT_GET_CLASS (e), "mute") != NULL)
    g_object_set (e, "mute", mute, NULL);
  else
    g_warning ("%s: ignoring mute change on %s", dir, GST_ELEMENT_NAME (e));
  gst_object_unref (e);
}

static void
volume_changed (GObject *object, GParamSpec *pspec, gpointer data)
{
  SpiceGstaudioPrivate *p = SPICE_GSTAUDIO (data)->priv;
  gboolean playback = SPICE_IS_PLAYBACK_CHANNEL (object);
  GstElement *e = playback ? p->playback.sink : p->record.src;
  guint16 *volume = NULL;
  guint nchannels = 0;
  gdouble level;

  (void) pspec;
  g_object_get (object, "volume", &volume, "nchannels", &nchannels, NULL);
  g_return_if_fail (nchannels > 0);
  g_return_if_fail (volume != NULL);
  level = volume[0] / (gdouble) VOLUME_NORMAL;
  SPICE_DEBUG ("%s volume changed to %u (%0.2f)", playback ? "playback" : "record", volume[0], 100 * level);
  if (e != NULL)
    apply_volume (e, playback ? "playback" : "record", level);
}

static void
mute_changed (GObject *object, GParamSpec *pspec, gpointer data)
{
  SpiceGstaudioPrivate *p = SPICE_GSTAUDIO (data)->priv;
  gboolean playback = SPICE_IS_PLAYBACK_CHANNEL (object);
  GstElement *e = playback ? p->playback.sink : p->record.src;
  gboolean mute = FALSE;

  (void) pspec;
  g_object_get (object, "mute", &mute, NULL);
  SPICE_DEBUG ("%s mute changed to %d", playback ? "playback" : "record", mute);
  if (e != NULL)
    apply_mute (e, playback ? "playback" : "record", mute);
}

/* ------------------------------------------------------------------ */
/* channels */

static void
channel_weak_notified (gpointer data, GObject *where_the_object_was)
{
  SpiceGstaudio *gstaudio = SPICE_GSTAUDIO (data);
  SpiceGstaudioPrivate *p = gstaudio->priv;

  if ((GObject *) p->pchannel == where_the_object_was) {
    SPICE_DEBUG ("playback closed");
    playback_stop (gstaudio);
    p->pchannel = NULL;
  } else if ((GObject *) p->rchannel == where_the_object_was) {
    SPICE_DEBUG ("record closed");
    record_stop (gstaudio);
    p->rchannel = NULL;
  }
}

static gboolean
connect_channel (SpiceAudio *audio, SpiceChannel *channel)
{
  SpiceGstaudio *gstaudio = SPICE_GSTAUDIO (audio);
  SpiceGstaudioPrivate *p = gstaudio->priv;

  if (SPICE_IS_PLAYBACK_CHANNEL (channel)) {
    g_return_val_if_fail (p->pchannel == NULL, FALSE);
    p->pchannel = channel;
    g_object_weak_ref (G_OBJECT (channel), channel_weak_notified, audio);
    g_signal_connect (channel, "playback-start", G_CALLBACK (playback_start), gstaudio);
    g_signal_connect (channel, "playback-data", G_CALLBACK (playback_data), gstaudio);
    g_signal_connect_swapped (channel, "playback-stop", G_CALLBACK (playback_stop_cb), gstaudio);
    g_signal_connect (channel, "notify::volume", G_CALLBACK (volume_changed), gstaudio);
    g_signal_connect (channel, "notify::mute", G_CALLBACK (mute_changed), gstaudio);
    return TRUE;
  }
  if (SPICE_IS_RECORD_CHANNEL (channel)) {
    g_return_val_if_fail (p->rchannel == NULL, FALSE);
    p->rchannel = channel;
    g_object_weak_ref (G_OBJECT (channel), channel_weak_notified, audio);
    g_signal_connect (channel, "record-start", G_CALLBACK (record_start), gstaudio);
    g_signal_connect_swapped (channel, "record-stop", G_CALLBACK (record_stop), gstaudio);
    g_signal_connect (channel, "notify::volume", G_CALLBACK (volume_changed), gstaudio);
    g_signal_connect (channel, "notify::mute", G_CALLBACK (mute_changed), gstaudio);
    return TRUE;
  }
  return FALSE;
}

/* ------------------------------------------------------------------ */
/* volume information for the guest agent */

static void
volume_info_async (SpiceAudio *audio, GCancellable *cancellable, SpiceMainChannel *main_channel,
                   GAsyncReadyCallback callback, gpointer user_data)
{
  GTask *task = g_task_new (audio, cancellable, callback, user_data);
  (void) main_channel;
  g_task_return_boolean (task, TRUE);
  g_object_unref (task);
}

static void
read_level (GstElement *element, gdouble *level, gboolean *mute)
{
  GstElement *e = volume_target (element);
  if (GST_IS_STREAM_VOLUME (e)) {
    *level = gst_stream_volume_get_volume (GST_STREAM_VOLUME (e), GST_STREAM_VOLUME_FORMAT_CUBIC);
    *mute = gst_stream_volume_get_mute (GST_STREAM_VOLUME (e));
  } else {
    if (g_object_class_find_property (G_OBJECT_GET_CLASS (e), "volume") != NULL)
      g_object_get (e, "volume", level, NULL);
    if (g_object_class_find_property (G_OBJECT_GET_CLASS (e), "mute") != NULL)
      g_object_get (e, "mute", mute, NULL);
  }
  gst_object_unref (e);
}

static gboolean
volume_info_finish (SpiceGstaudio *gstaudio, gboolean playback, GAsyncResult *res, gboolean *mute,
                    guint8 *nchannels, guint16 **volume, GError **error)
{
  SpiceGstaudioPrivate *p = gstaudio->priv;
  Stream *s = playback ? &p->playback : &p->record;
  const char *dir = playback ? "playback" : "record";
  GstElement *e;
  gdouble level = 0;
  gboolean lmute = FALSE;
  GTask *task = G_TASK (res);

  g_return_val_if_fail (g_task_is_valid (task, gstaudio), FALSE);
  if (g_task_had_error (task)) {
    if (volume != NULL)
      *volume = NULL;
    return g_task_propagate_boolean (task, error);
  }

  e = playback ? s->sink : s->src;
  if (e == NULL || s->channels == 0) {
    SPICE_DEBUG ("%s not created yet, force start", playback ? "PlaybackChannel" : "RecordChannel");
    s->fake = TRUE;
    if (playback)
      playback_start (NULL, SPICE_AUDIO_FMT_S16, 2, 48000, gstaudio);
    else
      record_start (NULL, SPICE_AUDIO_FMT_S16, 2, 48000, gstaudio);
    e = playback ? s->sink : s->src;
  }
  if (e != NULL)
    read_level (e, &level, &lmute);
  if (s->fake) {
    SPICE_DEBUG ("Stop faked %s", playback ? "PlaybackChannel" : "RecordChannel");
    if (playback)
      playback_stop (gstaudio);
    else
      record_stop (gstaudio);
    s->fake = FALSE;
  }
  if (mute != NULL)
    *mute = lmute;
  if (nchannels != NULL)
    *nchannels = (guint8) s->channels;
  if (volume != NULL) {
    guint16 *v = g_new (guint16, MAX (s->channels, 1));
    for (guint i = 0; i < s->channels; i++) {
      v[i] = (guint16) (MIN (MAX (level, 0.0), 1.0) * VOLUME_NORMAL);
      SPICE_DEBUG ("(%s) volume at %u is %u (%0.2f%%)", dir, i, v[i], 100 * level);
    }
    *volume = v;
  }
  return g_task_propagate_boolean (task, error);
}

static gboolean
playback_volume_info_finish (SpiceAudio *audio, GAsyncResult *res, gboolean *mute, guint8 *nchannels,
                             guint16 **volume, GError **error)
{
  return volume_info_finish (SPICE_GSTAUDIO (audio), TRUE, res, mute, nchannels, volume, error);
}

static gboolean
record_volume_info_finish (SpiceAudio *audio, GAsyncResult *res, gboolean *mute, guint8 *nchannels,
                           guint16 **volume, GError **error)
{
  return volume_info_finish (SPICE_GSTAUDIO (audio), FALSE, res, mute, nchannels, volume, error);
}

static void
spice_gstaudio_class_init (SpiceGstaudioClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceAudioClass *audio_class = SPICE_AUDIO_CLASS (klass);

  audio_class->connect_channel = connect_channel;
  audio_class->get_playback_volume_info_async = volume_info_async;
  audio_class->get_playback_volume_info_finish = playback_volume_info_finish;
  audio_class->get_record_volume_info_async = volume_info_async;
  audio_class->get_record_volume_info_finish = record_volume_info_finish;
  gobject_class->dispose = spice_gstaudio_dispose;
}

/* ------------------------------------------------------------------ */

G_GNUC_INTERNAL gboolean
spice_gstaudio_pulsesrc_version_is_bad (const char *version, gboolean *parsed)
{
  guint major, minor, micro;
  char tail;

  if (version == NULL || sscanf (version, "%u.%u.%u%c", &major, &minor, &micro, &tail) != 3) {
    if (parsed != NULL)
      *parsed = FALSE;
    return FALSE;
  }
  if (parsed != NULL)
    *parsed = TRUE;
  if (major == 0)
    return TRUE;
  if (major == 1 && minor < 14)
    return TRUE;
  if (major == 1 && minor == 14 && micro < 5)
    return TRUE;
  return FALSE;
}

static gboolean
check_pulse (void)
{
  GstElementFactory *factory = gst_element_factory_find ("pulsesrc");
  GstPlugin *plugin;
  const gchar *version;
  gboolean parsed = FALSE;
  gboolean ok = TRUE;

  if (factory == NULL)
    return TRUE;
  plugin = gst_plugin_feature_get_plugin (GST_PLUGIN_FEATURE (factory));
  if (plugin != NULL) {
    version = gst_plugin_get_version (plugin);
    if (spice_gstaudio_pulsesrc_version_is_bad (version, &parsed)) {
      g_warning ("Bad pulsesrc version %s, lowering its rank", version);
      gst_plugin_feature_set_rank (GST_PLUGIN_FEATURE (factory), GST_RANK_NONE);
    } else if (!parsed) {
      g_warn_if_reached ();
      ok = FALSE;
    }
    gst_object_unref (plugin);
  }
  gst_object_unref (factory);
  return ok;
}

SpiceGstaudio *
spice_gstaudio_new (SpiceSession *session, GMainContext *context)
{
  GError *err = NULL;

  if (!gst_init_check (NULL, NULL, &err)) {
    g_warning ("Disabling GStreamer audio support: %s", err != NULL ? err->message : "?");
    g_clear_error (&err);
    return NULL;
  }
  if (!check_pulse ())
    return NULL;
  return g_object_new (SPICE_TYPE_GSTAUDIO, "session", session, "main-context", context, NULL);
}

G_GNUC_INTERNAL gpointer
spice_gstaudio_get_playback_sink (SpiceGstaudio *audio)
{
  g_return_val_if_fail (SPICE_IS_GSTAUDIO (audio), NULL);
  return audio->priv->playback.sink != NULL ? gst_object_ref (audio->priv->playback.sink) : NULL;
}

G_GNUC_INTERNAL gpointer
spice_gstaudio_get_record_source (SpiceGstaudio *audio)
{
  g_return_val_if_fail (SPICE_IS_GSTAUDIO (audio), NULL);
  return audio->priv->record.src != NULL ? gst_object_ref (audio->priv->record.src) : NULL;
}
