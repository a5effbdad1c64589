/* SpiceCursorChannel: decodes the SPICE cursor formats into 32-bit pixels,
 * keeps the cursors the server asked to remember and tells the application
 * through the "cursor" property and four signals. */
#include <string.h>

#include "channel-cursor-priv.h"

G_DEFINE_TYPE_WITH_PRIVATE (SpiceCursorChannel, spice_cursor_channel, SPICE_TYPE_CHANNEL)

enum {
  PROP_0,
  PROP_CURSOR,
};

enum {
  SPICE_CURSOR_SET,
  SPICE_CURSOR_MOVE,
  SPICE_CURSOR_HIDE,
  SPICE_CURSOR_RESET,
  SPICE_CURSOR_LAST_SIGNAL,
};

static guint signals[SPICE_CURSOR_LAST_SIGNAL];

/* ------------------------------------------------------------------ */
/* shape record */

static SpiceCursorShape *
spice_cursor_shape_copy (const SpiceCursorShape *cursor)
{
  SpiceCursorShape *copy;

  g_return_val_if_fail (cursor != NULL, NULL);
  copy = g_new (SpiceCursorShape, 1);
  *copy = *cursor;
  copy->data = g_memdup2 (cursor->data, (gsize) cursor->width * cursor->height * 4);
  return copy;
}

static void
spice_cursor_shape_free (SpiceCursorShape *cursor)
{
  g_return_if_fail (cursor != NULL);
  g_free (cursor->data);
  g_free (cursor);
}

G_DEFINE_BOXED_TYPE (SpiceCursorShape, spice_cursor_shape, spice_cursor_shape_copy, spice_cursor_shape_free)

/* ------------------------------------------------------------------ */
/* cursor images */

static guint64
cursor_bytes (gconstpointer value)
{
  const DisplayCursor *cursor = value;

  return sizeof (DisplayCursor) + (guint64) cursor->hdr.width * cursor->hdr.height * 4;
}

static DisplayCursor *
display_cursor_ref (DisplayCursor *cursor)
{
  g_return_val_if_fail (cursor != NULL, NULL);
  g_return_val_if_fail (cursor->refcount > 0, NULL);
  cursor->refcount++;
  return cursor;
}

static void
display_cursor_unref (DisplayCursor *cursor)
{
  g_return_if_fail (cursor != NULL);
  g_return_if_fail (cursor->refcount > 0);
  if (--cursor->refcount == 0)
    g_free (cursor);
}

static const char *
cursor_type_name (int type)
{
  switch (type) {
  case SPICE_CURSOR_TYPE_ALPHA: return "alpha";
  case SPICE_CURSOR_TYPE_MONO: return "mono";
  case SPICE_CURSOR_TYPE_COLOR4: return "color4";
  case SPICE_CURSOR_TYPE_COLOR16: return "color16";
  case SPICE_CURSOR_TYPE_COLOR32: return "color32";
  default: return "unknown";
  }
}

static inline gboolean
mask_bit (const guint8 *mask, guint64 i)
{
  return (mask[i / 8] >> (7 - (i % 8))) & 1;
}

static inline guint32
masked_pixel (guint32 colour, guint32 white, gboolean bit, guint row, guint col)
{
  if (bit && (colour & 0xffffff) == white)
    return ((row + col) & 1) ? 0xc0303030 : 0x30505050;
  return bit ? colour : colour | 0xff000000;
}

/* The bytes a cursor of that type and size needs; 0 for types without a
 * decoder. */
static guint64
cursor_needed_bytes (int type, guint64 w, guint64 h)
{
  guint64 mask = (w * h + 7) / 8;

  switch (type) {
  case SPICE_CURSOR_TYPE_ALPHA: return w * h * 4;
  case SPICE_CURSOR_TYPE_MONO: return 2 * ((w + 7) / 8) * h;
  case SPICE_CURSOR_TYPE_COLOR4: return ((w + 1) / 2) * h + 16 * 4 + mask;
  case SPICE_CURSOR_TYPE_COLOR16: return w * h * 2 + mask;
  case SPICE_CURSOR_TYPE_COLOR32: return w * h * 4 + mask;
  default: return 0;
  }
}

static guint32
read_le32 (const guint8 *p)
{
  return (guint32) p[0] | (guint32) p[1] << 8 | (guint32) p[2] << 16 | (guint32) p[3] << 24;
}

