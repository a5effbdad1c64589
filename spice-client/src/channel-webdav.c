/* SpiceWebdavChannel: a port channel whose byte stream carries many WebDAV
 * connections of the guest at once. Frames are read one at a time from the
 * stream and written into the in-process pipe of their connection, whose
 * other end the session's WebDAV server serves; the server's answers are read
 * from each pipe and sent back in frames of the same form. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif

#include <string.h>
#include <libphodav/phodav.h>

#include "channel-webdav.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "vmcstream.h"
#include "spice-client.h"

#define MAX_MUX_SIZE SPICE_WEBDAV_MAX_MUX_SIZE
#define HEADER_SIZE SPICE_WEBDAV_FRAME_HEADER_SIZE

/* Connections of the guest open at once. Each costs its frame buffer
 * (64 KiB) and about as much again in its pipe and the WebDAV server's
 * connection and request: 64 of them some 8 MiB. A guest's WebDAV service
 * opens a few for each program that reads the shared folder; a guest that
 * names new client ids without end would have them all. */
#define MAX_CLIENTS SPICE_WEBDAV_MAX_CLIENTS

typedef struct _Client Client;

struct _SpiceWebdavChannelPrivate {
  SpiceVmcStream *stream;
  GCancellable *cancellable;  /* the demultiplexer's; replaced on each open */
  GHashTable *clients;        /* gint64 id -> Client, the table holds one reference */
  struct {
    gboolean demuxing;
    gint64 client;
    guint16 size;
    guint8 *buf;              /* MAX_MUX_SIZE bytes */
  } demux;
  guint refused;              /* client ids refused past MAX_CLIENTS */
  guint refusals_unsent;      /* their closing frames waiting to be written */
};

G_DEFINE_TYPE_WITH_PRIVATE (SpiceWebdavChannel, spice_webdav_channel, SPICE_TYPE_PORT_CHANNEL)

struct _Client {
  guint refs;
  SpiceWebdavChannel *self;   /* not referenced: every operation ends before the channel goes */
  GIOStream *pipe;
  gint64 id;
  GCancellable *cancellable;
  /* the outgoing frame: id, length and data, sent as one message */
  guint8 *mux;                /* HEADER_SIZE + MAX_MUX_SIZE bytes */
};

static void start_demux (SpiceWebdavChannel *self);

/* ------------------------------------------------------------------ */
/* clients */

static Client *
client_ref (Client *client)
{
  client->refs++;
  return client;
}

static void
client_unref (Client *client)
{
  if (--client->refs > 0)
    return;
  if (client->pipe != NULL) {
    g_io_stream_close (client->pipe, NULL, NULL);
    g_object_unref (client->pipe);
  }
  g_object_unref (client->cancellable);
  g_free (client->mux);
  g_free (client);
}

static void
remove_client (Client *client)
{
  SpiceWebdavChannel *self = client->self;

  if (g_cancellable_is_cancelled (client->cancellable))
    return;
  CHANNEL_DEBUG (self, "removing client %p", (void *) client);
  g_cancellable_cancel (client->cancellable);
  /* releases the table's reference; the caller still holds one or more */
  g_hash_table_remove (self->priv->clients, &client->id);
}

static gboolean
cancel_client (gpointer key, gpointer value, gpointer user_data)
{
  Client *client = value;
  CHANNEL_DEBUG (client->self, "removing client %p", (void *) client);
  g_cancellable_cancel (client->cancellable);
  return TRUE;
}

static void
remove_all_clients (SpiceWebdavChannel *self)
{
  if (self->priv->clients != NULL)
    g_hash_table_foreach_remove (self->priv->clients, cancel_client, NULL);
}

static gboolean
client_pipe_closed (Client *client)
{
  return g_output_stream_is_closed (g_io_stream_get_output_stream (client->pipe)) ||
         g_input_stream_is_closed (g_io_stream_get_input_stream (client->pipe));
}

