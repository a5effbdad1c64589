/* Feeds arbitrary bytes to the MJPEG stream decoder as one frame, twice,
 * so that the second decode runs on the buffer the first one left. */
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

  if (codec == NULL) {
    g_log_set_writer_func (discard, NULL, NULL);
    codec = mjpeg_codec_new ();
  }
  for (int i = 0; i < 2; i++)
    if (mjpeg_codec_decode (codec, data, size, &out, &out_size, &width, &height) &&
        (guint64) width * height * 4 > out_size)
      __builtin_trap ();
  g_free (out);
  return 0;
}
