/* SpiceUsbredirChannel: carries the usbredir protocol of one client USB
 * device to the server, with LZ4 compression of large packets. */
#ifndef SPICE_CHANNEL_USBREDIR_H
#define SPICE_CHANNEL_USBREDIR_H

#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_USBREDIR_CHANNEL (spice_usbredir_channel_get_type ())
#define SPICE_USBREDIR_CHANNEL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_USBREDIR_CHANNEL, SpiceUsbredirChannel))
#define SPICE_IS_USBREDIR_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_USBREDIR_CHANNEL))

typedef struct _SpiceUsbredirChannel SpiceUsbredirChannel;
typedef struct _SpiceUsbredirChannelClass SpiceUsbredirChannelClass;
typedef struct _SpiceUsbredirChannelPrivate SpiceUsbredirChannelPrivate;

struct _SpiceUsbredirChannel {
  SpiceChannel parent;
  SpiceUsbredirChannelPrivate *priv;
};

struct _SpiceUsbredirChannelClass {
  SpiceChannelClass parent_class;
  gchar _spice_reserved[10 * sizeof (void *)];
};

GType spice_usbredir_channel_get_type (void);

G_END_DECLS

#endif
