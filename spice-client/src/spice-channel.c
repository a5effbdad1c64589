/* SpiceChannel: object, lifecycle, message input and output and the common
 * server messages. The link and authentication live in spice-channel-link.c. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif
#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <glib/gi18n-lib.h>
#include <openssl/err.h>

#include "spice-channel-priv.h"
#include "channel-usbredir.h"
#include "spice-session-priv.h"
#include "spice-option.h"
#include "channel-main.h"
#include "channel-display.h"
#include "channel-cursor.h"
#include "channel-inputs.h"
#include "channel-playback.h"
#include "channel-record.h"
#include "channel-port.h"
#include "channel-smartcard.h"
#include "channel-webdav.h"

static void spice_channel_handle_msg (SpiceChannel *channel, SpiceMsgIn *msg);
static void spice_channel_iterate_write (SpiceChannel *channel);
static void spice_channel_iterate_read (SpiceChannel *channel);
static void channel_reset (SpiceChannel *channel, gboolean migrating);
static void channel_switch_mode_to_udp (SpiceChannel *channel);
static void channel_switch_mode_to_tcp (SpiceChannel *channel);
static gboolean channel_connect (SpiceChannel *channel, gboolean tls);
G_GNUC_INTERNAL gboolean spice_channel_connect_internal (SpiceChannel *channel, gboolean tls);
static void spice_channel_reset_capabilities (SpiceChannel *channel);
static void spice_channel_write_msg (SpiceChannel *channel, SpiceMsgOut *out);
static void spice_channel_uncork (gpointer data);
static void dgram_in_clear (SpiceChannel *channel);

/* defined in spice-channel-link.c */
G_GNUC_INTERNAL void *spice_channel_coroutine (void *data);

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE (SpiceChannel, spice_channel, G_TYPE_OBJECT)

enum {
  PROP_0,
  PROP_SESSION,
  PROP_CHANNEL_TYPE,
  PROP_CHANNEL_ID,
  PROP_TOTAL_READ_BYTES,
  PROP_SOCKET,
  PROP_TOTAL_WRITE_BYTES,
  PROP_NETWORK_SECURITY,
  PROP_TRANSPORT_STATUS,
  PROP_FRAME_ERROR_RATE,
  PROP_TCP_RETURN_THRESHOLD,
  PROP_UDP_REPORT_THRESHOLD,
  PROP_TCP_LATENCY,
  PROP_TCP_ROUNDTRIP,
  PROP_TCP_BITRATE,
  PROP_DEBUG_PARAM1,
  PROP_DEBUG_PARAM2,
  PROP_PRIORITIES,
  PROP_LOCAL_TCP_PORT,
  PROP_REMOTE_TCP_PORT,
};

enum {
  SPICE_CHANNEL_EVENT,
  SPICE_CHANNEL_OPEN_FD,
  SPICE_CHANNEL_TPM_AUTH_NEW,
  SPICE_CHANNEL_TPM_AUTH_DESTROY,
  SPICE_CHANNEL_DISCONNECT_REASON,
  SPICE_CHANNEL_LAST_SIGNAL,
};

G_GNUC_INTERNAL guint spice_channel_signals[SPICE_CHANNEL_LAST_SIGNAL];

static const char *channel_desc[] = {
  [SPICE_CHANNEL_MAIN] = "main",
  [SPICE_CHANNEL_DISPLAY] = "display",
  [SPICE_CHANNEL_INPUTS] = "inputs",
  [SPICE_CHANNEL_CURSOR] = "cursor",
  [SPICE_CHANNEL_PLAYBACK] = "playback",
  [SPICE_CHANNEL_RECORD] = "record",
  [SPICE_CHANNEL_TUNNEL] = "tunnel",
  [SPICE_CHANNEL_SMARTCARD] = "smartcard",
  [SPICE_CHANNEL_USBREDIR] = "usbredir",
  [SPICE_CHANNEL_PORT] = "port",
  [SPICE_CHANNEL_WEBDAV] = "webdav",
};

const gchar *
spice_channel_type_to_string (gint type)
{
  const char *str = NULL;
  if (type >= 0 && type < (gint) G_N_ELEMENTS (channel_desc))
    str = channel_desc[type];
  return str ? str : "unknown";
}

gint
spice_channel_string_to_type (const gchar *str)
{
  g_return_val_if_fail (str != NULL, -1);
  for (gint i = 0; i < (gint) G_N_ELEMENTS (channel_desc); i++)
    if (channel_desc[i] != NULL && g_str_equal (str, channel_desc[i]))
      return i;
  return -1;
}

G_GNUC_INTERNAL gchar *
spice_channel_supported_string (void)
{
  return g_strjoin (", ", "main", "display", "inputs", "cursor", "playback", "record",
                    "smartcard", "usbredir", "webdav", NULL);
}

/* ------------------------------------------------------------------ */
/* capabilities */

G_GNUC_INTERNAL void
spice_caps_set (GArray *caps, guint32 cap, const gchar *desc)
{
  const gchar *env;
  guint word = cap / 32;

  g_return_if_fail (caps != NULL);
  g_return_if_fail (desc != NULL);

  env = g_getenv (desc);
  if (env != NULL && g_str_equal (env, "0"))
    return;
  if (caps->len < word + 1)
    g_array_set_size (caps, word + 1);
  g_array_index (caps, guint32, word) |= (1u << (cap % 32));
}

static gboolean
test_capability (GArray *caps, guint32 cap)
{
  guint32 c, word = cap / 32;
  gboolean ret;

  if (caps == NULL || caps->len < word + 1)
    return FALSE;
  c = g_array_index (caps, guint32, word);
  ret = (c & (1u << (cap % 32))) != 0;
  SPICE_DEBUG ("test cap %u in 0x%X: %s", cap, c, ret ? "yes" : "no");
  return ret;
}

gboolean
spice_channel_test_capability (SpiceChannel *self, guint32 cap)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (self), FALSE);
  return test_capability (self->priv->remote_caps, cap);
}

gboolean
spice_channel_test_common_capability (SpiceChannel *self, guint32 cap)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (self), FALSE);
  return test_capability (self->priv->remote_common_caps, cap);
}

void
spice_channel_set_capability (SpiceChannel *channel, guint32 cap)
{
  GArray *caps;
  g_return_if_fail (SPICE_IS_CHANNEL (channel));
  caps = channel->priv->caps;
  if (caps->len < cap / 32 + 1)
    g_array_set_size (caps, cap / 32 + 1);
  g_array_index (caps, guint32, cap / 32) |= (1u << (cap % 32));
}

/* ------------------------------------------------------------------ */
/* object */

static void
spice_channel_init (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = spice_channel_get_instance_private (channel);

  channel->priv = c;
  c->read_fd = -1;
  c->out_serial = 1;
  c->in_serial = 1;
  c->fd = -1;
  c->channel_type = -1;
  c->channel_id = -1;
  orva_dgram_state_init (&c->dgram);
  c->handover_unsupported = TRUE;   /* until the link says otherwise */
  g_strlcpy (c->name, "?", sizeof (c->name));
  c->caps = g_array_new (FALSE, TRUE, sizeof (guint32));
  c->common_caps = g_array_new (FALSE, TRUE, sizeof (guint32));
  c->remote_caps = g_array_new (FALSE, TRUE, sizeof (guint32));
  c->remote_common_caps = g_array_new (FALSE, TRUE, sizeof (guint32));
  spice_caps_set (c->common_caps, SPICE_COMMON_CAP_PROTOCOL_AUTH_SELECTION,
                  "SPICE_COMMON_CAP_PROTOCOL_AUTH_SELECTION");
  spice_caps_set (c->common_caps, SPICE_COMMON_CAP_MINI_HEADER, "SPICE_COMMON_CAP_MINI_HEADER");
  spice_caps_set (c->common_caps, SPICE_COMMON_CAP_AUTH_SASL, "SPICE_COMMON_CAP_AUTH_SASL");
  spice_caps_set (c->common_caps, ORVA_COMMON_CAP_ORVA_EXTENSION, "ORVA_COMMON_CAP_ORVA_EXTENSION");
  spice_caps_set (c->common_caps, ORVA_COMMON_CAP_AUTH_WIN_CR, "ORVA_COMMON_CAP_AUTH_WIN_CR");
  spice_caps_set (c->common_caps, ORVA_COMMON_CAP_LATENCY_LOOPBACK, "ORVA_COMMON_CAP_LATENCY_LOOPBACK");
  spice_caps_set (c->common_caps, ORVA_COMMON_CAP_AUTH_TPM, "ORVA_COMMON_CAP_AUTH_TPM");
  spice_caps_set (c->common_caps, ORVA_COMMON_CAP_DISCONNECT_REASON, "ORVA_COMMON_CAP_DISCONNECT_REASON");
  g_queue_init (&c->xmit_queue);
  g_queue_init (&c->dgram_in);
  g_mutex_init (&c->xmit_queue_lock);
  init_shaper_data (&c->shaper);
}

static void
spice_channel_constructed (GObject *gobject)
{
  SpiceChannel *channel = SPICE_CHANNEL (gobject);
  SpiceChannelPrivate *c = channel->priv;
  const char *desc = spice_channel_type_to_string (c->channel_type);
  const char *disabled = g_getenv ("SPICE_DISABLE_CHANNELS");

  g_snprintf (c->name, sizeof (c->name), "%s-%d:%d", desc, c->channel_type, c->channel_id);
  CHANNEL_DEBUG (channel, "%s", __FUNCTION__);

  c->disable_channel_msg = disabled != NULL && strstr (disabled, desc) != NULL;

  if (c->session != NULL)
    spice_session_channel_new (c->session, channel);

  c->shaper.id = c->channel_id;
  c->shaper.type = c->channel_type;
  g_strlcpy (c->shaper.meta, desc, sizeof (c->shaper.meta));
  if (c->session != NULL) {
    c->shaper_controller = shaper_controller_ref (spice_session_get_shaper_controller (c->session));
    shaper_controller_add_channel (c->shaper_controller, &c->shaper);
  }

  G_OBJECT_CLASS (spice_channel_parent_class)->constructed (gobject);
}

static void
spice_channel_dispose (GObject *gobject)
{
  SpiceChannel *channel = SPICE_CHANNEL (gobject);
  SpiceChannelPrivate *c = channel->priv;

  CHANNEL_DEBUG (channel, "%s %p", __FUNCTION__, gobject);
  spice_channel_disconnect (channel, SPICE_CHANNEL_CLOSED);
  /* the datagram timers point at the channel */
  orva_datagram_teardown (channel);
  dgram_in_clear (channel);
  if (c->dgram.suspend_id != 0) {
    g_source_remove (c->dgram.suspend_id);
    c->dgram.suspend_id = 0;
  }
  if (c->shaper_controller != NULL) {
    shaper_controller_remove_channel (c->shaper_controller, c->shaper.id, c->shaper.type);
    g_clear_pointer (&c->shaper_controller, shaper_controller_unref);
  }
  /* Destroyed through the session, the channel no longer has one here;
   * otherwise it must leave the session's list before it is freed. */
  if (c->session != NULL)
    spice_session_channel_forget (c->session, channel);
  g_clear_object (&c->session);
  g_clear_error (&c->error);

  G_OBJECT_CLASS (spice_channel_parent_class)->dispose (gobject);
}

static void
spice_channel_finalize (GObject *gobject)
{
  SpiceChannel *channel = SPICE_CHANNEL (gobject);
  SpiceChannelPrivate *c = channel->priv;

  CHANNEL_DEBUG (channel, "%s %p", __FUNCTION__, gobject);
  while (g_idle_remove_by_data (gobject))
    ;
  g_mutex_clear (&c->xmit_queue_lock);
  g_array_unref (c->caps);
  g_array_unref (c->common_caps);
  g_array_unref (c->remote_caps);
  g_array_unref (c->remote_common_caps);
  g_clear_pointer (&c->peer_msg, g_free);
  g_clear_pointer (&c->read_ahead, spice_read_chunk_unref);
  g_clear_pointer (&c->corked, g_byte_array_unref);

  G_OBJECT_CLASS (spice_channel_parent_class)->finalize (gobject);
}

