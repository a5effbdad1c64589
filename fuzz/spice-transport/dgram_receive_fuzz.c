/* Feeds arbitrary datagrams to a channel's datagram receive path: framing,
 * notification check, sequence accounting, loss reports and the SPICE
 * messages they carry. Byte 0: bit 0 DTLS plaintext framing, bit 1 the
 * notification was accepted, bit 2 loss is counted. Then datagrams, each
 * preceded by its u16 length (little-endian). */
#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#include "spice-session.h"
#include "spice-channel-priv.h"
#include "orva-datagram.h"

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
  static SpiceSession *session;
  static SpiceChannel *channel;
  gboolean secure;
  OrvaDgram *d;

  if (session == NULL) {
    g_log_set_writer_func (discard, NULL, NULL);
    g_log_set_default_handler (discard_legacy, NULL);
    g_log_set_always_fatal (G_LOG_FATAL_MASK);
    session = spice_session_new ();
    channel = spice_channel_new (session, SPICE_CHANNEL_INPUTS, 0);
    channel->priv->use_mini_header = TRUE;
    channel->priv->parser = spice_get_server_channel_parser (SPICE_CHANNEL_INPUTS, NULL);
  }
  if (size < 1)
    return 0;
  d = &channel->priv->dgram;
  orva_dgram_state_init (d);
  d->rand = 0x5a;
  secure = (data[0] & 1) != 0;
  d->notified = (data[0] & 2) != 0;
  channel->priv->handover_udp2tcp = (data[0] & 4) != 0;
  d->options.fer_check = TRUE;
  d->options.tcp_return_threshold = 7.0f;
  data++;
  size--;

  while (size >= 2) {
    size_t n = (size_t) data[0] | ((size_t) data[1] << 8);
    OrvaDgramFrame frame;

    data += 2;
    size -= 2;
    if (n > size)
      n = size;
    if (orva_dgram_parse_frame (data, n, secure, &frame) == ORVA_DGRAM_FRAME_OK)
      orva_dgram_dispatch (channel, &frame);
    data += n;
    size -= n;
  }
  return 0;
}