static DisplayCursor *
set_cursor (SpiceChannel *channel, const SpiceCursor *scursor)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;
  const SpiceCursorHeader *hdr = &scursor->header;
  DisplayCursor *cursor;
  guint w, h, n;
  guint64 needed;
  const guint8 *data = scursor->data;

  CHANNEL_DEBUG (channel, "%s: flags %x, size %u", "set_cursor", scursor->flags, scursor->data_size);
  if (scursor->flags & SPICE_CURSOR_FLAGS_NONE)
    return NULL;
  CHANNEL_DEBUG (channel, "%s: type %s(%d), %" G_GINT64_MODIFIER "x, %dx%d", "set_cursor",
                 cursor_type_name (hdr->type), hdr->type, hdr->unique, hdr->width, hdr->height);

  if (scursor->flags & SPICE_CURSOR_FLAGS_FROM_CACHE) {
    cursor = display_cache_lookup (c->cursors, hdr->unique, NULL);
    if (cursor == NULL) {
      /* never sent, or past the cache's bound: a server may ask without end */
      guint n = ++c->missing;
      if (n != 0 && (n & (n - 1)) == 0)
        g_warning ("%s: cursor %" G_GUINT64_FORMAT " is not in the cache (%u so far)",
                   SPICE_CHANNEL (channel)->priv->name, (guint64) hdr->unique, n);
      return NULL;
    }
    return display_cursor_ref (cursor);
  }
  if (scursor->data_size == 0) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "scursor->data_size != 0");
    return NULL;
  }

  w = hdr->width;
  h = hdr->height;
  if ((guint64) w * h > CURSOR_MAX_PIXELS) {
    /* a server may send them without end */
    guint refused = ++c->oversized;
    if (refused != 0 && (refused & (refused - 1)) == 0)
      g_warning ("%s: cursor of %ux%u refused: more than %u pixels (%u refused so far)",
                 SPICE_CHANNEL (channel)->priv->name, w, h, CURSOR_MAX_PIXELS, refused);
    return NULL;
  }
  needed = cursor_needed_bytes (hdr->type, w, h);
  if (needed > scursor->data_size || (needed > 0 && data == NULL)) {
    g_warning ("%s: %s cursor of %ux%u needs %" G_GUINT64_FORMAT " bytes, has %u: refused",
               SPICE_CHANNEL (channel)->priv->name, cursor_type_name (hdr->type), w, h, needed,
               scursor->data_size);
    return NULL;
  }

  cursor = g_malloc0 (sizeof (DisplayCursor) + (gsize) w * h * 4);
  cursor->hdr = *hdr;
  cursor->refcount = 1;
  if (cursor->hdr.hot_spot_x > w) {
    CHANNEL_DEBUG (channel, "hot spot X position (%d) is outside cursor area, capping to cursor width (%d)",
                   cursor->hdr.hot_spot_x, w);
    cursor->hdr.hot_spot_x = (guint16) w;
  }
  if (cursor->hdr.hot_spot_y > h) {
    CHANNEL_DEBUG (channel, "hot spot Y position (%d) is outside cursor area, capping to cursor height (%d)",
                   cursor->hdr.hot_spot_y, h);
    cursor->hdr.hot_spot_y = (guint16) h;
  }

  n = w * h;
  switch (hdr->type) {
  case SPICE_CURSOR_TYPE_ALPHA:
    for (guint i = 0; i < n; i++)
      cursor->data[i] = read_le32 (data + 4 * (gsize) i);
    break;
  case SPICE_CURSOR_TYPE_MONO:
    spice_mono_edge_highlight (w, h, data, data + ((w + 7) / 8) * h, (guint8 *) cursor->data);
    break;
  case SPICE_CURSOR_TYPE_COLOR4: {
    const guint8 *palette = data + ((w + 1) / 2) * (gsize) h;
    const guint8 *mask = palette + 16 * 4;
    for (guint i = 0; i < n; i++) {
      guint8 byte = data[i / 2];
      guint index = (i & 1) ? (byte & 0x0f) : (byte >> 4);
      cursor->data[i] = masked_pixel (read_le32 (palette + 4 * index), 0xffffff, mask_bit (mask, i), i / w, i % w);
    }
    break;
  }
  case SPICE_CURSOR_TYPE_COLOR16: {
    const guint8 *mask = data + 2 * (gsize) n;
    for (guint i = 0; i < n; i++) {
      guint32 p = (guint32) data[2 * i] | (guint32) data[2 * i + 1] << 8;
      gboolean bit = mask_bit (mask, i);
      if (bit && p == 0x7fff)
        cursor->data[i] = ((i / w + i % w) & 1) ? 0xc0303030 : 0x30505050;
      else
        cursor->data[i] = (((p & 0x1f) << 3) | ((p & 0x3e0) << 6) | ((p & 0x7c00) << 9)) | (bit ? 0 : 0xff000000);
    }
    break;
  }
  case SPICE_CURSOR_TYPE_COLOR32: {
    const guint8 *mask = data + 4 * (gsize) n;
    for (guint i = 0; i < n; i++)
      cursor->data[i] = masked_pixel (read_le32 (data + 4 * (gsize) i), 0xffffff, mask_bit (mask, i), i / w, i % w);
    break;
  }
  default:
    g_warning ("%s: unimplemented cursor type %d", SPICE_CHANNEL (channel)->priv->name, hdr->type);
    cursor->default_cursor = TRUE;
    goto cache;
  }

  /* red and blue change places */
  for (guint i = 0; i < n; i++) {
    guint32 p = cursor->data[i];
    cursor->data[i] = (p & 0xff00ff00) | ((p & 0xff) << 16) | ((p >> 16) & 0xff);
  }

