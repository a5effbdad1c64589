/* SpiceUsbredirChannel: one client USB device per channel; the usbredir
 * bytes of the back end's engine go to the server as channel data, large
 * ones LZ4-compressed, and the server's data goes back into the engine. */
#include <string.h>
#include <lz4.h>

#include "channel-usbredir-priv.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "spice-client-init.h"
#include "spice-option.h"

/* Largest usbredir packet accepted in compressed form. usbredir's own
 * packets are far smaller; a larger announced size is a broken message. */
#define USBREDIR_MAX_UNCOMPRESSED (64u * 1024u * 1024u)
/* An LZ4 block gives at most 255 bytes for each of its bytes (a match's
 * length grows by 255 a byte), and a few more for its last sequence: a size
 * claimed past that is refused before its buffer is made. */
#define USBREDIR_LZ4_MAX_RATIO 256u
#define USBREDIR_LZ4_SLACK 256u
#define USBREDIR_COMPRESS_THRESHOLD 1000

typedef enum {
  STATE_DISCONNECTED,
  STATE_CONNECTING,
  STATE_CONNECTED,
} UsbredirState;

struct _SpiceUsbredirChannelPrivate {
  SpiceUsbBackendDevice *device;
  SpiceUsbBackend *context;
  SpiceUsbBackendChannel *host;
  UsbredirState state;
  GMutex lock;
  SpiceUsbredirDeviceErrorFn error_fn;
  gpointer error_data;
};

G_DEFINE_TYPE_WITH_PRIVATE (SpiceUsbredirChannel, spice_usbredir_channel, SPICE_TYPE_CHANNEL)

static void usbredir_engine_write (gpointer user, uint8_t *data, int count);
static gboolean usbredir_engine_ready (gpointer user);

static void
spice_usbredir_channel_init (SpiceUsbredirChannel *channel)
{
  channel->priv = spice_usbredir_channel_get_instance_private (channel);
  g_mutex_init (&channel->priv->lock);
}

void
spice_usbredir_channel_lock (SpiceUsbredirChannel *channel)
{
  g_mutex_lock (&channel->priv->lock);
}

void
spice_usbredir_channel_unlock (SpiceUsbredirChannel *channel)
{
  g_mutex_unlock (&channel->priv->lock);
}

static gboolean
create_host (SpiceUsbredirChannel *channel)
{
  SpiceUsbredirChannelPrivate *priv = channel->priv;
  priv->host = spice_usb_backend_channel_new_full (priv->context, usbredir_engine_write,
                                                   usbredir_engine_ready, channel);
  if (!priv->host)
    return FALSE;
  const char *env = g_getenv ("SPICE_SPICEVMC_CAP_DATA_COMPRESS_LZ4");
  if (!env || strcmp (env, "0") != 0)
    spice_channel_set_capability (SPICE_CHANNEL (channel), SPICE_SPICEVMC_CAP_DATA_COMPRESS_LZ4);
  return TRUE;
}

void
spice_usbredir_channel_set_context (SpiceUsbredirChannel *channel, SpiceUsbBackend *context)
{
  g_return_if_fail (SPICE_IS_USBREDIR_CHANNEL (channel));
  SpiceUsbredirChannelPrivate *priv = channel->priv;
  g_return_if_fail (priv->host == NULL);
  priv->context = context;
  if (!create_host (channel))
    g_error ("Out of memory initializing redirection support");
}

void
spice_usbredir_channel_set_device_error_handler (SpiceUsbredirChannel *channel,
                                                 SpiceUsbredirDeviceErrorFn fn, gpointer user_data)
{
  g_return_if_fail (SPICE_IS_USBREDIR_CHANNEL (channel));
  channel->priv->error_fn = fn;
  channel->priv->error_data = user_data;
}

SpiceUsbBackendDevice *
spice_usbredir_channel_get_device (SpiceUsbredirChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_USBREDIR_CHANNEL (channel), NULL);
  return channel->priv->device;
}

void
spice_usbredir_channel_get_guest_filter (SpiceUsbredirChannel *channel,
                                         const struct usbredirfilter_rule **rules, int *count)
{
  g_return_if_fail (SPICE_IS_USBREDIR_CHANNEL (channel));
  g_return_if_fail (channel->priv->host != NULL);
  spice_usb_backend_channel_get_guest_filter (channel->priv->host, rules, count);
}

/* ---- connecting ---- */

