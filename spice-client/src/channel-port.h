/* SpicePortChannel: a named byte stream between the guest and the client. */
#ifndef SPICE_PORT_CHANNEL_H
#define SPICE_PORT_CHANNEL_H

#include <gio/gio.h>
#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_PORT_CHANNEL (spice_port_channel_get_type ())
#define SPICE_PORT_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_PORT_CHANNEL, SpicePortChannel))
#define SPICE_IS_PORT_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_PORT_CHANNEL))

typedef struct _SpicePortChannel SpicePortChannel;
typedef struct _SpicePortChannelClass SpicePortChannelClass;
typedef struct _SpicePortChannelPrivate SpicePortChannelPrivate;

struct _SpicePortChannel {
  SpiceChannel parent;
  SpicePortChannelPrivate *priv;
};

struct _SpicePortChannelClass {
  SpiceChannelClass parent_class;
  gchar _spice_reserved[6 * sizeof (void *)];
};

GType spice_port_channel_get_type (void);

void spice_port_channel_write_async (SpicePortChannel *port, const void *buffer, gsize count,
                                     GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data);
gssize spice_port_channel_write_finish (SpicePortChannel *port, GAsyncResult *result, GError **error);
void spice_port_channel_event (SpicePortChannel *port, guint8 event);
/* The shared-memory object of a bridged port while its bridge runs (a
 * private name made for this session), else NULL. */
const gchar *spice_port_channel_get_shm_name (SpicePortChannel *port);

/* older names of the same operations */
void spice_port_write_async (SpicePortChannel *port, const void *buffer, gsize count, GCancellable *cancellable,
                             GAsyncReadyCallback callback, gpointer user_data);
gssize spice_port_write_finish (SpicePortChannel *port, GAsyncResult *result, GError **error);
void spice_port_event (SpicePortChannel *port, guint8 event);

G_END_DECLS

#endif
