/* SpiceDisplayChannel: surfaces, drawing commands, caches, monitors. */
#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib/gi18n-lib.h>

#include "canvas_utils.h"
#include "channel-display-priv.h"
#include "spice-session-priv.h"
#include "spice-option.h"

G_DEFINE_TYPE_WITH_PRIVATE (SpiceDisplayChannel, spice_display_channel, SPICE_TYPE_CHANNEL)

enum {
  PROP_0,
  PROP_WIDTH,
  PROP_HEIGHT,
  PROP_MONITORS,
  PROP_MONITORS_MAX,
  PROP_GL_SCANOUT,
};

enum {
  SPICE_DISPLAY_PRIMARY_CREATE,
  SPICE_DISPLAY_PRIMARY_DESTROY,
  SPICE_DISPLAY_INVALIDATE,
  SPICE_DISPLAY_MARK,
  SPICE_DISPLAY_GL_DRAW,
  SPICE_DISPLAY_STREAMING_MODE,
  SPICE_DISPLAY_OVERLAY,
  SPICE_DISPLAY_LAST_SIGNAL,
};

static guint signals[SPICE_DISPLAY_LAST_SIGNAL];

#define MONITORS_MAX_LIMIT 256

/* ------------------------------------------------------------------ */
/* GL scan-out record */

static SpiceGlScanout *
spice_gl_scanout_copy (const SpiceGlScanout *scanout)
{
  SpiceGlScanout *copy = g_new0 (SpiceGlScanout, 1);

  *copy = *scanout;
  copy->fd = scanout->fd >= 0 ? dup (scanout->fd) : -1;
  return copy;
}

void
spice_gl_scanout_free (SpiceGlScanout *scanout)
{
  if (scanout == NULL)
    return;
  if (scanout->fd >= 0)
    close (scanout->fd);
  g_free (scanout);
}

G_DEFINE_BOXED_TYPE (SpiceGlScanout, spice_gl_scanout, spice_gl_scanout_copy, spice_gl_scanout_free)

/* ------------------------------------------------------------------ */
/* surfaces */

static void
display_surface_free (gpointer data)
{
  DisplaySurface *surface = data;

  if (surface == NULL)
    return;
  g_clear_pointer (&surface->glz_decoder, glz_decoder_destroy);
  g_clear_pointer (&surface->zlib_decoder, zlib_decoder_destroy);
  g_clear_pointer (&surface->jpeg_decoder, jpeg_decoder_destroy);
  if (surface->canvas != NULL) {
    /* the pool clears only the rows drawn on when it hands the memory out
     * again as a new surface */
    guint32 top, bottom;
    display_canvas_dirty_rows (surface->canvas, &top, &bottom);
    g_clear_pointer (&surface->canvas, display_canvas_destroy);
    canvas_buffer_free_dirty (surface->data, surface->size, (gsize) top * surface->stride,
                              (gsize) bottom * surface->stride);
  } else {
    canvas_buffer_free (surface->data, surface->size);
  }
  if (surface->budget != NULL) {
    surface->budget->used -= surface->size;
    g_rc_box_release (surface->budget);
  }
  g_clear_pointer (&surface->refusals, g_rc_box_release);
  g_free (surface);
}

/* Counts the new surface's bytes in the session's budget; FALSE, with a
 * warning at the 1st, 2nd, 4th... refusal, when they do not fit. A surface
 * that replaces one of the same id is counted without the one it replaces. */
static gboolean
display_surface_charge (SpiceChannel *channel, DisplaySurface *surface, DisplaySurface *replaced)
{
  SpiceSurfaceBudget *budget = spice_session_get_surface_budget (spice_channel_get_session (channel));
  guint64 kept;

  if (budget == NULL)
    return FALSE;
  kept = budget->used - (replaced != NULL && replaced->budget == budget ? replaced->size : 0);
  if (kept + surface->size > budget->limit) {
    guint n = ++budget->refused;
    if (n != 0 && (n & (n - 1)) == 0)
      g_warning ("%s: surface %u of %ux%u refused: the session's surfaces would take %" G_GUINT64_FORMAT
                 " MiB, more than the %" G_GUINT64_FORMAT " MiB they may have (%u refused so far)",
                 SPICE_CHANNEL (channel)->priv->name, surface->surface_id, surface->width, surface->height,
                 (kept + surface->size) >> 20, budget->limit >> 20, n);
    return FALSE;
  }
  budget->used += surface->size;
  surface->budget = g_rc_box_acquire (budget);
  return TRUE;
}

/* Ends the surface `old` (its streams first): one the server replaced by a
 * surface of the same id that could not be made. */
static void
display_surface_drop (SpiceChannel *channel, DisplaySurface *old)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  display_streams_drop_surface (channel, old);
  if (old == c->primary) {
    g_coroutine_signal_emit (channel, signals[SPICE_DISPLAY_PRIMARY_DESTROY], 0);
    c->primary = NULL;
  }
  g_hash_table_remove (c->surfaces, GUINT_TO_POINTER (old->surface_id));
}

G_GNUC_INTERNAL DisplaySurface *
display_find_surface (SpiceDisplayChannel *channel, guint32 surface_id)
{
  SpiceDisplayChannelPrivate *c = channel->priv;

  if (c->primary != NULL && c->primary->surface_id == surface_id)
    return c->primary;
  return g_hash_table_lookup (c->surfaces, GUINT_TO_POINTER (surface_id));
}

/* ------------------------------------------------------------------ */
/* services handed to every canvas */

typedef struct {
  SpiceDisplayChannel *channel;
  guint64 id;
  gboolean lossless;
} ImageWait;

static gboolean
image_wait_ready (gpointer data)
{
  ImageWait *wait = data;
  gboolean lossy = FALSE;
  DisplayCache *images = wait->channel->priv->images;
  gpointer image = display_cache_lookup (images, wait->id, &lossy);

  /* an image the cache refused will not come: the look-up ends empty */
  return (image != NULL && !(wait->lossless && lossy)) || display_cache_is_refused (images, wait->id);
}

static pixman_image_t *
image_cache_wait (SpiceDisplayChannel *channel, guint64 id, gboolean lossless)
{
  SpiceChannel *base = SPICE_CHANNEL (channel);
  GCoroutine *self = g_coroutine_self ();
  ImageWait wait = { channel, id, lossless };
  pixman_image_t *image;

  /* only the channel's own coroutine waits; anywhere else (a replay of
   * messages on the main context) the image is there or it is not */
  if (self == &base->priv->coroutine && !coroutine_is_main (&self->coroutine)) {
    if (!image_wait_ready (&wait))
      CHANNEL_DEBUG (channel, "waiting for %s image %" G_GUINT64_FORMAT " of the cache",
                     lossless ? "the lossless" : "the", id);
    if (!g_coroutine_condition_wait (self, image_wait_ready, &wait)) {
      if (lossless)
        SPICE_DEBUG ("wait lossless got cancelled");
      else
        SPICE_DEBUG ("wait image got cancelled");
      return NULL;
    }
  } else if (!image_wait_ready (&wait)) {
    return NULL;
  }
  image = display_cache_lookup (channel->priv->images, id, NULL);
  return image != NULL ? pixman_image_ref (image) : NULL;
}

