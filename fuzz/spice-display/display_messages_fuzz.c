/* Feeds arbitrary server messages to a display channel (drawing into its
 * surfaces through the software canvas) and a cursor channel.
 *
 * Input: byte 0 selects the display parser (bit 0: Orva drawing header) and
 * the capabilities the server announced (bit 1: stream reports, bit 2:
 * monitors config); then messages, each a little-endian u8 channel (even:
 * display, odd: cursor), u16 type, u16 body length and the body. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "channel-cursor.h"
#include "spice-channel-replay.h"
#include "spice-session-priv.h"

static GLogWriterOutput
discard (GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
{
  return G_LOG_WRITER_HANDLED;
}

static void
discard_legacy (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
}

static guint32
le32 (const uint8_t *p)
{
  return (guint32) p[0] | (guint32) p[1] << 8 | (guint32) p[2] << 16 | (guint32) p[3] << 24;
}

/* Large surfaces only cost time here: the size limits are tested apart. */
static gboolean
acceptable (guint16 type, const uint8_t *body, guint16 len)
{
  if (type == SPICE_MSG_DISPLAY_SURFACE_CREATE && len >= 12)
    return (guint64) le32 (body + 4) * le32 (body + 8) <= 256 * 256;
  if (type == SPICE_MSG_DISPLAY_MODE && len >= 8)
    return (guint64) le32 (body) * le32 (body + 4) <= 256 * 256;
  return TRUE;
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static gboolean quiet;
  SpiceSession *session;
  SpiceChannel *display, *cursor;
  guint32 caps;
  size_t pos = 1;

  if (!quiet) {
    g_log_set_writer_func (discard, NULL, NULL);
    g_log_set_default_handler (discard_legacy, NULL);
    quiet = TRUE;
  }
  if (size < 1)
    return 0;
  /* A fresh session for every input: what one input leaves in the session
   * and its channels (image caches, the GLZ dictionary, decoders, streams)
   * must not decide what the next one reaches. */
  session = spice_session_new ();
  display = spice_channel_new (session, SPICE_CHANNEL_DISPLAY, 0);
  cursor = spice_channel_new (session, SPICE_CHANNEL_CURSOR, 0);
  spice_channel_replay_prepare (cursor, FALSE, NULL, 0);
  caps = ((data[0] & 2) ? 1u << SPICE_DISPLAY_CAP_STREAM_REPORT : 0) |
         ((data[0] & 4) ? 1u << SPICE_DISPLAY_CAP_MONITORS_CONFIG : 0);
  spice_channel_replay_prepare (display, data[0] & 1, &caps, 1);

  while (pos + 5 <= size) {
    gboolean to_cursor = data[pos] & 1;
    guint16 type = (guint16) (data[pos + 1] | data[pos + 2] << 8);
    guint16 len = (guint16) (data[pos + 3] | data[pos + 4] << 8);
    guint8 *body;
    pos += 5;
    if (len > size - pos)
      len = (guint16) (size - pos);
    if (to_cursor || acceptable (type, data + pos, len)) {
      body = g_malloc (len ? len : 1);
      memcpy (body, data + pos, len);
      /* GStreamer pipelines are slow to build: every stream is MJPEG here */
      if (!to_cursor && type == SPICE_MSG_DISPLAY_STREAM_CREATE && len >= 10)
        body[9] = SPICE_VIDEO_CODEC_TYPE_MJPEG;
      spice_channel_replay_msg (to_cursor ? cursor : display, type, body, len);
      g_free (body);
    }
    pos += len;
  }

  g_ptr_array_unref (spice_channel_replay_take_sent (display));
  g_ptr_array_unref (spice_channel_replay_take_sent (cursor));
  spice_channel_destroy (display);
  spice_channel_destroy (cursor);
  g_object_unref (session);
  while (g_main_context_iteration (NULL, FALSE))
    ;
  return 0;
}