static void
connect_device_thread (GTask *task, gpointer object, gpointer task_data, GCancellable *cancellable)
{
  SpiceUsbredirChannel *channel = object;
  SpiceUsbredirChannelPrivate *priv = channel->priv;
  SpiceUsbBackendDevice *device = task_data;
  (void) cancellable;

  g_mutex_lock (&priv->lock);
  if (priv->state != STATE_DISCONNECTED) {
    g_mutex_unlock (&priv->lock);
    g_task_return_boolean (task, TRUE);
    return;
  }
  priv->state = STATE_CONNECTING;
  g_mutex_unlock (&priv->lock);

  GError *err = NULL;
  struct libusb_device_handle *handle = NULL;
  /* A shared CD is not opened; a physical device is opened outside the lock. */
  if (spice_usb_backend_device_get_libdev (device) != NULL)
    spice_usb_backend_device_open (priv->host, device, &handle, &err);

  g_mutex_lock (&priv->lock);
  if (!err && !spice_usb_backend_channel_attach_opened (priv->host, device, handle, &err) && !err)
    g_set_error_literal (&err, SPICE_CLIENT_ERROR, 0, _("Failed to redirect device"));
  if (err) {
    priv->state = STATE_DISCONNECTED;
    g_mutex_unlock (&priv->lock);
    g_task_return_error (task, err);
    return;
  }
  priv->device = spice_usb_backend_device_ref (device);
  priv->state = STATE_CONNECTED;
  g_mutex_unlock (&priv->lock);
  g_task_return_boolean (task, TRUE);
}

void
spice_usbredir_channel_connect_device_async (SpiceUsbredirChannel *channel,
                                             SpiceUsbBackendDevice *device,
                                             GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (SPICE_IS_USBREDIR_CHANNEL (channel));
  g_return_if_fail (device != NULL);
  SpiceUsbredirChannelPrivate *priv = channel->priv;
  const SpiceUsbBackendDeviceInfo *info = spice_usb_backend_device_get_info (device);
  CHANNEL_DEBUG (channel, "connecting device %04x:%04x (%p) to channel %p", info->vid, info->pid,
                 (void *) device, (void *) channel);
  GTask *task = g_task_new (channel, cancellable, callback, user_data);
  if (!priv->host) {
    g_task_return_new_error (task, SPICE_CLIENT_ERROR, 0, "Error libusb context not set");
  } else if (priv->state != STATE_DISCONNECTED) {
    g_task_return_new_error (task, SPICE_CLIENT_ERROR, 0, "Error channel is busy");
  } else {
    g_task_set_task_data (task, spice_usb_backend_device_ref (device),
                          (GDestroyNotify) spice_usb_backend_device_unref);
    g_task_run_in_thread (task, connect_device_thread);
  }
  g_object_unref (task);
}

gboolean
spice_usbredir_channel_connect_device_finish (SpiceUsbredirChannel *channel, GAsyncResult *res,
                                              GError **err)
{
  g_return_val_if_fail (g_task_is_valid (res, channel), FALSE);
  return g_task_propagate_boolean (G_TASK (res), err);
}

void
spice_usbredir_channel_disconnect_device (SpiceUsbredirChannel *channel)
{
  g_return_if_fail (SPICE_IS_USBREDIR_CHANNEL (channel));
  SpiceUsbredirChannelPrivate *priv = channel->priv;
  CHANNEL_DEBUG (channel, "disconnecting device from usb channel %p", (void *) channel);
  g_mutex_lock (&priv->lock);
  if (priv->state == STATE_CONNECTED) {
    if (priv->host)
      spice_usb_backend_channel_detach (priv->host);
    g_clear_pointer (&priv->device, spice_usb_backend_device_unref);
    priv->state = STATE_DISCONNECTED;
  }
  g_mutex_unlock (&priv->lock);
}

static void
disconnect_device_thread (GTask *task, gpointer object, gpointer task_data, GCancellable *cancellable)
{
  (void) task_data;
  (void) cancellable;
  spice_usbredir_channel_disconnect_device (SPICE_USBREDIR_CHANNEL (object));
  g_task_return_boolean (task, TRUE);
}

void
spice_usbredir_channel_disconnect_device_async (SpiceUsbredirChannel *channel,
                                                GCancellable *cancellable,
                                                GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (channel != NULL);
  GTask *task = g_task_new (channel, cancellable, callback, user_data);
  g_task_run_in_thread (task, disconnect_device_thread);
  g_object_unref (task);
}

gboolean
spice_usbredir_channel_disconnect_device_finish (SpiceUsbredirChannel *channel, GAsyncResult *res,
                                                 GError **err)
{
  g_return_val_if_fail (g_task_is_valid (res, channel), FALSE);
  return g_task_propagate_boolean (G_TASK (res), err);
}

/* ---- sending ---- */

static gboolean
channel_is_local (SpiceChannel *channel)
{
  GSocket *sock = channel->priv->sock;
  return sock && g_socket_get_family (sock) == G_SOCKET_FAMILY_UNIX;
}

static void
free_compressed (uint8_t *data, void *opaque)
{
  (void) opaque;
  g_free (data);
}

static void
free_block (uint8_t *data, void *block)
{
  (void) data;
  g_free (block);
}

