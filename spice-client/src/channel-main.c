/* SpiceMainChannel: server init and channel list, mouse mode, and the guest
 * agent: message framing with token flow control, capabilities, display
 * config, monitors configuration and clipboard. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif
#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif

#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <glib/gi18n-lib.h>

#include "channel-main.h"
#include "channel-main-priv.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "spice-option.h"
#include "orva-types-priv.h"
#include "spice-file-transfer-task-priv.h"
#include "coroutine.h"
#include "spice-audio.h"

/* agent protocol */
#define VD_AGENT_PROTOCOL 1
#define VD_AGENT_HEADER_SIZE 20
#define VD_AGENT_MAX_DATA_SIZE 2048
#define MAX_DISPLAY 16

enum {
  VD_AGENT_MOUSE_STATE = 1,
  VD_AGENT_MONITORS_CONFIG,
  VD_AGENT_REPLY,
  VD_AGENT_CLIPBOARD,
  VD_AGENT_DISPLAY_CONFIG,
  VD_AGENT_ANNOUNCE_CAPABILITIES,
  VD_AGENT_CLIPBOARD_GRAB,
  VD_AGENT_CLIPBOARD_REQUEST,
  VD_AGENT_CLIPBOARD_RELEASE,
  VD_AGENT_FILE_XFER_START,
  VD_AGENT_FILE_XFER_STATUS,
  VD_AGENT_FILE_XFER_DATA,
  VD_AGENT_CLIENT_DISCONNECTED,
  VD_AGENT_MAX_CLIPBOARD,
  VD_AGENT_AUDIO_VOLUME_SYNC,
  ORVA_AGENT_TIME_GET_REQ = 20,
  ORVA_AGENT_TIME_GET_RSP,
  ORVA_AGENT_TIME_SET_REQ,
  ORVA_AGENT_TIME_SET_RSP,
  ORVA_AGENT_TIME_SET_FAIL,
  ORVA_AGENT_TIMEZONE_GET_REQ,
  ORVA_AGENT_TIMEZONE_GET_RSP,
  ORVA_AGENT_TIMEZONE_SET_REQ,
  ORVA_AGENT_TIMEZONE_SET_RSP,
  ORVA_AGENT_TIMEZONE_SET_FAIL,
  ORVA_AGENT_KB_LAYOUT_SW_REQ,
  ORVA_AGENT_KB_LAYOUT_SW_RSP,
  ORVA_AGENT_KB_LAYOUT_SW_IND,
  ORVA_AGENT_LOGIN_SESSION_IND,
  VD_AGENT_END_MESSAGE_NAMES = 34,
};

enum {
  VD_AGENT_CAP_MOUSE_STATE = 0,
  VD_AGENT_CAP_MONITORS_CONFIG,
  VD_AGENT_CAP_REPLY,
  VD_AGENT_CAP_CLIPBOARD,
  VD_AGENT_CAP_DISPLAY_CONFIG,
  VD_AGENT_CAP_CLIPBOARD_BY_DEMAND,
  VD_AGENT_CAP_CLIPBOARD_SELECTION,
  VD_AGENT_CAP_SPARSE_MONITORS_CONFIG,
  VD_AGENT_CAP_GUEST_LINEEND_LF,
  VD_AGENT_CAP_GUEST_LINEEND_CRLF,
  VD_AGENT_CAP_MAX_CLIPBOARD,
  VD_AGENT_CAP_AUDIO_VOLUME_SYNC,
  VD_AGENT_CAP_MONITORS_CONFIG_POSITION,
  VD_AGENT_CAP_FILE_XFER_DISABLED,
  VD_AGENT_CAP_FILE_XFER_DETAILED_ERRORS,
  VD_AGENT_CAP_GRAPHICS_DEVICE_INFO,
  VD_AGENT_CAP_CLIPBOARD_NO_RELEASE_ON_REGRAB,
  VD_AGENT_CAP_CLIPBOARD_GRAB_SERIAL,
  ORVA_AGENT_CAP_KEYBOARD_LOCKS,
  ORVA_AGENT_CAP_TIME_SYNC,
  ORVA_AGENT_CAP_TIMEZONE_SYNC,
  ORVA_AGENT_CAP_KEYBOARD_LAYOUT,
  ORVA_AGENT_CAP_LOGIN_SESSIONS,
  ORVA_AGENT_CAP_MONITORS_MM_SCALE,
  ORVA_AGENT_CAP_ORVA_PROTOCOL = 31,
};

#define CLIENT_AGENT_CAPS 0x00035077u
/* Orva agent capabilities announced to the agent of an Orva server:
 * keyboard locks (18), time-sync (19), timezone-sync (20), keyboard
 * layout (21), login sessions (22) and the Orva protocol (31). */
#define CLIENT_AGENT_CAPS_ORVA 0x807C0000u

static const char *agent_msg_types[] = {
  "?", "mouse state", "monitors config", "reply", "clipboard", "display config", "announce caps",
  "clipboard grab", "clipboard request", "clipboard release", "file xfer start",
  "file xfer status", "file xfer data", "client disconnect", "clipboard max", "volume-sync",
  "graphics dev info", "keyboard locs req", "keyboard locs rsp", "keyboard locs ind",
  "time-get req", "time-get rsp", "time-set req", "time-set rsp", "time-set fail",
  "timezone-get req", "timezone-get rsp", "timezone-set req", "timezone-set rsp",
  "timezone-set fail", "kb-layout-sw req", "kb-layout-sw rsp", "kb-layout-sw ind",
  "login-session ind",
};

static const char *agent_caps[32] = {
  "mouse state", "monitors config", "reply", "clipboard (old)", "display config", "clipboard",
  "clipboard selection", "sparse monitors", "line-end lf", "line-end crlf", "max-clipboard",
  "volume-sync", "monitors config position", "file transfer disabled",
  "file transfer detailed errors", "graphics device info", "no release on re-grab",
  "clipboard grab serial", "keyboard locks", "time-sync", "timezone-sync", "keyboard layout",
  "login sessions", "monitors config mm&scale", NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  "vd agent supports orva protocol",
};

typedef enum { DISPLAY_UNDEFINED = 0, DISPLAY_DISABLED, DISPLAY_ENABLED } SpiceDisplayState;

typedef struct {
  int x, y, width, height, width_mm, height_mm, scale;
  SpiceDisplayState display_state;
} SpiceDisplayConfig;

struct _SpiceMainChannelPrivate {
  int mouse_mode;
  int requested_mouse_mode;

  guint8 agent_connected;
  guint8 agent_caps_received;
  gboolean agent_display_config_sent;
  guint8 display_flags;
  guint32 agent_tokens;

  guint8 agent_msg_header[VD_AGENT_HEADER_SIZE];
  guint8 *agent_msg_data;
  guint32 agent_msg_pos;
  guint32 agent_msg_size;

  guint32 agent_caps;

  SpiceDisplayConfig display[MAX_DISPLAY];
  guint timer_id;

  GQueue *agent_msg_queue;
  guint64 agent_msg_queue_bytes;  /* their cost, SPICE_MAIN_AGENT_MESSAGE_COST */
  guint agent_msgs_refused;       /* messages past SPICE_MAIN_AGENT_QUEUE_BYTES */
  GHashTable *file_xfer_tasks;
  GHashTable *flushing;

  guint switch_host_delayed_id;
  guint migrate_delayed_id;
  struct spice_migrate *migrate;  /* the current migration record */

  gint max_clipboard;
  guint32 clipboard_serial[256];

  gboolean agent_volume_playback_sync;
  gboolean agent_volume_record_sync;
  GCancellable *cancellable_volume_info;

  /* Channels of the server's list waiting for their creation in the main
   * context: CHANNEL_KEY (type, id) of each. */
  GHashTable *listed_pending;
  gboolean listed_warned;  /* a list with ignored entries was reported */
};

#define DISPLAY_FLAG_WALLPAPER 0x01
#define DISPLAY_FLAG_FONT_SMOOTH 0x02
#define DISPLAY_FLAG_ANIMATION 0x04
#define DISPLAY_FLAG_NO_POSITION 0x08
#define DISPLAY_FLAG_NO_ALIGN 0x10

G_DEFINE_TYPE_WITH_PRIVATE (SpiceMainChannel, spice_main_channel, SPICE_TYPE_CHANNEL)

enum {
  PROP_0,
  PROP_MOUSE_MODE,
  PROP_AGENT_CONNECTED,
  PROP_AGENT_CAPS_0,
  PROP_DISPLAY_DISABLE_WALLPAPER,
  PROP_DISPLAY_DISABLE_FONT_SMOOTH,
  PROP_DISPLAY_DISABLE_ANIMATION,
  PROP_DISPLAY_COLOR_DEPTH,
  PROP_DISABLE_DISPLAY_POSITION,
  PROP_DISABLE_DISPLAY_ALIGN,
  PROP_MAX_CLIPBOARD,
};

enum {
  SPICE_MAIN_MOUSE_UPDATE,
  SPICE_MAIN_AGENT_UPDATE,
  SPICE_MAIN_CLIPBOARD,
  SPICE_MAIN_CLIPBOARD_SELECTION,
  SPICE_MAIN_SHARING_DIR_ENABLE_STATUS,
  SPICE_MAIN_CLIPBOARD_GRAB,
  SPICE_MAIN_CLIPBOARD_SELECTION_GRAB,
  SPICE_MAIN_CLIPBOARD_REQUEST,
  SPICE_MAIN_CLIPBOARD_SELECTION_REQUEST,
  SPICE_MAIN_CLIPBOARD_RELEASE,
  SPICE_MAIN_CLIPBOARD_SELECTION_RELEASE,
  SPICE_MIGRATION_STARTED,
  SPICE_MAIN_NEW_FILE_TRANSFER,
  SPICE_MAIN_RESPONSE_TIME,
  SPICE_MAIN_SETUP_TIME,
  SPICE_MAIN_SETUP_TIME_FAIL,
  SPICE_MAIN_RESPONSE_TIMEZONE,
  SPICE_MAIN_SETUP_TIMEZONE,
  SPICE_MAIN_SETUP_TIMEZONE_FAIL,
  SPICE_MAIN_RESPONSE_KEYBOARD_LAYOUT,
  SPICE_MAIN_CHANGE_KEYBOARD_LAYOUT,
  SPICE_MAIN_LOGIN_SESSION,
  SPICE_MAIN_LAST_SIGNAL,
};

static guint signals[SPICE_MAIN_LAST_SIGNAL];

static void agent_send_msg_queue (SpiceMainChannel *channel);
static void agent_announce_caps (SpiceMainChannel *channel);
static void set_agent_connected (SpiceMainChannel *channel, gboolean connected);
static void update_display_timer (SpiceMainChannel *channel, guint seconds);
static void main_agent_handle_msg (SpiceMainChannel *channel, const guint8 *header,
                                   const guint8 *payload);
static gboolean main_agent_handle_orva (SpiceMainChannel *channel, guint32 type,
                                        const guint8 *payload, guint32 size);
static void main_agent_handle_xfer_status (SpiceMainChannel *channel, const guint8 *payload,
                                           guint32 size);
static void file_xfer_agent_gone (SpiceMainChannel *channel);
static void migrate_unref (struct spice_migrate *mig);
static void spice_main_channel_send_migration_handshake (SpiceChannel *channel);

static gboolean
test_agent_cap (SpiceMainChannel *channel, guint32 cap)
{
  SpiceMainChannelPrivate *c = channel->priv;
  if (!c->agent_caps_received || cap >= 32)
    return FALSE;
  return (c->agent_caps & (1u << cap)) != 0;
}

/* ------------------------------------------------------------------ */
/* object */

static void
spice_main_channel_init (SpiceMainChannel *channel)
{
  SpiceMainChannelPrivate *c = spice_main_channel_get_instance_private (channel);
  SpiceChannelPrivate *base = SPICE_CHANNEL (channel)->priv;

  channel->priv = c;
  c->agent_msg_queue = g_queue_new ();
  c->file_xfer_tasks = g_hash_table_new (g_direct_hash, g_direct_equal);
  c->flushing = g_hash_table_new (g_direct_hash, g_direct_equal);
  c->cancellable_volume_info = g_cancellable_new ();
  c->listed_pending = g_hash_table_new (g_direct_hash, g_direct_equal);
  /* Only what this channel honours is announced: a server trusts the list
   * and would wait for the rest. */
  spice_caps_set (base->caps, SPICE_MAIN_CAP_SEMI_SEAMLESS_MIGRATE, "SPICE_MAIN_CAP_SEMI_SEAMLESS_MIGRATE");
  spice_caps_set (base->caps, SPICE_MAIN_CAP_NAME_AND_UUID, "SPICE_MAIN_CAP_NAME_AND_UUID");
  spice_caps_set (base->caps, SPICE_MAIN_CAP_AGENT_CONNECTED_TOKENS, "SPICE_MAIN_CAP_AGENT_CONNECTED_TOKENS");
  spice_caps_set (base->caps, SPICE_MAIN_CAP_SEAMLESS_MIGRATE, "SPICE_MAIN_CAP_SEAMLESS_MIGRATE");
  spice_caps_set (base->caps, ORVA_MAIN_CAP_CHANNELS_PRIORITY, "ORVA_MAIN_CAP_CHANNELS_PRIORITY");
  c->requested_mouse_mode = 2;
}

gint
spice_main_get_max_clipboard (SpiceMainChannel *self)
{
  const gchar *env;
  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (self), 0);
  env = g_getenv ("SPICE_MAX_CLIPBOARD");
  if (env != NULL)
    return atoi (env);
  return self->priv->max_clipboard;
}

static void
spice_main_channel_constructed (GObject *object)
{
  SpiceMainChannel *self = SPICE_MAIN_CHANNEL (object);
  self->priv->max_clipboard = spice_main_get_max_clipboard (self);
  G_OBJECT_CLASS (spice_main_channel_parent_class)->constructed (object);
}

static void
spice_main_channel_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceMainChannel *self = SPICE_MAIN_CHANNEL (object);
  SpiceMainChannelPrivate *c = self->priv;

  switch (prop_id) {
  case PROP_MOUSE_MODE: g_value_set_int (value, c->mouse_mode); break;
  case PROP_AGENT_CONNECTED: g_value_set_boolean (value, c->agent_connected); break;
  case PROP_AGENT_CAPS_0: g_value_set_int (value, (gint) c->agent_caps); break;
  case PROP_DISPLAY_DISABLE_WALLPAPER: g_value_set_boolean (value, (c->display_flags & DISPLAY_FLAG_WALLPAPER) != 0); break;
  case PROP_DISPLAY_DISABLE_FONT_SMOOTH: g_value_set_boolean (value, (c->display_flags & DISPLAY_FLAG_FONT_SMOOTH) != 0); break;
  case PROP_DISPLAY_DISABLE_ANIMATION: g_value_set_boolean (value, (c->display_flags & DISPLAY_FLAG_ANIMATION) != 0); break;
  case PROP_DISPLAY_COLOR_DEPTH: g_value_set_uint (value, 32); break;
  case PROP_DISABLE_DISPLAY_POSITION: g_value_set_boolean (value, (c->display_flags & DISPLAY_FLAG_NO_POSITION) != 0); break;
  case PROP_DISABLE_DISPLAY_ALIGN: g_value_set_boolean (value, (c->display_flags & DISPLAY_FLAG_NO_ALIGN) != 0); break;
  case PROP_MAX_CLIPBOARD: g_value_set_int (value, spice_main_get_max_clipboard (self)); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec); break;
  }
}

static void agent_max_clipboard (SpiceMainChannel *self);

static void
set_max_clipboard (SpiceMainChannel *self, gint max)
{
  g_return_if_fail (max >= -1);
  if (max == spice_main_get_max_clipboard (self))
    return;
  self->priv->max_clipboard = max;
  agent_max_clipboard (self);
  spice_channel_wakeup (SPICE_CHANNEL (self), FALSE);
}

static void
set_flag (SpiceMainChannelPrivate *c, guint8 flag, gboolean on)
{
  if (on)
    c->display_flags |= flag;
  else
    c->display_flags &= ~flag;
}

static void
spice_main_channel_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  SpiceMainChannel *self = SPICE_MAIN_CHANNEL (object);
  SpiceMainChannelPrivate *c = self->priv;

  switch (prop_id) {
  case PROP_DISPLAY_DISABLE_WALLPAPER: set_flag (c, DISPLAY_FLAG_WALLPAPER, g_value_get_boolean (value)); break;
  case PROP_DISPLAY_DISABLE_FONT_SMOOTH: set_flag (c, DISPLAY_FLAG_FONT_SMOOTH, g_value_get_boolean (value)); break;
  case PROP_DISPLAY_DISABLE_ANIMATION: set_flag (c, DISPLAY_FLAG_ANIMATION, g_value_get_boolean (value)); break;
  case PROP_DISPLAY_COLOR_DEPTH:
    g_info ("SpiceMainChannel::color-depth has been deprecated. Property is ignored");
    break;
  case PROP_DISABLE_DISPLAY_POSITION: set_flag (c, DISPLAY_FLAG_NO_POSITION, g_value_get_boolean (value)); break;
  case PROP_DISABLE_DISPLAY_ALIGN: set_flag (c, DISPLAY_FLAG_NO_ALIGN, g_value_get_boolean (value)); break;
  case PROP_MAX_CLIPBOARD: set_max_clipboard (self, g_value_get_int (value)); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec); break;
  }
}