static void
image_put (gpointer cache, guint64 id, pixman_image_t *image)
{
  SpiceDisplayChannel *channel = ((typeof (channel->priv->image_cache) *) cache)->channel;
  display_cache_add (channel->priv->images, id, pixman_image_ref (image), FALSE);
}

static void
image_put_lossy (gpointer cache, guint64 id, pixman_image_t *image)
{
  SpiceDisplayChannel *channel = ((typeof (channel->priv->image_cache) *) cache)->channel;
  if (display_cache_find (channel->priv->images, id) != NULL) {
    /* a server may repeat this without end: counted with the refusals */
    DisplaySurface *primary = channel->priv->primary;
    guint n = primary != NULL && primary->refusals != NULL ? ++primary->refusals->count : 1;
    if (n != 0 && (n & (n - 1)) == 0)
      g_warning ("cache_find(c->images, id) == NULL: image %" G_GUINT64_FORMAT
                 " put again as lossy (%u drawing commands refused so far)", id, n);
  }
  display_cache_add (channel->priv->images, id, pixman_image_ref (image), TRUE);
}

static void
image_replace_lossy (gpointer cache, guint64 id, pixman_image_t *image)
{
  SpiceDisplayChannel *channel = ((typeof (channel->priv->image_cache) *) cache)->channel;
  display_cache_replace_lossy (channel->priv->images, id, pixman_image_ref (image));
}

static pixman_image_t *
image_get (gpointer cache, guint64 id)
{
  SpiceDisplayChannel *channel = ((typeof (channel->priv->image_cache) *) cache)->channel;
  return image_cache_wait (channel, id, FALSE);
}

static pixman_image_t *
image_get_lossless (gpointer cache, guint64 id)
{
  SpiceDisplayChannel *channel = ((typeof (channel->priv->image_cache) *) cache)->channel;
  return image_cache_wait (channel, id, TRUE);
}

static const struct {
  void (*put) (gpointer, guint64, pixman_image_t *);
  pixman_image_t *(*get) (gpointer, guint64);
  void (*put_lossy) (gpointer, guint64, pixman_image_t *);
  void (*replace_lossy) (gpointer, guint64, pixman_image_t *);
  pixman_image_t *(*get_lossless) (gpointer, guint64);
} image_cache_ops = { image_put, image_get, image_put_lossy, image_replace_lossy, image_get_lossless };

static void
palette_put (gpointer cache, SpicePalette *palette)
{
  SpiceDisplayChannel *channel = ((typeof (channel->priv->palette_cache) *) cache)->channel;
  gsize size = sizeof (SpicePalette) + (gsize) palette->num_ents * sizeof (guint32);

  display_cache_add (channel->priv->palettes, palette->unique, g_memdup2 (palette, size), FALSE);
}

static guint64
palette_bytes (gconstpointer value)
{
  const SpicePalette *palette = value;

  return sizeof (SpicePalette) + (guint64) palette->num_ents * sizeof (guint32);
}

static SpicePalette *
palette_get (gpointer cache, guint64 id)
{
  SpiceDisplayChannel *channel = ((typeof (channel->priv->palette_cache) *) cache)->channel;
  return display_cache_lookup (channel->priv->palettes, id, NULL);
}

static void
palette_release (gpointer cache, SpicePalette *palette)
{
  (void) cache;
  (void) palette;
}

static const struct {
  void (*put) (gpointer, SpicePalette *);
  SpicePalette *(*get) (gpointer, guint64);
  void (*release) (gpointer, SpicePalette *);
} palette_cache_ops = { palette_put, palette_get, palette_release };

static gpointer
surfaces_get (gpointer lookup, guint32 surface_id)
{
  SpiceDisplayChannel *channel = ((typeof (channel->priv->image_surfaces) *) lookup)->channel;
  DisplaySurface *surface = display_find_surface (channel, surface_id);

  return surface != NULL ? display_canvas_handle (surface->canvas) : NULL;
}

static const struct {
  gpointer (*get) (gpointer, guint32);
} image_surfaces_ops = { surfaces_get };

/* ------------------------------------------------------------------ */
/* sending */

/* From the channel's coroutine a message goes out at once; from anywhere
 * else it is queued for the coroutine. */
static void
display_send (SpiceChannel *channel, SpiceMsgOut *out)
{
  GCoroutine *self = g_coroutine_self ();

  if (self == &channel->priv->coroutine && !coroutine_is_main (&self->coroutine))
    spice_msg_out_send_internal (out);
  else
    spice_msg_out_send (out);
}

G_GNUC_INTERNAL void
display_send_latency_answer (SpiceChannel *channel, guint32 trace, int kind, guint32 id)
{
  SpiceSession *session = spice_channel_get_session (channel);
  gint64 now = g_get_monotonic_time ();
  guint32 mm_time = session != NULL ? spice_session_get_mm_time (session, now) : 0;
  guint32 monotonic_ms = (guint32) (now / 1000);
  guint32 offset = session != NULL ? (guint32) spice_session_get_mm_time_offset (session) : 0;
  SpiceMsgOut *out;

  if (kind == ORVA_MSGC_DISPLAY_DRAW_REPORT_MUTABLE) {
    OrvaMsgcDisplayDrawReportMutable report = {
      .surface_id = (guint16) id, .flags = 1, .reserved = 0, .trace = trace,
      .client_mm_time = mm_time, .client_monotonic_ms = monotonic_ms, .mm_offset_ms = offset,
    };
    out = spice_msg_out_new (channel, ORVA_MSGC_DISPLAY_DRAW_REPORT_MUTABLE, SPICE_MSG_MODE_STREAM);
    out->marshallers->msgc_display_draw_report_mutable (out->marshaller, &report);
  } else {
    OrvaMsgcDisplayStreamReportMutable report = {
      .stream_id = (guint8) id, .report_id = 0, .flags = ORVA_STREAM_REPORT_FLAG_TRACE, .trace = trace,
      .client_mm_time = mm_time, .client_monotonic_ms = monotonic_ms, .mm_offset_ms = offset,
    };
    out = spice_msg_out_new (channel, ORVA_MSGC_DISPLAY_STREAM_REPORT_MUTABLE, SPICE_MSG_MODE_STREAM);
    out->marshallers->msgc_display_stream_report_mutable (out->marshaller, &report);
  }
  spice_msg_out_send (out);
}

G_GNUC_INTERNAL void
display_emit_invalidate (SpiceChannel *channel, gboolean from_coroutine, gint x, gint y, gint w, gint h)
{
  if (from_coroutine)
    g_coroutine_signal_emit (channel, signals[SPICE_DISPLAY_INVALIDATE], 0, x, y, w, h);
  else
    g_signal_emit (channel, signals[SPICE_DISPLAY_INVALIDATE], 0, x, y, w, h);
}

