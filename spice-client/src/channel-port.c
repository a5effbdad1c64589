/* SpicePortChannel: named port streams; ports named "kstv_port_" and a
 * digit 0-3 are also bridged to a local shared-memory endpoint. */
#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif
#include <errno.h>
#include <glib/gi18n-lib.h>

#include "channel-port.h"
#include "shm-transport.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "spice-option.h"

#define BRIDGE_PREFIX "kstv_port_"
#define BRIDGE_SIZE 0x200000u

struct _SpicePortChannelPrivate {
  gchar *name;
  gboolean opened;
  gchar *shm_name;
  ShmThread *bridge;
  gint connected; /* written by the bridge thread */
  guint refused_inits; /* nameless or repeated port-init messages, since the channel began */
};

G_DEFINE_TYPE_WITH_PRIVATE (SpicePortChannel, spice_port_channel, SPICE_TYPE_CHANNEL)

enum { PROP_0, PROP_PORT_NAME, PROP_PORT_OPENED };
enum { SPICE_PORT_DATA, SPICE_PORT_EVENT, LAST_SIGNAL };
static guint signals[LAST_SIGNAL];

static void
spice_port_channel_init (SpicePortChannel *self)
{
  self->priv = spice_port_channel_get_instance_private (self);
}

/* ------------------------------------------------------------------ */
/* bridge (handlers run on the bridge thread) */

typedef struct {
  SpicePortChannel *port;
  guint8 *data;
  gsize count;
} BridgeChunk;

static void
bridge_write_done (GObject *source, GAsyncResult *res, gpointer user_data)
{
  SpicePortChannel *port = SPICE_PORT_CHANNEL (source);
  GError *error = NULL;

  if (spice_port_channel_write_finish (port, res, &error) < 0) {
    g_warning ("%s error writing data to port channel: (%d): %s", port->priv->name, error->code,
               error->message);
    g_clear_error (&error);
  }
  g_free (user_data);
}

/* main context: the bytes go out through the channel's own thread */
static gboolean
bridge_send_chunk (gpointer data)
{
  BridgeChunk *chunk = data;
  spice_port_channel_write_async (chunk->port, chunk->data, chunk->count, NULL, bridge_write_done, chunk->data);
  g_object_unref (chunk->port);
  g_free (chunk);
  return G_SOURCE_REMOVE;
}

static int
bridge_connected (void *user, ShmThread *handle)
{
  SpicePortChannel *port = user;
  (void) handle;
  g_atomic_int_set (&port->priv->connected, 1);
  g_info ("%s connected", port->priv->name);
  return 0;
}

static void
bridge_disconnected (void *user, ShmThread *handle)
{
  SpicePortChannel *port = user;
  (void) handle;
  g_atomic_int_set (&port->priv->connected, 0);
  g_info ("%s disconnected", port->priv->name);
}

static int
bridge_data_available (void *user, ShmThread *handle, uint32_t count)
{
  SpicePortChannel *port = user;
  BridgeChunk *chunk;
  guint8 *buf;
  int n;

  if (count == 0)
    return 0;
  buf = g_try_malloc (count);
  if (buf == NULL)
    return -1;
  n = shm_recv (handle, buf, count);
  if (n <= 0) {
    g_warning ("%s error reading chardev (%d): %s", port->priv->name, -n, shm_strerror (n));
    g_free (buf);
    return n;
  }
  chunk = g_new0 (BridgeChunk, 1);
  chunk->port = g_object_ref (port);
  chunk->data = buf;
  chunk->count = (gsize) n;
  g_main_context_invoke (NULL, bridge_send_chunk, chunk);
  return n;
}

static void
bridge_stop (SpicePortChannel *self)
{
  SpicePortChannelPrivate *c = self->priv;
  if (c->bridge != NULL) {
    shm_srv_stop (c->bridge);
    c->bridge = NULL;
  }
  g_atomic_int_set (&c->connected, 0);
}

/* The digit of a bridged port name, or -1. */
static int
bridge_digit (const gchar *name)
{
  if (name == NULL || strncmp (name, BRIDGE_PREFIX, strlen (BRIDGE_PREFIX)) != 0)
    return -1;
  name += strlen (BRIDGE_PREFIX);
  return (*name >= '0' && *name <= '3') ? *name - '0' : -1;
}