static void
spice_main_channel_dispose (GObject *obj)
{
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (obj)->priv;

  if (c->timer_id) {
    g_source_remove (c->timer_id);
    c->timer_id = 0;
  }
  if (c->switch_host_delayed_id) {
    g_source_remove (c->switch_host_delayed_id);
    c->switch_host_delayed_id = 0;
  }
  if (c->migrate_delayed_id) {
    g_source_remove (c->migrate_delayed_id);
    c->migrate_delayed_id = 0;
  }
  g_clear_pointer (&c->file_xfer_tasks, g_hash_table_unref);
  g_clear_pointer (&c->flushing, g_hash_table_unref);
  if (c->cancellable_volume_info != NULL) {
    g_cancellable_cancel (c->cancellable_volume_info);
    g_clear_object (&c->cancellable_volume_info);
  }
  G_OBJECT_CLASS (spice_main_channel_parent_class)->dispose (obj);
}

static void
spice_main_channel_finalize (GObject *obj)
{
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (obj)->priv;

  g_clear_pointer (&c->migrate, migrate_unref);
  g_free (c->agent_msg_data);
  g_queue_free_full (c->agent_msg_queue, (GDestroyNotify) spice_msg_out_unref);
  g_hash_table_unref (c->listed_pending);
  G_OBJECT_CLASS (spice_main_channel_parent_class)->finalize (obj);
}

static void
complete_flushes (SpiceMainChannel *channel, gboolean value)
{
  SpiceMainChannelPrivate *c = channel->priv;
  GHashTableIter iter;
  gpointer task;

  if (c->flushing == NULL)
    return;
  g_hash_table_iter_init (&iter, c->flushing);
  while (g_hash_table_iter_next (&iter, NULL, &task)) {
    g_task_return_boolean (task, value);
    g_object_unref (task);
  }
  g_hash_table_remove_all (c->flushing);
}

static void
spice_main_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  SpiceMainChannel *self = SPICE_MAIN_CHANNEL (channel);
  SpiceMainChannelPrivate *c = self->priv;

  c->agent_tokens = 0;
  g_queue_free_full (c->agent_msg_queue, (GDestroyNotify) spice_msg_out_unref);
  c->agent_msg_queue = g_queue_new ();
  c->agent_msg_queue_bytes = 0;
  c->agent_volume_playback_sync = FALSE;
  c->agent_volume_record_sync = FALSE;
  set_agent_connected (self, FALSE);

  SPICE_CHANNEL_CLASS (spice_main_channel_parent_class)->channel_reset (channel, migrating);
}

static void
spice_main_channel_iterate_write (SpiceChannel *channel)
{
  agent_send_msg_queue (SPICE_MAIN_CHANNEL (channel));
  if (SPICE_CHANNEL_CLASS (spice_main_channel_parent_class)->iterate_write)
    SPICE_CHANNEL_CLASS (spice_main_channel_parent_class)->iterate_write (channel);
}

static void
spice_main_channel_handle_msg (SpiceChannel *channel, SpiceMsgIn *msg)
{
  int type = spice_msg_in_type (msg);

  if (channel->priv->state == SPICE_CHANNEL_STATE_MIGRATION_HANDSHAKE &&
      type != SPICE_MSG_MAIN_MIGRATE_DST_SEAMLESS_ACK &&
      type != SPICE_MSG_MAIN_MIGRATE_DST_SEAMLESS_NACK) {
    g_critical ("unexpected msg (%d).Only MIGRATE_DST_SEAMLESS_ACK/NACK are allowed", type);
    return;
  }
  SPICE_CHANNEL_CLASS (spice_main_channel_parent_class)->handle_msg (channel, msg);
}

/* ------------------------------------------------------------------ */
/* agent transport */

static void
emit_main (SpiceMainChannel *channel, guint signal, ...)
{
  /* signals without arguments */
  g_coroutine_signal_emit (channel, signals[signal], 0);
}

static void
set_agent_connected (SpiceMainChannel *channel, gboolean connected)
{
  SpiceMainChannelPrivate *c = channel->priv;

  SPICE_DEBUG ("agent connected: %s", connected ? "yes" : "no");
  if (connected != c->agent_connected) {
    c->agent_connected = connected;
    g_coroutine_object_notify (G_OBJECT (channel), "agent-connected");
  }
  if (!connected) {
    c->agent_connected = FALSE;
    c->agent_caps_received = FALSE;
    c->agent_display_config_sent = FALSE;
    c->agent_msg_pos = 0;
    g_clear_pointer (&c->agent_msg_data, g_free);
    complete_flushes (channel, FALSE);
    file_xfer_agent_gone (channel);
    memset (c->clipboard_serial, 0, sizeof (c->clipboard_serial));
  }
  emit_main (channel, SPICE_MAIN_AGENT_UPDATE);
}

/* A queued chunk's cost: what it sends and its record. */
static guint64
agent_chunk_cost (SpiceMsgOut *out)
{
  return (guint64) spice_marshaller_get_total_size (out->marshaller) + SPICE_MAIN_AGENT_CHUNK_RECORD;
}

static void
agent_queue_chunk (SpiceMainChannel *channel, SpiceMsgOut *out)
{
  SpiceMainChannelPrivate *c = channel->priv;

  c->agent_msg_queue_bytes += agent_chunk_cost (out);
  g_queue_push_tail (c->agent_msg_queue, out);
}

/* Frames one agent message whose payload is the concatenation of the
 * (data, size) pairs, NULL-terminated, and queues its chunks. */
G_GNUC_INTERNAL gboolean
agent_msg_queue_many (SpiceMainChannel *channel, int type, const void *data, ...)
{
  SpiceMainChannelPrivate *c = channel->priv;
  va_list args;
  guint8 header[VD_AGENT_HEADER_SIZE];
  guint64 size = 0, cost;
  const void *d;
  SpiceMsgOut *out = NULL;
  gsize room = 0;

  va_start (args, data);
  for (d = data; d != NULL; d = va_arg (args, const void *))
    size += va_arg (args, gsize);
  va_end (args);

  /* A guest that asks and asks but gives no tokens back would make the
   * queue grow for as long as it asks. */
  cost = SPICE_MAIN_AGENT_MESSAGE_COST (
      size, SPICE_CHANNEL (channel)->priv->use_mini_header ? SPICE_MINI_HEADER_SIZE : SPICE_FULL_HEADER_SIZE);
  if (size > G_MAXUINT32 || c->agent_msg_queue_bytes + cost > SPICE_MAIN_AGENT_QUEUE_BYTES) {
    guint n = ++c->agent_msgs_refused;
    if (n != 0 && (n & (n - 1)) == 0)
      g_warning ("agent message %d (%s) of %" G_GUINT64_FORMAT " bytes refused: with the %" G_GUINT64_FORMAT
                 " bytes waiting for the agent's tokens it would pass their bound of %" G_GUINT64_FORMAT
                 " bytes (%u refused so far)",
                 type, type >= 0 && (guint) type < G_N_ELEMENTS (agent_msg_types) ? agent_msg_types[type] : "?",
                 size, c->agent_msg_queue_bytes, (guint64) SPICE_MAIN_AGENT_QUEUE_BYTES, n);
    return FALSE;
  }

  memcpy (header, &(guint32){ GUINT32_TO_LE (VD_AGENT_PROTOCOL) }, 4);
  memcpy (header + 4, &(guint32){ GUINT32_TO_LE ((guint32) type) }, 4);
  memset (header + 8, 0, 8);
  memcpy (header + 16, &(guint32){ GUINT32_TO_LE ((guint32) size) }, 4);

  out = spice_msg_out_new (SPICE_CHANNEL (channel), SPICE_MSGC_MAIN_AGENT_DATA, SPICE_MSG_MODE_STREAM);
  spice_marshaller_add (out->marshaller, header, VD_AGENT_HEADER_SIZE);
  room = VD_AGENT_MAX_DATA_SIZE - VD_AGENT_HEADER_SIZE;

  va_start (args, data);
  for (d = data; d != NULL; d = va_arg (args, const void *)) {
    gsize n = va_arg (args, gsize);
    const guint8 *p = d;
    while (n > 0) {
      gsize take;
      if (room == 0) {
        agent_queue_chunk (channel, out);
        out = spice_msg_out_new (SPICE_CHANNEL (channel), SPICE_MSGC_MAIN_AGENT_DATA, SPICE_MSG_MODE_STREAM);
        room = VD_AGENT_MAX_DATA_SIZE;
      }
      take = MIN (n, room);
      spice_marshaller_add (out->marshaller, p, take);
      p += take;
      n -= take;
      room -= take;
    }
  }
  va_end (args);
  agent_queue_chunk (channel, out);
  return TRUE;
}

static void
agent_send_msg_queue (SpiceMainChannel *channel)
{
  SpiceMainChannelPrivate *c = channel->priv;

  /* What the tokens allow goes out in as few writes as it can; the flushes
   * waiting on those messages complete once they are written. */
  GByteArray *batch = NULL;
  GSList *sent = NULL;
  while (c->agent_tokens > 0 && !g_queue_is_empty (c->agent_msg_queue)) {
    SpiceMsgOut *out;
    GTask *task;

    c->agent_tokens--;
    out = g_queue_pop_head (c->agent_msg_queue);
    c->agent_msg_queue_bytes -= MIN (agent_chunk_cost (out), c->agent_msg_queue_bytes);
    task = g_hash_table_lookup (c->flushing, out);
    if (task != NULL) {
      g_hash_table_remove (c->flushing, out);
      sent = g_slist_prepend (sent, task);
    }
    spice_msg_out_batch_internal (&batch, out);
  }
  spice_channel_batch_end_internal (SPICE_CHANNEL (channel), &batch);
  sent = g_slist_reverse (sent);
  for (GSList *l = sent; l != NULL; l = l->next) {
    g_task_return_boolean (l->data, TRUE);
    g_object_unref (l->data);
  }
  g_slist_free (sent);
  if (g_queue_is_empty (c->agent_msg_queue) && c->flushing != NULL &&
      g_hash_table_size (c->flushing) != 0) {
    g_warning ("unexpected flush task in list, clearing");
    complete_flushes (channel, TRUE);
  }
}

static void
agent_announce_caps (SpiceMainChannel *channel)
{
  SpiceMainChannelPrivate *c = channel->priv;
  guint32 payload[2];
  guint32 caps = CLIENT_AGENT_CAPS;
  SpiceSession *session = spice_channel_get_session (SPICE_CHANNEL (channel));

  if (!c->agent_connected)
    return;
  if (session != NULL && spice_session_has_orva_remote_extension (session))
    caps |= CLIENT_AGENT_CAPS_ORVA;
  payload[0] = GUINT32_TO_LE (c->agent_caps_received ? 0 : 1);
  payload[1] = GUINT32_TO_LE (caps);
  agent_msg_queue_many (channel, VD_AGENT_ANNOUNCE_CAPABILITIES, payload, sizeof (payload), NULL);
}

static void
agent_display_config (SpiceMainChannel *channel)
{
  SpiceMainChannelPrivate *c = channel->priv;
  guint32 flags = 0, payload[2];

  if (c->display_flags & DISPLAY_FLAG_WALLPAPER)
    flags |= 1;
  if (c->display_flags & DISPLAY_FLAG_FONT_SMOOTH)
    flags |= 2;
  if (c->display_flags & DISPLAY_FLAG_ANIMATION)
    flags |= 4;
  payload[0] = GUINT32_TO_LE (flags);
  payload[1] = 0;
  CHANNEL_DEBUG (channel, "%s: display_config: flags: %u, depth: %u", __FUNCTION__, flags, 0);
  agent_msg_queue_many (channel, VD_AGENT_DISPLAY_CONFIG, payload, sizeof (payload), NULL);
}

static void
agent_max_clipboard (SpiceMainChannel *self)
{
  gint32 max;
  if (!self->priv->agent_connected || !test_agent_cap (self, VD_AGENT_CAP_MAX_CLIPBOARD))
    return;
  max = GINT32_TO_LE (spice_main_get_max_clipboard (self));
  agent_msg_queue_many (self, VD_AGENT_MAX_CLIPBOARD, &max, sizeof (max), NULL);
}

static void
agent_start (SpiceMainChannel *channel)
{
  SpiceMainChannelPrivate *c = channel->priv;
  SpiceMsgcMainAgentStart agent_start = { .num_tokens = ~0u };
  SpiceMsgOut *out;

  c->agent_volume_playback_sync = FALSE;
  c->agent_volume_record_sync = FALSE;
  c->agent_caps_received = FALSE;
  set_agent_connected (channel, TRUE);

  out = spice_msg_out_new (SPICE_CHANNEL (channel), SPICE_MSGC_MAIN_AGENT_START, SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_main_agent_start (out->marshaller, &agent_start);
  spice_msg_out_send_internal (out);

  if (c->agent_connected) {
    agent_announce_caps (channel);
    agent_send_msg_queue (channel);
  }
}

/* Tells the agent the client's playback or record volume, once per agent
 * start; a failed query is tried again at the next capability announcement. */
static void
audio_volume_info_done (SpiceMainChannel *channel, GObject *source, GAsyncResult *res, gboolean playback)
{
  SpiceMainChannelPrivate *c = channel->priv;
  SpiceAudio *audio = SPICE_AUDIO (source);
  gboolean mute = FALSE;
  guint8 nchannels = 0;
  guint16 *volume = NULL;
  GError *error = NULL;
  gboolean ok;

  ok = playback ? spice_audio_get_playback_volume_info_finish (audio, res, &mute, &nchannels, &volume, &error)
                : spice_audio_get_record_volume_info_finish (audio, res, &mute, &nchannels, &volume, &error);
  if (ok && volume != NULL && nchannels > 0) {
    guint8 head[3] = { playback ? 1 : 0, mute ? 1 : 0, nchannels };
    guint8 *levels = g_malloc (2u * nchannels);

    for (guint i = 0; i < nchannels; i++) {
      levels[2 * i] = (guint8) (volume[i] & 0xff);
      levels[2 * i + 1] = (guint8) (volume[i] >> 8);
    }
    CHANNEL_DEBUG (channel, "%s mute=%s nchannels=%u volume[0]=%u", playback ? "playback" : "record",
                   spice_yes_no (mute), nchannels, volume[0]);
    agent_msg_queue_many (channel, VD_AGENT_AUDIO_VOLUME_SYNC, head, (gsize) sizeof head, levels,
                          (gsize) (2u * nchannels), NULL);
    spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
    g_free (levels);
  } else {
    if (error != NULL)
      CHANNEL_DEBUG (channel, "Failed to get %s async volume info: %s", playback ? "playback" : "record",
                     error->message);
    else
      CHANNEL_DEBUG (channel, "Failed to get %s async volume info", playback ? "playback" : "record");
    if (playback)
      c->agent_volume_playback_sync = FALSE;
    else
      c->agent_volume_record_sync = FALSE;
  }
  g_clear_error (&error);
  g_free (volume);
}

static void
playback_volume_info_cb (GObject *source, GAsyncResult *res, gpointer user_data)
{
  audio_volume_info_done (SPICE_MAIN_CHANNEL (user_data), source, res, TRUE);
  g_object_unref (user_data);
}

static void
record_volume_info_cb (GObject *source, GAsyncResult *res, gpointer user_data)
{
  audio_volume_info_done (SPICE_MAIN_CHANNEL (user_data), source, res, FALSE);
  g_object_unref (user_data);
}

static void
agent_sync_audio (SpiceMainChannel *channel, gboolean playback)
{
  SpiceMainChannelPrivate *c = channel->priv;
  SpiceSession *session = spice_channel_get_session (SPICE_CHANNEL (channel));
  SpiceAudio *audio = session != NULL ? spice_audio_get (session, NULL) : NULL;
  gboolean *pending = playback ? &c->agent_volume_playback_sync : &c->agent_volume_record_sync;

  if (audio == NULL || !test_agent_cap (channel, VD_AGENT_CAP_AUDIO_VOLUME_SYNC) || *pending) {
    CHANNEL_DEBUG (channel, "%s - is not going to sync audio with guest",
                   playback ? "agent_sync_audio_playback" : "agent_sync_audio_record");
    return;
  }
  /* a query still running for an earlier agent start is dropped */
  if (c->cancellable_volume_info != NULL)
    g_cancellable_reset (c->cancellable_volume_info);
  *pending = TRUE;
  if (playback)
    spice_audio_get_playback_volume_info_async (audio, c->cancellable_volume_info, channel,
                                                playback_volume_info_cb, g_object_ref (channel));
  else
    spice_audio_get_record_volume_info_async (audio, c->cancellable_volume_info, channel,
                                              record_volume_info_cb, g_object_ref (channel));
}

static void
main_handle_agent_caps (SpiceMainChannel *channel, const guint8 *payload, guint32 size)
{
  SpiceMainChannelPrivate *c = channel->priv;
  guint32 request = size >= 4 ? spice_read_le32 (payload) : 0;

  c->agent_caps = 0;
  if (size >= 8) {
    guint32 word = spice_read_le32 (payload + 4);
    for (int i = 0; i < 32; i++) {
      if (word & (1u << i)) {
        CHANNEL_DEBUG (channel, "%s: cap: %d (%s)", __FUNCTION__, i, agent_caps[i] ? agent_caps[i] : "?");
        c->agent_caps |= 1u << i;
      }
    }
  }
  c->agent_caps_received = TRUE;
  emit_main (channel, SPICE_MAIN_AGENT_UPDATE);
  update_display_timer (channel, 0);

  if (request)
    agent_announce_caps (channel);
  if (test_agent_cap (channel, VD_AGENT_CAP_DISPLAY_CONFIG) && !c->agent_display_config_sent) {
    agent_display_config (channel);
    c->agent_display_config_sent = TRUE;
  }
  agent_sync_audio (channel, TRUE);
  agent_sync_audio (channel, FALSE);
  agent_max_clipboard (channel);
  agent_send_msg_queue (channel);
}

/* clipboard, from the agent */
static void
main_handle_clipboard (SpiceMainChannel *channel, guint32 type, guint selection,
                       const guint8 *payload, guint32 size)
{
  SpiceMainChannelPrivate *c = channel->priv;

  switch (type) {
  case VD_AGENT_CLIPBOARD_GRAB: {
    gboolean ret;
    if (test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_GRAB_SERIAL)) {
      guint32 serial;
      if (size < 4) {
        g_warning ("clipboard grab of %u bytes is too short", size);
        return;
      }
      serial = spice_read_le32 (payload);
      if (serial != c->clipboard_serial[selection]) {
        CHANNEL_DEBUG (channel, "%s: grab discard, serial:%u != c->serial:%u", __FUNCTION__, serial,
                       c->clipboard_serial[selection]);
        return;
      }
      c->clipboard_serial[selection]++;
      payload += 4;
      size -= 4;
    }
    {
      guint count = size / 4;
      guint32 *types = g_new0 (guint32, count ? count : 1);
      for (guint i = 0; i < count; i++)
        types[i] = spice_read_le32 (payload + 4 * i);
      g_coroutine_signal_emit (channel, signals[SPICE_MAIN_CLIPBOARD_SELECTION_GRAB], 0, selection,
                               types, count, &ret);
      if (selection == 0)
        g_coroutine_signal_emit (channel, signals[SPICE_MAIN_CLIPBOARD_GRAB], 0, types, count, &ret);
      g_free (types);
    }
    break;
  }
  case VD_AGENT_CLIPBOARD_REQUEST: {
    gboolean ret;
    guint32 data_type;
    if (size < 4) {
      g_warning ("clipboard request of %u bytes is too short", size);
      return;
    }
    data_type = spice_read_le32 (payload);
    g_coroutine_signal_emit (channel, signals[SPICE_MAIN_CLIPBOARD_SELECTION_REQUEST], 0, selection,
                             data_type, &ret);
    if (selection == 0)
      g_coroutine_signal_emit (channel, signals[SPICE_MAIN_CLIPBOARD_REQUEST], 0, data_type, &ret);
    break;
  }
  case VD_AGENT_CLIPBOARD: {
    guint32 data_type;
    if (size < 4) {
      g_warning ("clipboard data of %u bytes is too short", size);
      return;
    }
    data_type = spice_read_le32 (payload);
    g_coroutine_signal_emit (channel, signals[SPICE_MAIN_CLIPBOARD_SELECTION], 0, selection, data_type,
                             payload + 4, size - 4);
    if (selection == 0)
      g_coroutine_signal_emit (channel, signals[SPICE_MAIN_CLIPBOARD], 0, data_type, payload + 4, size - 4);
    break;
  }
  case VD_AGENT_CLIPBOARD_RELEASE:
    g_coroutine_signal_emit (channel, signals[SPICE_MAIN_CLIPBOARD_SELECTION_RELEASE], 0, selection);
    if (selection == 0)
      g_coroutine_signal_emit (channel, signals[SPICE_MAIN_CLIPBOARD_RELEASE], 0);
    break;
  default:
    break;
  }
}