static gint
socket_port (SpiceChannel *channel, gboolean local)
{
  SpiceChannelPrivate *c = channel->priv;
  GSocketAddress *addr;
  GError *error = NULL;
  gint port = -1;

  if (c->session != NULL && spice_session_get_client_provided_socket (c->session))
    return -1;
  if (c->sock == NULL)
    return 0;
  addr = local ? g_socket_get_local_address (c->sock, &error)
               : g_socket_get_remote_address (c->sock, &error);
  if (addr == NULL) {
    if (local)
      CHANNEL_DEBUG (channel, "local port resolution error: %s", error ? error->message : "?");
    else
      CHANNEL_DEBUG (channel, "remote port resolution error: %s", error ? error->message : "?");
    g_clear_error (&error);
    return -1;
  }
  if (G_IS_INET_SOCKET_ADDRESS (addr))
    port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (addr));
  g_object_unref (addr);
  if (local)
    c->debug_local_port = port;
  else
    c->debug_remote_port = port;
  return port;
}

static void
spice_channel_get_property (GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceChannel *channel = SPICE_CHANNEL (gobject);
  SpiceChannelPrivate *c = channel->priv;

  switch (prop_id) {
  case PROP_SESSION: g_value_set_object (value, c->session); break;
  case PROP_CHANNEL_TYPE: g_value_set_int (value, c->channel_type); break;
  case PROP_CHANNEL_ID: g_value_set_int (value, c->channel_id); break;
  case PROP_TOTAL_READ_BYTES: g_value_set_ulong (value, c->total_read_bytes); break;
  case PROP_TOTAL_WRITE_BYTES: g_value_set_ulong (value, c->total_write_bytes); break;
  case PROP_SOCKET: g_value_set_object (value, c->sock); break;
  case PROP_NETWORK_SECURITY: {
    int sec = 0;
    if (c->tls) sec |= SPICE_CHANNEL_NET_SECURITY_TLS;
    if (c->dgram.sock != NULL && c->dgram.dtls != NULL) sec |= SPICE_CHANNEL_NET_SECURITY_DTLS;
    if (c->sasl_conn) sec |= SPICE_CHANNEL_NET_SECURITY_SASL;
    if (c->tpm_auth) sec |= SPICE_CHANNEL_NET_SECURITY_TPM;
    g_value_set_int (value, sec);
    break;
  }
  case PROP_TRANSPORT_STATUS: {
    int status = c->sock ? SPICE_CHANNEL_TRANSPORT_TCP : 0;
    if (c->dgram.sock != NULL) {
      if (c->dgram.request_id != 0)
        status |= SPICE_CHANNEL_TRANSPORT_UDP_PROBE;
      if (c->forwarding_completed)
        status |= SPICE_CHANNEL_TRANSPORT_UDP;
    }
    g_value_set_int (value, status);
    break;
  }
  case PROP_FRAME_ERROR_RATE:
    g_value_set_float (value, spice_channel_is_handover_performed (channel)
                              ? MAX (c->dgram.srv_fer, c->dgram.client_fer) : -1.0f);
    break;
  case PROP_TCP_RETURN_THRESHOLD:
  case PROP_UDP_REPORT_THRESHOLD:
    if (spice_channel_is_handover_performed (channel) && c->handover_udp2tcp && c->dgram.options.fer_check)
      g_value_set_float (value, prop_id == PROP_TCP_RETURN_THRESHOLD ? c->dgram.options.tcp_return_threshold
                                                                      : c->dgram.options.udp_report_threshold);
    else
      g_value_set_float (value, -1.0f);
    break;
  case PROP_TCP_LATENCY: g_value_set_uint (value, c->tcp_latency); break;
  case PROP_TCP_ROUNDTRIP: g_value_set_uint (value, c->tcp_roundtrip); break;
  case PROP_TCP_BITRATE: g_value_set_uint (value, c->tcp_bitrate); break;
  case PROP_DEBUG_PARAM1: g_value_set_int (value, c->debug_local_port); break;
  case PROP_DEBUG_PARAM2: g_value_set_int (value, c->debug_remote_port); break;
  case PROP_PRIORITIES: g_value_take_object (value, orva_channels_priority_get (c->channel_type)); break;
  case PROP_LOCAL_TCP_PORT: g_value_set_int (value, socket_port (channel, TRUE)); break;
  case PROP_REMOTE_TCP_PORT: g_value_set_int (value, socket_port (channel, FALSE)); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

static void
spice_channel_set_property (GObject *gobject, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  SpiceChannelPrivate *c = SPICE_CHANNEL (gobject)->priv;

  switch (prop_id) {
  case PROP_SESSION: c->session = g_value_dup_object (value); break;
  case PROP_CHANNEL_TYPE: c->channel_type = g_value_get_int (value); break;
  case PROP_CHANNEL_ID: c->channel_id = g_value_get_int (value); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

/* common message handlers, below */
static void spice_channel_handle_migrate (SpiceChannel *channel, SpiceMsgIn *in);
static void spice_channel_handle_set_ack (SpiceChannel *channel, SpiceMsgIn *in);
static void spice_channel_handle_ping (SpiceChannel *channel, SpiceMsgIn *in);
static void spice_channel_handle_wait_for_channels_msg (SpiceChannel *channel, SpiceMsgIn *in);
static void spice_channel_handle_disconnect (SpiceChannel *channel, SpiceMsgIn *in);
static void spice_channel_handle_notify (SpiceChannel *channel, SpiceMsgIn *in);
static void spice_channel_handle_session_bandwidth (SpiceChannel *channel, SpiceMsgIn *in);
static void spice_channel_handle_forwarding_complete (SpiceChannel *channel, SpiceMsgIn *in);
static void spice_channel_handle_pang (SpiceChannel *channel, SpiceMsgIn *in);

static const spice_msg_handler base_handlers[] = {
  [SPICE_MSG_MIGRATE] = spice_channel_handle_migrate,
  [SPICE_MSG_SET_ACK] = spice_channel_handle_set_ack,
  [SPICE_MSG_PING] = spice_channel_handle_ping,
  [SPICE_MSG_WAIT_FOR_CHANNELS] = spice_channel_handle_wait_for_channels_msg,
  [SPICE_MSG_DISCONNECTING] = spice_channel_handle_disconnect,
  [SPICE_MSG_NOTIFY] = spice_channel_handle_notify,
  [ORVA_MSG_SESSION_BANDWIDTH] = spice_channel_handle_session_bandwidth,
  [ORVA_MSG_FORWARDING_COMPLETE] = spice_channel_handle_forwarding_complete,
  [ORVA_MSG_PANG] = spice_channel_handle_pang,
};
#define N_BASE_HANDLERS 13

static void
spice_channel_class_init (SpiceChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  const GParamFlags ro = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS;

  klass->iterate_write = spice_channel_iterate_write;
  klass->iterate_read = spice_channel_iterate_read;
  klass->channel_reset = channel_reset;
  klass->switch_mode_to_udp = channel_switch_mode_to_udp;
  klass->switch_mode_to_tcp = channel_switch_mode_to_tcp;

  gobject_class->constructed = spice_channel_constructed;
  gobject_class->dispose = spice_channel_dispose;
  gobject_class->finalize = spice_channel_finalize;
  gobject_class->get_property = spice_channel_get_property;
  gobject_class->set_property = spice_channel_set_property;
  klass->handle_msg = spice_channel_handle_msg;

  g_object_class_install_property (gobject_class, PROP_SESSION,
      g_param_spec_object ("spice-session", "Spice session", "Spice session", G_TYPE_OBJECT,
                           G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_CHANNEL_TYPE,
      g_param_spec_int ("channel-type", "Channel type", "Channel type", -1, G_MAXINT, -1,
                        G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_CHANNEL_ID,
      g_param_spec_int ("channel-id", "Channel ID", "Channel ID", -1, G_MAXINT, -1,
                        G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_TOTAL_READ_BYTES,
      g_param_spec_ulong ("total-read-bytes", "Total read bytes", "Total read bytes",
                          0, G_MAXULONG, 0, ro));
  g_object_class_install_property (gobject_class, PROP_SOCKET,
      g_param_spec_object ("socket", "Socket", "Underlying GSocket", G_TYPE_SOCKET, ro));
  g_object_class_install_property (gobject_class, PROP_TOTAL_WRITE_BYTES,
      g_param_spec_ulong ("total-write-bytes", "Total write bytes", "Total write bytes",
                          0, G_MAXULONG, 0, ro));
  g_object_class_install_property (gobject_class, PROP_NETWORK_SECURITY,
      g_param_spec_int ("network-security", "Network security", "Network security",
                        -1, G_MAXINT, -1, ro));
  g_object_class_install_property (gobject_class, PROP_TRANSPORT_STATUS,
      g_param_spec_int ("transport-status", "Transport status", "Transport status",
                        -1, G_MAXINT, -1, ro));
  g_object_class_install_property (gobject_class, PROP_FRAME_ERROR_RATE,
      g_param_spec_float ("frame-eror-rate", "Frame error rate", "Frame error rate",
                          -2, 1000, -1, ro));
  g_object_class_install_property (gobject_class, PROP_TCP_RETURN_THRESHOLD,
      g_param_spec_float ("tcp-return-threshold", "TCP return threshold", "TCP return threshold",
                          -2, 25, -1, ro));
  g_object_class_install_property (gobject_class, PROP_UDP_REPORT_THRESHOLD,
      g_param_spec_float ("udp-report-threshold", "UDP report threshold", "UDP report threshold",
                          -2, 25, -1, ro));
  g_object_class_install_property (gobject_class, PROP_TCP_LATENCY,
      g_param_spec_uint ("tcp-latency", "TCP latency", "TCP latency", 0, G_MAXUINT, 0, ro));
  g_object_class_install_property (gobject_class, PROP_TCP_ROUNDTRIP,
      g_param_spec_uint ("tcp-roundtrip", "TCP round trip", "TCP round trip", 0, G_MAXUINT, 0, ro));
  g_object_class_install_property (gobject_class, PROP_TCP_BITRATE,
      g_param_spec_uint ("tcp-bitrate", "TCP bitrate", "TCP bitrate", 0, G_MAXUINT, 0, ro));
  g_object_class_install_property (gobject_class, PROP_DEBUG_PARAM1,
      g_param_spec_int ("debug-param1", "Debug param 1", "Debug param 1", -1, G_MAXINT, 0, ro));
  g_object_class_install_property (gobject_class, PROP_DEBUG_PARAM2,
      g_param_spec_int ("debug-param2", "Debug param 2", "Debug param 2", -1, G_MAXINT, 0, ro));
  g_object_class_install_property (gobject_class, PROP_PRIORITIES,
      g_param_spec_object ("priorities", "Priorities", "Channel priorities",
                           ORVA_TYPE_CHANNEL_PRIORITIES_CONFIG, ro));
  g_object_class_install_property (gobject_class, PROP_LOCAL_TCP_PORT,
      g_param_spec_int ("local-tcp-port", "Local TCP port", "Local TCP port", -1, 65535, 0, ro));
  g_object_class_install_property (gobject_class, PROP_REMOTE_TCP_PORT,
      g_param_spec_int ("remote-tcp-port", "Remote TCP port", "Remote TCP port", -1, 65535, 0, ro));

  spice_channel_signals[SPICE_CHANNEL_EVENT] =
    g_signal_new ("channel-event", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (SpiceChannelClass, channel_event), NULL, NULL, NULL,
                  G_TYPE_NONE, 1, SPICE_TYPE_CHANNEL_EVENT);
  spice_channel_signals[SPICE_CHANNEL_OPEN_FD] =
    g_signal_new ("open-fd", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (SpiceChannelClass, open_fd), NULL, NULL, NULL,
                  G_TYPE_NONE, 1, G_TYPE_INT);
  spice_channel_signals[SPICE_CHANNEL_TPM_AUTH_NEW] =
    g_signal_new ("tpm-auth-new", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (SpiceChannelClass, tpm_auth_new), NULL, NULL, NULL,
                  G_TYPE_NONE, 1, ORVA_TYPE_TPM_AUTH);
  spice_channel_signals[SPICE_CHANNEL_TPM_AUTH_DESTROY] =
    g_signal_new ("tpm-auth-destroy", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (SpiceChannelClass, tpm_auth_destroy), NULL, NULL, NULL,
                  G_TYPE_NONE, 1, ORVA_TYPE_TPM_AUTH);
  spice_channel_signals[SPICE_CHANNEL_DISCONNECT_REASON] =
    g_signal_new ("disconnect-reason", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  0, NULL, NULL, NULL, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_INT);

  SSL_library_init ();
  SSL_load_error_strings ();
}

static void
spice_channel_class_init_handlers (SpiceChannelClass *klass)
{
  if (klass->priv == NULL)
    klass->priv = g_new0 (SpiceChannelClassPrivate, 1);
}

G_GNUC_INTERNAL void
spice_channel_set_handlers (SpiceChannelClass *klass, const spice_msg_handler *handlers, const int n)
{
  SpiceChannelClassPrivate *k;

  spice_channel_class_init_handlers (klass);
  k = klass->priv;
  g_return_if_fail (k->handlers == NULL);

  k->handlers = g_array_sized_new (FALSE, TRUE, sizeof (spice_msg_handler), MAX (N_BASE_HANDLERS, n));
  g_array_set_size (k->handlers, MAX (N_BASE_HANDLERS, n));
  for (int i = 0; i < (int) G_N_ELEMENTS (base_handlers); i++)
    g_array_index (k->handlers, spice_msg_handler, i) = base_handlers[i];
  for (int i = 0; i < n; i++)
    if (handlers[i] != NULL)
      g_array_index (k->handlers, spice_msg_handler, i) = handlers[i];
}

/* ------------------------------------------------------------------ */
/* public and internal accessors */

SpiceChannel *
spice_channel_new (SpiceSession *s, int type, int id)
{
  GType gtype = 0;

  g_return_val_if_fail (s != NULL, NULL);

  switch (type) {
  case SPICE_CHANNEL_MAIN:
    gtype = SPICE_TYPE_MAIN_CHANNEL;
    break;
  case SPICE_CHANNEL_DISPLAY:
    gtype = SPICE_TYPE_DISPLAY_CHANNEL;
    break;
  case SPICE_CHANNEL_CURSOR:
    gtype = SPICE_TYPE_CURSOR_CHANNEL;
    break;
  case SPICE_CHANNEL_INPUTS:
    gtype = SPICE_TYPE_INPUTS_CHANNEL;
    break;
  case SPICE_CHANNEL_PORT:
    gtype = SPICE_TYPE_PORT_CHANNEL;
    break;
  case SPICE_CHANNEL_WEBDAV:
    gtype = SPICE_TYPE_WEBDAV_CHANNEL;
    break;
  case SPICE_CHANNEL_PLAYBACK:
  case SPICE_CHANNEL_RECORD:
    if (!spice_session_get_audio_enabled (s)) {
      SPICE_DEBUG ("audio channel is disabled, not creating it");
      return NULL;
    }
    gtype = type == SPICE_CHANNEL_PLAYBACK ? SPICE_TYPE_PLAYBACK_CHANNEL : SPICE_TYPE_RECORD_CHANNEL;
    break;
  case SPICE_CHANNEL_SMARTCARD:
    if (!spice_session_get_smartcard_enabled (s)) {
      SPICE_DEBUG ("smartcard channel is disabled, not creating it");
      return NULL;
    }
    gtype = SPICE_TYPE_SMARTCARD_CHANNEL;
    break;
  case SPICE_CHANNEL_USBREDIR:
    if (!spice_session_get_usbredir_enabled (s)) {
      SPICE_DEBUG ("usbredir channel is disabled, not creating it");
      return NULL;
    }
    gtype = SPICE_TYPE_USBREDIR_CHANNEL;
    break;
  default:
    break;
  }
  if (gtype == 0) {
    /* the WebDAV channel class is not part of this build */
    /* the smart-card channel class is not part of this build */
    SPICE_DEBUG ("unsupported channel kind: %s: %d", spice_channel_type_to_string (type), type);
    return NULL;
  }
  return g_object_new (gtype, "spice-session", s, "channel-type", type, "channel-id", id, NULL);
}

void
spice_channel_destroy (SpiceChannel *channel)
{
  g_return_if_fail (channel != NULL);
  CHANNEL_DEBUG (channel, "channel destroy");
  spice_channel_disconnect (channel, SPICE_CHANNEL_NONE);
  g_object_unref (channel);
}

const GError *
spice_channel_get_error (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), NULL);
  return channel->priv->error;
}

G_GNUC_INTERNAL SpiceChannelState
spice_channel_get_state (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), SPICE_CHANNEL_STATE_UNCONNECTED);
  return channel->priv->state;
}

G_GNUC_INTERNAL SpiceSession *
spice_channel_get_session (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), NULL);
  return channel->priv->session;
}

G_GNUC_INTERNAL gint
spice_channel_get_channel_id (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), 0);
  return channel->priv->channel_id;
}

