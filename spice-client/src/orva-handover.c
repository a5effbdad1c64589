/* Orva transport hand-over: the channel's gates and forwarding stages, the
 * session's routing, and the main channel's request, failure, command and
 * indication messages. Everything runs on the thread of the main context. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <openssl/rand.h>

#include "orva-datagram.h"
#include "orva-handover.h"
#include "channel-main.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"

const SpiceDgramOptions spice_inputs_dgram_options = { TRUE, 7.0f, 5.0f };
const SpiceDgramOptions spice_playback_dgram_options = { TRUE, 7.0f, 5.0f };
const SpiceDgramOptions spice_record_dgram_options = { TRUE, 15.0f, 7.0f };

#define HANDOVER_REQUEST_TIMEOUT_MS 5000
#define BACKOFF_MAX 5

/* ------------------------------------------------------------------ */
/* environment time-outs */

guint
orva_handover_parse_timeout (const char *value, guint fallback)
{
  char *end = NULL;
  guint64 v;

  if (value == NULL || *value < '0' || *value > '9')
    return fallback;
  errno = 0;
  v = g_ascii_strtoull (value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || v < 10000 || v > G_MAXUINT)
    return fallback;
  return (guint) v;
}

guint
orva_handover_failure_timeout (void)
{
  static gsize value = 0;
  if (g_once_init_enter (&value))
    g_once_init_leave (&value, orva_handover_parse_timeout (g_getenv ("ORVA_UDP_FAILURE_TIMEOUT"), 15000));
  return (guint) value;
}

guint
orva_handover_quality_timeout (void)
{
  static gsize value = 0;
  if (g_once_init_enter (&value))
    g_once_init_leave (&value, orva_handover_parse_timeout (g_getenv ("ORVA_UDP_QUALITY_TIMEOUT"), 90000));
  return (guint) value;
}

/* ------------------------------------------------------------------ */
/* channel gates */

gboolean
spice_channel_is_handover_requested (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), FALSE);
  return channel->priv->dgram.request_id != 0;
}

gboolean
spice_channel_is_handover_performed (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), FALSE);
  return channel->priv->dgram.request_id == 0 && channel->priv->dgram.sock != NULL;
}

gboolean
spice_channel_is_forwarding_completed (SpiceChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), FALSE);
  return channel->priv->forwarding_completed;
}

static gboolean
suspend_done (gpointer data)
{
  SPICE_CHANNEL (data)->priv->dgram.suspend_id = 0;
  return G_SOURCE_REMOVE;
}

guint
spice_channel_suspend_handover_to_udp (SpiceChannel *channel, guint ms)
{
  OrvaDgram *d;

  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), 0);
  d = &channel->priv->dgram;
  if (d->suspend_id != 0)
    g_source_remove (d->suspend_id);
  d->suspend_id = g_timeout_add (ms, suspend_done, channel);
  return d->suspend_id;
}

void
spice_channel_reject_handover_to_udp (SpiceChannel *channel)
{
  g_return_if_fail (SPICE_IS_CHANNEL (channel));
  channel->priv->dgram.rejected = TRUE;
}

gboolean
spice_channel_request_handover_tcp2udp (SpiceChannel *channel, const SpiceDgramOptions *options)
{
  SpiceChannelPrivate *c;
  OrvaDgram *d;

  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), FALSE);
  c = channel->priv;
  d = &c->dgram;
  if (c->handover_unsupported || d->rejected || d->suspend_id != 0 || d->request_id != 0 ||
      spice_channel_is_handover_performed (channel) || c->session == NULL)
    return FALSE;
  if (options != NULL) {
    d->options = *options;
    if (!c->handover_udp2tcp)
      d->options.fer_check = FALSE;
  } else {
    d->options.fer_check = c->handover_udp2tcp;
    d->options.tcp_return_threshold = 7.0f;
    d->options.udp_report_threshold = 5.0f;
  }
  return spice_session_request_handover_tcp2udp (c->session, channel);
}

gboolean
spice_channel_request_handover_udp2tcp (SpiceChannel *channel)
{
  SpiceChannelPrivate *c;

  g_return_val_if_fail (SPICE_IS_CHANNEL (channel), FALSE);
  c = channel->priv;
  if (c->handover_unsupported || !c->handover_udp2tcp || c->dgram.request_id != 0 ||
      !spice_channel_is_handover_performed (channel) || c->session == NULL)
    return FALSE;
  return spice_session_request_handover_udp2tcp (c->session, channel);
}