cache:
  if (scursor->flags & SPICE_CURSOR_FLAGS_CACHE_ME)
    display_cache_add (c->cursors, hdr->unique, display_cursor_ref (cursor), FALSE);
  return cursor;
}

static void
emit_cursor_set (SpiceChannel *channel, DisplayCursor *cursor)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;
  gsize size = (gsize) cursor->hdr.width * cursor->hdr.height * 4;

  g_free (c->last_cursor.data);
  c->last_cursor.type = cursor->hdr.type;
  c->last_cursor.width = cursor->hdr.width;
  c->last_cursor.height = cursor->hdr.height;
  c->last_cursor.hot_spot_x = cursor->hdr.hot_spot_x;
  c->last_cursor.hot_spot_y = cursor->hdr.hot_spot_y;
  c->last_cursor.data = g_memdup2 (cursor->data, size);
  g_coroutine_object_notify (G_OBJECT (channel), "cursor");
  g_coroutine_signal_emit (channel, signals[SPICE_CURSOR_SET], 0, (gint) cursor->hdr.width,
                           (gint) cursor->hdr.height, (gint) cursor->hdr.hot_spot_x, (gint) cursor->hdr.hot_spot_y,
                           cursor->default_cursor ? NULL : cursor->data);
}

/* ------------------------------------------------------------------ */
/* handlers */

static void
cursor_handle_init (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;
  SpiceMsgCursorInit *init = spice_msg_in_parsed (in);
  DisplayCursor *cursor;

  g_return_if_fail (c->init_done == FALSE);
  display_cache_clear (c->cursors);
  cursor = set_cursor (channel, &init->cursor);
  c->init_done = TRUE;
  if (cursor == NULL) {
    g_coroutine_signal_emit (channel, signals[SPICE_CURSOR_HIDE], 0);
    return;
  }
  emit_cursor_set (channel, cursor);
  if (!init->visible)
    g_coroutine_signal_emit (channel, signals[SPICE_CURSOR_HIDE], 0);
  display_cursor_unref (cursor);
}

static void
cursor_handle_reset (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;

  (void) in;
  CHANNEL_DEBUG (channel, "%s, init_done: %d", __FUNCTION__, c->init_done);
  display_cache_clear (c->cursors);
  g_coroutine_signal_emit (channel, signals[SPICE_CURSOR_RESET], 0);
  c->init_done = FALSE;
}

static void
cursor_handle_set (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;
  SpiceMsgCursorSet *set = spice_msg_in_parsed (in);
  DisplayCursor *cursor;

  g_return_if_fail (c->init_done == TRUE);
  cursor = set_cursor (channel, &set->cursor);
  if (cursor == NULL) {
    g_coroutine_signal_emit (channel, signals[SPICE_CURSOR_HIDE], 0);
    return;
  }
  emit_cursor_set (channel, cursor);
  display_cursor_unref (cursor);
}

static void
cursor_handle_move (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;
  SpiceMsgCursorMove *move = spice_msg_in_parsed (in);

  g_return_if_fail (c->init_done == TRUE);
  g_coroutine_signal_emit (channel, signals[SPICE_CURSOR_MOVE], 0, (gint) move->position.x,
                           (gint) move->position.y);
}

static void
cursor_handle_hide (SpiceChannel *channel, SpiceMsgIn *in)
{
  (void) in;
  g_coroutine_signal_emit (channel, signals[SPICE_CURSOR_HIDE], 0);
}

static void
cursor_handle_trail (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;

  (void) in;
  g_return_if_fail (c->init_done == TRUE);
  g_warning ("%s: TODO", __FUNCTION__);
}