static void
main_agent_handle_msg (SpiceMainChannel *channel, const guint8 *header, const guint8 *payload)
{
  guint32 protocol = spice_read_le32 (header), type = spice_read_le32 (header + 4), size = spice_read_le32 (header + 16);
  guint selection = 0;

  if (protocol != VD_AGENT_PROTOCOL) {
    g_critical ("msg->protocol == VD_AGENT_PROTOCOL");
    return;
  }

  switch (type) {
  case VD_AGENT_CLIPBOARD:
  case VD_AGENT_CLIPBOARD_GRAB:
  case VD_AGENT_CLIPBOARD_REQUEST:
  case VD_AGENT_CLIPBOARD_RELEASE:
    if (test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_SELECTION)) {
      if (size < 4) {
        g_warning ("agent message %u (%s) of %u bytes lacks its selection", type,
                   agent_msg_types[type], size);
        return;
      }
      selection = payload[0];
      payload += 4;
      size -= 4;
    }
    main_handle_clipboard (channel, type, selection, payload, size);
    break;
  case VD_AGENT_ANNOUNCE_CAPABILITIES:
    main_handle_agent_caps (channel, payload, size);
    break;
  case VD_AGENT_FILE_XFER_STATUS:
    main_agent_handle_xfer_status (channel, payload, size);
    break;
  case VD_AGENT_REPLY:
    if (size < 8) {
      g_warning ("agent reply of %u bytes is too short", size);
      return;
    }
    CHANNEL_DEBUG (channel, "%s: reply: type %u, %s", __FUNCTION__, spice_read_le32 (payload),
                   spice_read_le32 (payload + 4) == 1 ? "success" : "error");
    break;
  default:
    if (main_agent_handle_orva (channel, type, payload, size))
      break;
    g_warning ("unhandled agent message type: %u (%s), size %u", type,
               type < G_N_ELEMENTS (agent_msg_types) ? agent_msg_types[type] : "?", size);
    break;
  }
}

/* Consumes agent stream bytes; FALSE when a message is larger than the
 * library accepts (the channel must then be closed). */
G_GNUC_INTERNAL gboolean
spice_main_channel_agent_feed (SpiceMainChannel *channel, const guint8 *data, gsize len)
{
  SpiceMainChannelPrivate *c = channel->priv;

  if (c->agent_msg_pos == 0 && len >= VD_AGENT_HEADER_SIZE &&
      (guint64) spice_read_le32 (data + 16) + VD_AGENT_HEADER_SIZE == len) {
    main_agent_handle_msg (channel, data, data + VD_AGENT_HEADER_SIZE);
    return TRUE;
  }

  while (len > 0) {
    if (c->agent_msg_pos < VD_AGENT_HEADER_SIZE) {
      gsize n = MIN (VD_AGENT_HEADER_SIZE - c->agent_msg_pos, len);
      memcpy (c->agent_msg_header + c->agent_msg_pos, data, n);
      c->agent_msg_pos += n;
      data += n;
      len -= n;
      if (c->agent_msg_pos < VD_AGENT_HEADER_SIZE)
        break;
      c->agent_msg_size = spice_read_le32 (c->agent_msg_header + 16);
      CHANNEL_DEBUG (channel, "agent msg start: msg_size=%u, protocol=%u, type=%u", c->agent_msg_size,
                     spice_read_le32 (c->agent_msg_header), spice_read_le32 (c->agent_msg_header + 4));
      if (c->agent_msg_size > SPICE_MAIN_AGENT_MAX_MESSAGE_SIZE) {
        g_warning ("agent message of %u bytes is above the limit of %u bytes",
                   c->agent_msg_size, SPICE_MAIN_AGENT_MAX_MESSAGE_SIZE);
        c->agent_msg_pos = 0;
        return FALSE;
      }
      g_free (c->agent_msg_data);
      c->agent_msg_data = g_try_malloc0 (c->agent_msg_size ? c->agent_msg_size : 1);
      if (c->agent_msg_data == NULL) {
        g_warning ("cannot allocate %u bytes for an agent message", c->agent_msg_size);
        c->agent_msg_pos = 0;
        return FALSE;
      }
    }
    if (c->agent_msg_pos - VD_AGENT_HEADER_SIZE < c->agent_msg_size) {
      gsize n = MIN (c->agent_msg_size - (c->agent_msg_pos - VD_AGENT_HEADER_SIZE), len);
      memcpy (c->agent_msg_data + (c->agent_msg_pos - VD_AGENT_HEADER_SIZE), data, n);
      c->agent_msg_pos += n;
      data += n;
      len -= n;
    }
    if (c->agent_msg_pos - VD_AGENT_HEADER_SIZE == c->agent_msg_size) {
      guint8 *payload = c->agent_msg_data;
      c->agent_msg_data = NULL;
      c->agent_msg_pos = 0;
      main_agent_handle_msg (channel, c->agent_msg_header, payload);
      g_free (payload);
    }
  }
  return TRUE;
}

/* ------------------------------------------------------------------ */
/* server messages, coroutine context */

static void
set_mouse_mode (SpiceMainChannel *channel, guint32 supported, guint32 current)
{
  SpiceMainChannelPrivate *c = channel->priv;

  if (c->mouse_mode != (int) current) {
    c->mouse_mode = current;
    emit_main (channel, SPICE_MAIN_MOUSE_UPDATE);
    g_coroutine_object_notify (G_OBJECT (channel), "mouse-mode");
  }
  if (c->mouse_mode != c->requested_mouse_mode && (supported & c->requested_mouse_mode))
    spice_main_channel_request_mouse_mode (channel, c->requested_mouse_mode);
}

/* Client message 116: the priority and DSCP value of every channel type
 * 1..11 from the session-wide table, for an Orva server that asks for it. */
