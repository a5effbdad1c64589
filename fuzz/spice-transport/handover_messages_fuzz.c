/* Feeds arbitrary main-channel hand-over messages (command 120, failure 121,
 * indication 122) through the main channel's parser and handlers, in a
 * session with an inputs channel they may name. Byte 0 picks the message
 * (modulo 3), byte 1 the tag the inputs channel holds; the rest is the body. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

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
  static SpiceChannel *main_channel, *inputs;
  guint8 *msg;
  size_t body;

  if (session == NULL) {
    g_log_set_writer_func (discard, NULL, NULL);
    g_log_set_default_handler (discard_legacy, NULL);
    g_log_set_always_fatal (G_LOG_FATAL_MASK);
    session = spice_session_new ();
    main_channel = spice_channel_new (session, SPICE_CHANNEL_MAIN, 0);
    inputs = spice_channel_new (session, SPICE_CHANNEL_INPUTS, 0);
    main_channel->priv->use_mini_header = TRUE;
    main_channel->priv->parser = spice_get_server_channel_parser (SPICE_CHANNEL_MAIN, NULL);
    /* the handlers run only on a ready channel (it has no connection: what
     * it would send is dropped) */
    main_channel->priv->state = SPICE_CHANNEL_STATE_READY;
  }
  if (size < 2)
    return 0;
  inputs->priv->dgram.rand = data[1];
  body = size - 2;
  msg = g_malloc (6 + body);
  msg[0] = (guint8) (120 + data[0] % 3);
  msg[1] = 0;
  msg[2] = (guint8) (body & 0xff);
  msg[3] = (guint8) ((body >> 8) & 0xff);
  msg[4] = (guint8) ((body >> 16) & 0xff);
  msg[5] = (guint8) ((body >> 24) & 0xff);
  memcpy (msg + 6, data + 2, body);
  spice_channel_recv_dgram_msg (main_channel, msg, 6 + body);
  g_free (msg);
  /* as the main channel's coroutine would */
  spice_channel_handle_dgram_msgs (main_channel);
  /* whatever the message did, the channel ends on TCP */
  orva_datagram_teardown (inputs);
  if (inputs->priv->dgram.suspend_id != 0) {
    g_source_remove (inputs->priv->dgram.suspend_id);
    inputs->priv->dgram.suspend_id = 0;
  }
  inputs->priv->dgram.rejected = FALSE;
  return 0;
}
