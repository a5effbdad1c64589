/* Feeds arbitrary bytes to the main channel's agent stream reassembly and
 * dispatch, split into pieces the way SPICE messages would carry them.
 * Byte 0 chooses the piece size (1..256), the rest is the stream. */
#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#include "channel-main.h"
#include "channel-main-priv.h"

static GLogWriterOutput
discard (GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
{
  return G_LOG_WRITER_HANDLED;
}

static void
discard_legacy (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static int initialised;
  SpiceMainChannel *channel;
  size_t piece;

  if (!initialised) {
    g_log_set_writer_func (discard, NULL, NULL);
    g_log_set_default_handler (discard_legacy, NULL);
    g_log_set_always_fatal (G_LOG_FATAL_MASK);
    initialised = 1;
  }
  if (size < 1)
    return 0;
  piece = (size_t) data[0] + 1;
  data++;
  size--;

  channel = g_object_new (SPICE_TYPE_MAIN_CHANNEL, "channel-type", 1, "channel-id", 0, NULL);
  while (size > 0) {
    size_t n = size < piece ? size : piece;
    if (!spice_main_channel_agent_feed (channel, data, n))
      break;
    data += n;
    size -= n;
  }
  g_object_unref (channel);
  return 0;
}