/* ------------------------------------------------------------------ */
/* multiplexing: the server's answers to the port */

static void mux_start_read (Client *client);

static void
mux_write_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Client *client = user_data;
  GError *error = NULL;

  spice_vmc_write_finish (SPICE_CHANNEL (source), result, &error);
  if (!g_cancellable_is_cancelled (client->cancellable)) {
    if (error != NULL || g_input_stream_is_closed (g_io_stream_get_input_stream (client->pipe))) {
      if (error != NULL)
        CHANNEL_DEBUG (client->self, "write failed: %s", error->message);
      remove_client (client);
    } else {
      mux_start_read (client);
    }
  }
  g_clear_error (&error);
  client_unref (client);
}

static void
mux_read_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Client *client = user_data;
  SpiceWebdavChannel *self;
  GError *error = NULL;
  gssize size;

  size = g_input_stream_read_finish (G_INPUT_STREAM (source), result, &error);
  if (g_cancellable_is_cancelled (client->cancellable) ||
      g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_clear_error (&error);
    client_unref (client);
    return;
  }
  self = client->self;
  CHANNEL_DEBUG (self, "received %" G_GSSIZE_FORMAT " B from phodav for client %p", size, (void *) client);
  if (error != NULL) {
    g_warning ("read error: %s", error->message);
    g_clear_error (&error);
    remove_client (client);
    client_unref (client);
    return;
  }
  if (size < 0 || size > MAX_MUX_SIZE) {
    g_critical ("size <= MAX_MUX_SIZE && size >= 0");
    remove_client (client);
    client_unref (client);
    return;
  }
  client->mux[8] = (guint8) (size & 0xff);
  client->mux[9] = (guint8) (size >> 8);
  if (size == 0)
    remove_client (client); /* the server ended the connection: tell the guest all the same */
  /* the reference goes on to the write */
  spice_vmc_write_async (SPICE_CHANNEL (self), client->mux, HEADER_SIZE + (gsize) size, client->cancellable,
                         mux_write_cb, client);
}

static void
mux_start_read (Client *client)
{
  GInputStream *input = g_io_stream_get_input_stream (client->pipe);

  if (g_input_stream_is_closed (input))
    return;
  g_input_stream_read_async (input, client->mux + HEADER_SIZE, MAX_MUX_SIZE, G_PRIORITY_DEFAULT_IDLE,
                             client->cancellable, mux_read_cb, client_ref (client));
}

/* ------------------------------------------------------------------ */
/* demultiplexing: frames from the port to the clients */

static void
demux_next (SpiceWebdavChannel *self)
{
  self->priv->demux.demuxing = FALSE;
  start_demux (self);
}

static void
demux_to_client_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  Client *client = user_data;
  SpiceWebdavChannel *self;
  GError *error = NULL;
  gsize written = 0;

  g_output_stream_write_all_finish (G_OUTPUT_STREAM (source), result, &written, &error);
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    /* the port closed or the channel went: the next open starts afresh */
    g_clear_error (&error);
    client_unref (client);
    return;
  }
  self = client->self;
  if (error != NULL)
    CHANNEL_DEBUG (self, "write failed: %s", error->message);
  g_clear_error (&error);
  if (written != self->priv->demux.size) {
    g_warning ("size == c->demux.size");
    remove_client (client);
  }
  demux_next (self);
  client_unref (client);
}

static void
demux_to_client (SpiceWebdavChannel *self, Client *client)
{
  SpiceWebdavChannelPrivate *c = self->priv;
  gsize size = c->demux.size;

  CHANNEL_DEBUG (self, "pushing %" G_GSIZE_FORMAT " to client %p", size, (void *) client);
  if (size > 0) {
    g_output_stream_write_all_async (g_io_stream_get_output_stream (client->pipe), c->demux.buf, size,
                                     G_PRIORITY_DEFAULT, c->cancellable, demux_to_client_cb, client_ref (client));
    return;
  }
  remove_client (client);
  demux_next (self);
}