G_GNUC_INTERNAL gboolean
display_emit_gst_video_overlay (SpiceChannel *channel, gpointer pipeline)
{
  gboolean taken = FALSE;

  g_signal_emit (channel, signals[SPICE_DISPLAY_OVERLAY], 0, pipeline, &taken);
  return taken;
}

/* ------------------------------------------------------------------ */
/* object */

static void
spice_display_channel_init (SpiceDisplayChannel *channel)
{
  SpiceDisplayChannelPrivate *c = spice_display_channel_get_instance_private (channel);

  channel->priv = c;
  c->surfaces = g_hash_table_new_full (NULL, NULL, NULL, display_surface_free);
  c->image_cache.ops = &image_cache_ops;
  c->image_cache.channel = channel;
  c->palette_cache.ops = &palette_cache_ops;
  c->palette_cache.channel = channel;
  c->image_surfaces.ops = &image_surfaces_ops;
  c->image_surfaces.channel = channel;
  c->monitors_max = 1;
  c->scanout.fd = -1;
  c->enable_adaptive_streaming = TRUE;
  if (g_getenv ("SPICE_DISABLE_ADAPTIVE_STREAMING") != NULL) {
    SPICE_DEBUG ("adaptive video disabled");
    c->enable_adaptive_streaming = FALSE;
  }
}

static void
mm_time_reset_cb (SpiceSession *session, gpointer data)
{
  SpiceChannel *channel = data;

  (void) session;
  CHANNEL_DEBUG (channel, "%s", __FUNCTION__);
  display_streams_reschedule (channel);
}

static void
spice_display_channel_constructed (GObject *object)
{
  SpiceDisplayChannel *self = SPICE_DISPLAY_CHANNEL (object);
  SpiceDisplayChannelPrivate *c = self->priv;
  SpiceChannel *channel = SPICE_CHANNEL (object);
  SpiceSession *s = spice_channel_get_session (channel);
  GArray *caps = channel->priv->caps;

  if (s == NULL) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "s != NULL");
    goto chain;
  }
  spice_session_get_caches (s, &c->images, &c->glz_window);
  c->palettes = display_cache_new (FALSE, g_free);
  display_cache_set_bound (c->palettes, "palette", palette_bytes, DISPLAY_PALETTE_CACHE_BYTES);
  if (c->images == NULL) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "c->images != NULL");
    goto chain;
  }
  if (c->glz_window == NULL) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "c->glz_window != NULL");
    goto chain;
  }
  c->monitors = g_array_new (FALSE, TRUE, sizeof (SpiceDisplayMonitorConfig));
  c->mm_time_reset_id = g_signal_connect_object (s, "mm-time-reset", G_CALLBACK (mm_time_reset_cb),
                                                 self, 0);

  spice_caps_set (caps, SPICE_DISPLAY_CAP_SIZED_STREAM, "SPICE_DISPLAY_CAP_SIZED_STREAM");
  spice_caps_set (caps, SPICE_DISPLAY_CAP_MONITORS_CONFIG, "SPICE_DISPLAY_CAP_MONITORS_CONFIG");
  spice_caps_set (caps, SPICE_DISPLAY_CAP_COMPOSITE, "SPICE_DISPLAY_CAP_COMPOSITE");
  spice_caps_set (caps, SPICE_DISPLAY_CAP_A8_SURFACE, "SPICE_DISPLAY_CAP_A8_SURFACE");
  spice_caps_set (caps, SPICE_DISPLAY_CAP_LZ4_COMPRESSION, "SPICE_DISPLAY_CAP_LZ4_COMPRESSION");
  if (c->enable_adaptive_streaming) {
    spice_caps_set (caps, SPICE_DISPLAY_CAP_STREAM_REPORT, "SPICE_DISPLAY_CAP_STREAM_REPORT");
    if (spice_session_has_orva_remote_extension (s)) {
      spice_caps_set (caps, ORVA_DISPLAY_CAP_STREAM_REPORT_MUTABLE, "ORVA_DISPLAY_CAP_STREAM_REPORT_MUTABLE");
      spice_caps_set (caps, ORVA_DISPLAY_CAP_DRAW_MUTABLE, "ORVA_DISPLAY_CAP_DRAW_MUTABLE");
    }
  }
  if (spice_session_get_gl_scanout_enabled (s))
    spice_caps_set (caps, SPICE_DISPLAY_CAP_GL_SCANOUT, "SPICE_DISPLAY_CAP_GL_SCANOUT");
  spice_caps_set (caps, SPICE_DISPLAY_CAP_MULTI_CODEC, "SPICE_DISPLAY_CAP_MULTI_CODEC");
  spice_caps_set (caps, SPICE_DISPLAY_CAP_CODEC_MJPEG, "SPICE_DISPLAY_CAP_CODEC_MJPEG");
  {
    static const guint32 codec_caps[] = { 0, SPICE_DISPLAY_CAP_CODEC_MJPEG, SPICE_DISPLAY_CAP_CODEC_VP8,
                                          SPICE_DISPLAY_CAP_CODEC_H264, SPICE_DISPLAY_CAP_CODEC_VP9,
                                          SPICE_DISPLAY_CAP_CODEC_H265 };
    for (int i = SPICE_VIDEO_CODEC_TYPE_MJPEG; i < SPICE_VIDEO_CODEC_TYPE_ENUM_END; i++) {
      if (gstvideo_has_codec (i))
        spice_caps_set (caps, codec_caps[i], "gst_opts[i].cap");
      else
        SPICE_DEBUG ("GStreamer does not support the %s codec", gstvideo_codec_name (i));
    }
  }

chain:
  if (G_OBJECT_CLASS (spice_display_channel_parent_class)->constructed != NULL)
    G_OBJECT_CLASS (spice_display_channel_parent_class)->constructed (object);
}

static void
spice_display_channel_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceDisplayChannel *self = SPICE_DISPLAY_CHANNEL (object);
  SpiceDisplayChannelPrivate *c = self->priv;

  switch (prop_id) {
  case PROP_WIDTH: g_value_set_uint (value, c->primary != NULL ? c->primary->width : 0); break;
  case PROP_HEIGHT: g_value_set_uint (value, c->primary != NULL ? c->primary->height : 0); break;
  case PROP_MONITORS: g_value_set_boxed (value, c->monitors); break;
  case PROP_MONITORS_MAX: g_value_set_uint (value, c->monitors_max); break;
  case PROP_GL_SCANOUT:
    g_value_set_static_boxed (value, spice_display_channel_get_gl_scanout (self));
    break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec); break;
  }
}

static void
spice_display_channel_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  (void) value;
  G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void
spice_display_channel_dispose (GObject *object)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (object)->priv;

  if (c->mark_false_event_id != 0) {
    g_source_remove (c->mark_false_event_id);
    c->mark_false_event_id = 0;
  }
  if (c->scanout.fd >= 0) {
    close (c->scanout.fd);
    c->scanout.fd = -1;
  }
  G_OBJECT_CLASS (spice_display_channel_parent_class)->dispose (object);
}