G_GNUC_INTERNAL gint
spice_channel_get_channel_type (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), 0);
  return channel->priv->channel_type;
}

G_GNUC_INTERNAL gboolean
spice_channel_get_read_only (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), FALSE);
  return channel->priv->session != NULL && spice_session_get_read_only (channel->priv->session);
}

G_GNUC_INTERNAL gboolean
spice_channel_has_orva_extension (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), FALSE);
  return channel->priv->orva_extension;
}

/* ------------------------------------------------------------------ */
/* incoming messages */

G_GNUC_INTERNAL SpiceMsgIn *
spice_msg_in_new (SpiceChannel *channel)
{
  SpiceMsgIn *in = g_new0 (SpiceMsgIn, 1);
  in->refcount = 1;
  in->channel = channel;
  return in;
}

G_GNUC_INTERNAL SpiceMsgIn *
spice_msg_in_sub_new (SpiceChannel *channel, SpiceMsgIn *parent, guint16 type, guint32 size,
                      guint8 *data)
{
  SpiceMsgIn *in = spice_msg_in_new (channel);
  gboolean mini = channel->priv->use_mini_header;

  if (mini) {
    memcpy (in->header, &(guint16){ GUINT16_TO_LE (type) }, 2);
    memcpy (in->header + 2, &(guint32){ GUINT32_TO_LE (size) }, 4);
  } else {
    memcpy (in->header + 8, &(guint16){ GUINT16_TO_LE (type) }, 2);
    memcpy (in->header + 10, &(guint32){ GUINT32_TO_LE (size) }, 4);
  }
  in->data = data;
  in->dpos = size;
  in->parent = parent;
  spice_msg_in_ref (parent);
  return in;
}

G_GNUC_INTERNAL void
spice_msg_in_ref (SpiceMsgIn *in)
{
  g_return_if_fail (in != NULL);
  in->refcount++;
}

G_GNUC_INTERNAL void
spice_msg_in_unref (SpiceMsgIn *in)
{
  g_return_if_fail (in != NULL);
  if (--in->refcount > 0)
    return;
  if (in->parsed && in->pfree)
    in->pfree (in->parsed);
  if (in->parent)
    spice_msg_in_unref (in->parent);
  else if (in->chunk)
    spice_read_chunk_unref (in->chunk);
  else
    g_free (in->data);
  g_free (in);
}

/* A message kept past its handler (a stream frame waiting for its time, the
 * migrate data) would otherwise keep what holds its bytes: a whole read-ahead
 * chunk, or the list message it came in. It gets a buffer of its own size,
 * and is parsed again there, so the parsed message moves: a caller reads it
 * again with spice_msg_in_parsed (). Only a message no one else holds yet
 * moves; one that cannot (no memory) stays where it is, still whole. */
G_GNUC_INTERNAL void
spice_msg_in_keep (SpiceMsgIn *in)
{
  SpiceChannelPrivate *c;
  guint8 *data, *parsed;
  size_t psize = 0;
  message_destructor_t pfree = NULL;

  g_return_if_fail (in != NULL);
  c = in->channel->priv;
  if (in->refcount == 1 && (in->chunk != NULL || in->parent != NULL) && c->parser != NULL &&
      (data = g_try_malloc (in->dpos ? in->dpos : 1)) != NULL) {
    memcpy (data, in->data, in->dpos);
    parsed = c->parser (data, data + in->dpos, (guint16) spice_msg_in_type (in), c->peer_hdr_minor, &psize, &pfree);
    if (parsed != NULL) {
      if (in->parsed && in->pfree)
        in->pfree (in->parsed);
      in->parsed = parsed;
      in->psize = psize;
      in->pfree = pfree;
      g_clear_pointer (&in->parent, spice_msg_in_unref);
      g_clear_pointer (&in->chunk, spice_read_chunk_unref);
      in->data = data;
    } else {
      g_free (data);
    }
  }
  spice_msg_in_ref (in);
}

G_GNUC_INTERNAL guint16
spice_header_get_msg_type (const guint8 *header, gboolean is_mini_header)
{
  guint16 v;
  memcpy (&v, header + (is_mini_header ? 0 : 8), 2);
  return GUINT16_FROM_LE (v);
}

G_GNUC_INTERNAL guint32
spice_header_get_msg_size (const guint8 *header, gboolean is_mini_header)
{
  return spice_read_le32 (header + (is_mini_header ? 2 : 10));
}

static guint64
header_get_serial (const guint8 *header)
{
  guint64 v;
  memcpy (&v, header, 8);
  return GUINT64_FROM_LE (v);
}

static guint32
header_get_sub_list (const guint8 *header, gboolean is_mini_header)
{
  if (is_mini_header)
    return 0;
  return spice_read_le32 (header + 14);
}

G_GNUC_INTERNAL int
spice_msg_in_type (SpiceMsgIn *in)
{
  g_return_val_if_fail (in != NULL, -1);
  return spice_header_get_msg_type (in->header, in->channel->priv->use_mini_header);
}

G_GNUC_INTERNAL void *
spice_msg_in_parsed (SpiceMsgIn *in)
{
  g_return_val_if_fail (in != NULL, NULL);
  return in->parsed;
}

G_GNUC_INTERNAL void *
spice_msg_in_raw (SpiceMsgIn *in, int *len)
{
  g_return_val_if_fail (in != NULL, NULL);
  g_return_val_if_fail (len != NULL, NULL);
  *len = in->dpos;
  return in->data;
}

/* ------------------------------------------------------------------ */
/* outgoing messages */

G_GNUC_INTERNAL SpiceMsgOut *
spice_msg_out_new (SpiceChannel *channel, int type, int mode)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceMsgOut *out;

  g_return_val_if_fail (c != NULL, NULL);

  out = g_new0 (SpiceMsgOut, 1);
  out->refcount = 1;
  out->channel = channel;
  out->mode = mode;
  if (type < 100)
    out->ro_check = FALSE;
  else if (c->channel_type == SPICE_CHANNEL_MAIN)
    out->ro_check = !(type == 101 || type == 102 || type == 103 || type == 104 || type == 109);
  else
    out->ro_check = c->channel_type != SPICE_CHANNEL_DISPLAY;

  out->marshallers = c->marshallers;
  out->marshaller = spice_marshaller_new ();
  if (c->use_mini_header) {
    out->header = spice_marshaller_reserve_space (out->marshaller, SPICE_MINI_HEADER_SIZE);
    spice_marshaller_set_base (out->marshaller, SPICE_MINI_HEADER_SIZE);
    memcpy (out->header, &(guint16){ GUINT16_TO_LE (type) }, 2);
    memset (out->header + 2, 0, 4);
  } else {
    out->header = spice_marshaller_reserve_space (out->marshaller, SPICE_FULL_HEADER_SIZE);
    spice_marshaller_set_base (out->marshaller, SPICE_FULL_HEADER_SIZE);
    memcpy (out->header, &(guint64){ GUINT64_TO_LE (c->out_serial) }, 8);
    memcpy (out->header + 8, &(guint16){ GUINT16_TO_LE (type) }, 2);
    memset (out->header + 10, 0, 8);
  }
  c->out_serial++;
  return out;
}