static Client *
start_client (SpiceWebdavChannel *self)
{
  SpiceWebdavChannelPrivate *c = self->priv;
  SpiceSession *session = spice_channel_get_session (SPICE_CHANNEL (self));
  PhodavServer *server = session != NULL ? spice_session_get_webdav_server (session) : NULL;
  GIOStream *peer = NULL;
  GSocketAddress *address;
  GError *error = NULL;
  Client *client;
  gboolean accepted;

  CHANNEL_DEBUG (self, "starting client %" G_GINT64_FORMAT, c->demux.client);
  client = g_new0 (Client, 1);
  client->refs = 1;
  client->self = self;
  client->id = c->demux.client;
  client->cancellable = g_cancellable_new ();
  client->mux = g_malloc (HEADER_SIZE + MAX_MUX_SIZE);
  {
    guint64 le = GUINT64_TO_LE ((guint64) client->id);
    memcpy (client->mux, &le, 8);
  }
  spice_make_pipe (&client->pipe, &peer);

  if (server == NULL) {
    g_set_error_literal (&error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "no WebDAV server");
    accepted = FALSE;
  } else {
    address = g_inet_socket_address_new_from_string ("127.0.0.1", 0);
    accepted = soup_server_accept_iostream (phodav_server_get_soup_server (server), peer, address, address,
                                            &error);
    g_object_unref (address);
  }
  g_object_unref (peer);
  if (!accepted) {
    CHANNEL_DEBUG (self, "failed to start client: %s", error != NULL ? error->message : "unknown error");
    g_clear_error (&error);
    client_unref (client);
    return NULL;
  }
  g_hash_table_insert (c->clients, &client->id, client);
  mux_start_read (client);
  return client;
}

/* The end of one read of a frame's part: FALSE (with a warning unless the
 * read was cancelled) when it failed or, for a fixed-size part, when a
 * different number of bytes came. */
static gboolean
frame_part_read (GObject *source, GAsyncResult *result, gssize expected, gssize *got)
{
  GError *error = NULL;
  *got = spice_vmc_input_stream_read_all_finish (G_INPUT_STREAM (source), result, &error);
  if (error != NULL) {
    if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      g_warning ("error: %s", error->message);
    g_error_free (error);
    return FALSE;
  }
  if (expected >= 0 && *got != expected) {
    g_warning ("size == %" G_GSSIZE_FORMAT, expected);
    return FALSE;
  }
  return TRUE;
}

typedef struct {
  SpiceWebdavChannel *self;   /* the write's task holds the channel */
  guint8 frame[HEADER_SIZE];
} RefusalWrite;

static void
refusal_written_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  RefusalWrite *w = user_data;

  spice_vmc_write_finish (SPICE_CHANNEL (source), result, NULL);
  w->self->priv->refusals_unsent--;
  g_free (w);
}

/* Past MAX_CLIENTS a new client id is refused: its frame is dropped and the
 * guest is told the connection ended (a frame of no data). The reading goes
 * on at once: the channel writes the refusals only once it has handed the
 * port's data over. At most MAX_CLIENTS refusals wait to be written; past
 * them a guest that names new ids without end is no longer told. */
static void
refuse_client (SpiceWebdavChannel *self)
{
  SpiceWebdavChannelPrivate *c = self->priv;
  guint n = ++c->refused;

  if (n != 0 && (n & (n - 1)) == 0)
    g_warning ("WebDAV client %" G_GINT64_FORMAT " refused: the guest has %u connections open, the most it may "
               "have (%u refused so far)", c->demux.client, MAX_CLIENTS, n);
  if (c->refusals_unsent < MAX_CLIENTS) {
    RefusalWrite *w = g_new0 (RefusalWrite, 1);
    guint64 le = GUINT64_TO_LE ((guint64) c->demux.client);

    w->self = self;
    memcpy (w->frame, &le, 8);
    c->refusals_unsent++;
    spice_vmc_write_async (SPICE_CHANNEL (self), w->frame, HEADER_SIZE, NULL, refusal_written_cb, w);
  }
  demux_next (self);
}