static void
send_client_channels_priority (SpiceMainChannel *self)
{
  SpiceChannel *channel = SPICE_CHANNEL (self);
  SpiceSession *session = spice_channel_get_session (channel);
  OrvaMsgcMainChannelsPriorities *msg;
  SpiceMsgOut *out;
  const guint8 count = 11;

  if (session == NULL || !spice_session_has_orva_remote_extension (session)) {
    /* Any server but Orva's: nothing to do, nothing wrong. */
    g_info ("orva channels priority ignored, because it's not a ORVA server");
    return;
  }
  if (!spice_channel_test_capability (channel, ORVA_MAIN_CAP_CHANNELS_PRIORITY)) {
    g_warning ("Orva server doesnot support channels priority, update server!");
    return;
  }
  msg = g_try_malloc0 (sizeof (*msg) + count * sizeof (msg->entries[0]));
  if (msg == NULL) {
    g_warning ("error while memory allocation");
    return;
  }
  msg->count = count;
  for (guint8 i = 0; i < count; i++) {
    msg->entries[i].channel_type = (guint8) (i + 1);
    msg->entries[i].priority = (guint8) orva_channels_priority_get_priority (i + 1);
    msg->entries[i].dscp = (guint8) orva_channels_priority_get_dscp (i + 1);
  }
  out = spice_msg_out_new (channel, ORVA_MSGC_MAIN_CHANNELS_PRIORITIES, SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_main_channels_priorities (out->marshaller, msg);
  spice_msg_out_send_internal (out);
  g_free (msg);
}

static void
main_handle_init (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMainChannel *self = SPICE_MAIN_CHANNEL (channel);
  SpiceMainChannelPrivate *c = self->priv;
  SpiceMsgMainInit *init = spice_msg_in_parsed (in);
  SpiceSession *session = spice_channel_get_session (channel);
  SpiceMsgOut *out;

  spice_session_set_connection_id (session, init->session_id);
  set_mouse_mode (self, init->supported_mouse_modes, init->current_mouse_mode);
  spice_session_set_mm_time (session, init->multi_media_time, g_get_monotonic_time ());
  spice_session_set_caches_hints (session, init->ram_hint, init->display_channels_hint);

  c->agent_tokens = init->agent_tokens;
  if (init->agent_connected)
    agent_start (self);

  if (spice_session_migrate_after_main_init (session)) {
    spice_channel_answer_arrived (channel);  /* no channel list follows */
    return;
  }

  out = spice_msg_out_new (channel, SPICE_MSGC_MAIN_ATTACH_CHANNELS, SPICE_MSG_MODE_STREAM);
  spice_msg_out_send_internal (out);
  send_client_channels_priority (self);
}

/* A channel's type and id as one number below 65536, plus one so that no
 * key is the NULL pointer. */
#define CHANNEL_KEY(type, id) GUINT_TO_POINTER (((guint) (type) << 8 | (guint) (id)) + 1)

/* How many channels of a kind a session takes from the server's list. Each
 * is a connection of its own with a coroutine and buffers, so the list gets
 * no more of a kind than the library puts to use: */
static guint
listed_channels_bound (int type)
{
  switch (type) {
  case SPICE_CHANNEL_DISPLAY:
  case SPICE_CHANNEL_CURSOR:
    /* the monitors configuration addresses MAX_DISPLAY displays, and a
     * cursor channel belongs to a display */
    return MAX_DISPLAY;
  case SPICE_CHANNEL_INPUTS:
  case SPICE_CHANNEL_PLAYBACK:
  case SPICE_CHANNEL_RECORD:
  case SPICE_CHANNEL_SMARTCARD:
  case SPICE_CHANNEL_WEBDAV:
    /* one keyboard and pointer, one speaker (the session keeps a single
     * playback channel), one microphone, one channel for every card reader,
     * one shared folder: a second channel would carry the same again */
    return 1;
  case SPICE_CHANNEL_USBREDIR:
  case SPICE_CHANNEL_PORT:
    /* one redirected device or one named port each; a guest offers one per
     * redirector or port its administrator adds, a handful, and a list
     * cannot make the session open hundreds of connections */
    return 32;
  default:
    /* main: the session's own channel reads the list; other kinds are
     * not made by this library */
    return 0;
  }
}

typedef struct {
  SpiceSession *session;
  GWeakRef main;  /* the main channel that took the list */
  int type;
  int id;
} ChannelNewData;

static gboolean
channel_new_idle (gpointer data)
{
  ChannelNewData *d = data;
  SpiceMainChannel *owner = g_weak_ref_get (&d->main);
  SpiceChannel *channel;
  gboolean current = FALSE;

  if (owner != NULL) {
    g_hash_table_remove (owner->priv->listed_pending, CHANNEL_KEY (d->type, d->id));
    current = spice_session_peek_main_channel (d->session) == SPICE_CHANNEL (owner);
    g_object_unref (owner);
  }
  /* A session disconnected since the list came has lost the main channel
   * that took it: a channel made now would be no part of the disconnection,
   * would link on its own and keep the session from ever ending. */
  if (!current) {
    SPICE_DEBUG ("the %s channel %d listed before the session disconnected is not made",
                 spice_channel_type_to_string (d->type), d->id);
  } else {
    channel = spice_channel_new (d->session, d->type, d->id);
    if (channel != NULL)
      spice_channel_connect (channel);
  }
  g_weak_ref_clear (&d->main);
  g_object_unref (d->session);
  g_free (d);
  return G_SOURCE_REMOVE;
}

/* Each entry of the list becomes a channel once: an entry naming a channel
 * the session has or is about to make (a repeated entry, a repeated list) is
 * ignored, as are entries past the bound of their kind, so that a list of any
 * length costs one pass over it and at most the bounded channels. */
static void
main_handle_channels_list (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (channel)->priv;
  SpiceMsgChannels *msg = spice_msg_in_parsed (in);
  SpiceSession *session = spice_channel_get_session (channel);
  guint8 *taken = g_malloc0 (65536 / 8);  /* a bit per type and id */
  guint counts[256] = { 0 };
  guint ignored = 0, unknown = 0, not_taken = 0;
  GHashTableIter iter;
  gpointer key;
  GList *channels;

  spice_channel_answer_arrived (channel);
  g_coroutine_object_notify (G_OBJECT (session), "uuid");

  channels = spice_session_get_channels (session);
  for (GList *l = channels; l != NULL; l = l->next) {
    guint type = (guint) spice_channel_get_channel_type (l->data) & 0xff;
    guint k = type << 8 | ((guint) spice_channel_get_channel_id (l->data) & 0xff);
    taken[k / 8] |= (guint8) (1u << (k % 8));
    counts[type]++;
  }
  g_list_free (channels);
  g_hash_table_iter_init (&iter, c->listed_pending);
  while (g_hash_table_iter_next (&iter, &key, NULL)) {
    guint k = GPOINTER_TO_UINT (key) - 1;
    taken[k / 8] |= (guint8) (1u << (k % 8));
    counts[k >> 8]++;
  }

  for (guint i = 0; i < msg->num_of_channels; i++) {
    guint type = msg->channels[i].type, id = msg->channels[i].id;
    guint k = type << 8 | id;
    ChannelNewData *d;

    if (listed_channels_bound ((int) type) == 0 && type != SPICE_CHANNEL_MAIN) {
      unknown++;
      continue;
    }
    /* the application takes no channel of this kind with this id: it is
     * not linked, so that it holds no connection, surfaces or buffers */
    if (id >= spice_session_get_channel_count (session, (gint) type)) {
      not_taken++;
      continue;
    }
    if (taken[k / 8] & (1u << (k % 8)) || counts[type] >= listed_channels_bound ((int) type)) {
      ignored++;
      continue;
    }
    taken[k / 8] |= (guint8) (1u << (k % 8));
    counts[type]++;
    g_hash_table_add (c->listed_pending, CHANNEL_KEY (type, id));
    d = g_new0 (ChannelNewData, 1);
    d->session = g_object_ref (session);
    g_weak_ref_init (&d->main, channel);
    d->type = (int) type;
    d->id = (int) id;
    g_idle_add (channel_new_idle, d);
  }
  g_free (taken);

  if (unknown > 0)
    CHANNEL_DEBUG (channel, "channel list: %u entries of kinds this library does not make", unknown);
  if (not_taken > 0)
    CHANNEL_DEBUG (channel, "channel list: %u entries with ids the application does not take", not_taken);
  if (ignored > 0 && !c->listed_warned) {
    c->listed_warned = TRUE;
    g_warning ("The server's channel list named channels this session already has, or more of a kind "
               "than it can use: %u of its %u entries were ignored", ignored, msg->num_of_channels);
  } else if (ignored > 0) {
    CHANNEL_DEBUG (channel, "channel list: %u of %u entries ignored", ignored, msg->num_of_channels);
  }
}

static void
main_handle_mouse_mode (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgMainMouseMode *msg = spice_msg_in_parsed (in);
  set_mouse_mode (SPICE_MAIN_CHANNEL (channel), msg->supported_modes, msg->current_mode);
}

static void
main_handle_mm_time (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgMainMultiMediaTime *msg = spice_msg_in_parsed (in);
  spice_session_set_mm_time (spice_channel_get_session (channel), msg->time, g_get_monotonic_time ());
}

static void
main_handle_agent_connected (SpiceChannel *channel, SpiceMsgIn *in)
{
  agent_start (SPICE_MAIN_CHANNEL (channel));
}

static void
main_handle_agent_connected_tokens (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgMainAgentConnectedTokens *msg = spice_msg_in_parsed (in);
  SPICE_MAIN_CHANNEL (channel)->priv->agent_tokens = msg->num_tokens;
  agent_start (SPICE_MAIN_CHANNEL (channel));
}

static void
main_handle_agent_disconnected (SpiceChannel *channel, SpiceMsgIn *in)
{
  set_agent_connected (SPICE_MAIN_CHANNEL (channel), FALSE);
}

static void
main_handle_agent_token (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgMainAgentTokens *tokens = spice_msg_in_parsed (in);
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (channel)->priv;

  c->agent_tokens += tokens->num_tokens;
  agent_send_msg_queue (SPICE_MAIN_CHANNEL (channel));
}

static void
main_handle_agent_data (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMainChannel *self = SPICE_MAIN_CHANNEL (channel);
  int len = 0;
  const guint8 *data = spice_msg_in_raw (in, &len);

  if (!self->priv->agent_connected)
    g_warning ("c->agent_connected");
  if (!spice_main_channel_agent_feed (self, data, (gsize) len)) {
    /* refuse the message and close the channel */
    channel->priv->event = SPICE_CHANNEL_ERROR_IO;
    channel->priv->has_error = TRUE;
  }
}

static void
main_handle_name (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgMainName *name = spice_msg_in_parsed (in);
  CHANNEL_DEBUG (channel, "server name: %s", (const char *) name->name);
  spice_session_set_name (spice_channel_get_session (channel), (const char *) name->name);
}

static void
main_handle_uuid (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgMainUuid *uuid = spice_msg_in_parsed (in);
  gchar *str = spice_uuid_to_string (uuid->uuid);
  CHANNEL_DEBUG (channel, "server uuid: %s", str);
  g_free (str);
  spice_session_set_uuid (spice_channel_get_session (channel), uuid->uuid);
}

static void
main_handle_orva_sharing_dir_enable_status (SpiceChannel *channel, SpiceMsgIn *in)
{
  OrvaMsgMainSharingDirEnable *msg = spice_msg_in_parsed (in);

  if (!spice_channel_has_orva_extension (channel)) {
    CHANNEL_DEBUG (channel, "ORVA_MSG_MAIN_WEBDAV_STATUS ignored, because it's not a ORVA server");
    return;
  }
  CHANNEL_DEBUG (channel, "sharing dir enable status message - %d", msg->status);
  g_coroutine_signal_emit (channel, signals[SPICE_MAIN_SHARING_DIR_ENABLE_STATUS], 0, msg->status);
}

static gboolean
switch_host_delayed (gpointer data)
{
  SpiceChannel *channel = data;
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (channel)->priv;
  SpiceSession *session = spice_channel_get_session (channel);

  if (c->switch_host_delayed_id == 0)
    g_warning ("c->switch_host_delayed_id != 0");
  c->switch_host_delayed_id = 0;
  spice_channel_disconnect (channel, SPICE_CHANNEL_SWITCHING);
  if (session != NULL)
    spice_session_switching_disconnect (session);
  return G_SOURCE_REMOVE;
}

/* The server moved: reconnect the session to the host it names. */
static void
main_handle_migrate_switch_host (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgMainMigrationSwitchHost *mig = spice_msg_in_parsed (in);
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (channel)->priv;
  SpiceSession *session = spice_channel_get_session (channel);
  const char *host = (const char *) mig->host_data;
  const char *subject = NULL;

  CHANNEL_DEBUG (channel, "%s: migration message: migrate-switch-host", __FUNCTION__);
  g_return_if_fail (mig->host_size > 0 && host[mig->host_size - 1] == '\0');
  if (mig->cert_subject_size > 0) {
    subject = (const char *) mig->cert_subject_data;
    g_return_if_fail (subject[mig->cert_subject_size - 1] == '\0');
  }
  CHANNEL_DEBUG (channel, "migrate_switch %s %d %d %s", host, mig->port, mig->sport, subject ? subject : "");

  if (c->switch_host_delayed_id != 0) {
    g_warning ("Switching host already in progress, aborting it");
    if (!g_source_remove (c->switch_host_delayed_id))
      g_warning ("g_source_remove(c->switch_host_delayed_id)");
    c->switch_host_delayed_id = 0;
  }
  if (session == NULL)
    return;
  /* a destination connected for a seamless kind is not used: it goes first */
  if (spice_session_get_migration_session (session) != NULL)
    spice_session_abort_migration (session);
  spice_session_set_migration_state (session, SPICE_SESSION_MIGRATION_SWITCHING);
  /* the name known for the old server says nothing about the new one */
  g_object_set (session, "host", host, "cert-subject", subject, "server-fqdn", NULL, NULL);
  spice_session_set_port (session, mig->port, FALSE);
  /* 0xFFFF: the new host has no TLS port */
  spice_session_set_port (session, mig->sport == 0xFFFF ? 0 : mig->sport, TRUE);
  c->switch_host_delayed_id = g_idle_add (switch_host_delayed, channel);
}

/* ------------------------------------------------------------------ */
/* migration: the source main channel connects a second session to the
 * destination server and answers the source server; the session moves the
 * channels over (spice-session.c) */

typedef struct spice_migrate {
  gint refcount;
  struct coroutine *from;       /* the source main channel's coroutine */
  gboolean waiting;             /* `from` is suspended until the destination is settled */
  gboolean failed;              /* a destination channel failed or went away */
  guint resume_id;
  guint16 port;
  guint16 sport;
  guint32 host_size;
  gchar *host;
  gchar *cert_subject;
  SpiceSession *session;        /* the destination session (weak) */
  gulong channel_new_id;
  guint nchannels;              /* destination channels not yet settled */
  SpiceChannel *src_channel;
  SpiceChannel *dst_channel;    /* seamless: the destination main channel (weak) */
  struct MigrateChannelWatch *dst_watch;  /* its watch, until the handshake ends */
  gboolean do_seamless;
  guint32 src_mig_version;
} spice_migrate;

/* One "channel-event" connection on a destination channel. */
typedef struct MigrateChannelWatch {
  spice_migrate *mig;
  gulong handler_id;
  gboolean settled;             /* its outcome counted, or the wait is over */
} MigrateChannelWatch;

static spice_migrate *
migrate_ref (spice_migrate *mig)
{
  g_atomic_int_inc (&mig->refcount);
  return mig;
}

static void
migrate_unref (spice_migrate *mig)
{
  if (mig == NULL || !g_atomic_int_dec_and_test (&mig->refcount))
    return;
  if (mig->session != NULL)
    g_object_remove_weak_pointer (G_OBJECT (mig->session), (gpointer *) &mig->session);
  if (mig->dst_channel != NULL)
    g_object_remove_weak_pointer (G_OBJECT (mig->dst_channel), (gpointer *) &mig->dst_channel);
  g_free (mig->host);
  g_free (mig->cert_subject);
  g_free (mig);
}

static gboolean
migrate_resume_idle (gpointer data)
{
  spice_migrate *mig = data;

  mig->resume_id = 0;
  if (mig->waiting && (mig->failed || mig->nchannels == 0)) {
    mig->waiting = FALSE;
    coroutine_yieldto (mig->from, NULL);
  }
  return G_SOURCE_REMOVE;
}

/* Switches back to the source main channel, from the main context, once the
 * destination is connected or failed. */
static void
migrate_resume_source (spice_migrate *mig)
{
  if (!mig->waiting || mig->resume_id != 0)
    return;
  mig->resume_id = g_idle_add_full (G_PRIORITY_DEFAULT_IDLE, migrate_resume_idle, migrate_ref (mig),
                                    (GDestroyNotify) migrate_unref);
}

static void
migrate_watch_free (gpointer data, GClosure *closure)
{
  MigrateChannelWatch *watch = data;

  /* a destination channel that went away before it opened or failed */
  if (watch->mig->dst_watch == watch)
    watch->mig->dst_watch = NULL;
  if (!watch->settled) {
    watch->mig->failed = TRUE;
    migrate_resume_source (watch->mig);
  }
  migrate_unref (watch->mig);
  g_free (watch);
}

static void
migrate_watch_settle (SpiceChannel *channel, MigrateChannelWatch *watch)
{
  watch->settled = TRUE;
  g_signal_handler_disconnect (channel, watch->handler_id);
}

static void migrate_channel_connect (spice_migrate *mig, int type, int id);

static void
migrate_channel_event_cb (SpiceChannel *channel, SpiceChannelEvent event, gpointer data)
{
  MigrateChannelWatch *watch = data;
  spice_migrate *mig = migrate_ref (watch->mig);
  SpiceChannelPrivate *c = channel->priv;

  if (mig->nchannels == 0) {
    g_critical ("mig->nchannels > 0");
    migrate_unref (mig);
    return;
  }
  if (event == SPICE_CHANNEL_ESTABLISHED) {
    migrate_unref (mig);
    return;
  }

  if (event == SPICE_CHANNEL_OPENED && c->channel_type == SPICE_CHANNEL_MAIN && mig->do_seamless &&
      mig->dst_channel == NULL) {
    SpiceMainChannelPrivate *dst = SPICE_MAIN_CHANNEL (channel)->priv;

    /* the handshake follows; this watch stays until it ends, so that a
     * failure during it is seen */
    c->state = SPICE_CHANNEL_STATE_MIGRATION_HANDSHAKE;
    mig->dst_channel = channel;
    g_object_add_weak_pointer (G_OBJECT (channel), (gpointer *) &mig->dst_channel);
    mig->dst_watch = watch;
    if (dst->migrate != mig) {
      g_clear_pointer (&dst->migrate, migrate_unref);
      dst->migrate = migrate_ref (mig);
    }
  } else {
    if (mig->dst_watch == watch)
      mig->dst_watch = NULL;
    if (event == SPICE_CHANNEL_OPENED) {
      c->state = SPICE_CHANNEL_STATE_MIGRATING;
      mig->nchannels--;
    }
    migrate_watch_settle (channel, watch);  /* `watch` may be gone from here on */
  }

  if (event == SPICE_CHANNEL_OPENED) {
    if (c->channel_type == SPICE_CHANNEL_MAIN) {
      SpiceSession *source = spice_channel_get_session (mig->src_channel);
      GList *channels = source != NULL ? spice_session_get_channels (source) : NULL;

      for (GList *l = channels; l != NULL; l = l->next) {
        SpiceChannel *other = l->data;
        if (SPICE_IS_MAIN_CHANNEL (other))
          continue;
        migrate_channel_connect (mig, spice_channel_get_channel_type (other), spice_channel_get_channel_id (other));
      }
      g_list_free (channels);
    }
    SPICE_DEBUG ("migration: channel opened chan:%p, left %u", (void *) channel, mig->nchannels);
    if (mig->nchannels == 0)
      migrate_resume_source (mig);
  } else {
    CHANNEL_DEBUG (channel, "%s: error or unhandled channel event during migration: %u", __FUNCTION__, event);
    mig->failed = TRUE;
    migrate_resume_source (mig);
  }
  migrate_unref (mig);
}

static void
migrate_channel_new_cb (SpiceSession *s, SpiceChannel *channel, gpointer data)
{
  spice_migrate *mig = data;
  MigrateChannelWatch *watch;

  g_return_if_fail (mig->session != NULL);
  watch = g_new0 (MigrateChannelWatch, 1);
  watch->mig = migrate_ref (mig);
  watch->handler_id = g_signal_connect_data (channel, "channel-event", G_CALLBACK (migrate_channel_event_cb),
                                             watch, migrate_watch_free, 0);
}

static void
migrate_channel_connect (spice_migrate *mig, int type, int id)
{
  SpiceChannel *newc;

  SPICE_DEBUG ("migrate_channel_connect %d:%d", type, id);
  if (mig->session == NULL)
    return;
  newc = spice_channel_new (mig->session, type, id);
  if (newc != NULL && spice_channel_connect (newc))
    mig->nchannels++;
}

/* 0 and 0xFFFF: the destination has no such port */
static gint
migrate_port (guint16 port)
{
  return port == 0xFFFF ? 0 : port;
}

/* main context: connects the destination session's main channel; the
 * others follow once it is open */
static gboolean
migrate_connect (gpointer data)
{
  spice_migrate *mig = data;
  SpiceSession *session;
  const gchar *host;

  if (mig->nchannels != 0 || mig->session == NULL) {
    if (mig->nchannels != 0)
      g_critical ("mig->nchannels == 0");
    else
      g_critical ("mig->session != NULL");
    mig->failed = TRUE;
    migrate_resume_source (mig);
    return G_SOURCE_REMOVE;
  }
  session = mig->session;

  spice_session_set_migration_state (session, SPICE_SESSION_MIGRATION_CONNECTING);
  CHANNEL_DEBUG (mig->src_channel, "migrate_begin %u %s %d %d", mig->host_size, mig->host, mig->port, mig->sport);

  if (mig->cert_subject != NULL && *mig->cert_subject != '\0')
    g_object_set (session, "cert-subject", mig->cert_subject, "verify", SPICE_SESSION_VERIFY_SUBJECT, NULL);
  else
    g_object_set (session, "verify", SPICE_SESSION_VERIFY_HOSTNAME, NULL);

  host = g_getenv ("SPICE_MIG_HOST");
  if (host == NULL)
    host = mig->host;
  /* the destination is checked under its own name, not the source's */
  g_object_set (session, "host", host, "server-fqdn", NULL, NULL);
  spice_session_set_port (session, migrate_port (mig->port), FALSE);
  spice_session_set_port (session, migrate_port (mig->sport), TRUE);

  mig->channel_new_id = g_signal_connect_data (session, "channel-new", G_CALLBACK (migrate_channel_new_cb),
                                               migrate_ref (mig), (GClosureNotify) (void (*)(void)) migrate_unref, 0);
  g_signal_emit (mig->src_channel, signals[SPICE_MIGRATION_STARTED], 0, session);

  if (mig->session != NULL)
    migrate_channel_connect (mig, SPICE_CHANNEL_MAIN, 0);
  if (mig->nchannels == 0) {
    /* nothing to wait for: the destination's main channel did not start */
    mig->failed = TRUE;
    migrate_resume_source (mig);
  }
  return G_SOURCE_REMOVE;
}

/* coroutine context: the source server's begin message */
static void
main_migrate_connect (SpiceChannel *channel, SpiceMigrationDstInfo *dst_info, gboolean do_seamless,
                      guint32 src_mig_version)
{
  SpiceMainChannelPrivate *main_priv = SPICE_MAIN_CHANNEL (channel)->priv;
  SpiceSession *session = spice_channel_get_session (channel);
  int reply_type = SPICE_MSGC_MAIN_MIGRATE_CONNECT_ERROR;
  spice_migrate *mig;
  SpiceSession *target;
  SpiceMsgOut *out;

  mig = g_new0 (spice_migrate, 1);
  mig->refcount = 1;
  mig->src_channel = channel;
  mig->port = dst_info->port;
  mig->sport = dst_info->sport;
  mig->host_size = dst_info->host_size;
  mig->host = g_strndup ((const gchar *) dst_info->host_data, dst_info->host_size);
  if (dst_info->cert_subject_data != NULL && dst_info->cert_subject_size > 0)
    mig->cert_subject = g_strndup ((const gchar *) dst_info->cert_subject_data, dst_info->cert_subject_size);
  mig->from = coroutine_self ();
  mig->do_seamless = do_seamless;
  mig->src_mig_version = src_mig_version;

  CHANNEL_DEBUG (channel, "%s: migrate connect", __FUNCTION__);
  /* One migration at a time: a begin that comes while one is under way (the
   * channels still moving to the destination, or this channel being a
   * destination's) is answered as a failed connection, and the first goes on
   * to its end. */
  if (session != NULL && spice_session_is_in_migration_state (session)) {
    g_warning ("%s: migration to port %d refused: a migration is under way", channel->priv->name,
               migrate_port (mig->port));
    target = NULL;
  } else {
    target = session != NULL ? spice_session_new_from_session (session) : NULL;
  }
  if (target != NULL && !spice_session_set_migration_session (session, target)) {
    g_object_unref (target);
    target = NULL;
  }
  if (target != NULL) {
    mig->session = target;
    g_object_add_weak_pointer (G_OBJECT (target), (gpointer *) &mig->session);
    g_clear_pointer (&main_priv->migrate, migrate_unref);
    main_priv->migrate = migrate_ref (mig);

    mig->waiting = TRUE;
    g_coroutine_before_wait (&channel->priv->coroutine);
    g_idle_add_full (G_PRIORITY_DEFAULT_IDLE, migrate_connect, migrate_ref (mig), (GDestroyNotify) migrate_unref);
    coroutine_yield (NULL);
    mig->waiting = FALSE;

    if (mig->session != NULL && mig->channel_new_id != 0)
      g_signal_handler_disconnect (mig->session, mig->channel_new_id);
    mig->channel_new_id = 0;

    session = spice_channel_get_session (channel);
    if (session == NULL || channel->priv->has_error) {
      CHANNEL_DEBUG (channel, "%s: the channel left during the migration", __FUNCTION__);
      if (session != NULL)
        spice_session_abort_migration (session);
      migrate_unref (mig);
      return;
    }
    if (mig->failed || mig->nchannels != 0 || mig->session == NULL ||
        spice_session_get_migration_session (session) != mig->session) {
      CHANNEL_DEBUG (channel, "%s: migrate failed: some channels failed to connect", __FUNCTION__);
      spice_session_abort_migration (session);
    } else {
      if (mig->do_seamless) {
        SPICE_DEBUG ("migration (seamless): connections all ok");
        reply_type = SPICE_MSGC_MAIN_MIGRATE_CONNECTED_SEAMLESS;
      } else {
        SPICE_DEBUG ("migration (semi-seamless): connections all ok");
        reply_type = SPICE_MSGC_MAIN_MIGRATE_CONNECTED;
      }
      spice_session_start_migrating (session, mig->do_seamless);
    }
  }

  CHANNEL_DEBUG (channel, "%s: migrate connect reply %d", __FUNCTION__, reply_type);
  out = spice_msg_out_new (channel, reply_type, SPICE_MSG_MODE_STREAM);
  spice_msg_out_send (out);
  migrate_unref (mig);
}

static void
main_handle_migrate_begin (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgMainMigrationBegin *msg = spice_msg_in_parsed (in);

  main_migrate_connect (channel, &msg->dst_info, FALSE, 0);
}

static void
main_handle_migrate_begin_seamless (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgMainMigrateBeginSeamless *msg = spice_msg_in_parsed (in);

  main_migrate_connect (channel, &msg->dst_info, TRUE, msg->src_mig_version);
}

/* main context: the destination main channel's handshake has ended */
static gboolean
main_migrate_handshake_done (gpointer data)
{
  spice_migrate *mig = data;
  SpiceChannel *channel = mig->dst_channel;
  SpiceChannelPrivate *c;

  g_return_val_if_fail (channel != NULL, G_SOURCE_REMOVE);
  c = channel->priv;
  g_return_val_if_fail (c->channel_type == SPICE_CHANNEL_MAIN, G_SOURCE_REMOVE);
  g_return_val_if_fail (c->state == SPICE_CHANNEL_STATE_MIGRATION_HANDSHAKE, G_SOURCE_REMOVE);

  c->state = SPICE_CHANNEL_STATE_MIGRATING;
  if (mig->dst_watch != NULL) {
    MigrateChannelWatch *watch = mig->dst_watch;
    mig->dst_watch = NULL;
    migrate_watch_settle (channel, watch);
  }
  /* the coroutine leaves its socket, which moves to the source channel */
  spice_channel_wakeup (channel, FALSE);
  mig->nchannels--;
  if (mig->nchannels == 0)
    migrate_resume_source (mig);
  return G_SOURCE_REMOVE;
}

static void
spice_main_channel_send_migration_handshake (SpiceChannel *channel)
{
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (channel)->priv;
  spice_migrate *mig = c->migrate;

  g_return_if_fail (mig != NULL);
  if (!spice_channel_test_capability (channel, SPICE_MAIN_CAP_SEAMLESS_MIGRATE)) {
    mig->do_seamless = FALSE;
    g_idle_add_full (G_PRIORITY_DEFAULT_IDLE, main_migrate_handshake_done, migrate_ref (mig),
                     (GDestroyNotify) migrate_unref);
  } else {
    SpiceMsgcMainMigrateDstDoSeamless msg = { .src_version = mig->src_mig_version };
    SpiceMsgOut *out = spice_msg_out_new (channel, SPICE_MSGC_MAIN_MIGRATE_DST_DO_SEAMLESS, SPICE_MSG_MODE_STREAM);
    out->marshallers->msgc_main_migrate_dst_do_seamless (out->marshaller, &msg);
    spice_msg_out_send_internal (out);
  }
}

static void
main_handle_migrate_dst_seamless (SpiceChannel *channel, gboolean ack)
{
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (channel)->priv;

  CHANNEL_DEBUG (channel, "%s: migration message: migrate-dst-seamless-%s", __FUNCTION__, ack ? "ack" : "nack");
  g_return_if_fail (channel->priv->state == SPICE_CHANNEL_STATE_MIGRATION_HANDSHAKE);
  g_return_if_fail (c->migrate != NULL);
  c->migrate->do_seamless = ack;
  g_idle_add_full (G_PRIORITY_DEFAULT_IDLE, main_migrate_handshake_done, migrate_ref (c->migrate),
                   (GDestroyNotify) migrate_unref);
}

static void
main_handle_migrate_dst_seamless_ack (SpiceChannel *channel, SpiceMsgIn *in)
{
  main_handle_migrate_dst_seamless (channel, TRUE);
}

static void
main_handle_migrate_dst_seamless_nack (SpiceChannel *channel, SpiceMsgIn *in)
{
  main_handle_migrate_dst_seamless (channel, FALSE);
}

static void
main_handle_migrate_cancel (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceSession *session = spice_channel_get_session (channel);

  CHANNEL_DEBUG (channel, "%s: migration message: migrate-cancel", __FUNCTION__);
  if (session != NULL)
    spice_session_abort_migration (session);
}

static gboolean
migrate_delayed (gpointer data)
{
  SpiceChannel *channel = data;
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (channel)->priv;
  SpiceSession *session = spice_channel_get_session (channel);

  if (c->migrate_delayed_id == 0)
    g_warning ("c->migrate_delayed_id != 0");
  c->migrate_delayed_id = 0;
  if (session != NULL)
    spice_session_migrate_end (session);
  return G_SOURCE_REMOVE;
}

static void
main_handle_migrate_end (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMainChannelPrivate *c = SPICE_MAIN_CHANNEL (channel)->priv;

  CHANNEL_DEBUG (channel, "%s: migration message: migrate-end", __FUNCTION__);
  g_return_if_fail (c->migrate_delayed_id == 0);
  g_return_if_fail (spice_channel_test_capability (channel, SPICE_MAIN_CAP_SEMI_SEAMLESS_MIGRATE));
  c->migrate_delayed_id = g_idle_add (migrate_delayed, channel);
}

static void
spice_main_channel_class_init (SpiceMainChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);
  const GParamFlags rwc = G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS;
  const GParamFlags ro = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS;
  static spice_msg_handler handlers[123];

  gobject_class->constructed = spice_main_channel_constructed;
  gobject_class->dispose = spice_main_channel_dispose;
  gobject_class->finalize = spice_main_channel_finalize;
  gobject_class->get_property = spice_main_channel_get_property;
  gobject_class->set_property = spice_main_channel_set_property;
  channel_class->handle_msg = spice_main_channel_handle_msg;
  channel_class->iterate_write = spice_main_channel_iterate_write;
  channel_class->channel_reset = spice_main_channel_reset;
  channel_class->channel_send_migration_handshake = spice_main_channel_send_migration_handshake;

  g_object_class_install_property (gobject_class, PROP_MOUSE_MODE,
      g_param_spec_int ("mouse-mode", "Mouse mode", "Mouse mode", 0, G_MAXINT, 0, ro));
  g_object_class_install_property (gobject_class, PROP_AGENT_CONNECTED,
      g_param_spec_boolean ("agent-connected", "Agent connected", "Whether the agent is connected", FALSE, ro));
  g_object_class_install_property (gobject_class, PROP_AGENT_CAPS_0,
      g_param_spec_int ("agent-caps-0", "Agent caps 0", "Agent capability bits 0 -> 31", 0, G_MAXINT, 0, ro));
  g_object_class_install_property (gobject_class, PROP_DISPLAY_DISABLE_WALLPAPER,
      g_param_spec_boolean ("disable-wallpaper", "Disable guest wallpaper", "Disable guest wallpaper", FALSE, rwc));
  g_object_class_install_property (gobject_class, PROP_DISPLAY_DISABLE_FONT_SMOOTH,
      g_param_spec_boolean ("disable-font-smooth", "Disable guest font smooth", "Disable guest font smoothing", FALSE, rwc));
  g_object_class_install_property (gobject_class, PROP_DISPLAY_DISABLE_ANIMATION,
      g_param_spec_boolean ("disable-animation", "Disable guest animations", "Disable guest animations", FALSE, rwc));
  g_object_class_install_property (gobject_class, PROP_DISPLAY_COLOR_DEPTH,
      g_param_spec_uint ("color-depth", "Color depth", "Color depth", 0, 32, 0, rwc | G_PARAM_DEPRECATED));
  g_object_class_install_property (gobject_class, PROP_DISABLE_DISPLAY_POSITION,
      g_param_spec_boolean ("disable-display-position", "Disable display position",
                            "Disable using display position when setting monitor config", TRUE, rwc));
  g_object_class_install_property (gobject_class, PROP_DISABLE_DISPLAY_ALIGN,
      g_param_spec_boolean ("disable-display-align", "Disable display align",
                            "Disable display position alignment", FALSE, rwc));
  g_object_class_install_property (gobject_class, PROP_MAX_CLIPBOARD,
      g_param_spec_int ("max-clipboard", "max clipboard", "Maximum clipboard data size", -1, G_MAXINT,
                        104857600, rwc));

#define SIG(id, name, flags, offset, ret, n, ...) \
  signals[id] = g_signal_new (name, G_OBJECT_CLASS_TYPE (gobject_class), flags, offset, NULL, NULL, \
                              NULL, ret, n, ##__VA_ARGS__)
  SIG (SPICE_MAIN_MOUSE_UPDATE, "main-mouse-update", G_SIGNAL_RUN_FIRST,
       G_STRUCT_OFFSET (SpiceMainChannelClass, mouse_update), G_TYPE_NONE, 0);
  SIG (SPICE_MAIN_AGENT_UPDATE, "main-agent-update", G_SIGNAL_RUN_FIRST,
       G_STRUCT_OFFSET (SpiceMainChannelClass, agent_update), G_TYPE_NONE, 0);
  SIG (SPICE_MAIN_CLIPBOARD, "main-clipboard", G_SIGNAL_RUN_LAST | G_SIGNAL_DEPRECATED, 0,
       G_TYPE_NONE, 3, G_TYPE_UINT, G_TYPE_POINTER, G_TYPE_UINT);
  SIG (SPICE_MAIN_CLIPBOARD_SELECTION, "main-clipboard-selection", G_SIGNAL_RUN_LAST, 0,
       G_TYPE_NONE, 4, G_TYPE_UINT, G_TYPE_UINT, G_TYPE_POINTER, G_TYPE_UINT);
  SIG (SPICE_MAIN_SHARING_DIR_ENABLE_STATUS, "main-sharing-dir-enable-status", G_SIGNAL_RUN_FIRST, 0,
       G_TYPE_NONE, 1, G_TYPE_UINT);
  SIG (SPICE_MAIN_CLIPBOARD_GRAB, "main-clipboard-grab", G_SIGNAL_RUN_LAST | G_SIGNAL_DEPRECATED, 0,
       G_TYPE_BOOLEAN, 2, G_TYPE_POINTER, G_TYPE_UINT);
  SIG (SPICE_MAIN_CLIPBOARD_SELECTION_GRAB, "main-clipboard-selection-grab", G_SIGNAL_RUN_LAST, 0,
       G_TYPE_BOOLEAN, 3, G_TYPE_UINT, G_TYPE_POINTER, G_TYPE_UINT);
  SIG (SPICE_MAIN_CLIPBOARD_REQUEST, "main-clipboard-request", G_SIGNAL_RUN_LAST | G_SIGNAL_DEPRECATED, 0,
       G_TYPE_BOOLEAN, 1, G_TYPE_UINT);
  SIG (SPICE_MAIN_CLIPBOARD_SELECTION_REQUEST, "main-clipboard-selection-request", G_SIGNAL_RUN_LAST, 0,
       G_TYPE_BOOLEAN, 2, G_TYPE_UINT, G_TYPE_UINT);
  SIG (SPICE_MAIN_CLIPBOARD_RELEASE, "main-clipboard-release", G_SIGNAL_RUN_LAST | G_SIGNAL_DEPRECATED, 0,
       G_TYPE_NONE, 0);
  SIG (SPICE_MAIN_CLIPBOARD_SELECTION_RELEASE, "main-clipboard-selection-release", G_SIGNAL_RUN_LAST, 0,
       G_TYPE_NONE, 1, G_TYPE_UINT);
  SIG (SPICE_MIGRATION_STARTED, "migration-started", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_OBJECT);
  SIG (SPICE_MAIN_NEW_FILE_TRANSFER, "new-file-transfer", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_OBJECT);
  SIG (SPICE_MAIN_RESPONSE_TIME, "main-response-time", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_INT);
  SIG (SPICE_MAIN_SETUP_TIME, "main-setup-time", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_INT);
  SIG (SPICE_MAIN_SETUP_TIME_FAIL, "main-setup-time-fail", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_INT);
  SIG (SPICE_MAIN_RESPONSE_TIMEZONE, "main-response-timezone", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_OBJECT);
  SIG (SPICE_MAIN_SETUP_TIMEZONE, "main-setup-timezone", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_OBJECT);
  SIG (SPICE_MAIN_SETUP_TIMEZONE_FAIL, "main-setup-timezone-fail", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_INT);
  SIG (SPICE_MAIN_RESPONSE_KEYBOARD_LAYOUT, "main-response-keyboard-layout", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_INT);
  SIG (SPICE_MAIN_CHANGE_KEYBOARD_LAYOUT, "main-change-keyboard-layout", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_OBJECT);
  SIG (SPICE_MAIN_LOGIN_SESSION, "main-login-session", G_SIGNAL_RUN_LAST, 0, G_TYPE_NONE, 1, G_TYPE_OBJECT);
#undef SIG

  handlers[SPICE_MSG_MAIN_INIT] = main_handle_init;
  handlers[SPICE_MSG_MAIN_CHANNELS_LIST] = main_handle_channels_list;
  handlers[SPICE_MSG_MAIN_MOUSE_MODE] = main_handle_mouse_mode;
  handlers[SPICE_MSG_MAIN_MULTI_MEDIA_TIME] = main_handle_mm_time;
  handlers[SPICE_MSG_MAIN_AGENT_CONNECTED] = main_handle_agent_connected;
  handlers[SPICE_MSG_MAIN_AGENT_DISCONNECTED] = main_handle_agent_disconnected;
  handlers[SPICE_MSG_MAIN_AGENT_DATA] = main_handle_agent_data;
  handlers[SPICE_MSG_MAIN_AGENT_TOKEN] = main_handle_agent_token;
  handlers[SPICE_MSG_MAIN_NAME] = main_handle_name;
  handlers[SPICE_MSG_MAIN_UUID] = main_handle_uuid;
  handlers[SPICE_MSG_MAIN_AGENT_CONNECTED_TOKENS] = main_handle_agent_connected_tokens;
  handlers[SPICE_MSG_MAIN_MIGRATE_BEGIN] = main_handle_migrate_begin;
  handlers[SPICE_MSG_MAIN_MIGRATE_CANCEL] = main_handle_migrate_cancel;
  handlers[SPICE_MSG_MAIN_MIGRATE_SWITCH_HOST] = main_handle_migrate_switch_host;
  handlers[SPICE_MSG_MAIN_MIGRATE_END] = main_handle_migrate_end;
  handlers[SPICE_MSG_MAIN_MIGRATE_BEGIN_SEAMLESS] = main_handle_migrate_begin_seamless;
  handlers[SPICE_MSG_MAIN_MIGRATE_DST_SEAMLESS_ACK] = main_handle_migrate_dst_seamless_ack;
  handlers[SPICE_MSG_MAIN_MIGRATE_DST_SEAMLESS_NACK] = main_handle_migrate_dst_seamless_nack;
  handlers[ORVA_MSG_MAIN_WEBDAV_STATUS] = main_handle_orva_sharing_dir_enable_status;
  handlers[ORVA_MSG_MAIN_HANDOVER_COMMAND] = orva_main_handle_handover_cmd;
  handlers[ORVA_MSG_MAIN_HANDOVER_FAILURE] = orva_main_handle_handover_failure;
  handlers[ORVA_MSG_MAIN_HANDOVER_INDICATION] = orva_main_handle_handover_ind;
  spice_channel_set_handlers (channel_class, handlers, G_N_ELEMENTS (handlers));
}

/* ------------------------------------------------------------------ */
/* public: mouse and agent */

void
spice_main_channel_request_mouse_mode (SpiceMainChannel *channel, int mode)
{
  SpiceMsgcMainMouseModeRequest req = { .mode = (guint16) mode };
  SpiceMsgOut *out;

  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  if (spice_channel_get_read_only (SPICE_CHANNEL (channel)))
    return;
  CHANNEL_DEBUG (channel, "%s: request mouse mode %d", __FUNCTION__, mode);
  channel->priv->requested_mouse_mode = mode;
  out = spice_msg_out_new (SPICE_CHANNEL (channel), SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST, SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_main_mouse_mode_request (out->marshaller, &req);
  spice_msg_out_send (out);
}

void
spice_main_request_mouse_mode (SpiceMainChannel *channel, int mode)
{
  spice_main_channel_request_mouse_mode (channel, mode);
}

gboolean
spice_main_channel_agent_test_capability (SpiceMainChannel *channel, guint32 cap)
{
  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (channel), FALSE);
  return test_agent_cap (channel, cap);
}

gboolean
spice_main_agent_test_capability (SpiceMainChannel *channel, guint32 cap)
{
  return spice_main_channel_agent_test_capability (channel, cap);
}

/* ------------------------------------------------------------------ */
/* monitors configuration */

static gboolean
timer_set_display (gpointer data)
{
  SpiceMainChannel *channel = data;
  SpiceMainChannelPrivate *c = channel->priv;
  SpiceSession *session;
  gboolean any = FALSE;

  c->timer_id = 0;
  if (!c->agent_connected)
    return G_SOURCE_REMOVE;
  for (int i = 0; i < MAX_DISPLAY; i++)
    if (c->display[i].width > 0 && c->display[i].height > 0)
      any = TRUE;
  if (!any) {
    CHANNEL_DEBUG (channel, "Not sending monitors config, at least one monitor must have dimensions");
    return G_SOURCE_REMOVE;
  }
  session = spice_channel_get_session (SPICE_CHANNEL (channel));
  if (!test_agent_cap (channel, VD_AGENT_CAP_SPARSE_MONITORS_CONFIG) && session != NULL) {
    int n = MIN (spice_session_get_n_display_channels (session), MAX_DISPLAY);
    for (int i = 0; i < n; i++) {
      if (c->display[i].display_state == DISPLAY_UNDEFINED) {
        CHANNEL_DEBUG (channel, "Not sending monitors config, missing monitors");
        return G_SOURCE_REMOVE;
      }
    }
  }
  spice_main_channel_send_monitor_config (channel);
  return G_SOURCE_REMOVE;
}

static void
update_display_timer (SpiceMainChannel *channel, guint seconds)
{
  SpiceMainChannelPrivate *c = channel->priv;

  if (c->timer_id)
    g_source_remove (c->timer_id);
  if (seconds != 0)
    c->timer_id = g_timeout_add_seconds (seconds, timer_set_display, channel);
  else
    c->timer_id = g_timeout_add (0, timer_set_display, channel);
}

typedef struct {
  guint8 bytes[20];
  int index;
} MonitorEntry;

static double
entry_distance (const guint8 *e)
{
  gint32 x, y;
  memcpy (&x, e + 12, 4);
  memcpy (&y, e + 16, 4);
  x = GINT32_FROM_LE (x);
  y = GINT32_FROM_LE (y);
  return sqrt ((double) x * x + (double) y * y);
}

static gint
monitors_cmp (gconstpointer a, gconstpointer b, gpointer user_data)
{
  const MonitorEntry *ma = a, *mb = b;
  int diff = (int) (entry_distance (ma->bytes) - entry_distance (mb->bytes));
  if (diff != 0)
    return diff;
  return ma->index - mb->index;
}

static void
monitors_align (SpiceMainChannel *channel, guint8 *entries, guint32 n)
{
  MonitorEntry *sorted;
  gboolean *used;
  gint32 x = 0;

  if (n == 0)
    return;
  sorted = g_new0 (MonitorEntry, n);
  used = g_new0 (gboolean, n);
  for (guint32 i = 0; i < n; i++) {
    memcpy (sorted[i].bytes, entries + 20 * i, 20);
    sorted[i].index = (int) i;
  }
  g_qsort_with_data (sorted, n, sizeof (MonitorEntry), monitors_cmp, NULL);
  for (guint32 i = 0; i < n; i++) {
    for (guint32 j = 0; j < n; j++) {
      guint8 *e = entries + 20 * j;
      guint32 width, height;
      if (used[j] || memcmp (e, sorted[i].bytes, 20) != 0)
        continue;
      used[j] = TRUE;
      memcpy (&height, e, 4);
      memcpy (&width, e + 4, 4);
      height = GUINT32_FROM_LE (height);
      width = GUINT32_FROM_LE (width);
      memcpy (e + 12, &(gint32){ GINT32_TO_LE (x) }, 4);
      memset (e + 16, 0, 4);
      if (width || height)
        CHANNEL_DEBUG (channel, "#%u +%d+%d-%ux%u", j, x, 0, width, height);
      x += (gint32) width;
      break;
    }
  }
  g_free (sorted);
  g_free (used);
}

gboolean
spice_main_channel_send_monitor_config (SpiceMainChannel *channel)
{
  SpiceMainChannelPrivate *c;
  gboolean sparse, mm = FALSE, scale = FALSE;
  guint32 n = 0, flags = 0, entry_size;
  guint8 *msg;
  gsize size;
  int j = 0;

  g_return_val_if_fail (channel != NULL, FALSE);
  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (channel), FALSE);
  c = channel->priv;
  g_return_val_if_fail (c->agent_connected, FALSE);

  sparse = test_agent_cap (channel, VD_AGENT_CAP_SPARSE_MONITORS_CONFIG);
  if (c->agent_caps_received) {
    if (test_agent_cap (channel, ORVA_AGENT_CAP_ORVA_PROTOCOL)) {
      mm = scale = test_agent_cap (channel, ORVA_AGENT_CAP_MONITORS_MM_SCALE);
    } else {
      mm = test_agent_cap (channel, ORVA_AGENT_CAP_KEYBOARD_LOCKS);
    }
  }
  if (sparse) {
    n = MAX_DISPLAY;
  } else {
    for (int i = 0; i < MAX_DISPLAY; i++)
      if (c->display[i].display_state == DISPLAY_ENABLED)
        n++;
  }
  if (!((c->display_flags & DISPLAY_FLAG_NO_POSITION) && (c->display_flags & DISPLAY_FLAG_NO_ALIGN)))
    flags |= 1;
  if (mm)
    flags |= 2;
  if (scale)
    flags |= 4;
  entry_size = 20 + (mm ? 4 : 0) + (scale ? 4 : 0);
  size = 8 + (gsize) n * entry_size;
  msg = g_malloc0 (size);
  memcpy (msg, &(guint32){ GUINT32_TO_LE (n) }, 4);
  memcpy (msg + 4, &(guint32){ GUINT32_TO_LE (flags) }, 4);

  CHANNEL_DEBUG (channel, "%s: sending mon_config, size %lu, flags %u, agent_cap_orva: '%s'", __FUNCTION__,
                 (unsigned long) size, flags,
                 test_agent_cap (channel, ORVA_AGENT_CAP_ORVA_PROTOCOL) ? "on" : "off");

  for (int i = 0; i < MAX_DISPLAY; i++) {
    SpiceDisplayConfig *d = &c->display[i];
    if (d->display_state == DISPLAY_ENABLED) {
      guint8 *e = msg + 8 + 20 * j;
      memcpy (e, &(guint32){ GUINT32_TO_LE (d->height) }, 4);
      memcpy (e + 4, &(guint32){ GUINT32_TO_LE (d->width) }, 4);
      memcpy (e + 8, &(guint32){ GUINT32_TO_LE (32) }, 4);
      memcpy (e + 12, &(gint32){ GINT32_TO_LE (d->x) }, 4);
      memcpy (e + 16, &(gint32){ GINT32_TO_LE (d->y) }, 4);
      if (mm) {
        guint8 *m = msg + 8 + 20 * n + 4 * j;
        memcpy (m, &(guint16){ GUINT16_TO_LE ((guint16) d->height_mm) }, 2);
        memcpy (m + 2, &(guint16){ GUINT16_TO_LE ((guint16) d->width_mm) }, 2);
      }
      if (scale) {
        guint8 *s = msg + 8 + (20 + (mm ? 4 : 0)) * n + 4 * j;
        memcpy (s, &(guint32){ GUINT32_TO_LE ((guint32) d->scale) }, 4);
      }
      CHANNEL_DEBUG (channel, "%s: monitor #%d: %ux%u+%d+%d @ %u bpp, mm %dx%d, scale %d%%", __FUNCTION__,
                     j, d->width, d->height, d->x, d->y, 32, mm ? d->width_mm : 0,
                     mm ? d->height_mm : 0, scale ? d->scale : 0);
      j++;
    } else if (sparse) {
      j++;
    }
  }

  if (!(c->display_flags & DISPLAY_FLAG_NO_ALIGN))
    monitors_align (channel, msg + 8, n);

  agent_msg_queue_many (channel, VD_AGENT_MONITORS_CONFIG, msg, size, NULL);
  g_free (msg);
  spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
  if (c->timer_id) {
    g_source_remove (c->timer_id);
    c->timer_id = 0;
  }
  return TRUE;
}