G_GNUC_INTERNAL void
spice_msg_out_unref (SpiceMsgOut *out)
{
  g_return_if_fail (out != NULL);
  if (--out->refcount > 0)
    return;
  spice_marshaller_destroy (out->marshaller);
  g_free (out);
}

static gboolean
spice_channel_idle_wakeup (gpointer user_data)
{
  SpiceChannel *channel = SPICE_CHANNEL (user_data);
  SpiceChannelPrivate *c = channel->priv;

  g_mutex_lock (&c->xmit_queue_lock);
  c->xmit_queue_wakeup_id = 0;
  g_mutex_unlock (&c->xmit_queue_lock);
  spice_channel_wakeup (channel, FALSE);
  return G_SOURCE_REMOVE;
}

/* any thread */
G_GNUC_INTERNAL void
spice_msg_out_send (SpiceMsgOut *out)
{
  SpiceChannel *channel;
  SpiceChannelPrivate *c;
  gboolean was_empty;
  guint32 size;

  g_return_if_fail (out != NULL);
  g_return_if_fail (out->channel != NULL);
  channel = out->channel;
  c = channel->priv;
  size = spice_marshaller_get_total_size (out->marshaller);

  g_mutex_lock (&c->xmit_queue_lock);
  if (c->xmit_queue_blocked) {
    g_warning ("message queue is blocked, dropping message");
    g_mutex_unlock (&c->xmit_queue_lock);
    spice_msg_out_unref (out);
    return;
  }
  was_empty = g_queue_is_empty (&c->xmit_queue);
  g_queue_push_tail (&c->xmit_queue, out);
  if (was_empty) {
    c->xmit_queue_size = size;
    if (c->xmit_queue_wakeup_id == 0)
      c->xmit_queue_wakeup_id = g_timeout_add_full (G_PRIORITY_HIGH, 0, spice_channel_idle_wakeup,
                                                    g_object_ref (channel), g_object_unref);
  } else {
    c->xmit_queue_size += size;
  }
  g_mutex_unlock (&c->xmit_queue_lock);
}

/* coroutine context */
G_GNUC_INTERNAL void
spice_msg_out_send_internal (SpiceMsgOut *out)
{
  g_return_if_fail (out != NULL);
  spice_channel_write_msg (out->channel, out);
}

/* ------------------------------------------------------------------ */
/* raw reads and writes, coroutine context */

/* What a failed non-blocking SSL call waits for; 0 when it cannot be retried. */
static GIOCondition
ssl_wait_condition (SSL *ssl, int ret)
{
  int err = SSL_get_error (ssl, ret);
  GIOCondition cond = 0;

  if (err == SSL_ERROR_WANT_READ)
    cond |= G_IO_IN;
  if (err == SSL_ERROR_WANT_WRITE)
    cond |= G_IO_OUT;
  return cond;
}

/* What a failed non-blocking stream call waits for (`would_block` when the
 * stream is only busy); 0 with errno set to EIO when it failed. Clears the
 * error. `what` names the call in the debug line. */
static GIOCondition
stream_wait_condition (SpiceChannel *channel, GError **error, GIOCondition would_block, const char *what)
{
  GIOCondition cond = 0;

  if (g_error_matches (*error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    cond = would_block;
  } else {
    CHANNEL_DEBUG (channel, "%s error %s", what, (*error)->message);
    errno = EIO;
  }
  g_clear_error (error);
  return cond;
}

static void
spice_channel_flush_wire (SpiceChannel *channel, const void *data, size_t datalen, int mode)
{
  SpiceChannelPrivate *c = channel->priv;
  const char *ptr = data;
  size_t offset = 0;
  GIOCondition cond;

  while (offset < datalen) {
    gssize ret;
    GError *error = NULL;

    if (c->has_error)
      return;

    cond = 0;
    if (c->tls) {
      ret = SSL_write (c->ssl, ptr + offset, (int) (datalen - offset));
      if (ret < 0) {
        cond = ssl_wait_condition (c->ssl, (int) ret);
        ret = -1;
      }
    } else if (mode != SPICE_MSG_MODE_STREAM && orva_datagram_ready (channel)) {
      ret = orva_datagram_send_data_ind (channel, ptr + offset, datalen - offset, &error);
      if (ret >= 0) {
        CHANNEL_DEBUG (channel, "Datagram sent %d", (int) ret);
        return;
      }
      if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_clear_error (&error);
        g_coroutine_socket_wait (&c->coroutine, c->dgram.sock, G_IO_OUT);
        continue;
      }
      /* the datagram path failed: this message and the channel go back to TCP */
      g_warning ("%s: datagram send failed (%s), falling back to tcp", c->name, error ? error->message : "");
      g_clear_error (&error);
      if (c->session != NULL)
        spice_session_failure_handover (c->session, channel, ORVA_HANDOVER_FAILURE_FORWARDING, 0);
      else
        spice_channel_switch_mode_to_tcp (channel);
      mode = SPICE_MSG_MODE_STREAM;
      continue;
    } else {
      /* a datagram-only message whose path went away meanwhile (the
       * server's return to TCP, a failed hand-over) goes over TCP rather
       * than ending the channel */
      if (mode == SPICE_MSG_MODE_DGRAM_ONLY) {
        CHANNEL_DEBUG (channel, "Unable to send datagram (udp channel not ready)");
        mode = SPICE_MSG_MODE_STREAM;
      }
      ret = g_pollable_output_stream_write_nonblocking (G_POLLABLE_OUTPUT_STREAM (c->out),
                                                        ptr + offset, datalen - offset, NULL, &error);
      if (ret < 0) {
        cond = stream_wait_condition (channel, &error, G_IO_OUT, "Send");
        ret = -1;
      }
    }
    if (ret == -1) {
      if (cond != 0) {
        g_coroutine_socket_wait (&c->coroutine, c->sock, cond);
        continue;
      }
      CHANNEL_DEBUG (channel, "Closing the channel: spice_channel_flush %d", errno);
      c->has_error = TRUE;
      return;
    }
    if (ret == 0) {
      CHANNEL_DEBUG (channel, "Closing the connection: spice_channel_flush");
      c->has_error = TRUE;
      return;
    }
    offset += ret;
  }
}

static void
spice_channel_write_sasl (SpiceChannel *channel, const void *data, size_t len)
{
  SpiceChannelPrivate *c = channel->priv;
  const char *output;
  unsigned int outputlen;
  int err;

  err = sasl_encode (c->sasl_conn, data, (unsigned int) len, &output, &outputlen);
  if (err != SASL_OK) {
    g_warning ("Failed to encode SASL data %s", sasl_errstring (err, NULL, NULL));
    c->has_error = TRUE;
    return;
  }
  spice_channel_flush_wire (channel, output, outputlen, SPICE_MSG_MODE_STREAM);
}

static void
spice_channel_write_wire (SpiceChannel *channel, const void *data, size_t len, int mode)
{
  if (channel->priv->sasl_conn)
    spice_channel_write_sasl (channel, data, len);
  else
    spice_channel_flush_wire (channel, data, len, mode);
}

/* What the held-back messages may reach before they are written anyway. */
#define CORK_BYTES (64 * 1024)

/* coroutine context: writes the messages held back, if any. */
static void
spice_channel_uncork (gpointer data)
{
  SpiceChannel *channel = data;
  SpiceChannelPrivate *c = channel->priv;
  GByteArray *held = c->corked;

  if (held == NULL || held->len == 0)
    return;
  /* taken while it is written: a wait for the socket inside the write
   * comes back here and finds nothing to write twice */
  c->corked = NULL;
  spice_channel_write_wire (channel, held->data, held->len, SPICE_MSG_MODE_STREAM);
  g_byte_array_set_size (held, 0);
  if (c->corked == NULL)
    c->corked = held;
  else
    g_byte_array_unref (held);
}

/* coroutine context: holds a stream message back until the coroutine
 * reads from the socket or waits, so that the answers to a burst of
 * messages already read (pongs, acknowledgements) share one write. Nothing
 * waits longer for it than the handling of bytes already taken off the
 * socket. */
static void
spice_channel_cork (SpiceChannel *channel, const guint8 *data, size_t len)
{
  SpiceChannelPrivate *c = channel->priv;

  c->total_write_bytes += len;
  if (c->corked == NULL)
    c->corked = g_byte_array_sized_new (1024);
  if (c->corked->len + len > CORK_BYTES) {
    spice_channel_uncork (channel);
    if (len >= CORK_BYTES || c->has_error) {
      if (!c->has_error)
        spice_channel_write_wire (channel, data, len, SPICE_MSG_MODE_STREAM);
      return;
    }
  }
  g_byte_array_append (c->corked, data, (guint) len);
}

G_GNUC_INTERNAL void
spice_channel_write (SpiceChannel *channel, const void *data, size_t len, int mode)
{
  SpiceChannelPrivate *c = channel->priv;

  c->total_write_bytes += len;
  spice_channel_uncork (channel);  /* what was held back goes first */
  if (c->has_error)
    return;
  spice_channel_write_wire (channel, data, len, mode);
}

/* Completes the header of `out` and gives its bytes; FALSE (and `out`
 * released) when the message may not go: a read-only channel. */
static gboolean
spice_channel_msg_bytes (SpiceChannel *channel, SpiceMsgOut *out, guint8 **data, size_t *len, int *free_data)
{
  guint32 msg_size;

  if (out->ro_check && spice_channel_get_read_only (channel)) {
    g_warning ("Try to send message while read-only. Please report a bug.");
    spice_msg_out_unref (out);
    return FALSE;
  }

  spice_marshaller_flush (out->marshaller);
  msg_size = spice_marshaller_get_total_size (out->marshaller) -
             (channel->priv->use_mini_header ? SPICE_MINI_HEADER_SIZE : SPICE_FULL_HEADER_SIZE);
  if (channel->priv->use_mini_header)
    memcpy (out->header + 2, &(guint32){ GUINT32_TO_LE (msg_size) }, 4);
  else
    memcpy (out->header + 10, &(guint32){ GUINT32_TO_LE (msg_size) }, 4);

  *data = spice_marshaller_linearize (out->marshaller, 0, len, free_data);
  return TRUE;
}

static void
spice_channel_write_msg (SpiceChannel *channel, SpiceMsgOut *out)
{
  guint8 *data;
  int free_data;
  size_t len;

  g_return_if_fail (channel != NULL);
  g_return_if_fail (out != NULL);
  g_return_if_fail (channel == out->channel);

  if (!spice_channel_msg_bytes (channel, out, &data, &len, &free_data))
    return;
  if (out->mode == SPICE_MSG_MODE_STREAM && channel->priv->sasl_conn == NULL)
    spice_channel_cork (channel, data, len);
  else
    spice_channel_write (channel, data, len, out->mode);
  if (free_data)
    free (data);
  spice_msg_out_unref (out);
}

/* What a plain connection reads at once when asked for less. */
#define READ_AHEAD_BYTES (32 * 1024)
/* While the messages are this large or larger a read takes only
 * READ_AHEAD_BYTES after the caller's bytes: the next message is likely as
 * large, and the part of it read ahead would be copied out again. */
#define READ_AHEAD_LARGE (128 * 1024)

/* Read-ahead chunks alive in the process, all channels together. */
static gint read_chunks_alive;

G_GNUC_INTERNAL void
spice_read_chunk_unref (SpiceReadChunk *chunk)
{
  if (chunk != NULL && g_atomic_ref_count_dec (&chunk->refs)) {
    g_free (chunk);
    g_atomic_int_add (&read_chunks_alive, -1);
  }
}