void
spice_channel_switch_mode_to_tcp (SpiceChannel *channel)
{
  g_return_if_fail (SPICE_IS_CHANNEL (channel));
  CHANNEL_DEBUG (channel, "switch mode to tcp");
  SPICE_CHANNEL_GET_CLASS (channel)->switch_mode_to_tcp (channel);
}

/* ------------------------------------------------------------------ */
/* forwarding stages */

static void
failure (SpiceChannel *channel, guint8 reason, gint detail)
{
  SpiceSession *session = channel->priv->session;
  if (session != NULL)
    spice_session_failure_handover (session, channel, reason, detail);
}

static gboolean
quality_shift_cb (gpointer data)
{
  SpiceChannel *channel = data;
  OrvaDgram *d = &channel->priv->dgram;
  guint16 r, l;

  d->slot = (d->slot + 1) % ORVA_DGRAM_SLOTS;
  d->slots[d->slot].received = 0;
  d->slots[d->slot].lost = 0;
  if (!d->options.fer_check)
    return G_SOURCE_CONTINUE;
  orva_dgram_slot_sums (d, &r, &l);
  if (r == 0)
    return G_SOURCE_CONTINUE;
  d->client_fer = (gfloat) l / (gfloat) r * 100.0f;
  CHANNEL_DEBUG (channel, "client dgram rcv quality: received %u loss %u fer %.1f", r, l, d->client_fer);
  if (orva_dgram_should_return (r, l, d->client_fer, d->options.tcp_return_threshold))
    spice_channel_request_handover_udp2tcp (channel);
  return G_SOURCE_CONTINUE;
}

static void
switch_to_udp (SpiceChannel *channel)
{
  SpiceChannelPrivate *c = channel->priv;
  OrvaDgram *d = &c->dgram;

  d->forwarding_in_progress = FALSE;
  if (c->handover_udp2tcp) {
    d->srv_received = d->srv_lost = 0;
    d->srv_fer = 0.0f;
    if (d->quality_report_id != 0)
      g_source_remove (d->quality_report_id);
    d->quality_report_id = g_timeout_add (5000, orva_datagram_quality_request_cb, channel);
    d->slot = 0;
    memset (d->slots, 0, sizeof (d->slots));
    d->client_fer = 0.0f;
    if (d->quality_shift_id != 0)
      g_source_remove (d->quality_shift_id);
    d->quality_shift_id = g_timeout_add (1000, quality_shift_cb, channel);
  }
  orva_datagram_start_heartbeat (channel);
  CHANNEL_DEBUG (channel, "switch mode to udp");
  SPICE_CHANNEL_GET_CLASS (channel)->switch_mode_to_udp (channel);
  if (d->complete_pending && d->sock != NULL) {
    CHANNEL_DEBUG (channel, "forwarding complete");
    d->complete_pending = FALSE;
    c->forwarding_completed = TRUE;
  }
}

/* whether the exchange that started the stages is still the channel's */
static gboolean
stages_alive (SpiceChannel *channel)
{
  OrvaDgram *d = &channel->priv->dgram;
  return d->sock != NULL && d->notified && channel->priv->state == SPICE_CHANNEL_STATE_READY;
}

static void
dtls_done (GObject *source, GAsyncResult *result, gpointer user_data)
{
  SpiceChannel *channel = SPICE_CHANNEL (source);
  OrvaDgram *d = &channel->priv->dgram;
  GError *error = NULL;
  gboolean ok = orva_datagram_init_ssl_finish (channel, result, &error);

  if (!d->forwarding_in_progress || !stages_alive (channel)) {
    /* torn down meanwhile */
    g_clear_error (&error);
    return;
  }
  if (!ok) {
    if (error != NULL)
      CHANNEL_DEBUG (channel, "forwarding notify error: %s", error->message);
    g_warning ("%s: DTLS set-up failed, the channel stays on tcp", channel->priv->name);
    g_clear_error (&error);
    d->forwarding_in_progress = FALSE;
    orva_datagram_dtls_free (d->dtls);
    failure (channel, ORVA_HANDOVER_FAILURE_DTLS, 0);
    return;
  }
  switch_to_udp (channel);
}