gboolean
spice_main_send_monitor_config (SpiceMainChannel *channel)
{
  return spice_main_channel_send_monitor_config (channel);
}

static void
update_display_config (SpiceMainChannel *channel, int id, const SpiceDisplayConfig *config,
                       gboolean update)
{
  SpiceMainChannelPrivate *c = channel->priv;

  if (memcmp (&c->display[id], config, sizeof (*config)) == 0)
    return;
  c->display[id] = *config;
  if (update)
    update_display_timer (channel, 1);
}

void
spice_main_channel_update_display (SpiceMainChannel *channel, int id, int x, int y, int width,
                                   int height, gboolean update)
{
  SpiceDisplayConfig display;

  g_return_if_fail (channel != NULL);
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  g_return_if_fail (x >= 0);
  g_return_if_fail (y >= 0);
  g_return_if_fail (width >= 0);
  g_return_if_fail (height >= 0);
  g_return_if_fail (id >= 0 && id < MAX_DISPLAY);

  display = channel->priv->display[id];
  display.x = x;
  display.y = y;
  display.width = width;
  display.height = height;
  update_display_config (channel, id, &display, update);
}

void
spice_main_update_display (SpiceMainChannel *channel, int id, int x, int y, int width, int height,
                           gboolean update)
{
  spice_main_channel_update_display (channel, id, x, y, width, height, update);
}