int
spice_usbredir_write (SpiceUsbredirChannel *channel, uint8_t *data, int count)
{
  SpiceChannel *c = SPICE_CHANNEL (channel);
  SpiceUsbredirChannelPrivate *priv = channel->priv;
  SpiceUsbBackendChannel *host = priv->host;
  if (count > USBREDIR_COMPRESS_THRESHOLD && !channel_is_local (c) &&
      spice_channel_test_capability (c, SPICE_SPICEVMC_CAP_DATA_COMPRESS_LZ4) &&
      !(priv->device && spice_usb_backend_device_isoch (priv->device))) {
    int bound = LZ4_compressBound (count);
    char *compressed = g_malloc (bound);
    int size = LZ4_compress_default ((const char *) data, compressed, count, bound);
    if (size > 0 && size < count) {
      SpiceMsgOut *out = spice_msg_out_new (c, SPICE_MSGC_SPICEVMC_COMPRESSED_DATA,
                                            SPICE_MSG_MODE_STREAM);
      guint8 header[5];
      header[0] = 1; /* LZ4 */
      guint32 le = GUINT32_TO_LE ((guint32) count);
      memcpy (header + 1, &le, 4);
      spice_marshaller_add (out->marshaller, header, sizeof (header));
      spice_marshaller_add_by_ref_full (out->marshaller, (uint8_t *) compressed, (size_t) size,
                                        free_compressed, NULL);
      spice_msg_out_send (out);
      if (host)
        spice_usb_backend_return_write_data (host, data);
      return count;
    }
    g_free (compressed);
  }
  SpiceMsgOut *out = spice_msg_out_new (c, SPICE_MSGC_SPICEVMC_DATA, SPICE_MSG_MODE_STREAM);
  /* A packet the engine wrote in place into a drive's data block: the
   * message takes the block over and sends the packet from it. */
  guint8 *block = host ? spice_usb_backend_channel_take_packet_block (host, data) : NULL;
  if (block) {
    spice_marshaller_add_by_ref_full (out->marshaller, data, (size_t) count, free_block, block);
    spice_msg_out_send (out);
    return count;
  }
  /* Any other buffer of the engine goes back to it at once; the message
   * keeps a copy, so a buffer never outlives the engine that lent it across
   * a reset. */
  spice_marshaller_add (out->marshaller, data, (size_t) count);
  spice_msg_out_send (out);
  if (host)
    spice_usb_backend_return_write_data (host, data);
  return count;
}

static void
usbredir_engine_write (gpointer user, uint8_t *data, int count)
{
  spice_usbredir_write (SPICE_USBREDIR_CHANNEL (user), data, count);
}

static gboolean
usbredir_engine_ready (gpointer user)
{
  return SPICE_CHANNEL (user)->priv->state == SPICE_CHANNEL_STATE_READY;
}

/* ---- receiving ---- */

typedef struct {
  SpiceUsbredirChannel *channel;
  SpiceUsbBackendDevice *device;
  GError *error;
} DeviceErrorData;

static gboolean
device_error_idle (gpointer user_data)
{
  DeviceErrorData *d = user_data;
  SpiceUsbredirChannelPrivate *priv = d->channel->priv;
  g_mutex_lock (&priv->lock);
  gboolean same = priv->device == d->device;
  g_mutex_unlock (&priv->lock);
  if (same) {
    spice_usbredir_channel_disconnect_device (d->channel);
    if (priv->error_fn)
      priv->error_fn (d->channel, d->device, d->error, priv->error_data);
    else
      g_warning ("%s", d->error->message);
  }
  spice_usb_backend_device_unref (d->device);
  g_error_free (d->error);
  g_object_unref (d->channel);
  g_free (d);
  return G_SOURCE_REMOVE;
}

/* Called with the lock held; releases it. */
static void
handle_host_result (SpiceUsbredirChannel *channel, int r)
{
  SpiceUsbredirChannelPrivate *priv = channel->priv;
  if (r == 0 || !priv->device) {
    g_mutex_unlock (&priv->lock);
    return;
  }
  gchar *desc = spice_usb_backend_device_get_description (priv->device, NULL);
  GError *err = spice_usb_backend_get_error_details (r, desc);
  g_free (desc);
  CHANNEL_DEBUG (channel, "%s", err->message);
  DeviceErrorData *d = g_new0 (DeviceErrorData, 1);
  d->channel = g_object_ref (channel);
  d->device = spice_usb_backend_device_ref (priv->device);
  d->error = err;
  g_mutex_unlock (&priv->lock);
  g_idle_add (device_error_idle, d);
}