static void
notify_flushed (GObject *source, GAsyncResult *result, gpointer user_data)
{
  SpiceChannel *channel = SPICE_CHANNEL (source);
  OrvaDgram *d = &channel->priv->dgram;
  GError *error = NULL;

  if (!spice_channel_flush_finish (channel, result, &error)) {
    CHANNEL_DEBUG (channel, "forwarding notify error: %s", error ? error->message : "");
    g_clear_error (&error);
    if (d->sock != NULL)
      failure (channel, ORVA_HANDOVER_FAILURE_FORWARDING, ORVA_HANDOVER_STEP_NOTIFY);
    return;
  }
  if (!stages_alive (channel))
    return;
  d->forwarding_notified = TRUE;
  if (d->request_id != 0) {
    g_source_remove (d->request_id);
    d->request_id = 0;
  }
  if (d->dtls_wanted) {
    d->forwarding_in_progress = TRUE;
    orva_datagram_init_ssl (channel, NULL, dtls_done, NULL);
    return;
  }
  switch_to_udp (channel);
}

static void
queue_flushed (GObject *source, GAsyncResult *result, gpointer user_data)
{
  SpiceChannel *channel = SPICE_CHANNEL (source);
  GError *error = NULL;

  if (!spice_channel_flush_finish (channel, result, &error)) {
    CHANNEL_DEBUG (channel, "forwarding notify error: %s", error ? error->message : "");
    g_clear_error (&error);
    if (channel->priv->dgram.sock != NULL)
      failure (channel, ORVA_HANDOVER_FAILURE_FORWARDING, ORVA_HANDOVER_STEP_FLUSH);
    return;
  }
  if (!stages_alive (channel))
    return;
  spice_msg_out_send (spice_msg_out_new (channel, ORVA_MSGC_FORWARDING_NOTIFY, SPICE_MSG_MODE_STREAM));
  spice_channel_flush_async (channel, NULL, notify_flushed, NULL);
}

void
spice_channel_notify_forwarding (SpiceChannel *channel)
{
  SpiceChannel *self = channel;

  g_return_if_fail (SPICE_IS_CHANNEL (channel));
  g_return_if_fail (self->priv->state == SPICE_CHANNEL_STATE_READY);
  CHANNEL_DEBUG (channel, "forwarding notify");
  spice_channel_flush_async (channel, NULL, queue_flushed, NULL);
}

/* ------------------------------------------------------------------ */
/* session routing */

static gboolean
session_in_migration (SpiceSession *session)
{
  SpiceSessionMigration state = SPICE_SESSION_MIGRATION_NONE;
  g_object_get (session, "migration-state", &state, NULL);
  return state != SPICE_SESSION_MIGRATION_NONE;
}

/* The main channel that carries a hand-over request; NULL when the session
 * cannot ask for one now (no Orva server, a migration under way, no main
 * channel). */
static SpiceMainChannel *
handover_main_channel (SpiceSession *session)
{
  SpiceChannel *main_channel;

  g_return_val_if_fail (spice_session_has_orva_remote_extension (session), NULL);
  g_return_val_if_fail (!session_in_migration (session), NULL);
  main_channel = spice_session_peek_main_channel (session);
  return main_channel != NULL ? SPICE_MAIN_CHANNEL (main_channel) : NULL;
}

gboolean
spice_session_request_handover_tcp2udp (SpiceSession *session, SpiceChannel *channel)
{
  SpiceMainChannel *main_channel = handover_main_channel (session);
  return main_channel != NULL && spice_main_channel_request_handover_tcp2udp (main_channel, channel);
}

gboolean
spice_session_request_handover_udp2tcp (SpiceSession *session, SpiceChannel *channel)
{
  SpiceMainChannel *main_channel = handover_main_channel (session);
  return main_channel != NULL && spice_main_channel_request_handover_udp2tcp (main_channel, channel);
}

void
spice_session_failure_handover (SpiceSession *session, SpiceChannel *channel, guint8 reason, gint detail)
{
  SpiceChannel *main_channel = spice_session_peek_main_channel (session);

  if (main_channel == NULL) {
    /* no one to tell: back to TCP here */
    spice_channel_switch_mode_to_tcp (channel);
    return;
  }
  spice_main_channel_failure_handover (SPICE_MAIN_CHANNEL (main_channel), channel, reason, detail);
}