G_GNUC_INTERNAL guint
spice_read_chunks_alive (void)
{
  return (guint) g_atomic_int_get (&read_chunks_alive);
}

/* The read-ahead buffer (empty) to read into: a fresh one while messages
 * parsed in the current one still hold it. */
static guint8 *
read_ahead_for_reading (SpiceChannelPrivate *c)
{
  if (c->read_ahead != NULL && !g_atomic_ref_count_compare (&c->read_ahead->refs, 1))
    g_clear_pointer (&c->read_ahead, spice_read_chunk_unref);
  if (c->read_ahead == NULL) {
    c->read_ahead = g_malloc (sizeof (SpiceReadChunk) + READ_AHEAD_CAPACITY);
    g_atomic_ref_count_init (&c->read_ahead->refs);
    g_atomic_int_inc (&read_chunks_alive);
  }
  return c->read_ahead->data;
}

/* One piece from the wire; 0 on close or error flag, negative errno on failure. */
static int
spice_channel_read_wire (SpiceChannel *channel, void *data, size_t len)
{
  SpiceChannelPrivate *c = channel->priv;
  gssize ret;
  GIOCondition cond;

reread:
  if (c->has_error)
    return 0;

  cond = 0;
  if (c->tls) {
    if (SSL_pending (c->ssl) == 0) {
      spice_channel_uncork (channel);  /* answers go before more is read */
      if (c->has_error)
        return 0;
    }
    ret = SSL_read (c->ssl, data, (int) len);
    if (ret < 0) {
      cond = ssl_wait_condition (c->ssl, (int) ret);
      ret = -1;
      if (cond == 0)
        errno = EIO;
    }
  } else {
    GError *error = NULL;
    if (c->read_ahead_end > c->read_ahead_start) {
      gsize n = MIN (len, c->read_ahead_end - c->read_ahead_start);
      memcpy (data, c->read_ahead->data + c->read_ahead_start, n);
      c->read_ahead_start += n;
      return (int) n;
    }
    spice_channel_uncork (channel);  /* answers go before more is read */
    if (c->has_error)
      return 0;
    /* a large read goes straight to the caller's memory */
    gboolean ahead = len < READ_AHEAD_BYTES;
    guint8 *ra = ahead || c->read_fd >= 0 ? read_ahead_for_reading (c) : NULL;
    if (c->read_fd >= 0) {
      /* The caller's bytes go straight to its memory; those after them,
       * usually the next messages, come in the same call into the
       * read-ahead buffer. */
      struct iovec iov[2] = { { data, len },
                              { ra, MAX (len, c->read_size_hint) >= READ_AHEAD_LARGE ? READ_AHEAD_BYTES
                                                                                     : READ_AHEAD_CAPACITY } };
      ssize_t n = readv (c->read_fd, iov, 2);
      if (n < 0 && errno == EINTR)
        goto reread;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        cond = G_IO_IN;
        ret = -1;
      } else if (n > (ssize_t) len) {
        c->read_ahead_start = 0;
        c->read_ahead_end = (gsize) n - len;
        ret = (gssize) len;
      } else {
        ret = n;
      }
      goto read_done;
    }
    ret = g_pollable_input_stream_read_nonblocking (G_POLLABLE_INPUT_STREAM (c->in),
                                                    ahead ? ra : data,
                                                    ahead ? READ_AHEAD_BYTES : len, NULL, &error);
    if (ret < 0) {
      cond = stream_wait_condition (channel, &error, G_IO_IN, "Read");
      ret = -1;
    } else if (ret > 0 && ahead) {
      gsize n = MIN (len, (gsize) ret);
      memcpy (data, ra, n);
      c->read_ahead_start = n;
      c->read_ahead_end = (gsize) ret;
      ret = (gssize) n;
    }
  }

read_done:
  if (ret == -1) {
    if (cond != 0) {
      g_coroutine_socket_wait (&c->coroutine, c->sock, cond);
      goto reread;
    }
    c->has_error = TRUE;
    return errno > 0 ? -errno : -EIO;
  }
  if (ret == 0) {
    CHANNEL_DEBUG (channel, "Closing the connection: spice_channel_read() - ret=0");
    c->has_error = TRUE;
    return 0;
  }
  return (int) ret;
}

static int
spice_channel_read_sasl (SpiceChannel *channel, void *data, size_t len)
{
  SpiceChannelPrivate *c = channel->priv;

  if (c->sasl_decoded == NULL || c->sasl_decoded_length == 0) {
    char encoded[8192];
    int encodedLen, err;

    if (c->sasl_decoded_offset != 0)
      g_warning ("c->sasl_decoded_offset == 0");
    encodedLen = spice_channel_read_wire (channel, encoded, sizeof (encoded));
    if (encodedLen <= 0)
      return encodedLen;
    err = sasl_decode (c->sasl_conn, encoded, encodedLen, &c->sasl_decoded, &c->sasl_decoded_length);
    if (err != SASL_OK) {
      g_warning ("Failed to decode SASL data %s", sasl_errstring (err, NULL, NULL));
      c->has_error = TRUE;
      return -EINVAL;
    }
    c->sasl_decoded_offset = 0;
  }
  if (c->sasl_decoded_length == 0)
    return 0;

  len = MIN (c->sasl_decoded_length - c->sasl_decoded_offset, len);
  memcpy (data, c->sasl_decoded + c->sasl_decoded_offset, len);
  c->sasl_decoded_offset += len;
  if (c->sasl_decoded_offset == c->sasl_decoded_length) {
    c->sasl_decoded_length = c->sasl_decoded_offset = 0;
    c->sasl_decoded = NULL;
  }
  return (int) len;
}

G_GNUC_INTERNAL gint
spice_channel_read (SpiceChannel *channel, void *data, size_t length)
{
  SpiceChannelPrivate *c = channel->priv;
  size_t len = length;
  int ret;

  while (len > 0) {
    if (c->has_error)
      return 0;
    if (c->sasl_conn)
      ret = spice_channel_read_sasl (channel, data, len);
    else
      ret = spice_channel_read_wire (channel, data, len);
    if (ret < 0)
      return ret;
    if (ret == 0)
      continue;  /* closed (the error flag ends the loop) or a SASL frame not complete yet */
    g_assert ((size_t) ret <= len);
    len -= ret;
    data = (char *) data + ret;
  }
  c->total_read_bytes += length;
  return (gint) length;
}

/* ------------------------------------------------------------------ */
/* receiving messages, coroutine context */

/* The bytes of a message the parser could not read, at debug level, 16 to a line
 * (at most the first 4 KiB). */
static void
debug_dump_unparsed (SpiceChannel *channel, guint16 type, const guint8 *body, guint32 size)
{
  enum { DUMP_LIMIT = 4096 };
  guint32 shown = MIN (size, (guint32) DUMP_LIMIT);
  GString *line;

  if (!spice_util_get_debug ())
    return;
  CHANNEL_DEBUG (channel, "unparsed message type %u, %u bytes%s:", type, size,
                 shown < size ? " (the first 4096 shown)" : "");
  line = g_string_sized_new (80);
  for (guint32 off = 0; off < shown; off += 16) {
    g_string_printf (line, "%06x ", off);
    for (guint32 i = off; i < off + 16 && i < shown; i++)
      g_string_append_printf (line, " %02x", body[i]);
    CHANNEL_DEBUG (channel, "%s", line->str);
  }
  g_string_free (line, TRUE);
}

static gboolean
parse_and_dispatch (SpiceChannel *channel, SpiceMsgIn *in, guint16 type, spice_msg_handler_data handler,
                    gpointer data, const char *what)
{
  SpiceChannelPrivate *c = channel->priv;

  if (c->parser == NULL) {
    g_critical ("failed to parse %s: %s type %d", what, c->name, type);
    return FALSE;
  }
  in->parsed = c->parser (in->data, in->data + in->dpos, type, c->peer_hdr_minor,
                          &in->psize, &in->pfree);
  if (in->parsed == NULL) {
    g_critical ("failed to parse %s: %s type %d", what, c->name, type);
    debug_dump_unparsed (channel, type, in->data, in->dpos);
    return FALSE;
  }
  handler (channel, in, data);
  return TRUE;
}

G_GNUC_INTERNAL void
spice_channel_recv_msg (SpiceChannel *channel, spice_msg_handler_data handler, gpointer data)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceMsgIn *in;
  int header_size = c->use_mini_header ? SPICE_MINI_HEADER_SIZE : SPICE_FULL_HEADER_SIZE;
  guint32 msg_size, sub_list;
  guint16 msg_type;
  int ret;

  in = spice_msg_in_new (channel);
  ret = spice_channel_read (channel, in->header, header_size);
  if (ret <= 0 || c->has_error)
    goto end;

  msg_size = spice_header_get_msg_size (in->header, c->use_mini_header);
  msg_type = spice_header_get_msg_type (in->header, c->use_mini_header);
  if (msg_size > SPICE_CHANNEL_MAX_MESSAGE_SIZE) {
    g_warning ("%s: message type %u of %u bytes is above the limit of %u bytes, disconnecting",
               c->name, msg_type, msg_size, SPICE_CHANNEL_MAX_MESSAGE_SIZE);
    c->event = SPICE_CHANNEL_ERROR_IO;
    c->has_error = TRUE;
    goto end;
  }

  c->read_size_hint = msg_size;
  if (c->read_ahead != NULL && c->sasl_conn == NULL && !c->tls &&
      c->read_ahead_end - c->read_ahead_start >= msg_size) {
    /* read whole already: parsed where it lies */
    g_atomic_ref_count_inc (&c->read_ahead->refs);
    in->chunk = c->read_ahead;
    in->data = c->read_ahead->data + c->read_ahead_start;
    c->read_ahead_start += msg_size;
    c->total_read_bytes += msg_size;
  } else {
    in->data = g_try_malloc (msg_size ? msg_size : 1);  /* filled by the read below */
    if (in->data == NULL) {
      g_warning ("%s: cannot allocate %u bytes for message type %u", c->name, msg_size, msg_type);
      c->has_error = TRUE;
      goto end;
    }
    ret = spice_channel_read (channel, in->data, msg_size);
    if (ret < 0 || c->has_error)
      goto end;
  }
  in->dpos = msg_size;

  sub_list = header_get_sub_list (in->header, c->use_mini_header);
  if (sub_list != 0 || msg_type == SPICE_MSG_LIST) {
    guint16 count;
    guint32 pos = sub_list;

    if ((guint64) pos + 2 > msg_size) {
      g_warning ("%s: sub-message list outside of message type %u", c->name, msg_type);
      goto ack;
    }
    memcpy (&count, in->data + pos, 2);
    count = GUINT16_FROM_LE (count);
    if ((guint64) pos + 2 + 4ull * count > msg_size) {
      g_warning ("%s: sub-message list outside of message type %u", c->name, msg_type);
      goto ack;
    }
    for (guint i = 0; i < count; i++) {
      guint32 off, sub_size;
      guint16 sub_type;
      SpiceMsgIn *sub_in;

      memcpy (&off, in->data + pos + 2 + 4 * i, 4);
      off = GUINT32_FROM_LE (off);
      if ((guint64) off + 6 > msg_size) {
        g_warning ("%s: sub-message %u outside of message", c->name, i);
        break;
      }
      memcpy (&sub_type, in->data + off, 2);
      memcpy (&sub_size, in->data + off + 2, 4);
      sub_type = GUINT16_FROM_LE (sub_type);
      sub_size = GUINT32_FROM_LE (sub_size);
      if ((guint64) off + 6 + sub_size > msg_size) {
        g_warning ("%s: sub-message %u outside of message", c->name, i);
        break;
      }
      sub_in = spice_msg_in_sub_new (channel, in, sub_type, sub_size, in->data + off + 6);
      if (!parse_and_dispatch (channel, sub_in, sub_type, handler, data, "sub-message")) {
        spice_msg_in_unref (sub_in);
        goto end;
      }
      spice_msg_in_unref (sub_in);
    }
  }