static gboolean
port_set_opened (SpicePortChannel *self, gboolean opened)
{
  SpicePortChannelPrivate *c = self->priv;

  if (c->opened == opened)
    return TRUE;
  c->opened = opened;
  if (c->shm_name != NULL) {
    if (opened && c->bridge == NULL) {
      ShmEndpoint ep = { 0 };
      ep.name = c->shm_name;
      ep.retry_interval = 1200000;
      ep.size = BRIDGE_SIZE;
      ep.read_chunk = 0xFFFF;
      ep.on_connected = bridge_connected;
      ep.on_data_available = bridge_data_available;
      ep.on_disconnected = bridge_disconnected;
      ep.user = self;
      c->bridge = shm_srv_start (&ep);
      if (c->bridge == NULL) {
        c->opened = FALSE;
        g_warning ("error opening %s", c->shm_name);
        return FALSE;
      }
      g_info ("opened %s for %s", c->shm_name, c->name);
    } else if (!opened) {
      bridge_stop (self);
    }
  }
  g_coroutine_object_notify (G_OBJECT (self), "port-opened");
  return TRUE;
}

/* ------------------------------------------------------------------ */
/* messages, coroutine context */

static void
port_handle_init (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePortChannel *self = SPICE_PORT_CHANNEL (channel);
  SpicePortChannelPrivate *c = self->priv;
  SpiceMsgPortInit *init = spice_msg_in_parsed (in);
  int digit;

  CHANNEL_DEBUG (channel, "init: %s %d", (const char *) init->name, init->opened);
  if (init->name == NULL || *init->name == '\0' || c->name != NULL) {
    /* the server's mistake: the port keeps the name it has, and a server
     * that repeats it is said at the 1st, 2nd, 4th... time only */
    guint n = ++c->refused_inits;
    if ((n & (n - 1)) == 0)
      g_warning ("port channel %d: port-init %s ignored (%u so far)", spice_channel_get_channel_id (channel),
                 c->name != NULL ? "after the port was named" : "without a name", n);
    return;
  }

  c->name = g_strdup ((const gchar *) init->name);
  digit = bridge_digit (c->name);
  g_clear_pointer (&c->shm_name, g_free);
  if (digit >= 0) {
    /* a private name per session: no other program can guess or take it */
    gchar *prefix = g_strdup_printf ("/com.kestravon.Port.%d.", digit);
    c->shm_name = shm_make_private_name (prefix);
    g_free (prefix);
  }
  c->bridge = NULL;
  if (!port_set_opened (self, init->opened != 0))
    return;
  if (init->opened)
    g_coroutine_signal_emit (channel, signals[SPICE_PORT_EVENT], 0, SPICE_PORT_EVENT_OPENED);
  g_coroutine_object_notify (G_OBJECT (channel), "port-name");
}

static void
port_handle_event (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePortChannel *self = SPICE_PORT_CHANNEL (channel);
  SpiceMsgPortEvent *event = spice_msg_in_parsed (in);

  CHANNEL_DEBUG (channel, "port event: %d", event->event);
  if (event->event == SPICE_PORT_EVENT_OPENED) {
    if (!port_set_opened (self, TRUE))
      return;
  } else if (event->event == SPICE_PORT_EVENT_CLOSED) {
    port_set_opened (self, FALSE);
  }
  g_coroutine_signal_emit (channel, signals[SPICE_PORT_EVENT], 0, (gint) event->event);
}

static void
port_handle_msg (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePortChannel *self = SPICE_PORT_CHANNEL (channel);
  SpicePortChannelPrivate *c = self->priv;
  int size;
  guint8 *buf = spice_msg_in_raw (in, &size);

  CHANNEL_DEBUG (channel, "port %p got %d %p", (void *) channel, size, (void *) buf);
  port_set_opened (self, TRUE);
  if (c->bridge != NULL && size > 0) {
    if (g_atomic_int_get (&c->connected)) {
      int n = shm_send (c->bridge, buf, (size_t) size);
      if (n != size)
        g_warning ("%s: local program took %d of %d bytes, the rest was dropped", channel->priv->name, n, size);
    } else {
      g_warning ("%s chardev is not connected, msg was skipped", channel->priv->name);
    }
  }
  g_coroutine_signal_emit (channel, signals[SPICE_PORT_DATA], 0, buf, size);
}

/* ------------------------------------------------------------------ */
/* object */