/* ------------------------------------------------------------------ */
/* main channel */

typedef struct {
  guint8 mode;
  guint8 channel_type;
  guint8 channel_id;
  guint8 tag;
} HandoverId;

static guint8
new_tag (void)
{
  guint8 tag;
  if (RAND_bytes (&tag, 1) != 1)
    tag = (guint8) (g_random_int () & 0xff);
  return tag;
}

static gboolean
request_timeout (gpointer data)
{
  SpiceChannel *target = data;
  target->priv->dgram.request_id = 0;
  CHANNEL_DEBUG (target, "handover request timed out");
  failure (target, ORVA_HANDOVER_FAILURE_TIMEOUT, 0);
  return G_SOURCE_REMOVE;
}

static gboolean
main_checks (SpiceMainChannel *main_channel, SpiceChannel *target, gboolean udp2tcp)
{
  SpiceChannel *mc;
  SpiceSession *session;

  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (main_channel), FALSE);
  mc = SPICE_CHANNEL (main_channel);
  g_return_val_if_fail (spice_channel_has_orva_extension (mc), FALSE);
  g_return_val_if_fail (mc->priv->state == SPICE_CHANNEL_STATE_READY, FALSE);
  g_return_val_if_fail (SPICE_IS_CHANNEL (target), FALSE);
  g_return_val_if_fail (target->priv->state == SPICE_CHANNEL_STATE_READY, FALSE);
  if (udp2tcp) {
    g_return_val_if_fail (spice_channel_is_handover_performed (target), FALSE);
  } else {
    g_return_val_if_fail (!spice_channel_is_handover_requested (target), FALSE);
    g_return_val_if_fail (!spice_channel_is_handover_performed (target), FALSE);
  }
  g_return_val_if_fail (spice_channel_get_channel_type (target) != spice_channel_get_channel_type (mc), FALSE);
  if (udp2tcp)
    g_return_val_if_fail (spice_channel_test_common_capability (target, ORVA_COMMON_CAP_HANDOVER_UDP2TCP), FALSE);
  else
    g_return_val_if_fail (spice_channel_test_common_capability (target, ORVA_COMMON_CAP_HANDOVER_TCP2UDP), FALSE);
  session = spice_channel_get_session (mc);
  g_return_val_if_fail (session, FALSE);
  g_return_val_if_fail (session == spice_channel_get_session (target), FALSE);
  g_return_val_if_fail (spice_session_is_for_migration (session) == FALSE, FALSE);
  return TRUE;
}

/* A threshold in percent as the request's byte of tenths of a percent: a value
 * beyond the byte's range is sent as its limit, not wrapped. */
static guint8
threshold_tenths (gfloat percent)
{
  gfloat tenths = percent * 10.0f;
  if (!(tenths > 0.0f))
    return 0;
  return tenths >= 255.0f ? 255 : (guint8) tenths;
}