ack:
  if (c->message_ack_count != 0) {
    c->message_ack_count--;
    if (c->message_ack_count == 0) {
      SpiceMsgOut *out = spice_msg_out_new (channel, SPICE_MSGC_ACK, SPICE_MSG_MODE_STREAM);
      spice_msg_out_send_internal (out);
      c->message_ack_count = c->message_ack_window;
    }
  }

  if (msg_type != SPICE_MSG_LIST)
    parse_and_dispatch (channel, in, msg_type, handler, data, "message");

  c->last_message_serial = c->use_mini_header ? c->in_serial : header_get_serial (in->header);
  c->in_serial++;

end:
  spice_msg_in_unref (in);
}

/* How many datagram messages wait for the coroutine at most; more are
 * dropped, as the network would drop them (a coroutine held up that long by
 * a stream write makes them stale anyway). */
#define DGRAM_IN_QUEUE_MAX 512

static gboolean
dgram_in_wakeup (gpointer data)
{
  SpiceChannel *channel = SPICE_CHANNEL (data);

  channel->priv->dgram_in_wakeup_id = 0;
  spice_channel_wakeup (channel, FALSE);
  return G_SOURCE_REMOVE;
}

static void
dgram_in_clear (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;

  g_queue_clear_full (&c->dgram_in, (GDestroyNotify) spice_msg_in_unref);
  if (c->dgram_in_wakeup_id != 0) {
    g_source_remove (c->dgram_in_wakeup_id);
    c->dgram_in_wakeup_id = 0;
  }
}

/* Parses a datagram's message here, in the main context, and leaves it to
 * the coroutine: its handler may answer (pong, acknowledgements), and only
 * the coroutine may write on the stream, which may be in the middle of a
 * message of its own. */
G_GNUC_INTERNAL void
spice_channel_recv_dgram_msg (SpiceChannel *channel, guint8 *buffer, size_t len)
{
  SpiceChannelPrivate *c = channel->priv;
  int header_size = c->use_mini_header ? SPICE_MINI_HEADER_SIZE : SPICE_FULL_HEADER_SIZE;
  SpiceMsgIn *in;
  guint16 type;
  guint32 size;

  if (len < (size_t) header_size)
    return;
  in = spice_msg_in_new (channel);
  memcpy (in->header, buffer, header_size);
  type = spice_header_get_msg_type (in->header, c->use_mini_header);
  size = spice_header_get_msg_size (in->header, c->use_mini_header);
  if (type == SPICE_MSG_LIST || header_get_sub_list (in->header, c->use_mini_header) != 0 ||
      size > len - header_size) {
    spice_msg_in_unref (in);
    return;
  }
  /* the buffer stays the caller's: borrow it through a parent-less copy */
  in->data = g_malloc0 (size ? size : 1);
  memcpy (in->data, buffer + header_size, size);
  in->dpos = size;
  if (c->parser != NULL)
    in->parsed = c->parser (in->data, in->data + size, type, c->peer_hdr_minor, &in->psize, &in->pfree);
  if (in->parsed == NULL) {
    g_critical ("failed to parse message: %s type %d", c->name, type);
  } else if (c->state != SPICE_CHANNEL_STATE_READY) {
    CHANNEL_DEBUG (channel, "datagram message %u dropped: the channel is not ready", type);
  } else if (g_queue_get_length (&c->dgram_in) >= DGRAM_IN_QUEUE_MAX) {
    CHANNEL_DEBUG (channel, "datagram message %u dropped: %u wait for the channel", type,
                   g_queue_get_length (&c->dgram_in));
  } else {
    g_queue_push_tail (&c->dgram_in, in);
    if (c->dgram_in_wakeup_id == 0)
      c->dgram_in_wakeup_id = g_timeout_add_full (G_PRIORITY_HIGH, 0, dgram_in_wakeup, g_object_ref (channel),
                                                  g_object_unref);
    return;
  }
  spice_msg_in_unref (in);
}

/* coroutine context: runs the handlers of the datagram messages that came
 * meanwhile; TRUE when there were some. */
G_GNUC_INTERNAL gboolean
spice_channel_handle_dgram_msgs (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceMsgIn *in;
  gboolean handled = FALSE;

  while (!c->has_error && c->state == SPICE_CHANNEL_STATE_READY &&
         (in = g_queue_pop_head (&c->dgram_in)) != NULL) {
    SPICE_CHANNEL_GET_CLASS (channel)->handle_msg (channel, in);
    spice_msg_in_unref (in);
    handled = TRUE;
  }
  /* nothing left to wake the coroutine for */
  if (g_queue_is_empty (&c->dgram_in) && c->dgram_in_wakeup_id != 0) {
    g_source_remove (c->dgram_in_wakeup_id);
    c->dgram_in_wakeup_id = 0;
  }
  return handled;
}

static void
spice_channel_handle_msg (SpiceChannel *channel, SpiceMsgIn *msg)
{
  SpiceChannelClass *klass = SPICE_CHANNEL_GET_CLASS (channel);
  int type = spice_msg_in_type (msg);
  spice_msg_handler handler;

  g_return_if_fail (klass->priv != NULL && klass->priv->handlers != NULL);
  g_return_if_fail (type < (int) klass->priv->handlers->len);
  if (type > 100 && channel->priv->disable_channel_msg)
    return;
  handler = g_array_index (klass->priv->handlers, spice_msg_handler, type);
  g_return_if_fail (handler != NULL);
  handler (channel, msg);
}

static void
class_handle_msg (SpiceChannel *channel, SpiceMsgIn *in, gpointer data)
{
  SPICE_CHANNEL_GET_CLASS (channel)->handle_msg (channel, in);
}

/* Input already taken off the socket: plain read-ahead, SASL-decoded bytes,
 * or TLS records OpenSSL read ahead. The socket says nothing of these. */
static gboolean
spice_channel_has_buffered_input (SpiceChannelPrivate *c)
{
  return c->sasl_decoded_length > 0 || c->read_ahead_end > c->read_ahead_start ||
         (c->tls && c->ssl != NULL && SSL_has_pending (c->ssl));
}

/* Takes what a plain socket holds into the (empty) read-ahead buffer
 * without waiting, instead of asking first whether there is anything: TRUE
 * when there is input to handle, or the connection ended (which the read
 * of the next message then reports); FALSE when nothing came. */
static gboolean
spice_channel_read_ahead_now (SpiceChannelPrivate *c)
{
  guint8 *ra = read_ahead_for_reading (c);
  gsize want = c->read_size_hint >= READ_AHEAD_LARGE ? READ_AHEAD_BYTES : READ_AHEAD_CAPACITY;
  ssize_t n;

  do
    n = recv (c->read_fd, ra, want, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    c->read_ahead_start = 0;
    c->read_ahead_end = (gsize) n;
    return TRUE;
  }
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

static void
spice_channel_iterate_read (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;

  /* after datagram messages, whose handlers may have queued answers, read
   * only what the stream already holds and let the answers go first; what
   * the channel holds already is read without waiting: the server may have
   * sent all it will send until it hears back */
  if (!spice_channel_handle_dgram_msgs (channel) && !spice_channel_has_buffered_input (c))
    g_coroutine_socket_wait (&c->coroutine, c->sock, G_IO_IN);
  while (!c->has_error && c->state != SPICE_CHANNEL_STATE_MIGRATING) {
    gboolean readable = spice_channel_has_buffered_input (c);
    if (!readable) {
      /* all that was in hand is handled: the answers go before the socket
       * is asked for more */
      spice_channel_uncork (channel);
      if (c->has_error)
        break;
      if (c->read_fd >= 0 && c->sasl_conn == NULL)
        readable = spice_channel_read_ahead_now (c);
      else
        readable = g_pollable_input_stream_is_readable (G_POLLABLE_INPUT_STREAM (c->in));
    }
    if (!readable)
      break;
    spice_channel_recv_msg (channel, class_handle_msg, NULL);
  }
}

static void
complete_flush_tasks (SpiceChannel *channel, gboolean value)
{
  SpiceChannelPrivate *c = channel->priv;
  GSList *l = c->flushing;

  c->flushing = NULL;
  for (GSList *it = l; it != NULL; it = it->next) {
    g_task_return_boolean (it->data, value);
    g_object_unref (it->data);
  }
  g_slist_free (l);
}

/* What one write of several messages gathers at most. */
#define XMIT_BATCH_BYTES (64 * 1024)

/* coroutine context: writes what `*batch` holds; TRUE unless that write
 * failed. The batch stays for more messages. */
static gboolean
spice_channel_batch_flush (SpiceChannel *channel, GByteArray *batch)
{
  if (batch == NULL || batch->len == 0)
    return TRUE;
  spice_channel_write (channel, batch->data, batch->len, SPICE_MSG_MODE_STREAM);
  g_byte_array_set_size (batch, 0);
  return !channel->priv->has_error;
}

/* coroutine context: a burst of stream messages (file copy chunks,
 * acknowledgements) shares one write instead of costing one each. Other
 * modes, and SASL's framing, take a message at a time after what the batch
 * holds, so the order of the messages is kept. Consumes `out`. */
G_GNUC_INTERNAL void
spice_msg_out_batch_internal (GByteArray **batch, SpiceMsgOut *out)
{
  SpiceChannel *channel = out->channel;
  SpiceChannelPrivate *c = channel->priv;
  guint8 *data;
  size_t len;
  int free_data;

  if (out->mode != SPICE_MSG_MODE_STREAM || c->sasl_conn != NULL) {
    if (!spice_channel_batch_flush (channel, *batch)) {
      spice_msg_out_unref (out);
      return;
    }
    spice_channel_write_msg (channel, out);
    return;
  }
  if (!spice_channel_msg_bytes (channel, out, &data, &len, &free_data))
    return;
  if (*batch == NULL)
    *batch = g_byte_array_sized_new (XMIT_BATCH_BYTES);
  g_byte_array_append (*batch, data, (guint) len);
  if (free_data)
    free (data);
  spice_msg_out_unref (out);
  if ((*batch)->len >= XMIT_BATCH_BYTES)
    spice_channel_batch_flush (channel, *batch);
}

/* coroutine context: writes the rest of `*batch` and frees it; TRUE unless
 * that write failed. */
G_GNUC_INTERNAL gboolean
spice_channel_batch_end_internal (SpiceChannel *channel, GByteArray **batch)
{
  gboolean sent = spice_channel_batch_flush (channel, *batch);
  g_clear_pointer (batch, g_byte_array_unref);
  return sent;
}

/* coroutine context: the head of the queue, or NULL when it is empty */
static SpiceMsgOut *
xmit_queue_pop (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceMsgOut *out;

  g_mutex_lock (&c->xmit_queue_lock);
  out = g_queue_pop_head (&c->xmit_queue);
  if (out != NULL) {
    guint32 size = spice_marshaller_get_total_size (out->marshaller);
    c->xmit_queue_size = c->xmit_queue_size < size ? 0 : c->xmit_queue_size - size;
  }
  g_mutex_unlock (&c->xmit_queue_lock);
  return out;
}

static void
spice_channel_iterate_write (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceMsgOut *out;
  GByteArray *batch = NULL;
  gboolean empty;

  /* A message queued while a write waits for the socket has its wake-up
   * taken by that wait: the queue is written until it is found empty after
   * the last write has gone out, never left for a wake-up that already
   * came (the server may say nothing for a long time). */
  do {
    while (!c->has_error && (out = xmit_queue_pop (channel)) != NULL)
      spice_msg_out_batch_internal (&batch, out);
    if (!spice_channel_batch_end_internal (channel, &batch) || c->has_error)
      return;
    g_mutex_lock (&c->xmit_queue_lock);
    empty = g_queue_is_empty (&c->xmit_queue);
    g_mutex_unlock (&c->xmit_queue_lock);
  } while (!empty);

  complete_flush_tasks (channel, TRUE);
}

G_GNUC_INTERNAL guint64
spice_channel_get_queue_size (SpiceChannel *channel)
{
  guint64 size;
  g_mutex_lock (&channel->priv->xmit_queue_lock);
  size = channel->priv->xmit_queue_size;
  g_mutex_unlock (&channel->priv->xmit_queue_lock);
  return size;
}

void
spice_channel_flush_async (SpiceChannel *self, GCancellable *cancellable,
                           GAsyncReadyCallback callback, gpointer user_data)
{
  GTask *task;
  SpiceChannelPrivate *c;
  gboolean was_empty;

  g_return_if_fail (SPICE_IS_CHANNEL (self));
  c = self->priv;

  if (c->state != SPICE_CHANNEL_STATE_READY) {
    g_task_report_new_error (self, callback, user_data, spice_channel_flush_async,
                             SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                             "%s", _("The channel is not ready yet"));
    return;
  }
  task = g_task_new (self, cancellable, callback, user_data);
  g_mutex_lock (&c->xmit_queue_lock);
  was_empty = g_queue_is_empty (&c->xmit_queue);
  g_mutex_unlock (&c->xmit_queue_lock);
  if (was_empty) {
    g_task_return_boolean (task, TRUE);
    g_object_unref (task);
    return;
  }
  c->flushing = g_slist_append (c->flushing, task);
}

gboolean
spice_channel_flush_finish (SpiceChannel *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (self), FALSE);
  g_return_val_if_fail (result != NULL, FALSE);
  if (g_async_result_is_tagged (result, spice_channel_flush_async))
    return g_task_propagate_boolean (G_TASK (result), error);
  g_return_val_if_fail (g_task_is_valid (result, self), FALSE);
  CHANNEL_DEBUG (self, "flushed finished!");
  return g_task_propagate_boolean (G_TASK (result), error);
}