static void
usbredir_handle_msg (SpiceChannel *c, SpiceMsgIn *in)
{
  SpiceUsbredirChannel *channel = SPICE_USBREDIR_CHANNEL (c);
  SpiceUsbredirChannelPrivate *priv = channel->priv;
  g_return_if_fail (priv->host != NULL);

  if (spice_msg_in_type (in) == SPICE_MSG_SPICEVMC_COMPRESSED_DATA) {
    SpiceMsgCompressedData *cd = spice_msg_in_parsed (in);
    int r = 0;
    guint8 *buf = NULL;
    if (!cd || cd->type != 1) {
      g_warning ("%s: Unknown Compression Type", "try_handle_compressed_msg");
      r = -2;
    } else if (cd->uncompressed_size == 0 || cd->uncompressed_size > USBREDIR_MAX_UNCOMPRESSED ||
               cd->compressed_size > G_MAXINT) {
      g_warning ("%s: Invalid uncompressed_size", "try_handle_compressed_msg");
      r = -2;
    } else if ((guint64) cd->uncompressed_size >
               (guint64) cd->compressed_size * USBREDIR_LZ4_MAX_RATIO + USBREDIR_LZ4_SLACK) {
      g_warning ("%s: %u bytes claimed from %u compressed ones", "try_handle_compressed_msg",
                 cd->uncompressed_size, cd->compressed_size);
      r = -2;
    } else {
      buf = g_try_malloc (cd->uncompressed_size);
      int n = buf ? LZ4_decompress_safe ((const char *) cd->compressed_data, (char *) buf,
                                         (int) cd->compressed_size, (int) cd->uncompressed_size)
                  : -1;
      if (n < 0 || (guint32) n != cd->uncompressed_size) {
        g_warning ("%s: Decompress Error decompressed_size=%d expected=%u",
                   "try_handle_compressed_msg", n, cd->uncompressed_size);
        r = -2;
      }
    }
    g_mutex_lock (&priv->lock);
    if (r == 0)
      r = spice_usb_backend_read_guest_data (priv->host, buf, (int) cd->uncompressed_size);
    g_free (buf);
    handle_host_result (channel, r);
    return;
  }

  int len = 0;
  uint8_t *data = spice_msg_in_raw (in, &len);
  g_mutex_lock (&priv->lock);
  int r = len > 0 ? spice_usb_backend_read_guest_data (priv->host, data, len) : 0;
  handle_host_result (channel, r);
}

/* ---- lifecycle ---- */

static void
spice_usbredir_channel_up (SpiceChannel *c)
{
  SpiceUsbredirChannelPrivate *priv = SPICE_USBREDIR_CHANNEL (c)->priv;
  g_return_if_fail (priv->host != NULL);
  g_mutex_lock (&priv->lock);
  spice_usb_backend_channel_flush_writes (priv->host);
  g_mutex_unlock (&priv->lock);
}

static void
spice_usbredir_channel_reset (SpiceChannel *c, gboolean migrating)
{
  SpiceUsbredirChannel *channel = SPICE_USBREDIR_CHANNEL (c);
  SpiceUsbredirChannelPrivate *priv = channel->priv;
  if (priv->host) {
    spice_usbredir_channel_disconnect_device (channel);
    g_mutex_lock (&priv->lock);
    g_clear_pointer (&priv->host, spice_usb_backend_channel_delete);
    if (!create_host (channel))
      g_warning ("Out of memory initializing redirection support");
    g_mutex_unlock (&priv->lock);
  }
  SPICE_CHANNEL_CLASS (spice_usbredir_channel_parent_class)->channel_reset (c, migrating);
}

static void
spice_usbredir_channel_dispose (GObject *obj)
{
  spice_usbredir_channel_disconnect_device (SPICE_USBREDIR_CHANNEL (obj));
  G_OBJECT_CLASS (spice_usbredir_channel_parent_class)->dispose (obj);
}

static void
spice_usbredir_channel_finalize (GObject *obj)
{
  SpiceUsbredirChannelPrivate *priv = SPICE_USBREDIR_CHANNEL (obj)->priv;
  g_clear_pointer (&priv->host, spice_usb_backend_channel_delete);
  g_mutex_clear (&priv->lock);
  G_OBJECT_CLASS (spice_usbredir_channel_parent_class)->finalize (obj);
}

static void
spice_usbredir_channel_class_init (SpiceUsbredirChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);
  gobject_class->dispose = spice_usbredir_channel_dispose;
  gobject_class->finalize = spice_usbredir_channel_finalize;
  channel_class->channel_up = spice_usbredir_channel_up;
  channel_class->channel_reset = spice_usbredir_channel_reset;

  static spice_msg_handler handlers[SPICE_MSG_SPICEVMC_COMPRESSED_DATA + 1];
  handlers[SPICE_MSG_SPICEVMC_DATA] = usbredir_handle_msg;
  handlers[SPICE_MSG_SPICEVMC_COMPRESSED_DATA] = usbredir_handle_msg;
  spice_channel_set_handlers (channel_class, handlers, G_N_ELEMENTS (handlers));
}