static void
send_request (SpiceChannel *mc, SpiceChannel *target, guint8 mode, guint16 flags)
{
  OrvaDgram *d = &target->priv->dgram;
  OrvaMsgcMainHandoverReq req = { 0 };
  SpiceMsgOut *out;

  req.mode = mode;
  req.channel_type = (guint8) target->priv->channel_type;
  req.channel_id = (guint8) target->priv->channel_id;
  req.tag = d->rand;
  req.flags = flags;
  req.return_threshold = threshold_tenths (d->options.tcp_return_threshold);
  req.report_threshold = threshold_tenths (d->options.udp_report_threshold);
  CHANNEL_DEBUG (target, "request handover#%u rand %02x", mode, d->rand);
  out = spice_msg_out_new (mc, ORVA_MSGC_MAIN_HANDOVER_REQ, SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_main_handover_req (out->marshaller, &req);
  spice_msg_out_send (out);
}

gboolean
spice_main_channel_request_handover_tcp2udp (SpiceMainChannel *main_channel, SpiceChannel *target)
{
  SpiceChannelPrivate *t;
  OrvaDgram *d;
  guint16 flags = 0;

  if (!main_checks (main_channel, target, FALSE))
    return FALSE;
  t = target->priv;
  d = &t->dgram;
  d->rand = new_tag ();
  if (t->handover_udp2tcp && d->options.fer_check && d->options.tcp_return_threshold > 0.0999f &&
      d->options.tcp_return_threshold < 25.1f && d->options.tcp_return_threshold > d->options.udp_report_threshold)
    flags |= ORVA_HANDOVER_REQ_FLAG_FER_THRESHOLDS;
  if (t->handover_dtls)
    flags |= ORVA_HANDOVER_REQ_FLAG_DTLS;
  d->dtls_wanted = FALSE;
  send_request (SPICE_CHANNEL (main_channel), target, ORVA_HANDOVER_MODE_TCP2UDP, flags);
  d->request_id = g_timeout_add (HANDOVER_REQUEST_TIMEOUT_MS, request_timeout, target);
  return TRUE;
}

gboolean
spice_main_channel_request_handover_udp2tcp (SpiceMainChannel *main_channel, SpiceChannel *target)
{
  if (!main_checks (main_channel, target, TRUE))
    return FALSE;
  target->priv->dgram.rand = new_tag ();
  send_request (SPICE_CHANNEL (main_channel), target, ORVA_HANDOVER_MODE_UDP2TCP, 0);
  return TRUE;
}

static void
cancel_handover (SpiceChannel *mc, const HandoverId *id, guint8 reason)
{
  SpiceSession *session = spice_channel_get_session (mc);
  SpiceChannel *channel = session ? spice_session_lookup_channel (session, id->channel_id, id->channel_type) : NULL;

  g_return_if_fail (channel);
  if (id->tag != channel->priv->dgram.rand)
    return;   /* outdated */
  if (reason == 1 || reason == 3 || reason == 7 || reason == 9)
    spice_channel_reject_handover_to_udp (channel);
  else
    spice_channel_suspend_handover_to_udp (channel, orva_handover_failure_timeout ());
  spice_channel_switch_mode_to_tcp (channel);
}

static void
send_failure (SpiceChannel *mc, SpiceChannel *target, guint8 reason, gint detail)
{
  OrvaDgram *d = &target->priv->dgram;
  OrvaMsgcMainHandoverFailure msg = { 0 };
  HandoverId id;
  SpiceMsgOut *out;

  msg.mode = d->sock != NULL ? 1 : 0;
  msg.channel_type = (guint8) target->priv->channel_type;
  msg.channel_id = (guint8) target->priv->channel_id;
  msg.tag = d->rand;
  msg.error_code = reason;
  msg.value = (guint16) detail;
  CHANNEL_DEBUG (target, "failure handover#%u rand %02x err %u", msg.mode, msg.tag, reason);
  /* a main channel that is gone cannot tell the server; the local cancel still holds */
  if (mc->priv->state == SPICE_CHANNEL_STATE_READY && mc->priv->marshallers != NULL) {
    out = spice_msg_out_new (mc, ORVA_MSGC_MAIN_HANDOVER_FAILURE, SPICE_MSG_MODE_STREAM);
    out->marshallers->msgc_main_handover_failure (out->marshaller, &msg);
    spice_msg_out_send (out);
  }
  id.mode = msg.mode;
  id.channel_type = msg.channel_type;
  id.channel_id = msg.channel_id;
  id.tag = msg.tag;
  cancel_handover (mc, &id, reason);
}

void
spice_main_channel_failure_handover (SpiceMainChannel *main_channel, SpiceChannel *target, guint8 reason,
                                     gint detail)
{
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (main_channel));
  g_return_if_fail (SPICE_IS_CHANNEL (target));
  send_failure (SPICE_CHANNEL (main_channel), target, reason, detail);
}

static void
failure_by_id (SpiceChannel *mc, const HandoverId *id, guint8 reason, gint detail)
{
  SpiceSession *session = spice_channel_get_session (mc);
  SpiceChannel *target = session ? spice_session_lookup_channel (session, id->channel_id, id->channel_type) : NULL;

  g_return_if_fail (target != NULL);
  send_failure (mc, target, reason, detail);
}