void
spice_main_set_display (SpiceMainChannel *channel, int id, int x, int y, int width, int height)
{
  spice_main_channel_update_display (channel, id, x, y, width, height, TRUE);
}

void
spice_main_channel_update_display_mm (SpiceMainChannel *channel, int id, int width_mm, int height_mm,
                                      gboolean update)
{
  SpiceDisplayConfig display;

  g_return_if_fail (channel != NULL);
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  g_return_if_fail (width_mm >= 0);
  g_return_if_fail (height_mm >= 0);
  g_return_if_fail (id >= 0 && id < MAX_DISPLAY);

  display = channel->priv->display[id];
  display.width_mm = width_mm;
  display.height_mm = height_mm;
  update_display_config (channel, id, &display, update);
}

void
orva_main_channel_update_display_scale (SpiceMainChannel *channel, int id, int scale, gboolean update)
{
  SpiceDisplayConfig display;

  g_return_if_fail (channel != NULL);
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  g_return_if_fail (scale >= 0);
  g_return_if_fail (id >= 0 && id < MAX_DISPLAY);

  display = channel->priv->display[id];
  display.scale = scale;
  update_display_config (channel, id, &display, update);
}

void
spice_main_channel_update_display_enabled (SpiceMainChannel *channel, int id, gboolean enabled,
                                           gboolean update)
{
  SpiceDisplayState state = enabled ? DISPLAY_ENABLED : DISPLAY_DISABLED;
  SpiceMainChannelPrivate *c;

  g_return_if_fail (channel != NULL);
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  g_return_if_fail (id >= -1);
  c = channel->priv;

  if (id == -1) {
    for (int i = 0; i < MAX_DISPLAY; i++)
      c->display[i].display_state = state;
  } else {
    g_return_if_fail (id >= 0 && id < MAX_DISPLAY);
    if (c->display[id].display_state == state)
      return;
    c->display[id].display_state = state;
  }
  if (update)
    update_display_timer (channel, 1);
}

void
spice_main_update_display_enabled (SpiceMainChannel *channel, int id, gboolean enabled, gboolean update)
{
  spice_main_channel_update_display_enabled (channel, id, enabled, update);
}

void
spice_main_set_display_enabled (SpiceMainChannel *channel, int id, gboolean enabled)
{
  spice_main_channel_update_display_enabled (channel, id, enabled, TRUE);
}

/* ------------------------------------------------------------------ */
/* clipboard, to the agent */

static void
agent_clipboard_grab (SpiceMainChannel *channel, guint selection, guint32 *types, int ntypes)
{
  SpiceMainChannelPrivate *c = channel->priv;
  guint8 header[4] = { 0, };
  guint32 serial;
  guint32 *le;

  if (!c->agent_connected)
    return;
  g_return_if_fail (selection <= G_MAXUINT8);
  g_return_if_fail (test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND));
  if (!test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_SELECTION) && selection != 0) {
    CHANNEL_DEBUG (channel, "%s: Ignoring clipboard grab", __FUNCTION__);
    return;
  }
  header[0] = (guint8) selection;
  le = g_new0 (guint32, ntypes > 0 ? ntypes : 1);
  for (int i = 0; i < ntypes; i++)
    le[i] = GUINT32_TO_LE (types[i]);
  serial = GUINT32_TO_LE (c->clipboard_serial[selection]);
  if (test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_GRAB_SERIAL))
    c->clipboard_serial[selection]++;
  agent_msg_queue_many (channel, VD_AGENT_CLIPBOARD_GRAB,
                        header, test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_SELECTION) ? (gsize) 4 : (gsize) 0,
                        &serial, test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_GRAB_SERIAL) ? (gsize) 4 : (gsize) 0,
                        le, (gsize) (4 * MAX (ntypes, 0)), NULL);
  g_free (le);
}

void
spice_main_channel_clipboard_selection_grab (SpiceMainChannel *channel, guint selection,
                                             guint32 *types, int ntypes)
{
  g_return_if_fail (channel != NULL);
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  agent_clipboard_grab (channel, selection, types, ntypes);
  spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
}

void
spice_main_channel_clipboard_selection_release (SpiceMainChannel *channel, guint selection)
{
  SpiceMainChannelPrivate *c;
  guint8 header[4] = { 0, };

  g_return_if_fail (channel != NULL);
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  c = channel->priv;
  if (!c->agent_connected)
    return;
  g_return_if_fail (test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND));
  if (!test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_SELECTION) && selection != 0) {
    CHANNEL_DEBUG (channel, "Ignoring clipboard release");
    return;
  }
  header[0] = (guint8) selection;
  agent_msg_queue_many (channel, VD_AGENT_CLIPBOARD_RELEASE, header,
                        test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_SELECTION) ? (gsize) 4 : (gsize) 0, NULL);
  spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
}

static void
agent_clipboard_notify (SpiceMainChannel *self, guint selection, guint32 type, const guchar *data,
                        size_t size)
{
  SpiceMainChannelPrivate *c = self->priv;
  guint8 header[4] = { 0, };
  guint32 le_type = GUINT32_TO_LE (type);
  gint max = spice_main_get_max_clipboard (self);

  g_return_if_fail (c->agent_connected);
  g_return_if_fail (test_agent_cap (self, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND));
  g_return_if_fail (max == -1 || size < (size_t) max);
  if (!test_agent_cap (self, VD_AGENT_CAP_CLIPBOARD_SELECTION) && selection != 0) {
    CHANNEL_DEBUG (self, "%s: Ignoring clipboard notify", __FUNCTION__);
    return;
  }
  header[0] = (guint8) selection;
  agent_msg_queue_many (self, VD_AGENT_CLIPBOARD,
                        header, test_agent_cap (self, VD_AGENT_CAP_CLIPBOARD_SELECTION) ? (gsize) 4 : (gsize) 0,
                        &le_type, (gsize) 4, data, (gsize) size, NULL);
}

void
spice_main_channel_clipboard_selection_notify (SpiceMainChannel *channel, guint selection, guint32 type,
                                               const guchar *data, size_t size)
{
  g_return_if_fail (channel != NULL);
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  agent_clipboard_notify (channel, selection, type, data, size);
  spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
}

static void
agent_clipboard_request (SpiceMainChannel *channel, guint selection, guint32 type)
{
  SpiceMainChannelPrivate *c = channel->priv;
  guint8 header[4] = { 0, };
  guint32 le_type = GUINT32_TO_LE (type);

  g_return_if_fail (c->agent_connected);
  g_return_if_fail (test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND));
  if (!test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_SELECTION) && selection != 0) {
    CHANNEL_DEBUG (channel, "Ignoring clipboard request");
    return;
  }
  header[0] = (guint8) selection;
  agent_msg_queue_many (channel, VD_AGENT_CLIPBOARD_REQUEST,
                        header, test_agent_cap (channel, VD_AGENT_CAP_CLIPBOARD_SELECTION) ? (gsize) 4 : (gsize) 0,
                        &le_type, (gsize) 4, NULL);
}

void
spice_main_channel_clipboard_selection_request (SpiceMainChannel *channel, guint selection, guint32 type)
{
  g_return_if_fail (channel != NULL);
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  agent_clipboard_request (channel, selection, type);
  spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
}

void
spice_main_clipboard_grab (SpiceMainChannel *channel, guint32 *types, int ntypes)
{
  spice_main_channel_clipboard_selection_grab (channel, 0, types, ntypes);
}

void
spice_main_clipboard_release (SpiceMainChannel *channel)
{
  spice_main_channel_clipboard_selection_release (channel, 0);
}

void
spice_main_clipboard_notify (SpiceMainChannel *channel, guint32 type, const guchar *data, size_t size)
{
  spice_main_channel_clipboard_selection_notify (channel, 0, type, data, size);
}