static void
data_read_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  SpiceWebdavChannel *self = user_data;
  SpiceWebdavChannelPrivate *c;
  gssize size;
  Client *client;

  if (!frame_part_read (source, result, -1, &size))
    return;
  c = self->priv;
  if (size != c->demux.size) {
    g_warning ("size == c->demux.size");
    return;
  }

  client = g_hash_table_lookup (c->clients, &c->demux.client);
  if (client != NULL && client_pipe_closed (client)) {
    CHANNEL_DEBUG (self, "found client %p, but it's already closed, removing", (void *) client);
    remove_client (client);
    client = NULL;
  }
  if (client != NULL) {
    demux_to_client (self, client);
    return;
  }
  if (c->demux.size == 0) {
    /* closing a connection nobody knows: nothing to do */
    demux_next (self);
    return;
  }
  if (g_hash_table_size (c->clients) >= MAX_CLIENTS) {
    refuse_client (self);
    return;
  }
  client = start_client (self);
  if (client == NULL)
    return; /* the frame is dropped; reading waits for the next open */
  demux_to_client (self, client);
}

static void
size_read_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  SpiceWebdavChannel *self = user_data;
  SpiceWebdavChannelPrivate *c;
  gssize n;

  if (!frame_part_read (source, result, 2, &n))
    return;
  c = self->priv;
  c->demux.size = GUINT16_FROM_LE (c->demux.size);
  spice_vmc_input_stream_read_all_async (G_INPUT_STREAM (source), c->demux.buf, c->demux.size,
                                         G_PRIORITY_DEFAULT, c->cancellable, data_read_cb, self);
}

static void
client_id_read_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  SpiceWebdavChannel *self = user_data;
  SpiceWebdavChannelPrivate *c;
  gssize n;

  if (!frame_part_read (source, result, 8, &n))
    return;
  c = self->priv;
  c->demux.client = (gint64) GUINT64_FROM_LE ((guint64) c->demux.client);
  spice_vmc_input_stream_read_all_async (G_INPUT_STREAM (source), &c->demux.size, 2, G_PRIORITY_DEFAULT,
                                         c->cancellable, size_read_cb, self);
}

static void
start_demux (SpiceWebdavChannel *self)
{
  SpiceWebdavChannelPrivate *c = self->priv;
  GInputStream *input = g_io_stream_get_input_stream (G_IO_STREAM (c->stream));

  if (c->demux.demuxing)
    return;
  c->demux.demuxing = TRUE;
  CHANNEL_DEBUG (self, "start demux");
  spice_vmc_input_stream_read_all_async (input, &c->demux.client, 8, G_PRIORITY_DEFAULT, c->cancellable,
                                         client_id_read_cb, self);
}

/* ------------------------------------------------------------------ */
/* channel */

/* The demultiplexer stopped reading: what the port still brings is the old
 * session's, and a message waiting for a read would wait for good. */
static void
drop_pending_data (SpiceWebdavChannel *self)
{
  if (self->priv->stream == NULL)
    return;  /* disposed */
  GInputStream *input = g_io_stream_get_input_stream (G_IO_STREAM (self->priv->stream));

  spice_vmc_input_stream_drop_data (SPICE_VMC_INPUT_STREAM (input));
}

static void
port_event (SpicePortChannel *port, gint event)
{
  SpiceWebdavChannel *self = SPICE_WEBDAV_CHANNEL (port);
  SpiceWebdavChannelPrivate *c = self->priv;

  CHANNEL_DEBUG (self, "port event:%d", event);
  if (event == SPICE_PORT_EVENT_OPENED) {
    /* a second open while frames are read keeps the running reader */
    if (!c->demux.demuxing) {
      g_clear_object (&c->cancellable);
      c->cancellable = g_cancellable_new ();
      start_demux (self);
    }
  } else {
    g_cancellable_cancel (c->cancellable);
    c->demux.demuxing = FALSE;
    remove_all_clients (self);
    drop_pending_data (self);
  }
}

