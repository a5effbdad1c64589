/* SpiceChannel: the base of every SPICE channel of a session. */
#ifndef SPICE_CHANNEL_H
#define SPICE_CHANNEL_H

#include <gio/gio.h>
#include "spice-glib-enums.h"

G_BEGIN_DECLS

#define SPICE_TYPE_CHANNEL (spice_channel_get_type ())
#define SPICE_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_CHANNEL, SpiceChannel))
#define SPICE_CHANNEL_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), SPICE_TYPE_CHANNEL, SpiceChannelClass))
#define SPICE_IS_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_CHANNEL))
#define SPICE_IS_CHANNEL_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), SPICE_TYPE_CHANNEL))
#define SPICE_CHANNEL_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), SPICE_TYPE_CHANNEL, SpiceChannelClass))

typedef struct _SpiceSession SpiceSession;
typedef struct _SpiceSessionClass SpiceSessionClass;
typedef struct _SpiceSessionPrivate SpiceSessionPrivate;

typedef struct _SpiceChannel SpiceChannel;
typedef struct _SpiceChannelClass SpiceChannelClass;
typedef struct _SpiceChannelPrivate SpiceChannelPrivate;
typedef struct _SpiceChannelClassPrivate SpiceChannelClassPrivate;
typedef struct _SpiceMsgIn SpiceMsgIn;
typedef struct _SpiceMsgOut SpiceMsgOut;

typedef void (*spice_msg_handler) (SpiceChannel *channel, SpiceMsgIn *in);

struct _SpiceChannel {
  GObject parent;
  SpiceChannelPrivate *priv;
};

struct _SpiceChannelClass {
  GObjectClass parent_class;

  /* signals, main context */
  void (*channel_event) (SpiceChannel *channel, SpiceChannelEvent event);
  void (*open_fd) (SpiceChannel *channel, int with_tls);

  /* coroutine context */
  void (*handle_msg) (SpiceChannel *channel, SpiceMsgIn *msg);
  void (*channel_up) (SpiceChannel *channel);
  void (*iterate_write) (SpiceChannel *channel);
  void (*iterate_read) (SpiceChannel *channel);

  void (*switch_mode_to_udp) (SpiceChannel *channel);
  void (*channel_reset) (SpiceChannel *channel, gboolean migrating);
  void (*switch_mode_to_tcp) (SpiceChannel *channel);
  void (*channel_send_migration_handshake) (SpiceChannel *channel);

  SpiceChannelClassPrivate *priv;

  void (*tpm_auth_new) (SpiceChannel *channel, GObject *tpm_auth);
  void (*tpm_auth_destroy) (SpiceChannel *channel, GObject *tpm_auth);

  gchar _spice_reserved[4 * sizeof (void *)];
};

GType spice_channel_get_type (void);

SpiceChannel *spice_channel_new (SpiceSession *s, int type, int id);
void spice_channel_destroy (SpiceChannel *channel);
gboolean spice_channel_connect (SpiceChannel *channel);
gboolean spice_channel_open_fd (SpiceChannel *channel, int fd);
void spice_channel_disconnect (SpiceChannel *channel, SpiceChannelEvent reason);
gboolean spice_channel_test_capability (SpiceChannel *self, guint32 cap);
gboolean spice_channel_test_common_capability (SpiceChannel *self, guint32 cap);
void spice_channel_flush_async (SpiceChannel *channel, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data);
gboolean spice_channel_flush_finish (SpiceChannel *channel, GAsyncResult *result, GError **error);
void spice_channel_set_capability (SpiceChannel *channel, guint32 cap);

const gchar *spice_channel_type_to_string (gint type);
gint spice_channel_string_to_type (const gchar *str);
const GError *spice_channel_get_error (SpiceChannel *channel);

G_END_DECLS

#endif