static void
spice_display_channel_finalize (GObject *object)
{
  SpiceDisplayChannel *self = SPICE_DISPLAY_CHANNEL (object);
  SpiceDisplayChannelPrivate *c = self->priv;

  g_clear_pointer (&c->monitors, g_array_unref);
  if (c->primary != NULL) {
    c->primary = NULL;
    g_signal_emit (self, signals[SPICE_DISPLAY_PRIMARY_DESTROY], 0);
  }
  display_streams_clear (SPICE_CHANNEL (self));
  g_hash_table_unref (c->surfaces);
  g_clear_pointer (&c->palettes, display_cache_free);
  G_OBJECT_CLASS (spice_display_channel_parent_class)->finalize (object);
}

static void
spice_display_channel_up (SpiceChannel *channel)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  SpiceSession *s = spice_channel_get_session (channel);
  gint cache_size = 0, glz_window_size = 0, preferred_compression = 0;
  SpiceMsgcDisplayInit init;
  SpiceMsgOut *out;

  if (spice_channel_has_orva_extension (channel))
    c->report_mutable = spice_channel_test_capability (channel, ORVA_DISPLAY_CAP_STREAM_REPORT_MUTABLE);
  else
    /* a server without the Orva extension sends the published drawing header */
    channel->priv->parser = spice_get_standard_display_parser ();
  g_object_get (s, "cache-size", &cache_size, "glz-window-size", &glz_window_size, "preferred-compression",
                &preferred_compression, NULL);
  CHANNEL_DEBUG (channel, "%s: cache_size %d, glz_window_size %d (bytes)", __FUNCTION__, cache_size,
                 glz_window_size);
  /* the session's image cache holds no more than the display channels
   * tell the server it holds */
  if (cache_size > 0)
    display_cache_set_bound (c->images, "image", c->images->cost, spice_session_image_cache_bytes (cache_size));
  init.pixmap_cache_id = 1;
  init.pixmap_cache_size = (gint64) cache_size / 4;
  init.glz_dictionary_id = 1;
  init.glz_dictionary_window_size = glz_window_size / 4;
  out = spice_msg_out_new (channel, SPICE_MSGC_DISPLAY_INIT, SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_display_init (out->marshaller, &init);
  spice_msg_out_send_internal (out);

  g_coroutine_object_notify (G_OBJECT (channel), "monitors");
  if (preferred_compression != SPICE_IMAGE_COMPRESSION_INVALID)
    spice_display_channel_change_preferred_compression (channel, preferred_compression);
}

static void
spice_display_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  GHashTableIter iter;
  gpointer value;

  display_streams_clear (channel);
  g_hash_table_iter_init (&iter, c->surfaces);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    DisplaySurface *surface = value;
    if (surface == c->primary) {
      CHANNEL_DEBUG (channel, "keeping existing primary surface, migration or reset");
      continue;
    }
    g_hash_table_iter_remove (&iter);
  }
  SPICE_CHANNEL_CLASS (spice_display_channel_parent_class)->channel_reset (channel, migrating);
}

/* ------------------------------------------------------------------ */
/* surfaces */

static gboolean
mark_false_cb (gpointer data)
{
  SpiceDisplayChannel *channel = data;

  channel->priv->mark = FALSE;
  g_signal_emit (channel, signals[SPICE_DISPLAY_MARK], 0, FALSE);
  channel->priv->mark_false_event_id = 0;
  return G_SOURCE_REMOVE;
}

static void
cancel_mark_false (SpiceDisplayChannelPrivate *c)
{
  if (c->mark_false_event_id != 0) {
    g_source_remove (c->mark_false_event_id);
    c->mark_false_event_id = 0;
  }
}

/* Takes `surface`; FALSE when it was dropped (kept old primary or refused). */
static gboolean
create_canvas (SpiceChannel *channel, DisplaySurface *surface)
{
  SpiceDisplayChannel *display = SPICE_DISPLAY_CHANNEL (channel);
  SpiceDisplayChannelPrivate *c = display->priv;
  SpiceSession *session = spice_channel_get_session (channel);
  CanvasRefusals *refusals = session != NULL ? spice_session_get_canvas_refusals (session) : NULL;
  DisplayCanvasServices services = { &c->image_cache, &c->palette_cache, &c->image_surfaces, refusals };
  guint64 stride64 = (guint64) surface->width * 4, size64;

  if (surface->width == 0 || surface->height == 0 || surface->width > DISPLAY_MAX_SURFACE_SIDE ||
      surface->height > DISPLAY_MAX_SURFACE_SIDE ||
      (size64 = stride64 * surface->height) > DISPLAY_MAX_SURFACE_BYTES) {
    g_warning ("%s: surface %u of %ux%u refused", SPICE_CHANNEL (channel)->priv->name, surface->surface_id,
               surface->width, surface->height);
    display_surface_free (surface);
    return FALSE;
  }
  surface->stride = (guint32) stride64;
  surface->size = (guint32) size64;

  if (surface->primary && c->primary != NULL) {
    if (c->primary->width == surface->width && c->primary->height == surface->height) {
      CHANNEL_DEBUG (channel, "Reusing existing primary surface");
      display_surface_free (surface);
      return FALSE;
    }
    g_coroutine_signal_emit (channel, signals[SPICE_DISPLAY_PRIMARY_DESTROY], 0);
    display_streams_drop_surface (channel, c->primary);
    g_hash_table_remove (c->surfaces, GUINT_TO_POINTER (c->primary->surface_id));
    c->primary = NULL;
  }
  if (surface->primary)
    CHANNEL_DEBUG (channel, "Create primary canvas");

  {
    DisplaySurface *old = g_hash_table_lookup (c->surfaces, GUINT_TO_POINTER (surface->surface_id));
    if (!display_surface_charge (channel, surface, old)) {
      /* the server meant the old surface of this id to go: draws for the id
       * find nothing now, and are ignored */
      if (old != NULL)
        display_surface_drop (channel, old);
      display_surface_free (surface);
      return FALSE;
    }
  }
  surface->data = canvas_buffer_alloc (surface->size, TRUE);
  if (surface->data == NULL || c->glz_window == NULL) {
    g_warning ("%s: no memory for surface %u", SPICE_CHANNEL (channel)->priv->name, surface->surface_id);
    display_surface_free (surface);
    return FALSE;
  }
  if (refusals != NULL)
    surface->refusals = g_rc_box_acquire (refusals);
  surface->glz_decoder = glz_decoder_new (c->glz_window);
  surface->zlib_decoder = zlib_decoder_new ();
  surface->jpeg_decoder = jpeg_decoder_new ();
  surface->canvas = display_canvas_new (surface->width, surface->height, surface->format, surface->data,
                                        (gint) surface->stride, &services, surface->glz_decoder,
                                        surface->jpeg_decoder, surface->zlib_decoder);
  if (surface->canvas == NULL) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "surface->canvas != NULL");
    display_surface_free (surface);
    return FALSE;
  }

  /* a surface id the server reuses replaces the old surface, and ends the
   * streams that drew on it */
  {
    DisplaySurface *old = g_hash_table_lookup (c->surfaces, GUINT_TO_POINTER (surface->surface_id));
    if (old != NULL)
      display_streams_drop_surface (channel, old);
    if (old != NULL && old == c->primary) {
      g_coroutine_signal_emit (channel, signals[SPICE_DISPLAY_PRIMARY_DESTROY], 0);
      c->primary = NULL;
    }
  }
  g_hash_table_replace (c->surfaces, GUINT_TO_POINTER (surface->surface_id), surface);

  if (surface->primary) {
    if (c->primary != NULL)
      g_warning ("c->primary == NULL");
    c->primary = surface;
    g_coroutine_signal_emit (channel, signals[SPICE_DISPLAY_PRIMARY_CREATE], 0, (gint) surface->format,
                             (gint) surface->width, (gint) surface->height, (gint) surface->stride, -1,
                             surface->data);
    if (!spice_channel_test_capability (channel, SPICE_DISPLAY_CAP_MONITORS_CONFIG)) {
      SpiceDisplayMonitorConfig *config;
      g_array_set_size (c->monitors, 1);
      config = &g_array_index (c->monitors, SpiceDisplayMonitorConfig, 0);
      config->x = 0;
      config->y = 0;
      config->width = surface->width;
      config->height = surface->height;
      g_coroutine_object_notify (G_OBJECT (channel), "monitors");
    }
  }
  return TRUE;
}