/* main context */
G_GNUC_INTERNAL void
spice_channel_wakeup (SpiceChannel *channel, gboolean cancel)
{
  GCoroutine *c = &channel->priv->coroutine;

  if (c->coroutine.entry == NULL || c->coroutine.exited)
    return;  /* not started or ended */
  if (cancel)
    g_coroutine_condition_cancel (c);
  if (g_coroutine_self () == c)
    return;  /* the coroutine itself sees the flags on its next step */
  g_coroutine_wakeup (c);
}

/* ------------------------------------------------------------------ */
/* lifecycle, main context */

G_GNUC_INTERNAL void
spice_channel_up (SpiceChannel *channel)
{
  SpiceChannelClass *klass = SPICE_CHANNEL_GET_CLASS (channel);
  CHANNEL_DEBUG (channel, "channel up, state %u", channel->priv->state);
  if (klass->channel_up)
    klass->channel_up (channel);
}

static gboolean
connect_delayed (gpointer data)
{
  SpiceChannel *channel = data;
  SpiceChannelPrivate *c = channel->priv;
  struct coroutine *co;

  CHANNEL_DEBUG (channel, "Open coroutine starting %p", channel);
  c->connect_delay_id = 0;

  co = &c->coroutine.coroutine;
  memset (&c->coroutine, 0, sizeof (c->coroutine));
  co->stack_size = 16 << 20;
  co->entry = spice_channel_coroutine;
  co->release = NULL;
  c->coroutine.before_wait = spice_channel_uncork;
  c->coroutine.before_wait_data = channel;
  if (coroutine_init (co) != 0) {
    g_critical ("%s: cannot start the channel coroutine", c->name);
    c->event = SPICE_CHANNEL_ERROR_CONNECT;
    c->state = SPICE_CHANNEL_STATE_UNCONNECTED;
    g_coroutine_signal_emit (channel, spice_channel_signals[SPICE_CHANNEL_EVENT], 0, c->event);
    c->event = SPICE_CHANNEL_NONE;
    g_object_unref (channel);
    return G_SOURCE_REMOVE;
  }
  coroutine_yieldto (co, channel);
  return G_SOURCE_REMOVE;
}

static gboolean
channel_connect (SpiceChannel *channel, gboolean tls)
{
  SpiceChannelPrivate *c = channel->priv;

  if (c->session == NULL || c->channel_type == -1 || c->channel_id == -1) {
    g_warning ("%s: channel setup incomplete", __FUNCTION__);
    return FALSE;
  }
  c->state = SPICE_CHANNEL_STATE_CONNECTING;
  c->tls = tls;

  if (spice_session_get_client_provided_socket (c->session) && c->fd == -1) {
    CHANNEL_DEBUG (channel, "requesting fd");
    g_signal_emit (channel, spice_channel_signals[SPICE_CHANNEL_OPEN_FD], 0, c->tls);
    return TRUE;
  }

  c->xmit_queue_blocked = FALSE;
  g_return_val_if_fail (c->sock == NULL, FALSE);
  g_object_ref (channel); /* released by the end of the coroutine */
  c->connect_delay_id = g_idle_add (connect_delayed, channel);
  return TRUE;
}

G_GNUC_INTERNAL gboolean
spice_channel_connect_internal (SpiceChannel *channel, gboolean tls)
{
  return channel_connect (channel, tls);
}

gboolean
spice_channel_connect (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), FALSE);
  g_return_val_if_fail (channel->priv != NULL, FALSE);

  if (channel->priv->state > SPICE_CHANNEL_STATE_RECONNECTING)
    return TRUE;
  g_return_val_if_fail (channel->priv->fd == -1, FALSE);
  return channel_connect (channel, FALSE);
}

gboolean
spice_channel_open_fd (SpiceChannel *channel, int fd)
{
  SpiceChannelPrivate *c;

  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), FALSE);
  c = channel->priv;
  g_return_val_if_fail (c != NULL, FALSE);
  g_return_val_if_fail (c->fd == -1, FALSE);
  g_return_val_if_fail (fd >= -1, FALSE);

  if (c->state > SPICE_CHANNEL_STATE_CONNECTING) {
    g_warning ("Invalid channel_connect state: %u", c->state);
    return TRUE;
  }
  c->fd = fd;
  return channel_connect (channel, FALSE);
}

void
spice_channel_disconnect (SpiceChannel *channel, SpiceChannelEvent reason)
{
  SpiceChannelPrivate *c;

  g_return_if_fail (SPICE_IS_CHANNEL (channel));
  c = channel->priv;
  g_return_if_fail (c != NULL);

  CHANNEL_DEBUG (channel, "channel disconnect %u", reason);
  if (c->state == SPICE_CHANNEL_STATE_UNCONNECTED)
    return;

  if (reason == SPICE_CHANNEL_SWITCHING)
    c->state = SPICE_CHANNEL_STATE_SWITCHING;

  /* from the coroutine's own handlers: what they wrote goes out first */
  if (!c->has_error && g_coroutine_self () == &c->coroutine)
    spice_channel_uncork (channel);
  c->has_error = TRUE;
  if (c->state == SPICE_CHANNEL_STATE_MIGRATING) {
    c->state = SPICE_CHANNEL_STATE_READY;
  } else if (c->connect_delay_id != 0) {
    /* the coroutine has not started yet: end the attempt here */
    g_source_remove (c->connect_delay_id);
    c->connect_delay_id = 0;
    c->state = SPICE_CHANNEL_STATE_UNCONNECTED;
    g_object_unref (channel);
  } else {
    spice_channel_wakeup (channel, TRUE);
  }

  if (reason != SPICE_CHANNEL_NONE)
    g_signal_emit (G_OBJECT (channel), spice_channel_signals[SPICE_CHANNEL_EVENT], 0, reason);
}

G_GNUC_INTERNAL void
spice_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  CHANNEL_DEBUG (channel, "reset %s", migrating ? "migrating" : "");
  SPICE_CHANNEL_GET_CLASS (channel)->channel_reset (channel, migrating);
}

static void
channel_switch_mode_to_udp (SpiceChannel *channel)
{
  CHANNEL_DEBUG (channel, "channel switch mode to udp");
}

static void
channel_switch_mode_to_tcp (SpiceChannel *channel)
{
  CHANNEL_DEBUG (channel, "channel switch mode to tcp");
  orva_datagram_teardown (channel);
}

static void
spice_channel_reset_capabilities (SpiceChannel *channel)
{
  g_array_set_size (channel->priv->remote_common_caps, 0);
  g_array_set_size (channel->priv->remote_caps, 0);
}

static void
channel_reset (SpiceChannel *channel, gboolean migrating)
{
  SpiceChannelPrivate *c = channel->priv;
  gboolean was_empty;
  SpiceMsgOut *out;

  CHANNEL_DEBUG (channel, "channel reset");
  channel_switch_mode_to_tcp (channel);

  if (c->connect_delay_id) {
    g_source_remove (c->connect_delay_id);
    c->connect_delay_id = 0;
    g_object_unref (channel);
  }

  if (c->sasl_conn != NULL)
    sasl_dispose (&c->sasl_conn);
  c->sasl_decoded = NULL;
  c->sasl_decoded_length = c->sasl_decoded_offset = 0;

  if (c->tpm_auth != NULL) {
    g_signal_emit (channel, spice_channel_signals[SPICE_CHANNEL_TPM_AUTH_DESTROY], 0, c->tpm_auth);
    orva_tpm_auth_destroy (&c->tpm_auth);
  }

  g_clear_pointer (&c->sslverify, spice_openssl_verify_free);
  g_clear_pointer (&c->ssl, SSL_free);
  g_clear_pointer (&c->ctx, SSL_CTX_free);
  g_clear_object (&c->conn);
  g_clear_object (&c->sock);
  c->in = NULL;
  c->read_fd = -1;
  c->out = NULL;
  c->read_ahead_start = c->read_ahead_end = 0;
  if (c->corked != NULL)
    g_byte_array_set_size (c->corked, 0);  /* the connection they were for is gone */
  c->fd = -1;
  c->auth_needs_username = FALSE;
  c->auth_needs_password = FALSE;
  g_clear_pointer (&c->peer_msg, g_free);
  c->peer_pos = 0;

  g_mutex_lock (&c->xmit_queue_lock);
  c->xmit_queue_blocked = TRUE;
  was_empty = g_queue_is_empty (&c->xmit_queue);
  while ((out = g_queue_pop_head (&c->xmit_queue)) != NULL)
    spice_msg_out_unref (out);
  c->xmit_queue_size = 0;
  if (c->xmit_queue_wakeup_id) {
    g_source_remove (c->xmit_queue_wakeup_id);
    c->xmit_queue_wakeup_id = 0;
  }
  g_mutex_unlock (&c->xmit_queue_lock);
  dgram_in_clear (channel);

  complete_flush_tasks (channel, was_empty);
  spice_channel_reset_capabilities (channel);

  if (c->state == SPICE_CHANNEL_STATE_SWITCHING && c->session != NULL)
    spice_session_set_migration_state (c->session, SPICE_SESSION_MIGRATION_NONE);
}

/* ------------------------------------------------------------------ */
/* common server messages, coroutine context */

static void
spice_channel_handle_set_ack (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceMsgSetAck *ack = spice_msg_in_parsed (in);
  SpiceMsgOut *out = spice_msg_out_new (channel, SPICE_MSGC_ACK_SYNC, SPICE_MSG_MODE_STREAM);
  SpiceMsgcAckSync sync = { .generation = ack->generation };

  out->marshallers->msgc_ack_sync (out->marshaller, &sync);
  c->message_ack_window = c->message_ack_count = ack->window;
  spice_msg_out_send_internal (out);
}

static void
spice_channel_handle_ping (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgPing *ping = spice_msg_in_parsed (in);
  SpiceMsgOut *pong = spice_msg_out_new (channel, SPICE_MSGC_PONG, SPICE_MSG_MODE_STREAM);
  SpiceMsgcPong body = { .id = ping->id, .timestamp = ping->timestamp };

  pong->marshallers->msgc_pong (pong->marshaller, &body);
  spice_msg_out_send_internal (pong);
}