static void
spice_port_get_property (GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpicePortChannelPrivate *c = SPICE_PORT_CHANNEL (gobject)->priv;
  switch (prop_id) {
  case PROP_PORT_NAME: g_value_set_string (value, c->name); break;
  case PROP_PORT_OPENED: g_value_set_boolean (value, c->opened); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

static void
spice_port_channel_finalize (GObject *object)
{
  SpicePortChannel *self = SPICE_PORT_CHANNEL (object);
  bridge_stop (self);
  g_free (self->priv->name);
  g_free (self->priv->shm_name);
  G_OBJECT_CLASS (spice_port_channel_parent_class)->finalize (object);
}

static void
spice_port_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  SpicePortChannel *self = SPICE_PORT_CHANNEL (channel);
  SpicePortChannelPrivate *c = self->priv;

  g_clear_pointer (&c->name, g_free);
  c->opened = FALSE;
  bridge_stop (self);
  g_clear_pointer (&c->shm_name, g_free);
  SPICE_CHANNEL_CLASS (spice_port_channel_parent_class)->channel_reset (channel, migrating);
}

static void
spice_port_channel_class_init (SpicePortChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);
  static spice_msg_handler handlers[203];

  gobject_class->finalize = spice_port_channel_finalize;
  gobject_class->get_property = spice_port_get_property;
  channel_class->channel_reset = spice_port_channel_reset;

  g_object_class_install_property (gobject_class, PROP_PORT_NAME,
      g_param_spec_string ("port-name", "Port name", "Port name", NULL, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_PORT_OPENED,
      g_param_spec_boolean ("port-opened", "Port opened", "Port opened", FALSE,
                            G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

  signals[SPICE_PORT_DATA] = g_signal_new ("port-data", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_LAST, 0,
                                           NULL, NULL, NULL, G_TYPE_NONE, 2, G_TYPE_POINTER, G_TYPE_INT);
  signals[SPICE_PORT_EVENT] = g_signal_new ("port-event", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_LAST,
                                            0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_INT);

  handlers[SPICE_MSG_SPICEVMC_DATA] = port_handle_msg;
  handlers[SPICE_MSG_PORT_INIT] = port_handle_init;
  handlers[SPICE_MSG_PORT_EVENT] = port_handle_event;
  spice_channel_set_handlers (channel_class, handlers, G_N_ELEMENTS (handlers));
}

/* ------------------------------------------------------------------ */
/* operations, main context */

void
spice_port_channel_write_async (SpicePortChannel *self, const void *buffer, gsize count,
                                GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (SPICE_IS_PORT_CHANNEL (self));
  g_return_if_fail (buffer != NULL);

  if (!self->priv->opened) {
    g_task_report_new_error (self, callback, user_data, spice_port_channel_write_async,
                             SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "%s", _("The port is not opened"));
    return;
  }
  spice_vmc_write_async (SPICE_CHANNEL (self), buffer, count, cancellable, callback, user_data);
}

gssize
spice_port_channel_write_finish (SpicePortChannel *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (SPICE_IS_PORT_CHANNEL (self), -1);
  g_return_val_if_fail (result != NULL, -1);
  if (g_async_result_is_tagged (result, spice_port_channel_write_async))
    return g_task_propagate_int (G_TASK (result), error);
  return spice_vmc_write_finish (SPICE_CHANNEL (self), result, error);
}

void
spice_port_channel_event (SpicePortChannel *self, guint8 event)
{
  SpiceMsgcPortEvent e;
  SpiceMsgOut *msg;

  g_return_if_fail (SPICE_IS_PORT_CHANNEL (self));
  g_return_if_fail (event > SPICE_PORT_EVENT_CLOSED);
  e.event = event;
  msg = spice_msg_out_new (SPICE_CHANNEL (self), SPICE_MSGC_PORT_EVENT, SPICE_MSG_MODE_STREAM);
  msg->marshallers->msgc_port_event (msg->marshaller, &e);
  spice_msg_out_send (msg);
}

const gchar *
spice_port_channel_get_shm_name (SpicePortChannel *self)
{
  g_return_val_if_fail (SPICE_IS_PORT_CHANNEL (self), NULL);
  return self->priv->bridge != NULL ? self->priv->shm_name : NULL;
}

void
spice_port_write_async (SpicePortChannel *port, const void *buffer, gsize count, GCancellable *cancellable,
                        GAsyncReadyCallback callback, gpointer user_data)
{
  spice_port_channel_write_async (port, buffer, count, cancellable, callback, user_data);
}

gssize
spice_port_write_finish (SpicePortChannel *port, GAsyncResult *result, GError **error)
{
  return spice_port_channel_write_finish (port, result, error);
}

void
spice_port_event (SpicePortChannel *port, guint8 event)
{
  spice_port_channel_event (port, event);
}