static void
display_handle_mode (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  SpiceMsgDisplayMode *mode = spice_msg_in_parsed (in);
  DisplaySurface *surface = g_new0 (DisplaySurface, 1);

  if (c->mark)
    g_warning ("c->mark == FALSE");
  surface->surface_id = 0;
  surface->primary = TRUE;
  surface->format = mode->bits == 32 ? 32 : 16;
  surface->width = mode->x_res;
  surface->height = mode->y_res;
  create_canvas (channel, surface);
}

static void
display_handle_surface_create (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  SpiceMsgSurfaceCreate *create = spice_msg_in_parsed (in);
  DisplaySurface *surface = g_new0 (DisplaySurface, 1);

  surface->surface_id = create->surface_id;
  surface->width = create->width;
  surface->height = create->height;
  surface->format = create->format;
  surface->primary = (create->flags & SPICE_SURFACE_FLAGS_PRIMARY) != 0;
  surface->streaming_mode = (create->flags & SPICE_SURFACE_FLAGS_STREAMING_MODE) != 0;
  if (surface->primary)
    CHANNEL_DEBUG (channel, "surface flags: %x", create->flags);
  create_canvas (channel, surface);
  if (create->flags & SPICE_SURFACE_FLAGS_PRIMARY)
    cancel_mark_false (c);
}

static void
display_handle_surface_destroy (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannel *display = SPICE_DISPLAY_CHANNEL (channel);
  SpiceDisplayChannelPrivate *c = display->priv;
  SpiceMsgSurfaceDestroy *destroy = spice_msg_in_parsed (in);
  DisplaySurface *surface;

  g_return_if_fail (destroy != NULL);
  surface = display_find_surface (display, destroy->surface_id);
  if (surface == NULL)
    return;
  /* a stream keeps a pointer to its surface: streams on it end with it */
  display_streams_drop_surface (channel, surface);
  if (surface == c->primary) {
    CHANNEL_DEBUG (channel, "%s: primary surface %u", __FUNCTION__, surface->surface_id);
    if (spice_channel_get_channel_id (channel) != 0 && c->mark_false_event_id == 0)
      c->mark_false_event_id = g_timeout_add_seconds (1, mark_false_cb, display);
    c->primary = NULL;
    g_coroutine_signal_emit (channel, signals[SPICE_DISPLAY_PRIMARY_DESTROY], 0);
  }
  g_hash_table_remove (c->surfaces, GUINT_TO_POINTER (surface->surface_id));
}

static void
display_handle_mark (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  (void) in;
  CHANNEL_DEBUG (channel, "%s", __FUNCTION__);
  g_return_if_fail (c->primary != NULL);
  c->mark = TRUE;
  g_coroutine_signal_emit (channel, signals[SPICE_DISPLAY_MARK], 0, TRUE);
}

static void
display_handle_reset (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  (void) in;
  CHANNEL_DEBUG (channel, "%s", __FUNCTION__);
  if (c->primary != NULL)
    display_canvas_clear (c->primary->canvas);
  display_cache_clear (c->palettes);
  c->mark = FALSE;
  g_coroutine_signal_emit (channel, signals[SPICE_DISPLAY_MARK], 0, FALSE);
}

/* ------------------------------------------------------------------ */
/* invalidations */

static void
display_handle_inv_list (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  SpiceResourceList *list = spice_msg_in_parsed (in);

  for (guint i = 0; i < list->count; i++) {
    switch (list->resources[i].type) {
    case SPICE_RES_TYPE_PIXMAP:
      if (!display_cache_unref (c->images, list->resources[i].id))
        SPICE_DEBUG ("fail to remove image %" G_GUINT64_FORMAT, list->resources[i].id);
      break;
    default:
      g_critical ("should not be reached");
      return;
    }
  }
}

static void
display_handle_inv_pixmap_all (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  GCoroutine *self = g_coroutine_self ();

  /* only the channel's coroutine can wait for the other channels; a replay
   * of recorded messages has none to wait for */
  if (self == &channel->priv->coroutine && !coroutine_is_main (&self->coroutine))
    spice_channel_handle_wait_for_channels (channel, in);
  display_cache_clear (c->images);
}

static void
display_handle_inv_palette (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  SpiceMsgDisplayInvalOne *op = spice_msg_in_parsed (in);

  display_cache_unref (c->palettes, op->id);
}

static void
display_handle_inv_palette_all (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  (void) in;
  display_cache_clear (c->palettes);
}

/* ------------------------------------------------------------------ */
/* drawing */

static void
display_base_box (const SpiceMsgDisplayBase *base, SpiceRect *box)
{
  if (base->flags & ORVA_DISPLAY_BASE_FLAG_COMPACT) {
    box->left = (gint16) base->compact.box.left;
    box->top = (gint16) base->compact.box.top;
    box->right = base->compact.box.right;
    box->bottom = base->compact.box.bottom;
  } else {
    *box = base->box;
  }
}