void
spice_main_clipboard_request (SpiceMainChannel *channel, guint32 type)
{
  spice_main_channel_clipboard_selection_request (channel, 0, type);
}

void
spice_main_clipboard_selection_grab (SpiceMainChannel *channel, guint selection, guint32 *types, int ntypes)
{
  spice_main_channel_clipboard_selection_grab (channel, selection, types, ntypes);
}

void
spice_main_clipboard_selection_release (SpiceMainChannel *channel, guint selection)
{
  spice_main_channel_clipboard_selection_release (channel, selection);
}

void
spice_main_clipboard_selection_notify (SpiceMainChannel *channel, guint selection, guint32 type,
                                       const guchar *data, size_t size)
{
  spice_main_channel_clipboard_selection_notify (channel, selection, type, data, size);
}

void
spice_main_clipboard_selection_request (SpiceMainChannel *channel, guint selection, guint32 type)
{
  spice_main_channel_clipboard_selection_request (channel, selection, type);
}

/* ------------------------------------------------------------------ */
/* bandwidth */

/* Reports the session speed and the measured local speed to the server. */
G_GNUC_INTERNAL int
shaper_controller_sender (SpiceMainChannel *main_channel, int session_speed, int local_speed)
{
  OrvaMsgcSetSessionBandwidth msg = { session_speed, local_speed };
  SpiceMsgOut *out;

  if (main_channel == NULL)
    return 0;
  SPICE_DEBUG ("shaper_controller_sender :: session_speed: %.2f kB/s, our_speed: %.2f kB/s",
               session_speed / 1024.0, local_speed / 1024.0);
  out = spice_msg_out_new (SPICE_CHANNEL (main_channel), ORVA_MSGC_SET_SESSION_BANDWIDTH,
                           SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_set_session_bandwidth (out->marshaller, &msg);
  spice_msg_out_send (out);
  return 0;
}

/* The controller outlives main channels (migration swaps them), so its
 * reports go to whichever main channel the session has when they leave. */
static void
session_bandwidth_report (gpointer session, int session_speed, int local_speed)
{
  SpiceChannel *main_channel = spice_session_peek_main_channel (session);

  if (main_channel != NULL && SPICE_IS_MAIN_CHANNEL (main_channel)
      && spice_channel_get_state (main_channel) == SPICE_CHANNEL_STATE_READY)
    shaper_controller_sender (SPICE_MAIN_CHANNEL (main_channel), session_speed, local_speed);
}

void
spice_set_session_bandwidth (SpiceMainChannel *main_channel, int kb_per_sec)
{
  SpiceChannel *channel = SPICE_CHANNEL (main_channel);
  ShaperController *ctl;
  gint64 speed;

  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (main_channel));
  if (!spice_channel_has_orva_extension (channel)) {
    CHANNEL_DEBUG (channel, "set_session_bandwidth ignored, because it's not a ORVA server");
    return;
  }
  ctl = channel->priv->shaper_controller;
  if (ctl == NULL)
    return;
  speed = CLAMP ((gint64) kb_per_sec * 1024, G_MININT32, G_MAXINT32);
  shaper_controller_set_session_speed (ctl, (int) speed, (int) (speed / 2));
  shaper_controller_set_sender (ctl, session_bandwidth_report, channel->priv->session);
  if (kb_per_sec > 0)
    shaper_controller_start (ctl);
  CHANNEL_DEBUG (channel, "spice_set_session_bandwidth: %.2f kB/s", speed / 1024.0);
}

void
spice_set_file_copy_bandwidth (SpiceMainChannel *main_channel, int kb_per_sec)
{
  SpiceChannel *channel = SPICE_CHANNEL (main_channel);
  gint64 speed;

  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (main_channel));
  speed = CLAMP ((gint64) kb_per_sec * 1024, G_MININT32, G_MAXINT32);
  channel->priv->shaper.target_speed = (int32_t) speed;
  CHANNEL_DEBUG (channel, "set speed: %d bytes (%d kB)", (int) speed, kb_per_sec);
}

/* ------------------------------------------------------------------ */
/* Orva guest services */

/* A text of `len` bytes at `pos` of a payload of `size` bytes, or NULL when
 * it would run past the end. */
static gchar *
payload_text (const guint8 *payload, guint32 size, guint32 pos, guint32 len)
{
  if (pos > size || len > size - pos)
    return NULL;
  return g_strndup ((const gchar *) payload + pos, len);
}

/* Fills `tz` from the time-zone record at `pos`; FALSE when the record does
 * not fit the payload. */
static gboolean
fill_orva_timezone_obj (OrvaTimezone *tz, const guint8 *payload, guint32 size, guint32 pos)
{
  const guint8 *r;
  guint8 flags, abbr_len, name_len;
  gint32 transition;

  if (pos > size || size - pos < 11)
    return FALSE;
  r = payload + pos;
  transition = (gint32) spice_read_le32 (r);
  flags = r[4];
  abbr_len = r[9];
  name_len = r[10];
  if ((guint32) abbr_len + name_len > size - pos - 11)
    return FALSE;
  if (transition != -1)
    orva_timezone_set_transition (tz, transition);
  if (abbr_len != 0) {
    gchar *abbr = g_strndup ((const gchar *) r + 11, abbr_len);
    orva_timezone_set_abbreviation (tz, abbr);
    g_free (abbr);
  }
  if (name_len != 0) {
    gchar *name = g_strndup ((const gchar *) r + 11 + abbr_len, name_len);
    orva_timezone_set_tzname (tz, name);
    g_free (name);
  }
  if (flags & 0x02) {
    orva_timezone_set_gmtoff (tz, (gint32) spice_read_le32 (r + 5));
    orva_timezone_set_dst (tz, flags & 0x01);
  }
  return TRUE;
}

static void
emit_object (SpiceMainChannel *channel, guint signal, gpointer object)
{
  if (object == NULL)
    return;
  g_coroutine_signal_emit (channel, signals[signal], 0, object);
  g_object_unref (object);
}

static void
main_agent_handle_change_keyboard_layout (SpiceMainChannel *channel, const guint8 *payload, guint32 size)
{
  OrvaKeyboardLayout *layout;
  gchar *country, *name;

  if (size < 3) {
    g_warning ("keyboard layout indication of %u bytes is too short", size);
    return;
  }
  country = payload_text (payload, size, 3, payload[1]);
  name = payload_text (payload, size, 3 + payload[1], payload[2]);
  if (country == NULL || name == NULL) {
    g_warning ("keyboard layout indication: texts run past its %u bytes", size);
    g_free (country);
    g_free (name);
    return;
  }
  layout = g_object_new (ORVA_TYPE_KEYBOARD_LAYOUT, NULL);
  if (layout != NULL) {
    if (country[0] != '\0')
      orva_keyboard_layout_set_country (layout, country);
    if (name[0] != '\0')
      orva_keyboard_layout_set_name (layout, name);
  }
  g_free (country);
  g_free (name);
  emit_object (channel, SPICE_MAIN_CHANGE_KEYBOARD_LAYOUT, layout);
}

static void
main_agent_handle_login_session_event (SpiceMainChannel *channel, const guint8 *payload, guint32 size)
{
  static const OrvaLoginSessionEvent events[] = {
    ORVA_LOGIN_SESSION_EVENT_NEW, ORVA_LOGIN_SESSION_EVENT_REMOVED,
    ORVA_LOGIN_SESSION_EVENT_LOCK, ORVA_LOGIN_SESSION_EVENT_UNLOCK,
  };
  OrvaLoginSession *login;
  gchar *name;

  if (size < 3) {
    g_warning ("login session indication of %u bytes is too short", size);
    return;
  }
  name = payload_text (payload, size, 3, payload[2]);
  if (name == NULL) {
    g_warning ("login session indication: name runs past its %u bytes", size);
    return;
  }
  login = g_object_new (ORVA_TYPE_LOGIN_SESSION, NULL);
  if (login != NULL) {
    if (payload[1] < G_N_ELEMENTS (events))
      orva_login_session_set_event_type (login, events[payload[1]]);
    if (payload[0] & 0x01) {
      orva_login_session_set_is_user (login, (payload[0] & 0x02) != 0);
      orva_login_session_set_class_known (login, TRUE);
    }
    if (name[0] != '\0')
      orva_login_session_set_name (login, name);
  }
  g_free (name);
  emit_object (channel, SPICE_MAIN_LOGIN_SESSION, login);
}

/* The Orva agent messages; FALSE for a type that is not one of them. */
static gboolean
main_agent_handle_orva (SpiceMainChannel *channel, guint32 type, const guint8 *payload, guint32 size)
{
  static const struct {
    guint32 type;
    guint32 min_size;
    guint32 value_at;
    guint signal;
  } values[] = {
    { ORVA_AGENT_TIME_GET_RSP, 4, 0, SPICE_MAIN_RESPONSE_TIME },
    { ORVA_AGENT_TIME_SET_RSP, 4, 0, SPICE_MAIN_SETUP_TIME },
    { ORVA_AGENT_TIME_SET_FAIL, 4, 0, SPICE_MAIN_SETUP_TIME_FAIL },
    { ORVA_AGENT_TIMEZONE_SET_FAIL, 5, 1, SPICE_MAIN_SETUP_TIMEZONE_FAIL },
  };
  OrvaTimezone *tz;

  for (guint i = 0; i < G_N_ELEMENTS (values); i++) {
    if (values[i].type != type)
      continue;
    if (size < values[i].min_size) {
      g_warning ("agent message %u (%s) of %u bytes is too short", type, agent_msg_types[type], size);
      return TRUE;
    }
    g_coroutine_signal_emit (channel, signals[values[i].signal], 0,
                             (gint) spice_read_le32 (payload + values[i].value_at));
    return TRUE;
  }

  switch (type) {
  case ORVA_AGENT_TIMEZONE_GET_RSP:
    tz = g_object_new (ORVA_TYPE_TIMEZONE, NULL);
    if (tz != NULL && !fill_orva_timezone_obj (tz, payload, size, 0)) {
      g_warning ("time-zone response of %u bytes does not hold its record", size);
      g_clear_object (&tz);
    }
    emit_object (channel, SPICE_MAIN_RESPONSE_TIMEZONE, tz);
    return TRUE;
  case ORVA_AGENT_TIMEZONE_SET_RSP:
    if (size < 5) {
      g_warning ("time-zone set response of %u bytes is too short", size);
      return TRUE;
    }
    tz = g_object_new (ORVA_TYPE_TIMEZONE, NULL);
    if (tz == NULL)
      return TRUE;
    orva_timezone_set_timestamp (tz, (gint) spice_read_le32 (payload + 1));
    if ((payload[0] & 0x01) && !fill_orva_timezone_obj (tz, payload, size, 5)) {
      g_warning ("time-zone set response of %u bytes does not hold its record", size);
      g_clear_object (&tz);
    }
    emit_object (channel, SPICE_MAIN_SETUP_TIMEZONE, tz);
    return TRUE;
  case ORVA_AGENT_KB_LAYOUT_SW_RSP:
    if (size < 2) {
      g_warning ("keyboard layout response of %u bytes is too short", size);
      return TRUE;
    }
    g_coroutine_signal_emit (channel, signals[SPICE_MAIN_RESPONSE_KEYBOARD_LAYOUT], 0, (gint) payload[1]);
    return TRUE;
  case ORVA_AGENT_KB_LAYOUT_SW_IND:
    main_agent_handle_change_keyboard_layout (channel, payload, size);
    return TRUE;
  case ORVA_AGENT_LOGIN_SESSION_IND:
    main_agent_handle_login_session_event (channel, payload, size);
    return TRUE;
  default:
    return FALSE;
  }
}

/* Queues one agent request when the agent has `cap`. */
static gboolean
orva_agent_request (SpiceMainChannel *channel, guint32 cap, int type, const void *data, gsize size)
{
  SpiceMainChannelPrivate *c = channel->priv;

  if (!test_agent_cap (channel, cap))
    return FALSE;
  g_return_val_if_fail (c->agent_connected, FALSE);
  if (size == 0)
    agent_msg_queue_many (channel, type, NULL);
  else
    agent_msg_queue_many (channel, type, data, size, NULL);
  spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
  return TRUE;
}

gboolean
spice_main_channel_request_time (SpiceMainChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (channel), FALSE);
  return orva_agent_request (channel, ORVA_AGENT_CAP_TIME_SYNC, ORVA_AGENT_TIME_GET_REQ, NULL, 0);
}

gboolean
spice_main_channel_request_setup_time (SpiceMainChannel *channel, guint32 time)
{
  guint32 le = GUINT32_TO_LE (time);
  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (channel), FALSE);
  return orva_agent_request (channel, ORVA_AGENT_CAP_TIME_SYNC, ORVA_AGENT_TIME_SET_REQ, &le, 4);
}

gboolean
spice_main_channel_request_timezone_info (SpiceMainChannel *channel, guint32 time)
{
  guint32 le = GUINT32_TO_LE (time);
  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (channel), FALSE);
  return orva_agent_request (channel, ORVA_AGENT_CAP_TIMEZONE_SYNC, ORVA_AGENT_TIMEZONE_GET_REQ, &le, 4);
}

gboolean
spice_main_channel_request_setup_timezone (SpiceMainChannel *channel, const gchar *tzname)
{
  guint8 payload[2 + 255];
  gsize len;

  g_return_val_if_fail (tzname && tzname[0], FALSE);
  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (channel), FALSE);
  len = strlen (tzname);
  if (len > 255) {
    g_warning ("time-zone name of %zu bytes is longer than the agent takes", len);
    return FALSE;
  }
  payload[0] = 0;
  payload[1] = (guint8) len;
  memcpy (payload + 2, tzname, len);
  return orva_agent_request (channel, ORVA_AGENT_CAP_TIMEZONE_SYNC, ORVA_AGENT_TIMEZONE_SET_REQ,
                             payload, 2 + len);
}

gboolean
spice_main_channel_switch_keyboard_layout (SpiceMainChannel *channel, const gchar *country,
                                           const gchar *layout)
{
  guint8 payload[3 + 255 + 255];
  gsize clen, llen;

  g_return_val_if_fail ((country && country[0]) || (layout && layout[0]), FALSE);
  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (channel), FALSE);
  clen = country != NULL ? strlen (country) : 0;
  llen = layout != NULL ? strlen (layout) : 0;
  if (clen > 255 || llen > 255) {
    g_warning ("keyboard layout texts longer than the agent takes");
    return FALSE;
  }
  payload[0] = 0;
  payload[1] = (guint8) clen;
  payload[2] = (guint8) llen;
  if (clen != 0)
    memcpy (payload + 3, country, clen);
  if (llen != 0)
    memcpy (payload + 3 + clen, layout, llen);
  return orva_agent_request (channel, ORVA_AGENT_CAP_KEYBOARD_LAYOUT, ORVA_AGENT_KB_LAYOUT_SW_REQ,
                             payload, 3 + clen + llen);
}

void
spice_set_sharing_dir_status (SpiceMainChannel *channel, int status, const char *text, unsigned size)
{
  OrvaMsgcMainSharingDirStatus msg = { status, text != NULL ? size : 0, text };
  SpiceMsgOut *out;

  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  if (!spice_channel_has_orva_extension (SPICE_CHANNEL (channel))) {
    CHANNEL_DEBUG (SPICE_CHANNEL (channel), "spice_set_sharing_dir_status ignored, because it's not a ORVA server");
    return;
  }
  out = spice_msg_out_new (SPICE_CHANNEL (channel), ORVA_MSGC_MAIN_SET_SHARING_DIR_STATUS,
                           SPICE_MSG_MODE_STREAM);
  out->marshallers->msgc_main_set_sharing_dir_status (out->marshaller, &msg);
  spice_msg_out_send (out);
}

/* ------------------------------------------------------------------ */
/* file copy to the guest */

typedef struct {
  GHashTable *tasks;           /* id -> SpiceFileTransferTask (one reference each) */
  SpiceMainChannel *channel;
  GFileProgressCallback progress_callback;
  gpointer progress_data;
  GTask *task;
  guint64 bytes_sent;
  guint64 bytes_reported;      /* bytes sent as the progress callback last saw them */
  guint64 bytes_to_transfer;
  guint32 num_files;
  guint32 succeed;
  guint32 cancelled;
  guint32 failed;
} FileTransferOperation;

enum {
  VD_AGENT_FILE_XFER_STATUS_CAN_SEND_DATA = 0,
  VD_AGENT_FILE_XFER_STATUS_CANCELLED,
  VD_AGENT_FILE_XFER_STATUS_ERROR,
  VD_AGENT_FILE_XFER_STATUS_SUCCESS,
  VD_AGENT_FILE_XFER_STATUS_NOT_ENOUGH_SPACE,
  VD_AGENT_FILE_XFER_STATUS_SESSION_LOCKED,
  VD_AGENT_FILE_XFER_STATUS_VDAGENT_NOT_CONNECTED,
  VD_AGENT_FILE_XFER_STATUS_DISABLED,
};

static void file_xfer_read_async_cb (GObject *source, GAsyncResult *res, gpointer user_data);

static void
file_xfer_queue_status (SpiceMainChannel *channel, guint32 id, guint32 result)
{
  guint32 payload[2] = { GUINT32_TO_LE (id), GUINT32_TO_LE (result) };
  agent_msg_queue_many (channel, VD_AGENT_FILE_XFER_STATUS, payload, sizeof (payload), NULL);
  spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
}

static void
file_transfer_operation_free (FileTransferOperation *op)
{
  SPICE_DEBUG ("Freeing file-transfer-operation %p", op);
  g_clear_object (&op->task);
  g_hash_table_unref (op->tasks);
  g_free (op);
}

