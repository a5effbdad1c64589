/* Server messages handed to a channel without a connection: the replay of
 * a recorded session, and the message tests and fuzzing of the channels. */
#include "spice-channel-replay.h"

#include <string.h>

G_GNUC_INTERNAL void
spice_channel_replay_prepare (SpiceChannel *channel, gboolean orva_extension, const guint32 *caps,
                              guint ncaps)
{
  SpiceChannelPrivate *c = channel->priv;

  c->orva_extension = orva_extension;
  c->marshallers = spice_message_marshallers_get ();
  c->parser = spice_get_server_channel_parser (c->channel_type, NULL);
  if (c->channel_type == SPICE_CHANNEL_DISPLAY && !orva_extension)
    c->parser = spice_get_standard_display_parser ();
  g_array_set_size (c->remote_caps, 0);
  if (ncaps > 0)
    g_array_append_vals (c->remote_caps, caps, ncaps);
}

G_GNUC_INTERNAL gboolean
spice_channel_replay_msg (SpiceChannel *channel, guint16 type, const guint8 *body, guint32 size)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceMsgIn *in;
  gboolean parsed;

  if (c->parser == NULL)
    return FALSE;
  /* waiting for other channels needs the channel's coroutine: a replay has
   * no other channels */
  if (type == SPICE_MSG_WAIT_FOR_CHANNELS)
    return TRUE;
  in = spice_msg_in_new (channel);
  in->data = g_malloc (size ? size : 1);
  if (size)
    memcpy (in->data, body, size);
  in->dpos = size;
  /* the handlers read the type from the header */
  if (c->use_mini_header) {
    guint16 t = GUINT16_TO_LE (type);
    memcpy (in->header, &t, 2);
  } else {
    guint16 t = GUINT16_TO_LE (type);
    memcpy (in->header + 8, &t, 2);
  }
  in->parsed = c->parser (in->data, in->data + size, type, c->peer_hdr_minor, &in->psize, &in->pfree);
  parsed = in->parsed != NULL;
  if (parsed)
    SPICE_CHANNEL_GET_CLASS (channel)->handle_msg (channel, in);
  spice_msg_in_unref (in);
  return parsed;
}

G_GNUC_INTERNAL GPtrArray *
spice_channel_replay_take_sent (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  GPtrArray *sent = g_ptr_array_new_with_free_func ((GDestroyNotify) g_bytes_unref);
  int header_size = c->use_mini_header ? SPICE_MINI_HEADER_SIZE : SPICE_FULL_HEADER_SIZE;
  SpiceMsgOut *out;

  g_mutex_lock (&c->xmit_queue_lock);
  while ((out = g_queue_pop_head (&c->xmit_queue)) != NULL) {
    size_t len;
    int free_data;
    guint8 *data;
    spice_marshaller_flush (out->marshaller);
    data = spice_marshaller_linearize (out->marshaller, 0, &len, &free_data);
    /* the header's type leads the body: two bytes, then the body */
    {
      GByteArray *msg = g_byte_array_new ();
      guint16 type = spice_header_get_msg_type (data, c->use_mini_header);
      g_byte_array_append (msg, (const guint8 *) &type, 2);
      if (len > (size_t) header_size)
        g_byte_array_append (msg, data + header_size, (guint) (len - header_size));
      g_ptr_array_add (sent, g_byte_array_free_to_bytes (msg));
    }
    if (free_data)
      free (data);
    spice_msg_out_unref (out);
  }
  c->xmit_queue_size = 0;
  g_mutex_unlock (&c->xmit_queue_lock);
  return sent;
}
