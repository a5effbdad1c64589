/* SpiceWebdavChannel: the guest's WebDAV connections, multiplexed over a
 * port stream, served by the session's WebDAV server. */
#ifndef SPICE_WEBDAV_CHANNEL_H
#define SPICE_WEBDAV_CHANNEL_H

#include <gio/gio.h>
#include "channel-port.h"

G_BEGIN_DECLS

#define SPICE_TYPE_WEBDAV_CHANNEL (spice_webdav_channel_get_type ())
#define SPICE_WEBDAV_CHANNEL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_WEBDAV_CHANNEL, SpiceWebdavChannel))
#define SPICE_IS_WEBDAV_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_WEBDAV_CHANNEL))

typedef struct _SpiceWebdavChannel SpiceWebdavChannel;
typedef struct _SpiceWebdavChannelClass SpiceWebdavChannelClass;
typedef struct _SpiceWebdavChannelPrivate SpiceWebdavChannelPrivate;

struct _SpiceWebdavChannel {
  SpicePortChannel parent;
  SpiceWebdavChannelPrivate *priv;
};

struct _SpiceWebdavChannelClass {
  SpicePortChannelClass parent_class;
  gchar _spice_reserved[4 * sizeof (void *)];
};

GType spice_webdav_channel_get_type (void);

/* Frame on the port stream, both ways: u64 client id, u16 length (both
 * little-endian), then that many bytes of the connection; length 0 closes
 * the connection. */
#define SPICE_WEBDAV_FRAME_HEADER_SIZE 10
#define SPICE_WEBDAV_MAX_MUX_SIZE G_MAXUINT16
/* Connections of the guest open at once; a new client id past them is
 * answered with the frame that closes it. */
#define SPICE_WEBDAV_MAX_CLIENTS 64u

G_END_DECLS

#endif