static GSocketAddress *
command_address (const OrvaMsgMainHandoverCommand *cmd, GInetAddress **inet_out)
{
  GInetAddress *inet;
  GSocketAddress *addr;

  if (cmd->flags & ORVA_HANDOVER_CMD_FLAG_IPV4)
    inet = g_inet_address_new_from_bytes (cmd->address, G_SOCKET_FAMILY_IPV4);
  else
    inet = g_inet_address_new_from_bytes (cmd->address, G_SOCKET_FAMILY_IPV6);
  if (inet == NULL)
    return NULL;
  if (g_inet_address_get_is_any (inet) || g_inet_address_get_is_multicast (inet) || cmd->port == 0) {
    g_object_unref (inet);
    return NULL;
  }
  addr = g_inet_socket_address_new (inet, cmd->port);
  *inet_out = inet;
  return addr;
}

void
orva_main_handle_handover_cmd (SpiceChannel *mc, SpiceMsgIn *in)
{
  const OrvaMsgMainHandoverCommand *cmd = spice_msg_in_parsed (in);
  SpiceSession *session = spice_channel_get_session (mc);
  HandoverId id = { cmd->mode, cmd->channel_type, cmd->channel_id, cmd->tag };
  SpiceChannel *target;
  OrvaDgram *d;
  GInetAddress *inet = NULL;
  GSocketAddress *remote = NULL, *local = NULL;
  GSocket *sock = NULL;
  GIOChannel *io = NULL;
  GError *error = NULL;
  guint8 heartbeat;
  gint step = 0;
  gchar *text;

  if (cmd->mode != ORVA_HANDOVER_MODE_TCP2UDP) {
    failure_by_id (mc, &id, ORVA_HANDOVER_FAILURE_MODE, 0);
    return;
  }
  heartbeat = (cmd->flags & ORVA_HANDOVER_CMD_FLAG_HEARTBEAT) ? cmd->heartbeat_interval : 0;
  remote = command_address (cmd, &inet);
  if (remote == NULL) {
    failure_by_id (mc, &id, ORVA_HANDOVER_FAILURE_ADDRESS, 0);
    return;
  }
  text = g_inet_address_to_string (inet);
  CHANNEL_DEBUG (mc, "handover command: mode %u for channel %s-%u:%u to %s%s%s:%u", cmd->mode,
                 spice_channel_type_to_string (cmd->channel_type), cmd->channel_type, cmd->channel_id,
                 (cmd->flags & ORVA_HANDOVER_CMD_FLAG_IPV4) ? "" : "[", text,
                 (cmd->flags & ORVA_HANDOVER_CMD_FLAG_IPV4) ? "" : "]", cmd->port);
  g_free (text);
  if (session == NULL || session_in_migration (session)) {
    g_object_unref (remote);
    g_object_unref (inet);
    failure_by_id (mc, &id, ORVA_HANDOVER_FAILURE_MIGRATION, 0);
    return;
  }
  target = spice_session_lookup_channel (session, cmd->channel_id, cmd->channel_type);
  if (target == NULL) {
    g_object_unref (remote);
    g_object_unref (inet);
    g_critical ("%s: assertion '%s' failed", G_STRFUNC, "channel");
    failure_by_id (mc, &id, ORVA_HANDOVER_FAILURE_TAG, 0);
    return;
  }
  d = &target->priv->dgram;
  CHANNEL_DEBUG (target, "confirm handover#%d rand %02x", cmd->mode, cmd->tag);
  if (cmd->tag == d->rand && d->sock != NULL) {
    /* the same command again: the path is already being set up */
    CHANNEL_DEBUG (target, "repeated handover command ignored");
    g_object_unref (remote);
    g_object_unref (inet);
    return;
  }
  if (cmd->tag != d->rand || d->request_id == 0) {
    /* a command that answers no pending request of ours is refused as a
     * stale one: it could only move traffic somewhere nobody asked for */
    g_object_unref (remote);
    g_object_unref (inet);
    failure_by_id (mc, &id, ORVA_HANDOVER_FAILURE_TAG, 0);
    return;
  }

  /* local set-up */
  {
    GInetAddress *any = g_inet_address_new_any (g_inet_address_get_family (inet));
    local = any ? g_inet_socket_address_new (any, 0) : NULL;
    g_clear_object (&any);
  }
  g_object_unref (inet);
  if (local == NULL) {
    step = ORVA_HANDOVER_STEP_ADDRESS;
    goto fail;
  }
  sock = g_socket_new (g_socket_address_get_family (remote), G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &error);
  if (sock == NULL) {
    step = ORVA_HANDOVER_STEP_SOCKET;
    goto fail;
  }
  g_socket_set_timeout (sock, 0);
  g_socket_set_blocking (sock, FALSE);
  if (!g_socket_bind (sock, local, FALSE, &error) ||
      /* connected: only the server's own address and port reach us */
      !g_socket_connect (sock, remote, NULL, &error)) {
    step = ORVA_HANDOVER_STEP_BIND;
    goto fail;
  }
  io = g_io_channel_unix_new (g_socket_get_fd (sock));
  if (io == NULL) {
    step = ORVA_HANDOVER_STEP_IO_CHANNEL;
    goto fail;
  }
  if (!orva_datagram_init (target, sock, io, remote, cmd->mode, cmd->channel_type, cmd->channel_id, cmd->tag)) {
    step = ORVA_HANDOVER_STEP_INIT;
    goto fail;
  }
  /* the channel owns them now */
  sock = NULL;
  io = NULL;
  remote = NULL;
  if (!orva_datagram_send_handover_confirm (target)) {
    step = ORVA_HANDOVER_STEP_CONFIRM;
    goto fail;
  }
  g_clear_object (&local);
  d->confirm_ticks = 0;
  d->confirm_id = g_timeout_add (10, orva_datagram_retransmit_handover_confirm_cb, target);
  d->heartbeat_period = heartbeat;
  d->heartbeat_count = 0;
  d->dtls_wanted = (cmd->flags & ORVA_HANDOVER_CMD_FLAG_DTLS) != 0;
  CHANNEL_DEBUG (target, "handover command: heartbit %usec dtls %s", heartbeat, d->dtls_wanted ? "on" : "off");
  return;

fail:
  if (error != NULL)
    CHANNEL_DEBUG (target, "confirm handover error: %s", error->message);
  g_clear_error (&error);
  if (sock != NULL)
    g_socket_close (sock, NULL);
  g_clear_pointer (&io, g_io_channel_unref);
  g_clear_object (&sock);
  g_clear_object (&remote);
  g_clear_object (&local);
  {
    /* keep the exchange's request timer out of the teardown: the failure
     * report below ends it */
    guint request = d->request_id;
    d->request_id = 0;
    orva_datagram_teardown (target);
    if (request != 0)
      g_source_remove (request);
  }
  send_failure (mc, target, ORVA_HANDOVER_FAILURE_SOCKET, step);
}