static void
spice_channel_handle_notify (SpiceChannel *channel, SpiceMsgIn *in)
{
  static const char *severity_strings[] = { "info", "warn", "error" };
  static const char *visibility_strings[] = { "!", "!!", "!!!" };
  SpiceMsgNotify *notify = spice_msg_in_parsed (in);
  const char *severity = "?", *visibility = "?";
  const char *message_str = NULL;
  int raw_len = 0;

  if (notify->severity < G_N_ELEMENTS (severity_strings))
    severity = severity_strings[notify->severity];
  if (notify->visibilty < G_N_ELEMENTS (visibility_strings))
    visibility = visibility_strings[notify->visibilty];
  spice_msg_in_raw (in, &raw_len);
  if (notify->message_len && (guint64) raw_len >= 24ull + notify->message_len)
    message_str = (const char *) notify->message;

  CHANNEL_DEBUG (channel, "%s -- %s%s #%u%s%.*s", __FUNCTION__, severity, visibility, notify->what,
                 message_str ? ": " : "", message_str ? (int) notify->message_len : 0,
                 message_str ? message_str : "");
}

static void
spice_channel_handle_disconnect (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgDisconnect *disconnect = spice_msg_in_parsed (in);
  int reason = disconnect->reason & 0xff;
  int flags = (disconnect->reason >> 24) & 0xff;

  CHANNEL_DEBUG (channel, "%s: ts: %" G_GUINT64_FORMAT ", reason: %u, flags: %02x",
                 __FUNCTION__, disconnect->time_stamp, reason, flags);
  g_coroutine_signal_emit (channel, spice_channel_signals[SPICE_CHANNEL_DISCONNECT_REASON], 0,
                           reason, flags);
}

typedef struct {
  SpiceChannel *channel;
  guint64 serial;
} WaitForChannelData;

static gboolean
wait_for_channel (gpointer data)
{
  WaitForChannelData *wait = data;
  return wait->channel->priv->last_message_serial >= wait->serial;
}

G_GNUC_INTERNAL void
spice_channel_handle_wait_for_channels (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceMsgWaitForChannels *wfc = spice_msg_in_parsed (in);

  for (int i = 0; i < wfc->wait_count; ++i) {
    WaitForChannelData data = {
      .channel = spice_session_lookup_channel (c->session, wfc->wait_list[i].channel_id,
                                               wfc->wait_list[i].channel_type),
      .serial = wfc->wait_list[i].message_serial,
    };
    CHANNEL_DEBUG (channel, "waiting for serial %" G_GUINT64_FORMAT " (%d/%d)", data.serial,
                   i + 1, wfc->wait_count);
    if (data.channel == NULL) {
      g_critical ("wait_channel != NULL");
      continue;
    }
    if (g_coroutine_condition_wait (&c->coroutine, wait_for_channel, &data))
      CHANNEL_DEBUG (channel, "waiting for serial %" G_GUINT64_FORMAT ", done", data.serial);
    else
      CHANNEL_DEBUG (channel, "waiting for serial %" G_GUINT64_FORMAT ", cancelled", data.serial);
  }
}

static void
spice_channel_handle_wait_for_channels_msg (SpiceChannel *channel, SpiceMsgIn *in)
{
  spice_channel_handle_wait_for_channels (channel, in);
}

/* Takes the migrate data message. The server may still send what it had
 * queued before it read the client's flush mark: those messages are handled
 * as any other, the migrate message excepted (one migration at a time). */
static void
migrate_data_handler (SpiceChannel *channel, SpiceMsgIn *in, gpointer data)
{
  SpiceMsgIn **msg = data;
  int type = spice_msg_in_type (in);

  if (*msg != NULL)
    return;
  if (type == SPICE_MSG_MIGRATE_DATA) {
    spice_msg_in_keep (in);
    *msg = in;
  } else if (type == SPICE_MSG_MIGRATE) {
    g_warning ("%s: a migrate message while waiting for the migrate data, ignored", channel->priv->name);
  } else {
    SPICE_CHANNEL_GET_CLASS (channel)->handle_msg (channel, in);
  }
}

static void
spice_channel_handle_migrate (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceMsgMigrate *mig = spice_msg_in_parsed (in);
  SpiceMsgIn *data = NULL;

  CHANNEL_DEBUG (channel, "%s: flags %u", __FUNCTION__, mig->flags);
  if (mig->flags & SPICE_MIGRATE_NEED_FLUSH) {
    SpiceMsgOut *out = spice_msg_out_new (channel, SPICE_MSGC_MIGRATE_FLUSH_MARK, SPICE_MSG_MODE_STREAM);
    spice_msg_out_send_internal (out);
  }
  if (mig->flags & SPICE_MIGRATE_NEED_DATA_TRANSFER) {
    guint64 serial;
    /* Each round reads one message; one that reads nothing (the connection
     * ended, an error) leaves the serial where it was. */
    do {
      serial = c->in_serial;
      spice_channel_recv_msg (channel, migrate_data_handler, &data);
    } while (data == NULL && !c->has_error && c->in_serial != serial);
    if (data == NULL) {
      g_critical ("expected SPICE_MSG_MIGRATE_DATA, got empty message");
      return;
    }
  }

  spice_session_channel_migrate (c->session, channel);

  if ((mig->flags & SPICE_MIGRATE_NEED_DATA_TRANSFER) && data != NULL) {
    int len = 0;
    void *raw = spice_msg_in_raw (data, &len);
    SpiceMsgOut *out = spice_msg_out_new (channel, SPICE_MSGC_MIGRATE_DATA, SPICE_MSG_MODE_STREAM);
    spice_marshaller_add (out->marshaller, raw, len);
    spice_msg_out_send_internal (out);
    spice_msg_in_unref (data);
  }
}

static ShaperController *
c_shaper (SpiceChannel *channel)
{
  return channel->priv->shaper_controller;
}

static void
spice_channel_handle_session_bandwidth (SpiceChannel *channel, SpiceMsgIn *in)
{
  OrvaMsgSessionBandwidth *bw = spice_msg_in_parsed (in);

  if (!channel->priv->orva_extension) {
    CHANNEL_DEBUG (channel, "ORVA_MSG_SESSION_BANDWIDTH ignored, because it's not a ORVA server");
    return;
  }
  if (c_shaper (channel) != NULL)
    shaper_controller_set_session_speed (c_shaper (channel),
                                         (int) MIN (bw->session_bandwidth, G_MAXINT32),
                                         (int) MIN (bw->server_bandwidth, G_MAXINT32));
  CHANNEL_DEBUG (channel, "received remote bandwidth, session: %.2f kb/sec, server's: %.2f kb/sec",
                 bw->session_bandwidth / 1024.0, bw->server_bandwidth / 1024.0);
}

static void
spice_channel_handle_forwarding_complete (SpiceChannel *channel, SpiceMsgIn *in)
{
  OrvaDgram *d = &channel->priv->dgram;

  CHANNEL_DEBUG (channel, "forwarding complete");
  /* late for a hand-over that has failed meanwhile: the channel stays on TCP */
  if (d->sock == NULL || !d->notified) {
    CHANNEL_DEBUG (channel, "no datagram path, forwarding complete ignored");
    return;
  }
  /* The server answers the forwarding notify as soon as it has it, which
   * can be before the end of the notify's flush has been handled here (the
   * request is still pending) or while DTLS is being set up: the channel
   * switches once its own stages are through. */
  if (!d->forwarding_notified || d->forwarding_in_progress) {
    CHANNEL_DEBUG (channel, "forwarding complete before the switch to udp, held");
    d->complete_pending = TRUE;
    return;
  }
  channel->priv->forwarding_completed = TRUE;
}

static void
spice_channel_handle_pang (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceChannelPrivate *c = channel->priv;
  OrvaMsgPang *pang = spice_msg_in_parsed (in);

  if (pang->flags & ORVA_PANG_FLAG_LATENCY)
    c->tcp_latency = pang->latency;
  if (pang->flags & ORVA_PANG_FLAG_ROUND_TRIP)
    c->tcp_roundtrip = pang->round_trip;
  if (pang->flags & ORVA_PANG_FLAG_BITRATE)
    c->tcp_bitrate = pang->bitrate;
}

/* ------------------------------------------------------------------ */
/* VMC data */

static void
vmc_write_free_cb (uint8_t *data, void *user_data)
{
  GTask *task = user_data;
  gsize count = GPOINTER_TO_SIZE (g_task_get_task_data (task));

  g_task_return_int (task, count);
  g_object_unref (task);
}

G_GNUC_INTERNAL void
spice_vmc_write_async (SpiceChannel *self, const void *buffer, gsize count,
                       GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
  SpiceMsgOut *msg;
  GTask *task;

  task = g_task_new (self, cancellable, callback, user_data);
  g_task_set_task_data (task, GSIZE_TO_POINTER (count), NULL);
  msg = spice_msg_out_new (SPICE_CHANNEL (self), SPICE_MSGC_SPICEVMC_DATA, SPICE_MSG_MODE_STREAM);
  spice_marshaller_add_by_ref_full (msg->marshaller, (uint8_t *) buffer, count, vmc_write_free_cb, task);
  spice_msg_out_send (msg);
}

G_GNUC_INTERNAL gssize
spice_vmc_write_finish (SpiceChannel *self, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (result != NULL, -1);
  g_return_val_if_fail (g_task_is_valid (result, self), -1);
  return g_task_propagate_int (G_TASK (result), error);
}

/* ------------------------------------------------------------------ */
/* migration swap */

G_GNUC_INTERNAL void
spice_channel_swap (SpiceChannel *channel, SpiceChannel *swap, gboolean swap_msgs)
{
  SpiceChannelPrivate *c = channel->priv;
  SpiceChannelPrivate *s = swap->priv;

  g_return_if_fail (c != NULL);
  g_return_if_fail (s != NULL);
  g_return_if_fail (s->session != NULL);
  g_return_if_fail (s->sock != NULL);

  /* A datagram path leads to the server that set it up, which the channel
   * leaves here: both go back to TCP, and the channel may ask the server it
   * now talks to for a hand-over of its own, as its capabilities allow. */
  if (c->dgram.sock != NULL || c->dgram.request_id != 0)
    spice_channel_switch_mode_to_tcp (channel);
  if (s->dgram.sock != NULL || s->dgram.request_id != 0)
    spice_channel_switch_mode_to_tcp (swap);

  /* What a coroutine held back was written for the connection it leaves:
   * it goes there now (a suspended coroutine holds nothing back). */
  if (g_coroutine_self () == &c->coroutine)
    spice_channel_uncork (channel);
  else if (g_coroutine_self () == &s->coroutine)
    spice_channel_uncork (swap);

#define SWAP(field) G_STMT_START { typeof (c->field) tmp = c->field; c->field = s->field; s->field = tmp; } G_STMT_END
  SWAP (sock);
  SWAP (conn);
  SWAP (in);
  SWAP (out);
  SWAP (read_ahead);
  SWAP (read_ahead_start);
  SWAP (read_ahead_end);
  SWAP (read_fd);
  SWAP (corked);
  SWAP (ctx);
  SWAP (ssl);
  SWAP (sslverify);
  SWAP (tls);
  SWAP (use_mini_header);
  if (swap_msgs) {
    SWAP (xmit_queue);
    SWAP (xmit_queue_blocked);
    SWAP (in_serial);
    SWAP (out_serial);
  }
  SWAP (caps);
  SWAP (common_caps);
  SWAP (remote_caps);
  SWAP (remote_common_caps);
  SWAP (sasl_conn);
  SWAP (sasl_decoded);
  SWAP (sasl_decoded_length);
  SWAP (sasl_decoded_offset);
  SWAP (tpm_auth);
  SWAP (orva_extension);
  SWAP (handover_unsupported);
  SWAP (handover_udp2tcp);
  SWAP (handover_dtls);
#undef SWAP
}