/* coroutine context */
static void
webdav_handle_msg (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceWebdavChannel *self = SPICE_WEBDAV_CHANNEL (channel);
  SpiceChannelClass *parent_class = SPICE_CHANNEL_CLASS (spice_webdav_channel_parent_class);

  if (spice_msg_in_type (in) == SPICE_MSG_SPICEVMC_DATA) {
    int size;
    guint8 *buf = spice_msg_in_raw (in, &size);
    GInputStream *input = g_io_stream_get_input_stream (G_IO_STREAM (self->priv->stream));

    CHANNEL_DEBUG (channel, "len:%d buf:%p", size, (void *) buf);
    if (size > 0) {
      /* the stream may wait for its reader: what the channel held back goes now */
      g_coroutine_before_wait (&channel->priv->coroutine);
      spice_vmc_input_stream_co_data (SPICE_VMC_INPUT_STREAM (input), buf, (gsize) size);
    }
    return;
  }
  if (parent_class->handle_msg == NULL) {
    g_critical ("parent_class->handle_msg != NULL");
    return;
  }
  parent_class->handle_msg (channel, in);
}

static void
spice_webdav_channel_up (SpiceChannel *channel)
{
  CHANNEL_DEBUG (channel, "up");
}

static void
spice_webdav_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  SpiceWebdavChannel *self = SPICE_WEBDAV_CHANNEL (channel);
  SpiceWebdavChannelPrivate *c = self->priv;

  g_cancellable_cancel (c->cancellable);
  c->demux.demuxing = FALSE;
  remove_all_clients (self);
  drop_pending_data (self);
  SPICE_CHANNEL_CLASS (spice_webdav_channel_parent_class)->channel_reset (channel, migrating);
}

static void
spice_webdav_channel_init (SpiceWebdavChannel *self)
{
  SpiceWebdavChannelPrivate *c = spice_webdav_channel_get_instance_private (self);

  self->priv = c;
  c->stream = spice_vmc_stream_new (SPICE_CHANNEL (self));
  c->cancellable = g_cancellable_new ();
  c->clients = g_hash_table_new_full (g_int64_hash, g_int64_equal, NULL, (GDestroyNotify) client_unref);
  c->demux.buf = g_malloc0 (MAX_MUX_SIZE);
}

static void
spice_webdav_channel_dispose (GObject *object)
{
  SpiceWebdavChannel *self = SPICE_WEBDAV_CHANNEL (object);
  SpiceWebdavChannelPrivate *c = self->priv;

  if (c->cancellable != NULL) {
    g_cancellable_cancel (c->cancellable);
    g_clear_object (&c->cancellable);
  }
  remove_all_clients (self);
  g_clear_object (&c->stream);
  g_clear_pointer (&c->clients, g_hash_table_unref);
  G_OBJECT_CLASS (spice_webdav_channel_parent_class)->dispose (object);
}

static void
spice_webdav_channel_finalize (GObject *object)
{
  SpiceWebdavChannel *self = SPICE_WEBDAV_CHANNEL (object);

  g_clear_pointer (&self->priv->demux.buf, g_free);
  G_OBJECT_CLASS (spice_webdav_channel_parent_class)->finalize (object);
}

static void
spice_webdav_channel_class_init (SpiceWebdavChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);

  gobject_class->dispose = spice_webdav_channel_dispose;
  gobject_class->finalize = spice_webdav_channel_finalize;
  channel_class->handle_msg = webdav_handle_msg;
  channel_class->channel_up = spice_webdav_channel_up;
  channel_class->channel_reset = spice_webdav_channel_reset;
  g_signal_override_class_handler ("port-event", SPICE_TYPE_WEBDAV_CHANNEL, G_CALLBACK (port_event));
}