static void
display_draw (SpiceChannel *channel, SpiceMsgIn *in, SpiceMsgDisplayBase *base, void *body)
{
  SpiceDisplayChannel *display = SPICE_DISPLAY_CHANNEL (channel);
  guint16 type = (guint16) spice_msg_in_type (in);
  DisplaySurface *surface = display_find_surface (display, base->surface_id);
  SpiceRect box;

  if (surface == NULL) {
    /* a surface never made, refused or gone: a server may go on drawing on
     * it without end, said the 1st, 2nd, 4th... time */
    guint n = ++display->priv->missing_surface_draws;
    if (n != 0 && (n & (n - 1)) == 0)
      g_warning ("%s: drawing command %u for surface %u, which the channel does not have, ignored (%u so far)",
                 SPICE_CHANNEL (channel)->priv->name, type, base->surface_id, n);
    return;
  }
  display_base_box (base, &box);
  if (!display_canvas_draw (surface->canvas, type, &box, &base->clip, body))
    SPICE_DEBUG ("%s: drawing command %u on surface %u refused", SPICE_CHANNEL (channel)->priv->name, type,
                 base->surface_id);
  if (surface->primary)
    display_emit_invalidate (channel, TRUE, box.left, box.top, (gint) ((gint64) box.right - box.left),
                             (gint) ((gint64) box.bottom - box.top));
  if (type != SPICE_MSG_DISPLAY_COPY_BITS &&
      (base->flags & (ORVA_DISPLAY_BASE_FLAG_COMPACT | ORVA_DISPLAY_BASE_FLAG_LATENCY_TRACE)) ==
          (ORVA_DISPLAY_BASE_FLAG_COMPACT | ORVA_DISPLAY_BASE_FLAG_LATENCY_TRACE))
    display_send_latency_answer (channel, base->compact.trace, ORVA_MSGC_DISPLAY_DRAW_REPORT_MUTABLE,
                                 base->surface_id);
}

#define DRAW(name, Type)                                             \
  static void display_handle_draw_##name (SpiceChannel *channel, SpiceMsgIn *in) \
  {                                                                  \
    Type *op = spice_msg_in_parsed (in);                             \
    display_draw (channel, in, &op->base, &op->data);                \
  }
DRAW (fill, SpiceMsgDisplayDrawFill)
DRAW (opaque, SpiceMsgDisplayDrawOpaque)
DRAW (copy, SpiceMsgDisplayDrawCopy)
DRAW (blend, SpiceMsgDisplayDrawBlend)
DRAW (blackness, SpiceMsgDisplayDrawBlackness)
DRAW (whiteness, SpiceMsgDisplayDrawWhiteness)
DRAW (invers, SpiceMsgDisplayDrawInvers)
DRAW (rop3, SpiceMsgDisplayDrawRop3)
DRAW (stroke, SpiceMsgDisplayDrawStroke)
DRAW (text, SpiceMsgDisplayDrawText)
DRAW (transparent, SpiceMsgDisplayDrawTransparent)
DRAW (alpha_blend, SpiceMsgDisplayDrawAlphaBlend)
DRAW (composite, SpiceMsgDisplayDrawComposite)
#undef DRAW

static void
display_handle_copy_bits (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgDisplayCopyBits *op = spice_msg_in_parsed (in);
  display_draw (channel, in, &op->base, &op->src_pos);
}

/* ------------------------------------------------------------------ */
/* monitors and GL */

static void
display_handle_monitors_config (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  SpiceMsgDisplayMonitorsConfig *config = spice_msg_in_parsed (in);
  guint count;

  g_return_if_fail (config != NULL);
  if (config->count == 0) {
    CHANNEL_DEBUG (channel, "received empty monitor config");
    return;
  }
  CHANNEL_DEBUG (channel, "received new monitors config from guest: n: %d/%d", config->count,
                 config->max_allowed);
  c->monitors_max = config->max_allowed;
  if (c->monitors_max == 0 || c->monitors_max > MONITORS_MAX_LIMIT) {
    g_warning ("MonitorConfig max_allowed is not within permitted range, clamping");
    c->monitors_max = CLAMP (c->monitors_max, 1, MONITORS_MAX_LIMIT);
  }
  count = config->count;
  if (count > c->monitors_max) {
    g_warning ("MonitorConfig count is not within permitted range, clamping");
    count = c->monitors_max;
  }
  g_array_set_size (c->monitors, count);
  for (guint i = 0; i < count; i++) {
    SpiceDisplayMonitorConfig *mc = &g_array_index (c->monitors, SpiceDisplayMonitorConfig, i);
    const SpiceHead *head = &config->heads[i];
    mc->id = head->monitor_id;
    mc->surface_id = head->surface_id;
    mc->x = head->x;
    mc->y = head->y;
    mc->width = head->width;
    mc->height = head->height;
    CHANNEL_DEBUG (channel, "monitor id: %u, surface id: %u, +%u+%u-%ux%u", mc->id, mc->surface_id, mc->x,
                   mc->y, mc->width, mc->height);
  }
  g_coroutine_object_notify (G_OBJECT (channel), "monitors");
}

static void
display_handle_gl_draw (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgDisplayGlDraw *draw = spice_msg_in_parsed (in);

  CHANNEL_DEBUG (channel, "gl draw %ux%u+%u+%u", draw->w, draw->h, draw->x, draw->y);
  g_coroutine_signal_emit (channel, signals[SPICE_DISPLAY_GL_DRAW], 0, draw->x, draw->y, draw->w, draw->h);
}

/* ------------------------------------------------------------------ */
/* class */

G_GNUC_INTERNAL void
display_channel_set_recorder (SpiceDisplayChannel *channel, DisplayMessageRecorder recorder, gpointer data)
{
  channel->priv->recorder = recorder;
  channel->priv->recorder_data = data;
}

static void
spice_display_channel_handle_msg (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  if (c->recorder != NULL)
    c->recorder ((guint16) spice_msg_in_type (in), in->data, in->dpos, c->recorder_data);
  SPICE_CHANNEL_CLASS (spice_display_channel_parent_class)->handle_msg (channel, in);
}

