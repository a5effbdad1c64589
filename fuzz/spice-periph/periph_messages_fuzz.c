/* Feeds arbitrary server messages to the inputs, playback, record and port
 * channels' parsers and handlers. Byte 0 chooses the channel; then each
 * message is [u8 type offset][u16 size][body], the type being 101 plus the
 * offset modulo the channel's range (port: 101, 201 or 202). */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "spice-channel-priv.h"
#include "channel-inputs.h"
#include "channel-playback.h"
#include "channel-record.h"
#include "channel-port.h"

static GLogWriterOutput
discard (GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
{
  return G_LOG_WRITER_HANDLED;
}

static void
discard_legacy (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
}

static void
on_data (SpiceChannel *channel, gpointer pcm, gint size, gpointer user)
{
  /* touch every byte the channel hands out */
  volatile guint8 sum = 0;
  for (gint i = 0; i < size; i++)
    sum += ((const guint8 *) pcm)[i];
  (void) sum;
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static int initialised;
  static const struct { int type; int ntypes; } kinds[] = {
    { SPICE_CHANNEL_PLAYBACK, 9 }, /* 101..109 */
    { SPICE_CHANNEL_RECORD, 5 },   /* 101..105 */
    { SPICE_CHANNEL_INPUTS, 2 },   /* 101..102; acknowledgements need a link */
    { SPICE_CHANNEL_PORT, 3 },     /* 101, 201, 202 */
  };
  SpiceChannel *channel;
  GType gtype;
  int kind;

  if (!initialised) {
    g_log_set_writer_func (discard, NULL, NULL);
    g_log_set_default_handler (discard_legacy, NULL);
    g_log_set_always_fatal (G_LOG_FATAL_MASK);
    initialised = 1;
  }
  if (size < 1)
    return 0;
  kind = data[0] % 4;
  data++;
  size--;
  gtype = kind == 0 ? SPICE_TYPE_PLAYBACK_CHANNEL
        : kind == 1 ? SPICE_TYPE_RECORD_CHANNEL
        : kind == 2 ? SPICE_TYPE_INPUTS_CHANNEL
                    : SPICE_TYPE_PORT_CHANNEL;
  channel = g_object_new (gtype, "channel-type", kinds[kind].type, "channel-id", 0, NULL);
  channel->priv->parser = spice_get_server_channel_parser (kinds[kind].type, NULL);
  channel->priv->use_mini_header = TRUE;
  channel->priv->orva_extension = TRUE;
  if (kind == 0)
    g_signal_connect (channel, "playback-data", G_CALLBACK (on_data), NULL);

  while (size >= 3) {
    guint16 type = 101 + data[0] % kinds[kind].ntypes;
    if (kind == 3 && type > 101)
      type += 99; /* 201, 202 */
    guint16 body = (guint16) (data[1] | data[2] << 8);
    guint8 *msg;
    guint32 wire_size;
    data += 3;
    size -= 3;
    if (body > size)
      body = (guint16) size;
    msg = g_malloc (SPICE_MINI_HEADER_SIZE + body);
    wire_size = GUINT32_TO_LE (body);
    msg[0] = type & 0xff;
    msg[1] = type >> 8;
    memcpy (msg + 2, &wire_size, 4);
    memcpy (msg + SPICE_MINI_HEADER_SIZE, data, body);
    spice_channel_recv_dgram_msg (channel, msg, SPICE_MINI_HEADER_SIZE + body);
    g_free (msg);
    data += body;
    size -= body;
  }
  g_object_unref (channel);
  return 0;
}