static void
cursor_handle_inval_one (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;
  SpiceMsgDisplayInvalOne *zap = spice_msg_in_parsed (in);

  g_return_if_fail (c->init_done == TRUE);
  display_cache_unref (c->cursors, zap->id);
}

static void
cursor_handle_inval_all (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;

  (void) in;
  display_cache_clear (c->cursors);
}

/* ------------------------------------------------------------------ */
/* object */

static void
spice_cursor_channel_init (SpiceCursorChannel *channel)
{
  SpiceCursorChannelPrivate *c = spice_cursor_channel_get_instance_private (channel);

  channel->priv = c;
  c->cursors = display_cache_new (FALSE, (GDestroyNotify) display_cursor_unref);
  display_cache_set_bound (c->cursors, "cursor", cursor_bytes, CURSOR_CACHE_BYTES);
}

static void
spice_cursor_channel_dispose (GObject *object)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (object)->priv;

  g_clear_pointer (&c->last_cursor.data, g_free);
  G_OBJECT_CLASS (spice_cursor_channel_parent_class)->dispose (object);
}

static void
spice_cursor_channel_finalize (GObject *object)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (object)->priv;

  g_clear_pointer (&c->cursors, display_cache_free);
  G_OBJECT_CLASS (spice_cursor_channel_parent_class)->finalize (object);
}

static void
spice_cursor_channel_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (object)->priv;

  switch (prop_id) {
  case PROP_CURSOR:
    g_value_set_static_boxed (value, c->last_cursor.data != NULL ? &c->last_cursor : NULL);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    break;
  }
}

static void
spice_cursor_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  SpiceCursorChannelPrivate *c = SPICE_CURSOR_CHANNEL (channel)->priv;

  display_cache_clear (c->cursors);
  c->init_done = FALSE;
  SPICE_CHANNEL_CLASS (spice_cursor_channel_parent_class)->channel_reset (channel, migrating);
}

static void
spice_cursor_channel_class_init (SpiceCursorChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);
  static spice_msg_handler handlers[SPICE_MSG_CURSOR_INVAL_ALL + 1];

  gobject_class->dispose = spice_cursor_channel_dispose;
  gobject_class->finalize = spice_cursor_channel_finalize;
  gobject_class->get_property = spice_cursor_channel_get_property;
  channel_class->channel_reset = spice_cursor_channel_reset;

  g_object_class_install_property (gobject_class, PROP_CURSOR,
      g_param_spec_boxed ("cursor", "Last cursor shape", "Last cursor shape received from the server",
                          SPICE_TYPE_CURSOR_SHAPE, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

  signals[SPICE_CURSOR_SET] =
      g_signal_new ("cursor-set", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST | G_SIGNAL_DEPRECATED,
                    G_STRUCT_OFFSET (SpiceCursorChannelClass, cursor_set), NULL, NULL, NULL, G_TYPE_NONE, 5,
                    G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_POINTER);
  signals[SPICE_CURSOR_MOVE] =
      g_signal_new ("cursor-move", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceCursorChannelClass, cursor_move), NULL, NULL, NULL, G_TYPE_NONE, 2,
                    G_TYPE_INT, G_TYPE_INT);
  signals[SPICE_CURSOR_HIDE] =
      g_signal_new ("cursor-hide", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceCursorChannelClass, cursor_hide), NULL, NULL, NULL, G_TYPE_NONE, 0);
  signals[SPICE_CURSOR_RESET] =
      g_signal_new ("cursor-reset", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceCursorChannelClass, cursor_reset), NULL, NULL, NULL, G_TYPE_NONE, 0);

  handlers[SPICE_MSG_CURSOR_INIT] = cursor_handle_init;
  handlers[SPICE_MSG_CURSOR_RESET] = cursor_handle_reset;
  handlers[SPICE_MSG_CURSOR_SET] = cursor_handle_set;
  handlers[SPICE_MSG_CURSOR_MOVE] = cursor_handle_move;
  handlers[SPICE_MSG_CURSOR_HIDE] = cursor_handle_hide;
  handlers[SPICE_MSG_CURSOR_TRAIL] = cursor_handle_trail;
  handlers[SPICE_MSG_CURSOR_INVAL_ONE] = cursor_handle_inval_one;
  handlers[SPICE_MSG_CURSOR_INVAL_ALL] = cursor_handle_inval_all;
  spice_channel_set_handlers (channel_class, handlers, G_N_ELEMENTS (handlers));
}