static void
spice_display_channel_class_init (SpiceDisplayChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);
  const GParamFlags ro = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS;
  static spice_msg_handler handlers[SPICE_MSG_DISPLAY_GL_DRAW + 1];

  gobject_class->set_property = spice_display_channel_set_property;
  gobject_class->get_property = spice_display_channel_get_property;
  gobject_class->dispose = spice_display_channel_dispose;
  gobject_class->finalize = spice_display_channel_finalize;
  gobject_class->constructed = spice_display_channel_constructed;
  channel_class->handle_msg = spice_display_channel_handle_msg;
  channel_class->channel_up = spice_display_channel_up;
  channel_class->channel_reset = spice_display_channel_reset;

  g_object_class_install_property (gobject_class, PROP_WIDTH,
      g_param_spec_uint ("width", "Display width", "The primary surface width", 0, G_MAXUINT, 0, ro));
  g_object_class_install_property (gobject_class, PROP_HEIGHT,
      g_param_spec_uint ("height", "Display height", "The primary surface height", 0, G_MAXUINT, 0, ro));
  g_object_class_install_property (gobject_class, PROP_MONITORS,
      g_param_spec_boxed ("monitors", "Display monitors", "The monitors configuration", G_TYPE_ARRAY, ro));
  g_object_class_install_property (gobject_class, PROP_MONITORS_MAX,
      g_param_spec_uint ("monitors-max", "Max display monitors", "The current maximum number of monitors", 1,
                         MONITORS_MAX_LIMIT, 1, ro));
  g_object_class_install_property (gobject_class, PROP_GL_SCANOUT,
      g_param_spec_boxed ("gl-scanout", "GL scanout", "GL scanout", SPICE_TYPE_GL_SCANOUT, ro));

  signals[SPICE_DISPLAY_PRIMARY_CREATE] =
      g_signal_new ("display-primary-create", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceDisplayChannelClass, display_primary_create), NULL, NULL, NULL,
                    G_TYPE_NONE, 6, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_POINTER);
  signals[SPICE_DISPLAY_PRIMARY_DESTROY] =
      g_signal_new ("display-primary-destroy", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceDisplayChannelClass, display_primary_destroy), NULL, NULL, NULL,
                    G_TYPE_NONE, 0);
  signals[SPICE_DISPLAY_INVALIDATE] =
      g_signal_new ("display-invalidate", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceDisplayChannelClass, display_invalidate), NULL, NULL, NULL,
                    G_TYPE_NONE, 4, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT);
  signals[SPICE_DISPLAY_MARK] =
      g_signal_new ("display-mark", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceDisplayChannelClass, display_mark), NULL, NULL, NULL, G_TYPE_NONE, 1,
                    G_TYPE_INT);
  signals[SPICE_DISPLAY_GL_DRAW] =
      g_signal_new ("gl-draw", G_OBJECT_CLASS_TYPE (gobject_class), 0, 0, NULL, NULL, NULL, G_TYPE_NONE, 4,
                    G_TYPE_UINT, G_TYPE_UINT, G_TYPE_UINT, G_TYPE_UINT);
  signals[SPICE_DISPLAY_STREAMING_MODE] =
      g_signal_new ("streaming-mode", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_DEPRECATED, 0, NULL, NULL,
                    NULL, G_TYPE_POINTER, 1, G_TYPE_BOOLEAN);
  signals[SPICE_DISPLAY_OVERLAY] =
      g_signal_new ("gst-video-overlay", G_OBJECT_CLASS_TYPE (gobject_class), 0, 0, NULL, NULL, NULL,
                    G_TYPE_BOOLEAN, 1, G_TYPE_OBJECT);

  handlers[SPICE_MSG_DISPLAY_MODE] = display_handle_mode;
  handlers[SPICE_MSG_DISPLAY_MARK] = display_handle_mark;
  handlers[SPICE_MSG_DISPLAY_RESET] = display_handle_reset;
  handlers[SPICE_MSG_DISPLAY_COPY_BITS] = display_handle_copy_bits;
  handlers[SPICE_MSG_DISPLAY_INVAL_LIST] = display_handle_inv_list;
  handlers[SPICE_MSG_DISPLAY_INVAL_ALL_PIXMAPS] = display_handle_inv_pixmap_all;
  handlers[SPICE_MSG_DISPLAY_INVAL_PALETTE] = display_handle_inv_palette;
  handlers[SPICE_MSG_DISPLAY_INVAL_ALL_PALETTES] = display_handle_inv_palette_all;
  handlers[SPICE_MSG_DISPLAY_STREAM_CREATE] = display_handle_stream_create;
  handlers[SPICE_MSG_DISPLAY_STREAM_DATA] = display_handle_stream_data;
  handlers[SPICE_MSG_DISPLAY_STREAM_CLIP] = display_handle_stream_clip;
  handlers[SPICE_MSG_DISPLAY_STREAM_DESTROY] = display_handle_stream_destroy;
  handlers[SPICE_MSG_DISPLAY_STREAM_DESTROY_ALL] = display_handle_stream_destroy_all;
  handlers[SPICE_MSG_DISPLAY_DRAW_FILL] = display_handle_draw_fill;
  handlers[SPICE_MSG_DISPLAY_DRAW_OPAQUE] = display_handle_draw_opaque;
  handlers[SPICE_MSG_DISPLAY_DRAW_COPY] = display_handle_draw_copy;
  handlers[SPICE_MSG_DISPLAY_DRAW_BLEND] = display_handle_draw_blend;
  handlers[SPICE_MSG_DISPLAY_DRAW_BLACKNESS] = display_handle_draw_blackness;
  handlers[SPICE_MSG_DISPLAY_DRAW_WHITENESS] = display_handle_draw_whiteness;
  handlers[SPICE_MSG_DISPLAY_DRAW_INVERS] = display_handle_draw_invers;
  handlers[SPICE_MSG_DISPLAY_DRAW_ROP3] = display_handle_draw_rop3;
  handlers[SPICE_MSG_DISPLAY_DRAW_STROKE] = display_handle_draw_stroke;
  handlers[SPICE_MSG_DISPLAY_DRAW_TEXT] = display_handle_draw_text;
  handlers[SPICE_MSG_DISPLAY_DRAW_TRANSPARENT] = display_handle_draw_transparent;
  handlers[SPICE_MSG_DISPLAY_DRAW_ALPHA_BLEND] = display_handle_draw_alpha_blend;
  handlers[SPICE_MSG_DISPLAY_SURFACE_CREATE] = display_handle_surface_create;
  handlers[SPICE_MSG_DISPLAY_SURFACE_DESTROY] = display_handle_surface_destroy;
  handlers[SPICE_MSG_DISPLAY_STREAM_DATA_SIZED] = display_handle_stream_data;
  handlers[SPICE_MSG_DISPLAY_MONITORS_CONFIG] = display_handle_monitors_config;
  handlers[SPICE_MSG_DISPLAY_DRAW_COMPOSITE] = display_handle_draw_composite;
  handlers[SPICE_MSG_DISPLAY_STREAM_ACTIVATE_REPORT] = display_handle_stream_activate_report;
  handlers[SPICE_MSG_DISPLAY_GL_DRAW] = display_handle_gl_draw;
  spice_channel_set_handlers (channel_class, handlers, G_N_ELEMENTS (handlers));
}

/* ------------------------------------------------------------------ */
/* public functions */

#define DISPLAY_CHECK(ch, name, ret)                                              \
  do {                                                                            \
    if (!SPICE_IS_DISPLAY_CHANNEL (ch)) {                                         \
      g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "SPICE_IS_DISPLAY_CHANNEL(" name ")"); \
      return ret;                                                                 \
    }                                                                             \
  } while (0)

gboolean
spice_display_channel_get_primary (SpiceChannel *channel, guint32 surface_id, SpiceDisplayPrimary *primary)
{
  SpiceDisplayChannel *display;
  DisplaySurface *surface;

  DISPLAY_CHECK (channel, "channel", FALSE);
  g_return_val_if_fail (primary != NULL, FALSE);
  display = SPICE_DISPLAY_CHANNEL (channel);
  surface = display_find_surface (display, surface_id);
  if (surface == NULL)
    return FALSE;
  g_return_val_if_fail (surface->primary, FALSE);
  primary->format = (gint) surface->format;
  primary->width = (gint) surface->width;
  primary->height = (gint) surface->height;
  primary->stride = (gint) surface->stride;
  primary->shmid = -1;
  primary->data = surface->data;
  primary->marked = display->priv->mark;
  return TRUE;
}