void
orva_main_handle_handover_failure (SpiceChannel *mc, SpiceMsgIn *in)
{
  const OrvaMsgMainHandoverFailure *msg = spice_msg_in_parsed (in);
  HandoverId id = { msg->mode, msg->channel_type, msg->channel_id, msg->tag };

  CHANNEL_DEBUG (mc, "handover failure: mode %u for channel %s-%u:%u err %u", msg->mode,
                 spice_channel_type_to_string (msg->channel_type), msg->channel_type, msg->channel_id,
                 msg->error_code);
  cancel_handover (mc, &id, msg->error_code);
}

void
orva_main_handle_handover_ind (SpiceChannel *mc, SpiceMsgIn *in)
{
  const OrvaMsgMainHandoverIndication *ind = spice_msg_in_parsed (in);
  SpiceSession *session = spice_channel_get_session (mc);
  SpiceChannel *channel;
  OrvaDgram *d;

  CHANNEL_DEBUG (mc, "handover indication: mode %u for channel %s-%u:%u", ind->mode,
                 spice_channel_type_to_string (ind->channel_type), ind->channel_type, ind->channel_id);
  g_return_if_fail (ind->mode == ORVA_HANDOVER_MODE_UDP2TCP);
  channel = session ? spice_session_lookup_channel (session, ind->channel_id, ind->channel_type) : NULL;
  g_return_if_fail (channel);
  d = &channel->priv->dgram;
  d->backoff = MIN (d->backoff + 1, BACKOFF_MAX);
  spice_channel_suspend_handover_to_udp (channel, orva_handover_quality_timeout () * (guint) d->backoff);
  spice_channel_switch_mode_to_tcp (channel);
}