static void
file_xfer_report_progress (FileTransferOperation *op)
{
  if (op->progress_callback == NULL || op->bytes_reported == op->bytes_sent)
    return;
  op->bytes_reported = op->bytes_sent;
  op->progress_callback ((goffset) op->bytes_sent, (goffset) op->bytes_to_transfer, op->progress_data);
}

static void
file_transfer_operation_task_finished (SpiceFileTransferTask *xfer_task, GError *error, gpointer user_data)
{
  SpiceMainChannel *channel = spice_file_transfer_task_get_channel (xfer_task);
  guint32 task_id = spice_file_transfer_task_get_id (xfer_task);
  FileTransferOperation *op;
  gboolean cancelled = error != NULL && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);

  g_return_if_fail (channel != NULL);
  g_return_if_fail (task_id != 0);
  if (error != NULL && channel->priv->agent_connected)
    file_xfer_queue_status (channel, task_id,
                            cancelled ? VD_AGENT_FILE_XFER_STATUS_CANCELLED : VD_AGENT_FILE_XFER_STATUS_ERROR);

  op = g_hash_table_lookup (channel->priv->file_xfer_tasks, GUINT_TO_POINTER (task_id));
  if (op == NULL)
    return;
  if (error != NULL) {
    guint64 total = spice_file_transfer_task_get_total_bytes (xfer_task);
    guint64 sent = spice_file_transfer_task_get_transferred_bytes (xfer_task);
    op->bytes_to_transfer -= MIN (op->bytes_to_transfer, total > sent ? total - sent : 0);
    if (cancelled)
      op->cancelled++;
    else
      op->failed++;
  } else {
    op->succeed++;
    /* The agent's success can overtake the flush of the last block, whose
     * progress would then never be reported: the agent has it all. */
    file_xfer_report_progress (op);
  }
  g_hash_table_remove (channel->priv->file_xfer_tasks, GUINT_TO_POINTER (task_id));
  g_hash_table_remove (op->tasks, GUINT_TO_POINTER (task_id));
  if (g_hash_table_size (op->tasks) != 0)
    return;

  if (op->failed > 0) {
    GError *e = g_error_new (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                             _("Transferring %u files: %u succeed, %u cancelled, %u failed"),
                             op->num_files, op->succeed, op->cancelled, op->failed);
    SPICE_DEBUG ("Transfer failed (%p) %s", op, e->message);
    g_task_return_error (op->task, e);
  } else if (op->cancelled > 0 && op->succeed == 0) {
    GError *e = g_error_new (G_IO_ERROR, G_IO_ERROR_CANCELLED,
                             _("Transferring %u files: %u succeed, %u cancelled, %u failed"),
                             op->num_files, op->succeed, op->cancelled, op->failed);
    SPICE_DEBUG ("Transfer cancelled (%p) %s", op, e->message);
    g_task_return_error (op->task, e);
  } else {
    SPICE_DEBUG ("Transfer successful (%p)", op);
    g_task_return_boolean (op->task, TRUE);
  }
  file_transfer_operation_free (op);
}

static FileTransferOperation *
file_xfer_lookup (SpiceMainChannel *channel, guint32 id, SpiceFileTransferTask **task)
{
  FileTransferOperation *op = g_hash_table_lookup (channel->priv->file_xfer_tasks, GUINT_TO_POINTER (id));
  *task = op != NULL ? g_hash_table_lookup (op->tasks, GUINT_TO_POINTER (id)) : NULL;
  return op;
}

static void
file_xfer_data_flushed_cb (GObject *source, GAsyncResult *res, gpointer user_data)
{
  SpiceFileTransferTask *xfer_task = user_data;
  SpiceMainChannel *channel = SPICE_MAIN_CHANNEL (source);
  GError *error = NULL;
  FileTransferOperation *op;
  SpiceFileTransferTask *found;

  if (!g_task_propagate_boolean (G_TASK (res), &error) && error == NULL)
    error = g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, _("Agent connection closed"));
  if (error != NULL) {
    spice_file_transfer_task_completed (xfer_task, error);
  } else if (!spice_file_transfer_task_is_completed (xfer_task)) {
    op = file_xfer_lookup (channel, spice_file_transfer_task_get_id (xfer_task), &found);
    if (op != NULL)
      file_xfer_report_progress (op);
    spice_file_transfer_task_read_async (xfer_task, file_xfer_read_async_cb, NULL);
  }
  g_object_unref (xfer_task);
}

/* Waits until everything queued to the agent so far has been written. */
static void
file_xfer_flush_async (SpiceMainChannel *channel, GCancellable *cancellable, SpiceFileTransferTask *xfer_task)
{
  SpiceMainChannelPrivate *c = channel->priv;
  GTask *task = g_task_new (channel, cancellable, file_xfer_data_flushed_cb, g_object_ref (xfer_task));
  gpointer last = g_queue_peek_tail (c->agent_msg_queue);

  if (last == NULL) {
    g_task_return_boolean (task, TRUE);
    g_object_unref (task);
    return;
  }
  if (g_hash_table_lookup (c->flushing, last) != NULL) {
    /* one flush per queued chunk: this one waits for a newer chunk of its own */
    g_task_return_boolean (task, TRUE);
    g_object_unref (task);
    return;
  }
  g_hash_table_insert (c->flushing, last, task);
}

static void
file_xfer_read_async_cb (GObject *source, GAsyncResult *res, gpointer user_data)
{
  SpiceFileTransferTask *xfer_task = SPICE_FILE_TRANSFER_TASK (source);
  SpiceMainChannel *channel = spice_file_transfer_task_get_channel (xfer_task);
  GError *error = NULL;
  char *buffer = NULL;
  gssize n = spice_file_transfer_task_read_finish (xfer_task, res, &buffer, &error);
  guint32 id = spice_file_transfer_task_get_id (xfer_task);
  FileTransferOperation *op;
  SpiceFileTransferTask *found;

  if (n < 0) {
    spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
    spice_file_transfer_task_completed (xfer_task, error);
    return;
  }
  if (n == 0 && spice_file_transfer_task_get_total_bytes (xfer_task) != 0)
    return;  /* the agent's success status completes the task */

  /* Counted before the wake-up: the channel's coroutine runs inside it,
   * writes the block and may already handle the agent's answer (success
   * ends the task and reports the progress). */
  op = file_xfer_lookup (channel, id, &found);
  if (op != NULL)
    op->bytes_sent += (guint64) n;
  {
    guint32 le_id = GUINT32_TO_LE (id);
    guint64 le_size = GUINT64_TO_LE ((guint64) n);
    if (!agent_msg_queue_many (channel, VD_AGENT_FILE_XFER_DATA, &le_id, (gsize) 4, &le_size, (gsize) 8,
                               buffer, (gsize) n, NULL)) {
      /* the guest would get a file with a hole */
      spice_file_transfer_task_completed (
          xfer_task, g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                                          _("The guest's agent takes no more messages")));
      return;
    }
    spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
  }
  if (n == 0 || spice_file_transfer_task_is_completed (xfer_task))
    return;
  file_xfer_flush_async (channel, spice_file_transfer_task_get_cancellable (xfer_task), xfer_task);
}

static void
file_xfer_init_task_async_cb (GObject *source, GAsyncResult *res, gpointer user_data)
{
  SpiceFileTransferTask *xfer_task = SPICE_FILE_TRANSFER_TASK (source);
  SpiceMainChannel *channel = spice_file_transfer_task_get_channel (xfer_task);
  FileTransferOperation *op = user_data;
  GError *error = NULL;
  GFileInfo *info = spice_file_transfer_task_init_task_finish (xfer_task, res, &error);
  GKeyFile *keyfile;
  gchar *text;
  gsize len = 0;
  guint64 size;
  guint32 le_id;
  FileTransferOperation *current;
  SpiceFileTransferTask *found;

  if (info == NULL) {
    spice_file_transfer_task_completed (xfer_task, error);
    return;
  }
  /* the operation may have ended meanwhile */
  current = file_xfer_lookup (channel, spice_file_transfer_task_get_id (xfer_task), &found);
  size = g_file_info_get_attribute_uint64 (info, G_FILE_ATTRIBUTE_STANDARD_SIZE);
  if (current == op)
    op->bytes_to_transfer += size;
  keyfile = g_key_file_new ();
  g_key_file_set_string (keyfile, "vdagent-file-xfer", "name",
                         g_file_info_get_attribute_byte_string (info, G_FILE_ATTRIBUTE_STANDARD_NAME));
  g_key_file_set_uint64 (keyfile, "vdagent-file-xfer", "size", size);
  text = g_key_file_to_data (keyfile, &len, &error);
  g_key_file_free (keyfile);
  g_object_unref (info);
  if (text == NULL) {
    spice_file_transfer_task_completed (xfer_task, error);
    return;
  }
  le_id = GUINT32_TO_LE (spice_file_transfer_task_get_id (xfer_task));
  if (!agent_msg_queue_many (channel, VD_AGENT_FILE_XFER_START, &le_id, (gsize) 4, text, len + 1, NULL)) {
    g_free (text);
    spice_file_transfer_task_completed (
        xfer_task, g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                                        _("The guest's agent takes no more messages")));
    return;
  }
  g_free (text);
  spice_channel_wakeup (SPICE_CHANNEL (channel), FALSE);
}

static void
main_agent_handle_xfer_status (SpiceMainChannel *channel, const guint8 *payload, guint32 size)
{
  FileTransferOperation *op;
  SpiceFileTransferTask *xfer_task;
  guint32 id, result;
  GError *error = NULL;

  if (size < 8) {
    g_warning ("file transfer status of %u bytes is too short", size);
    return;
  }
  id = spice_read_le32 (payload);
  result = spice_read_le32 (payload + 4);
  CHANNEL_DEBUG (SPICE_CHANNEL (channel), "xfer-task %u received response %u", id, result);
  op = file_xfer_lookup (channel, id, &xfer_task);
  g_return_if_fail (op != NULL);
  g_return_if_fail (xfer_task != NULL);

  switch (result) {
  case VD_AGENT_FILE_XFER_STATUS_CAN_SEND_DATA:
    g_return_if_fail (spice_file_transfer_task_is_completed (xfer_task) == FALSE);
    spice_file_transfer_task_read_async (xfer_task, file_xfer_read_async_cb, NULL);
    return;
  case VD_AGENT_FILE_XFER_STATUS_CANCELLED:
    error = g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                                 _("The spice agent cancelled the file transfer"));
    break;
  case VD_AGENT_FILE_XFER_STATUS_ERROR:
    if (test_agent_cap (channel, VD_AGENT_CAP_FILE_XFER_DETAILED_ERRORS) && size > 12 && payload[8] == 0 &&
        spice_read_le32 (payload + 9) == G_IO_ERROR_INVALID_FILENAME)
      error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_INVALID_FILENAME,
                                   _("Invalid filename of transferred file"));
    else
      error = g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                                   _("The spice agent reported an error during the file transfer"));
    break;
  case VD_AGENT_FILE_XFER_STATUS_SUCCESS:
    break;
  case VD_AGENT_FILE_XFER_STATUS_NOT_ENOUGH_SPACE:
    if (test_agent_cap (channel, VD_AGENT_CAP_FILE_XFER_DETAILED_ERRORS) && size > 15) {
      guint64 free_bytes = (guint64) spice_read_le32 (payload + 8) | ((guint64) spice_read_le32 (payload + 12) << 32);
      gchar *free_text = g_format_size (free_bytes);
      gchar *total_text = g_format_size (spice_file_transfer_task_get_total_bytes (xfer_task));
      error = g_error_new (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                           _("File transfer failed due to lack of free space on remote machine "
                             "(%s free, %s to transfer)"), free_text, total_text);
      g_free (free_text);
      g_free (total_text);
    } else {
      error = g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                                   _("File transfer failed due to lack of free space on remote machine"));
    }
    break;
  case VD_AGENT_FILE_XFER_STATUS_SESSION_LOCKED:
    error = g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                                 _("User's session is locked and cannot transfer files, unlock it and try again."));
    break;
  case VD_AGENT_FILE_XFER_STATUS_VDAGENT_NOT_CONNECTED:
    error = g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, _("Session agent not connected."));
    break;
  case VD_AGENT_FILE_XFER_STATUS_DISABLED:
    error = g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, _("File transfer is disabled."));
    break;
  default:
    g_warn_if_reached ();
    error = g_error_new (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "unhandled status type: %u", result);
    break;
  }
  spice_file_transfer_task_completed (xfer_task, error);
}

/* Completes every task still waiting when the agent goes away. */
static void
file_xfer_agent_gone (SpiceMainChannel *channel)
{
  SpiceMainChannelPrivate *c = channel->priv;
  GList *ops, *l;
  GPtrArray *tasks;

  if (c->file_xfer_tasks == NULL || g_hash_table_size (c->file_xfer_tasks) == 0)
    return;
  tasks = g_ptr_array_new_with_free_func (g_object_unref);
  ops = g_hash_table_get_values (c->file_xfer_tasks);
  for (l = ops; l != NULL; l = l->next) {
    FileTransferOperation *op = l->data;
    GHashTableIter iter;
    gpointer task;
    g_hash_table_iter_init (&iter, op->tasks);
    while (g_hash_table_iter_next (&iter, NULL, &task))
      if (!g_ptr_array_find (tasks, task, NULL))
        g_ptr_array_add (tasks, g_object_ref (task));
  }
  g_list_free (ops);
  for (guint i = 0; i < tasks->len; i++)
    spice_file_transfer_task_completed (g_ptr_array_index (tasks, i),
                                        g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                                                             _("Agent connection closed")));
  g_ptr_array_unref (tasks);
}

void
spice_main_channel_file_copy_async (SpiceMainChannel *channel, GFile **sources, GFileCopyFlags flags,
                                    GCancellable *cancellable, GFileProgressCallback progress_callback,
                                    gpointer progress_callback_data, GAsyncReadyCallback callback,
                                    gpointer user_data)
{
  SpiceMainChannelPrivate *c;
  FileTransferOperation *op;
  GError *refusal = NULL;
  GHashTableIter iter;
  gpointer key, value;
  GList *tasks = NULL, *l;

  g_return_if_fail (channel != NULL);
  g_return_if_fail (SPICE_IS_MAIN_CHANNEL (channel));
  g_return_if_fail (sources != NULL);
  c = channel->priv;

  if (sources[0] == NULL) {
    g_task_report_new_error (channel, callback, user_data, spice_main_channel_file_copy_async,
                             SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "%s", _("No files to transfer"));
    return;
  }
  if (!c->agent_connected)
    refusal = g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "The agent is not connected");
  else if (test_agent_cap (channel, VD_AGENT_CAP_FILE_XFER_DISABLED))
    refusal = g_error_new_literal (SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                                   _("The file transfer is disabled"));

  op = g_new0 (FileTransferOperation, 1);
  op->channel = channel;
  op->progress_callback = progress_callback;
  op->progress_data = progress_callback_data;
  op->task = g_task_new (channel, cancellable, callback, user_data);
  g_task_set_source_tag (op->task, spice_main_channel_file_copy_async);
  /* the summary of the tasks is the answer, cancelled or not */
  g_task_set_check_cancellable (op->task, FALSE);
  op->tasks = spice_file_transfer_task_create_tasks (sources, channel, flags, cancellable);
  op->num_files = g_hash_table_size (op->tasks);
  if (op->num_files == 0) {
    g_task_return_new_error (op->task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "%s", _("The transfer was cancelled"));
    file_transfer_operation_free (op);
    g_clear_error (&refusal);
    return;
  }

  g_hash_table_iter_init (&iter, op->tasks);
  while (g_hash_table_iter_next (&iter, &key, &value)) {
    SPICE_DEBUG ("Insert a xfer task:%u to task list", GPOINTER_TO_UINT (key));
    g_hash_table_insert (c->file_xfer_tasks, key, op);
    g_signal_connect (value, "finished", G_CALLBACK (file_transfer_operation_task_finished), NULL);
    tasks = g_list_prepend (tasks, g_object_ref (value));
  }
  /* in id order, which is the order of the files */
  tasks = g_list_reverse (tasks);
  for (l = tasks; l != NULL; l = l->next) {
    g_signal_emit (channel, signals[SPICE_MAIN_NEW_FILE_TRANSFER], 0, l->data);
    if (refusal != NULL)
      spice_file_transfer_task_completed (l->data, g_error_copy (refusal));
    else
      spice_file_transfer_task_init_task_async (l->data, file_xfer_init_task_async_cb, op);
  }
  g_list_free_full (tasks, g_object_unref);
  g_clear_error (&refusal);
}

gboolean
spice_main_channel_file_copy_finish (SpiceMainChannel *channel, GAsyncResult *result, GError **error)
{
  g_return_val_if_fail (SPICE_IS_MAIN_CHANNEL (channel), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, channel), FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}

void
spice_main_file_copy_async (SpiceMainChannel *channel, GFile **sources, GFileCopyFlags flags,
                            GCancellable *cancellable, GFileProgressCallback progress_callback,
                            gpointer progress_callback_data, GAsyncReadyCallback callback, gpointer user_data)
{
  spice_main_channel_file_copy_async (channel, sources, flags, cancellable, progress_callback,
                                      progress_callback_data, callback, user_data);
}

gboolean
spice_main_file_copy_finish (SpiceMainChannel *channel, GAsyncResult *result, GError **error)
{
  return spice_main_channel_file_copy_finish (channel, result, error);
}