gboolean
spice_display_get_primary (SpiceChannel *channel, guint32 surface_id, SpiceDisplayPrimary *primary)
{
  return spice_display_channel_get_primary (channel, surface_id, primary);
}

void
spice_display_channel_change_preferred_compression (SpiceChannel *channel, gint compression)
{
  SpiceMsgcDisplayPreferredCompression pref;
  SpiceMsgOut *out;

  DISPLAY_CHECK (channel, "channel", );
  g_return_if_fail (compression > SPICE_IMAGE_COMPRESSION_INVALID &&
                    compression < SPICE_IMAGE_COMPRESSION_ENUM_END);
  if (!spice_channel_test_capability (channel, SPICE_DISPLAY_CAP_PREF_COMPRESSION)) {
    CHANNEL_DEBUG (channel, "does not have capability to change the preferred compression");
    return;
  }
  CHANNEL_DEBUG (channel, "changing preferred compression to %d", compression);
  pref.image_compression = (guint8) compression;
  out = spice_msg_out_new (channel, SPICE_MSGC_DISPLAY_PREFERRED_COMPRESSION, SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_display_preferred_compression (out->marshaller, &pref);
  display_send (channel, out);
}

void
spice_display_change_preferred_compression (SpiceChannel *channel, gint compression)
{
  spice_display_channel_change_preferred_compression (channel, compression);
}

G_GNUC_INTERNAL const char *
gstvideo_codec_name (int codec_type)
{
  static const char *const names[] = { NULL, "mjpeg", "vp8", "h264", "vp9", "h265" };
  if (codec_type < SPICE_VIDEO_CODEC_TYPE_MJPEG || codec_type >= SPICE_VIDEO_CODEC_TYPE_ENUM_END)
    return "unknown";
  return names[codec_type];
}

static void
send_preferred_video_codecs (SpiceChannel *channel, const gint *codecs, gsize ncodecs)
{
  SpiceMsgcDisplayPreferredVideoCodecType *msg =
      g_malloc0 (sizeof (SpiceMsgcDisplayPreferredVideoCodecType) + ncodecs);
  SpiceMsgOut *out;

  msg->num_of_codecs = (guint8) ncodecs;
  for (gsize i = 0; i < ncodecs; i++)
    msg->codecs[i] = (guint8) codecs[i];
  out = spice_msg_out_new (channel, SPICE_MSGC_DISPLAY_PREFERRED_VIDEO_CODEC_TYPE, SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_display_preferred_video_codec_type (out->marshaller, msg);
  display_send (channel, out);
  g_free (msg);
}

void
spice_display_channel_change_preferred_video_codec_type (SpiceChannel *channel, gint codec_type)
{
  DISPLAY_CHECK (channel, "channel", );
  g_return_if_fail (codec_type >= SPICE_VIDEO_CODEC_TYPE_MJPEG && codec_type < SPICE_VIDEO_CODEC_TYPE_ENUM_END);
  if (!spice_channel_test_capability (channel, SPICE_DISPLAY_CAP_PREF_VIDEO_CODEC_TYPE)) {
    CHANNEL_DEBUG (channel, "does not have capability to change the preferred video codec type");
    return;
  }
  CHANNEL_DEBUG (channel, "changing preferred video codec type to %s", gstvideo_codec_name (codec_type));
  send_preferred_video_codecs (channel, &codec_type, 1);
}

void
spice_display_change_preferred_video_codec_type (SpiceChannel *channel, gint codec_type)
{
  spice_display_channel_change_preferred_video_codec_type (channel, codec_type);
}

gboolean
spice_display_channel_change_preferred_video_codec_types (SpiceChannel *channel, const gint *codecs,
                                                          gsize ncodecs, GError **err)
{
  GString *text;

  DISPLAY_CHECK (channel, "channel", FALSE);
  g_return_val_if_fail (ncodecs != 0, FALSE);
  g_return_val_if_fail (codecs != NULL, FALSE);
  if (!spice_channel_test_capability (channel, SPICE_DISPLAY_CAP_PREF_VIDEO_CODEC_TYPE)) {
    CHANNEL_DEBUG (channel, "does not have capability to change the preferred video codec type");
    g_set_error_literal (err, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                         _("Channel does not have capability to change the preferred video codec type"));
    return FALSE;
  }
  /* one byte carries the count on the wire */
  if (ncodecs > G_MAXUINT8) {
    g_set_error (err, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, _("Invalid codec-type found (%d) ... "),
                 (int) ncodecs);
    return FALSE;
  }
  text = g_string_new ("changing preferred video codec type to: ");
  for (gsize i = 0; i < ncodecs; i++) {
    if (codecs[i] < SPICE_VIDEO_CODEC_TYPE_MJPEG || codecs[i] >= SPICE_VIDEO_CODEC_TYPE_ENUM_END) {
      g_set_error (err, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, _("Invalid codec-type found (%d) ... "),
                   codecs[i]);
      g_string_free (text, TRUE);
      return FALSE;
    }
    g_string_append_printf (text, "%s ", gstvideo_codec_name (codecs[i]));
  }
  CHANNEL_DEBUG (channel, "%s", text->str);
  g_string_free (text, TRUE);
  send_preferred_video_codecs (channel, codecs, ncodecs);
  return TRUE;
}

const SpiceGlScanout *
spice_display_channel_get_gl_scanout (SpiceDisplayChannel *channel)
{
  DISPLAY_CHECK (channel, "channel", NULL);
  return channel->priv->scanout.fd != -1 ? &channel->priv->scanout : NULL;
}

const SpiceGlScanout *
spice_display_get_gl_scanout (SpiceDisplayChannel *channel)
{
  return spice_display_channel_get_gl_scanout (channel);
}

void
spice_display_channel_gl_draw_done (SpiceDisplayChannel *display)
{
  SpiceMsgOut *out;

  DISPLAY_CHECK (display, "display", );
  out = spice_msg_out_new (SPICE_CHANNEL (display), SPICE_MSGC_DISPLAY_GL_DRAW_DONE, SPICE_MSG_MODE_STREAM);
  /* empty body */
  display_send (SPICE_CHANNEL (display), out);
}

void
spice_display_gl_draw_done (SpiceDisplayChannel *display)
{
  spice_display_channel_gl_draw_done (display);
}

void
spice_display_set_target_bitrate (SpiceDisplayChannel *display_channel, gint target_bitrate)
{
  SpiceChannel *channel = SPICE_CHANNEL (display_channel);
  OrvaMsgcDisplaySetTargetBitrate msg;
  SpiceMsgOut *out;

  DISPLAY_CHECK (display_channel, "display_channel", );
  if (!spice_channel_has_orva_extension (channel)) {
    CHANNEL_DEBUG (channel, "spice_display_set_target_bitrate ignored, because it's not a ORVA server");
    return;
  }
  msg.bitrate = (guint32) target_bitrate << 10;
  out = spice_msg_out_new (channel, ORVA_MSGC_DISPLAY_SET_TARGET_BITRATE, SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_display_set_target_bitrate (out->marshaller, &msg);
  display_send (channel, out);
}
