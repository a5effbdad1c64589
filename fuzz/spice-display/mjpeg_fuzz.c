/* Feeds arbitrary bytes to the MJPEG stream decoder as one frame, twice,
 * so that the second decode runs on the buffer the first one left, held to
 * the largest size a stream's frames can have (its surface's). A frame that
 * decoded is then offered again one row taller than allowed: it must be
 * refused without touching the buffer. */
#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#include "channel-display-priv.h"

static GLogWriterOutput
discard (GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
{
  return G_LOG_WRITER_HANDLED;
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static MJpegCodec *codec;
  guint8 *out = NULL;
  guint32 out_size = 0, width = 0, height = 0;
  MJpegFrameResult result = MJPEG_FRAME_BROKEN;

  if (codec == NULL) {
    g_log_set_writer_func (discard, NULL, NULL);
    codec = mjpeg_codec_new ();
  }
  for (int i = 0; i < 2; i++) {
    result = mjpeg_codec_decode (codec, data, size, DISPLAY_MAX_SURFACE_SIDE, DISPLAY_MAX_SURFACE_SIDE, &out,
                                 &out_size, &width, &height);
    if (result == MJPEG_FRAME_DECODED && (guint64) width * height * 4 > out_size)
      __builtin_trap ();
    if (result == MJPEG_FRAME_TOO_LARGE && width <= DISPLAY_MAX_SURFACE_SIDE && height <= DISPLAY_MAX_SURFACE_SIDE)
      __builtin_trap ();
  }
  if (result == MJPEG_FRAME_DECODED) {
    guint8 *kept = out;
    guint32 kept_size = out_size, w = width, h = height;
    if (mjpeg_codec_decode (codec, data, size, w, h - 1, &out, &out_size, &width, &height) != MJPEG_FRAME_TOO_LARGE ||
        out != kept || out_size != kept_size || width != w || height != h)
      __builtin_trap ();
  }
  g_free (out);
  return 0;
}
